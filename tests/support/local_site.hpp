#pragma once
// A small HTTP site on 127.0.0.1 for browser tests: a free port, its own thread, and routes the
// test sets (fixed replies, handlers, status codes, delays, extra headers such as Set-Cookie).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vaxo::testing {

class LocalSite {
 public:
  struct Request {
    std::string method;
    std::string path;                                // without the query
    std::multimap<std::string, std::string> query;   // decoded parameters
    std::multimap<std::string, std::string> headers; // names as sent
    std::string body;
    std::string header(const std::string& name) const;  // first value, case-insensitive; "" if none
  };

  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Set-Cookie", "sid=1; Path=/"}
    std::chrono::milliseconds delay{0};                        // before the reply is sent

    static Reply html(std::string body) { return Reply{200, std::move(body)}; }
    static Reply json(std::string body) { return Reply{200, std::move(body), "application/json"}; }
    static Reply redirect(const std::string& location, int status = 302) {
      Reply r{status, "", "text/plain"};
      r.headers.emplace_back("Location", location);
      return r;
    }
  };

  using Handler = std::function<Reply(const Request&)>;

  // Listens on a free port of 127.0.0.1 at once; unknown paths get 404.
  LocalSite();
  ~LocalSite();
  LocalSite(const LocalSite&) = delete;
  LocalSite& operator=(const LocalSite&) = delete;

  // Routes match the path exactly, for every method. Setting a path again replaces its route.
  void route(const std::string& path, Reply reply);
  void route(const std::string& path, Handler handler);

  int port() const { return port_; }
  std::string origin() const;                          // "http://127.0.0.1:<port>"
  std::string url(const std::string& path = "/") const;  // origin + path
  // Every request received so far, in order of arrival.
  std::vector<Request> requests() const;
  int count(const std::string& path) const;  // requests received for `path`

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vaxo::testing
