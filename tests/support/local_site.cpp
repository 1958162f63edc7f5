/*
 * Serves a test HTTP site from one background thread. Every method and path goes through
 * Impl::serve, which records the request and looks up the route under the shared mutex, then calls
 * the handler outside it. The mutex guards the routes and the request log, so a test may set
 * routes and read requests while the server thread is answering. Construction binds a port, starts
 * the listening thread and waits until the server runs. Destruction raises the stopping flag,
 * wakes any delayed replies, stops the server and joins the thread.
 */
#include "support/local_site.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace vaxo::testing {

struct LocalSite::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::string, Handler> routes;
  std::vector<Request> seen;

  void serve(const httplib::Request& in, httplib::Response& out) {
    Request request;
    request.method = in.method;
    request.path = in.path;
    for (const auto& [k, v] : in.params) request.query.emplace(k, v);
    for (const auto& [k, v] : in.headers) request.headers.emplace(k, v);
    request.body = in.body;
    // The handler is copied out under the lock and called after the lock is released. A handler
    // may therefore call route(), requests() or count() itself without deadlocking.
    Handler handler;
    {
      std::lock_guard lock(mutex);
      seen.push_back(request);
      auto it = routes.find(request.path);
      if (it != routes.end()) handler = it->second;
    }
    Reply reply = handler ? handler(request) : Reply{404, "not found", "text/plain"};
    if (reply.delay.count() > 0) {
      // Interruptible, so that ending the site never waits for a slow reply.
      std::unique_lock lock(mutex);
      // The predicate is checked under the same mutex the destructor uses to set `stopping`, so a
      // stop that comes before the wait begins still ends it at once.
      stopping_cv.wait_for(lock, reply.delay, [this] { return stopping; });
    }
    out.status = reply.status;
    for (const auto& [name, value] : reply.headers) out.set_header(name, value);
    out.set_content(reply.body, reply.content_type.c_str());
  }
};

// Both names are lowercased on every comparison. The multimap is scanned in key order, so with
// both "Accept" and "accept" present, the value under "Accept" is returned.
std::string LocalSite::Request::header(const std::string& name) const {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

LocalSite::LocalSite() : impl_(std::make_unique<Impl>()) {
  // The lambda captures `this`, which relies on the destructor joining the thread before impl_ is
  // freed.
  auto handler = [this](const httplib::Request& in, httplib::Response& out) { impl_->serve(in, out); };
  auto& server = impl_->server;
  // The ".*" pattern sends every path to serve, which then does the exact-path lookup itself.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
  // The OS picks the port; a value of 0 or less means binding failed.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("LocalSite: cannot listen on 127.0.0.1");
  // Connections made before the thread accepts wait in the listen queue.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is a no-op until the server runs: wait, so that a quick destruction cannot hang.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalSite::~LocalSite() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  // Order matters: the flag and notify release any serve() sleeping on a delay, stop() ends
  // listen_after_bind, and only then can join return.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void LocalSite::route(const std::string& path, Reply reply) {
  // Each request gets its own copy of the stored reply.
  route(path, [reply = std::move(reply)](const Request&) { return reply; });
}

void LocalSite::route(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(handler);
}

std::string LocalSite::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string LocalSite::url(const std::string& path) const { return origin() + path; }

std::vector<LocalSite::Request> LocalSite::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Paths are compared exactly, and Request::path never contains the query.
int LocalSite::count(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                        [&](const Request& r) { return r.path == path; }));
}

}  // namespace vaxo::testing
