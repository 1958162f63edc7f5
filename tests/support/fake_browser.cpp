/*
 * Fakes the browser automation driver with every object sharing one FakeWorld. That world scripts
 * how calls behave and records what was asked. FakeDriver::start hands out a FakePlaywright, whose
 * chromium type launches FakeBrowsers. Those give FakeContexts, and the contexts give FakePages.
 * Launches can fail a set number of times. Each close or stop can succeed, throw browser::Error or
 * hang until cancelled, through the shared perform helper. Pages answer locator counts and
 * visibility from the world's maps, and deliver responses that the test emits to their registered
 * listeners.
 */
#include "support/fake_browser.hpp"

#include <chrono>

namespace vaxo::testing {

namespace {

// Applies a scripted close behaviour. The error text is the API name, then ": ", then the world's
// failure message, and a hang waits until cancelled.
aio::awaitable<void> perform(FakeClose how, const FakeWorld& world, const std::string& api) {
  if (how == FakeClose::fail) throw browser::Error("Error", api + ": " + world.failure_message);
  if (how == FakeClose::hang) co_await hang_forever();
}

class FakeLocator : public browser::Locator {
 public:
  FakeLocator(std::shared_ptr<FakeWorld> world, std::string selector, bool first)
      : world_(std::move(world)), selector_(std::move(selector)), first_(first) {}
  // The first-match locator keeps the selector and differs only in capping the count.
  std::shared_ptr<browser::Locator> first() override { return std::make_shared<FakeLocator>(world_, selector_, true); }
  aio::awaitable<int> count() override {
    auto it = world_->match_counts.find(selector_);
    int n = it == world_->match_counts.end() ? 0 : it->second;
    // An unscripted selector counts as 0 matches; the first-only form reports at most 1, for
    // example 3 scripted matches give 1.
    co_return first_ ? std::min(n, 1) : n;
  }
  aio::awaitable<bool> is_visible() override {
    auto it = world_->visible.find(selector_);
    // A selector missing from the visible map reads as not visible.
    co_return it != world_->visible.end() && it->second;
  }

 private:
  std::shared_ptr<FakeWorld> world_;
  std::string selector_;
  bool first_;
};

// shared_from_this in new_page requires the context to be owned by a shared_ptr; new_context
// creates it with make_shared.
class FakeContext : public browser::BrowserContext, public std::enable_shared_from_this<FakeContext> {
 public:
  explicit FakeContext(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}
  aio::awaitable<std::shared_ptr<browser::Page>> new_page() override {
    // The page holds a shared_ptr to its context, and the world keeps only a weak entry for the
    // page.
    auto page = std::make_shared<FakePage>(world_, shared_from_this());
    world_->pages.push_back(page);
    co_return page;
  }
  aio::awaitable<void> add_init_script(const std::string& source) override {
    world_->init_scripts.push_back(source);
    co_return;
  }
  aio::awaitable<nlohmann::json> storage_state(const std::optional<std::string>& path) override {
    if (path) world_->saved_states.push_back(*path);
    co_return world_->storage_state;
  }
  aio::awaitable<void> close() override {
    ++world_->context_closes;
    // The counter is raised before the scripted behaviour, so a close that fails or hangs is still
    // counted.
    co_await perform(world_->context_close, *world_, "BrowserContext.close");
  }

 private:
  std::shared_ptr<FakeWorld> world_;
};

class FakeBrowser : public browser::Browser {
 public:
  explicit FakeBrowser(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}
  aio::awaitable<std::shared_ptr<browser::BrowserContext>> new_context(
      const std::optional<std::string>& storage_state_path) override {
    world_->contexts.push_back(storage_state_path);
    co_return std::make_shared<FakeContext>(world_);
  }
  aio::awaitable<void> close() override {
    ++world_->browser_closes;
    // Cleared before the scripted close runs, so a browser whose close fails or hangs already
    // reports itself disconnected.
    connected_ = false;
    co_await perform(world_->browser_close, *world_, "Browser.close");
  }
  bool is_connected() const override { return connected_; }

