#pragma once
// A scripted stand-in for the automation driver, for tests of timing and cancellation: launches
// that fail a given number of times, closes that fail or never finish, pages whose address,
// matches and responses the test sets. Everything it is asked to do is recorded in FakeWorld.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/api.hpp"

namespace vaxo::testing {

class FakePage;

// How a fake close behaves.
enum class FakeClose { succeed, fail, hang };  // hang: never finishes (until cancelled)

struct FakeWorld {
  // --- script -------------------------------------------------------------------------------
  int launch_failures = 0;            // this many launches fail with browser::Error first
  FakeClose browser_close = FakeClose::succeed;
  FakeClose context_close = FakeClose::succeed;
  FakeClose page_close = FakeClose::succeed;
  FakeClose driver_stop = FakeClose::succeed;
  std::string failure_message = "Target page, context or browser has been closed";
  // The page address after goto_(url); by default the url itself.
  std::function<std::string(const std::string& url)> navigate = [](const std::string& url) { return url; };
  std::function<void(const std::string& url)> on_goto;  // may throw to fail the navigation
  std::map<std::string, int> match_counts;              // selector -> number of matches
  std::map<std::string, bool> visible;                  // selector -> whether its first match is visible
  std::function<nlohmann::json(const std::string& source, const nlohmann::json& arg, bool isolated)> evaluate;
  nlohmann::json storage_state = {{"cookies", nlohmann::json::array()}, {"origins", nlohmann::json::array()}};

  // --- record -------------------------------------------------------------------------------
  int driver_starts = 0;
  int driver_stops = 0;
  std::vector<nlohmann::json> launches;                       // options of every launch, failed ones too
  std::vector<std::optional<std::string>> contexts;           // storage-state path of every new context
  std::vector<std::string> init_scripts;
  std::vector<std::string> gotos;
  std::vector<std::string> waits;                             // "wait <ms>"
  std::vector<std::string> saved_states;                      // paths given to storage_state
  int browser_closes = 0;
  int context_closes = 0;
  int page_closes = 0;
  std::vector<std::weak_ptr<FakePage>> pages;  // weak: a page holds its world
};

class FakeResponse : public browser::Response, public browser::Request {
 public:
  FakeResponse(std::string url, int status, std::string body, std::string method = "GET")
      : url_(std::move(url)), status_(status), body_(std::move(body)), method_(std::move(method)) {}
  std::string url() const override { return url_; }
  int status() const override { return status_; }
  std::string method() const override { return method_; }
  const browser::Request& request() const override { return *this; }
  aio::awaitable<std::string> body() override;
  aio::awaitable<nlohmann::json> json() override;

 private:
  std::string url_;
  int status_;
  std::string body_;
  std::string method_;
};

class FakePage : public browser::Page {
 public:
  FakePage(std::shared_ptr<FakeWorld> world, std::shared_ptr<browser::BrowserContext> context)
      : world_(std::move(world)), context_(std::move(context)) {}

  aio::awaitable<void> goto_(const std::string& url, browser::GotoOptions options) override;
  aio::awaitable<void> wait_for_timeout(double ms) override;
  std::optional<std::string> url() const override { return url_; }
  std::shared_ptr<browser::BrowserContext> context() const override { return context_; }
  std::shared_ptr<browser::Locator> locator(const std::string& selector) override;
  bool is_closed() const override { return closed_; }
  ListenerId on_response(ResponseListener listener) override;
  void remove_response_listener(ListenerId id) override { listeners_.erase(id); }
  aio::awaitable<nlohmann::json> evaluate(const std::string& function_source, const nlohmann::json& arg,
                                          bool isolated) override;
  aio::awaitable<void> close() override;

  // Test controls: the address, and a response delivered to the listeners at once.
  void set_url(std::optional<std::string> url) { url_ = std::move(url); }
  void emit_response(const std::shared_ptr<browser::Response>& response);
  std::size_t listener_count() const { return listeners_.size(); }

 private:
  std::shared_ptr<FakeWorld> world_;
  std::shared_ptr<browser::BrowserContext> context_;
  std::optional<std::string> url_ = "about:blank";
  bool closed_ = false;
  ListenerId last_id_ = 0;
  std::map<ListenerId, ResponseListener> listeners_;
};

// The fake driver; its world is shared with everything it makes.
class FakeDriver : public browser::Driver {
 public:
  explicit FakeDriver(std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>()) : world_(std::move(world)) {}
  aio::awaitable<std::shared_ptr<browser::Playwright>> start() override;
  aio::awaitable<void> stop() override;
  const std::shared_ptr<FakeWorld>& world() const { return world_; }

 private:
  std::shared_ptr<FakeWorld> world_;
};

// Suspends until cancelled (a close that never finishes).
aio::awaitable<void> hang_forever();

}  // namespace vaxo::testing
