/*
 * Fakes for the browser automation interfaces. All of them share one World through shared_ptr, so
 * a test sets knobs before a run and reads the log after it. Driver::start yields a Playwright
 * whose chromium BrowserType launches a Browser. Browser::new_context reads a saved state file to
 * decide whether the new Context is logged in, and Context::new_page makes Pages that point back
 * to their Context weakly. Page::goto_ redirects the upload and login URLs according to that
 * login, and Page::wait_for_timeout may complete a scan before sleeping for a scaled time. Every
 * call appends an event string to World::log, which tests check for order.
 */
#pragma once
// A scripted stand-in for the automation library, for tests of the uploader base's timing,
// cancellation and clean-up: one World holds the fake site's rules, the knobs that make a step fail
// or hang, and a log of every call in order.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aio/aio.hpp"
#include "browser/api.hpp"

namespace vaxo::testing::fake {

using aio::awaitable;
using namespace std::chrono_literals;

struct World {
  // The site: the upload page needs a login; without one it redirects to the login page.
  std::string upload_url = "https://creator.fake.test/upload";
  std::string login_url = "https://passport.fake.test/login";
  // Whether a saved login state still works on the site (false: every saved login has expired).
  bool saved_login_works = true;
  // On a login page of a visible browser, the scan completes after this many waits (never when negative).
  int scan_after_waits = -1;
  // Where a logged-in visit of the upload page lands (the upload page itself when unset).
  std::optional<std::string> upload_lands_on;
  // Every page wait sleeps its milliseconds times this factor.
  double time_scale = 0.001;

  // Knobs.
  int launch_failures = 0;            // the first N launches fail
  // While set, launch sleeps an hour before anything else, so only cancellation ends it.
  bool launch_hangs = false;          // launches never finish (until cancelled)
  std::optional<std::string> new_page_url;  // where a new page starts (about:blank when unset)
  bool driver_start_fails = false;
  // These hooks are awaited between "context.close"/"browser.close" and the matching "closed"
  // event. A hook that stalls or throws therefore leaves the "closed" event out of the log.
  std::function<awaitable<void>()> context_close;  // default: closes at once
  std::function<awaitable<void>()> browser_close;  // default: closes at once
  // Awaited after "goto:<url>" is logged and before the page's URL changes.
  std::function<awaitable<void>(const std::string& url)> before_goto;
  bool save_fails = false;

  // Observations.
  std::vector<std::string> log;
  // Pushed before the failure check, so failed launches are recorded too.
  std::vector<bool> launches_headless;
  // One entry per new_context: the state path, or nullopt for a fresh context.
  std::vector<std::optional<std::string>> contexts_from;

  void add(std::string event) { log.push_back(std::move(event)); }
  bool has(const std::string& event) const { return std::find(log.begin(), log.end(), event) != log.end(); }
  long count(const std::string& event) const { return std::count(log.begin(), log.end(), event); }
  // Position of the first `event` in the log (log.size() when absent).
  std::size_t at(const std::string& event) const {
    // An absent event gives log.size(). So at(a) < at(b) is false when a is missing and true when
    // only b is missing.
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), event) - log.begin());
  }
};

class Context;

class Locator : public browser::Locator {
 public:
  Locator(std::shared_ptr<World> world, std::string selector, int matches, bool first_visible)
      : world_(std::move(world)), selector_(std::move(selector)), matches_(matches), visible_(first_visible) {}
  std::shared_ptr<browser::Locator> first() override {
    // The match count is capped at 1 (0 stays 0), and visibility is carried over.
    return std::make_shared<Locator>(world_, selector_, std::min(matches_, 1), visible_);
  }
  awaitable<int> count() override {
    world_->add("count:" + selector_);
    co_return matches_;
  }
  awaitable<bool> is_visible() override {
    world_->add("visible:" + selector_);
    co_return visible_;
  }

 private:
  std::shared_ptr<World> world_;
  std::string selector_;
  int matches_;
  bool visible_;
};

class Page : public browser::Page {
 public:
  // The context is held weakly because Context::pages holds its pages strongly; two strong
  // pointers would form a cycle.
  Page(std::shared_ptr<World> world, std::shared_ptr<Context> context) : world_(std::move(world)), context_(context) {}

  awaitable<void> goto_(const std::string& url, browser::GotoOptions options) override;
  awaitable<void> wait_for_timeout(double ms) override;
  std::optional<std::string> url() const override { return url_; }
  std::shared_ptr<browser::BrowserContext> context() const override;
  std::shared_ptr<browser::Locator> locator(const std::string& selector) override {
    auto it = selectors.find(selector);
    // Selectors not set in `selectors` give 0 matches and not visible.
    auto [matches, visible] = it == selectors.end() ? std::pair{0, false} : it->second;
    return std::make_shared<Locator>(world_, selector, matches, visible);
  }
  bool is_closed() const override { return false; }
  ListenerId on_response(ResponseListener) override { return 1; }
  void remove_response_listener(ListenerId) override {}
  awaitable<nlohmann::json> evaluate(const std::string&, const nlohmann::json&, bool) override { co_return nullptr; }
  awaitable<void> close() override { co_return; }

  std::optional<std::string> url_ = "about:blank";
  std::map<std::string, std::pair<int, bool>> selectors;  // selector -> (matches, first visible)
  // Counts this page's waits on the login page. It is never reset, so waits before leaving and
  // returning still count.
  int login_waits = 0;

 private:
  std::shared_ptr<World> world_;
  std::weak_ptr<Context> context_;
};