 private:
  std::shared_ptr<FakeWorld> world_;
  bool connected_ = true;
};

class FakeBrowserType : public browser::BrowserType {
 public:
  explicit FakeBrowserType(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}
  aio::awaitable<std::shared_ptr<browser::Browser>> launch(const nlohmann::json& options) override {
    // Options are recorded before the failure check, so failed launches appear in launches too.
    world_->launches.push_back(options);
    // Each failing launch uses up one of the scripted failures. With launch_failures at 2, the
    // first two launches throw and the third succeeds.
    if (world_->launch_failures > 0) {
      --world_->launch_failures;
      throw browser::Error("Error", "BrowserType.launch: Failed to launch chromium");
    }
    co_return std::make_shared<FakeBrowser>(world_);
  }

 private:
  std::shared_ptr<FakeWorld> world_;
};

class FakePlaywright : public browser::Playwright {
 public:
  explicit FakePlaywright(std::shared_ptr<FakeWorld> world) : chromium_(std::move(world)) {}
  browser::BrowserType& chromium() override { return chromium_; }

 private:
  FakeBrowserType chromium_;
};

}  // namespace

aio::awaitable<void> hang_forever() {
  // Returns only through cancellation; each 24-hour sleep simply repeats.
  for (;;) co_await aio::sleep(std::chrono::hours(24));
}

aio::awaitable<std::string> FakeResponse::body() { co_return body_; }

aio::awaitable<nlohmann::json> FakeResponse::json() {
  try {
    co_return nlohmann::json::parse(body_);
  } catch (const nlohmann::json::parse_error& e) {
    // A body that is not JSON surfaces as std::invalid_argument with a "Response.json:" prefix,
    // not as the library's parse_error.
    throw std::invalid_argument(std::string("Response.json: the body is not JSON: ") + e.what());
  }
}

aio::awaitable<void> FakePage::goto_(const std::string& url, browser::GotoOptions) {
  if (closed_) throw browser::Error("TargetClosedError", "Page.goto: Target page, context or browser has been closed");
  // Recorded before on_goto runs, so a navigation that on_goto makes fail still appears in gotos
  // while the page address stays unchanged.
  world_->gotos.push_back(url);
  if (world_->on_goto) world_->on_goto(url);
  url_ = world_->navigate(url);
  co_return;
}

aio::awaitable<void> FakePage::wait_for_timeout(double ms) {
  if (closed_) {
    throw browser::Error("TargetClosedError", "Page.wait_for_timeout: Target page, context or browser has been closed");
  }
  // The wait is truncated to whole milliseconds, for example 250.9 is recorded as "wait 250".
  world_->waits.push_back("wait " + std::to_string(static_cast<long long>(ms)));
  co_return;
}

std::shared_ptr<browser::Locator> FakePage::locator(const std::string& selector) {
  return std::make_shared<FakeLocator>(world_, selector, false);
}

browser::Page::ListenerId FakePage::on_response(ResponseListener listener) {
  // Ids start at 1 and only grow, so an id is never reused after remove_response_listener erases
  // it.
  listeners_.emplace(++last_id_, std::move(listener));
  return last_id_;
}

void FakePage::emit_response(const std::shared_ptr<browser::Response>& response) {
  // Listeners are copied before any is called, so a listener may add or remove listeners during
  // delivery. One removed mid-delivery is still called this time.
  std::vector<ResponseListener> copy;
  for (const auto& [id, listener] : listeners_) copy.push_back(listener);
  for (auto& listener : copy) listener(response);
}

aio::awaitable<nlohmann::json> FakePage::evaluate(const std::string& function_source, const nlohmann::json& arg,
                                                  bool isolated) {
  // With no scripted evaluate, every evaluation yields JSON null.
  if (!world_->evaluate) co_return nullptr;
  co_return world_->evaluate(function_source, arg, isolated);
}

aio::awaitable<void> FakePage::close() {
  ++world_->page_closes;
  // Marked closed before the scripted close, so later goto_ and wait calls throw TargetClosedError
  // even if this close fails or hangs.
  closed_ = true;
  co_await perform(world_->page_close, *world_, "Page.close");
}

aio::awaitable<std::shared_ptr<browser::Playwright>> FakeDriver::start() {
  ++world_->driver_starts;
  co_return std::make_shared<FakePlaywright>(world_);
}

aio::awaitable<void> FakeDriver::stop() {
  ++world_->driver_stops;
  co_await perform(world_->driver_stop, *world_, "Playwright.stop");
}

}  // namespace vaxo::testing