class Context : public browser::BrowserContext, public std::enable_shared_from_this<Context> {
 public:
  Context(std::shared_ptr<World> world, bool logged_in, bool visible = true)
      : logged_in(logged_in), visible(visible), world_(std::move(world)) {}
  awaitable<std::shared_ptr<browser::Page>> new_page() override {
    world_->add("new_page");
    // shared_from_this requires the Context to be owned by a shared_ptr, as Browser::new_context
    // does.
    auto page = std::make_shared<Page>(world_, shared_from_this());
    if (world_->new_page_url) page->url_ = world_->new_page_url;
    pages.push_back(page);
    co_return page;
  }
  awaitable<void> add_init_script(const std::string&) override { co_return; }
  awaitable<nlohmann::json> storage_state(const std::optional<std::string>& path) override {
    world_->add("save");
    // "save" is logged before the throw, so the attempt still shows in the log.
    if (world_->save_fails) throw browser::Error("Error", "ENOENT: no such file or directory");
    nlohmann::json state = {{"cookies", nlohmann::json::array()}, {"origins", nlohmann::json::array()},
                            {"logged_in", logged_in}};
    // The file is written only when a path is given; the state is returned either way.
    if (path) std::ofstream(*path) << state.dump();
    co_return state;
  }
  awaitable<void> close() override {
    world_->add("context.close");
    if (world_->context_close) co_await world_->context_close();
    world_->add("context.closed");
  }
  bool logged_in;
  bool visible;  // in a browser someone can see (and scan)
  std::vector<std::shared_ptr<Page>> pages;

 private:
  std::shared_ptr<World> world_;
};

inline std::shared_ptr<browser::BrowserContext> Page::context() const { return context_.lock(); }

inline awaitable<void> Page::goto_(const std::string& url, browser::GotoOptions options) {
  world_->add("goto:" + url);
  if (world_->before_goto) co_await world_->before_goto(url);
  (void)options;
  auto context = context_.lock();
  const bool logged_in = context && context->logged_in;
  if (url == world_->upload_url || url == world_->login_url) {
    // Logged out, both URLs land on login_url + "?next=upload". Logged in, even the login URL
    // lands on the upload page or on upload_lands_on. Any other URL is kept as given.
    url_ = logged_in ? world_->upload_lands_on.value_or(world_->upload_url) : world_->login_url + "?next=upload";
  } else {
    url_ = url;
  }
}

inline awaitable<void> Page::wait_for_timeout(double ms) {
  world_->add("wait");
  auto context = context_.lock();
  // The scan needs a URL starting with login_url ("?next=upload" included), a non-negative
  // scan_after_waits, and a live, visible context. With scan_after_waits = 3, the third wait logs
  // the context in and moves the page before its sleep. With 0, the first wait does so.
  if (url_ && url_->rfind(world_->login_url, 0) == 0 && world_->scan_after_waits >= 0 && context &&
      context->visible && ++login_waits >= world_->scan_after_waits) {
    context->logged_in = true;
    url_ = world_->upload_url;
  }
  // With the default factor of 0.001, a 5000 ms wait sleeps 5 ms.
  co_await aio::sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::milli>(ms * world_->time_scale)));
}

class Browser : public browser::Browser {
 public:
  explicit Browser(std::shared_ptr<World> world, bool headless = true) : headless(headless), world_(std::move(world)) {}
  awaitable<std::shared_ptr<browser::BrowserContext>> new_context(const std::optional<std::string>& path) override {
    world_->add(path ? "new_context:" + *path : "new_context");
    world_->contexts_from.push_back(path);
    bool logged_in = false;
    if (path) {
      std::ifstream in(*path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The search matches dump()'s compact output, which has no spaces. A missing file reads as
      // empty and so stays logged out, as does every saved state when saved_login_works is false.
      logged_in = world_->saved_login_works && text.find("\"logged_in\":true") != std::string::npos;
    }
    // A headed browser makes visible contexts, which are the only kind a scan can log in.
    auto context = std::make_shared<Context>(world_, logged_in, !headless);
    contexts.push_back(context);
    co_return context;
  }
  awaitable<void> close() override {
    world_->add("browser.close");
    if (world_->browser_close) co_await world_->browser_close();
    world_->add("browser.closed");
  }
  bool is_connected() const override { return true; }
  bool headless;
  std::vector<std::shared_ptr<Context>> contexts;

 private:
  std::shared_ptr<World> world_;
};

class BrowserType : public browser::BrowserType {
 public:
  explicit BrowserType(std::shared_ptr<World> world) : world_(std::move(world)) {}
  awaitable<std::shared_ptr<browser::Browser>> launch(const nlohmann::json& options) override {
    world_->add("launch");
    // A missing "headless" option counts as headless, both here and for the Browser made below.
    world_->launches_headless.push_back(options.value("headless", true));
    if (world_->launch_hangs) co_await aio::sleep(std::chrono::hours(1));
    if (world_->launch_failures > 0) {
      --world_->launch_failures;
      throw browser::Error("Error", "BrowserType.launch: Failed to launch the browser process!");
    }
    co_return std::make_shared<Browser>(world_, options.value("headless", true));
  }

 private:
  std::shared_ptr<World> world_;
};

class Playwright : public browser::Playwright {
 public:
  explicit Playwright(std::shared_ptr<World> world) : chromium_(std::move(world)) {}
  browser::BrowserType& chromium() override { return chromium_; }

 private:
  BrowserType chromium_;
};

class Driver : public browser::Driver {
 public:
  explicit Driver(std::shared_ptr<World> world) : world_(std::move(world)) {}
  awaitable<std::shared_ptr<browser::Playwright>> start() override {
    world_->add("driver.start");
    if (world_->driver_start_fails) throw browser::Error("Error", "failed to start the driver");
    co_return std::make_shared<Playwright>(world_);
  }
  awaitable<void> stop() override {
    world_->add("driver.stop");
    co_return;
  }

 private:
  std::shared_ptr<World> world_;
};

}  // namespace vaxo::testing::fake
