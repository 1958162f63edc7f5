#pragma once
// The Playwright-interface objects that vaxo drives, as small abstract classes: the real client
// (driver process and wire protocol) implements them, and tests of timing or cancellation can
// substitute fakes. Every call is awaited on the event loop except reading an attribute.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "aio/aio.hpp"

namespace vaxo::browser {

using aio::awaitable;

// A failure reported by the automation library. `name` is the library's error name
// ("Error", "TimeoutError", "TargetClosedError"); what() is the message (and its call log).
class Error : public std::runtime_error {
 public:
  Error(std::string name, const std::string& message)
      : std::runtime_error(message), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class BrowserContext;

class Request {
 public:
  virtual ~Request() = default;
  virtual std::string method() const = 0;
  virtual std::string url() const = 0;
};

class Response {
 public:
  virtual ~Response() = default;
  virtual std::string url() const = 0;
  virtual int status() const = 0;
  virtual bool ok() const { return status() == 0 || (status() >= 200 && status() <= 299); }
  virtual const Request& request() const = 0;
  virtual awaitable<std::string> body() = 0;     // raw bytes
  virtual awaitable<nlohmann::json> json() = 0;  // body parsed as JSON; throws on bad JSON
};

class Locator {
 public:
  virtual ~Locator() = default;
  virtual std::shared_ptr<Locator> first() = 0;
  virtual awaitable<int> count() = 0;
  virtual awaitable<bool> is_visible() = 0;
};

struct GotoOptions {
  double timeout_ms = 30000;  // 0: no limit
  std::string wait_until = "load";
};

class Page {
 public:
  using ResponseListener = std::function<void(std::shared_ptr<Response>)>;
  using ListenerId = std::uint64_t;

  virtual ~Page() = default;
  // `goto` is a C++ keyword. Build `options` in a named variable: g++ 12 destroys a braced
  // temporary (GotoOptions{...}, a JSON initializer list) twice when it stands inside a co_await
  // expression.
  virtual awaitable<void> goto_(const std::string& url, GotoOptions options) = 0;
  // The driver's frame wait: fails when the page closes meanwhile.
  virtual awaitable<void> wait_for_timeout(double ms) = 0;
  // The current address; may be empty, or absent.
  virtual std::optional<std::string> url() const = 0;
  virtual std::shared_ptr<BrowserContext> context() const = 0;
  virtual std::shared_ptr<Locator> locator(const std::string& selector) = 0;
  virtual bool is_closed() const = 0;
  // Response events of this page, delivered in order on the event loop.
  virtual ListenerId on_response(ResponseListener listener) = 0;
  virtual void remove_response_listener(ListenerId id) = 0;
  // Evaluates the function `function_source` with `arg` (plain JSON) inside the page and returns its
  // JSON result. `isolated` runs it in an isolated world, where page scripts cannot replace globals.
  virtual awaitable<nlohmann::json> evaluate(const std::string& function_source, const nlohmann::json& arg,
                                             bool isolated) = 0;
  virtual awaitable<void> close() = 0;

  // Attributes that vaxo stores on a page object (the account reader lives here).
  std::shared_ptr<void> attribute(const std::string& name) const {
    auto it = attributes_.find(name);
    return it == attributes_.end() ? nullptr : it->second;
  }
  bool has_attribute(const std::string& name) const { return attributes_.count(name) != 0; }
  void set_attribute(const std::string& name, std::shared_ptr<void> value) { attributes_[name] = std::move(value); }
  void remove_attribute(const std::string& name) { attributes_.erase(name); }

 private:
  std::map<std::string, std::shared_ptr<void>> attributes_;
};

class BrowserContext {
 public:
  virtual ~BrowserContext() = default;
  virtual awaitable<std::shared_ptr<Page>> new_page() = 0;
  virtual awaitable<void> add_init_script(const std::string& source) = 0;
  // Returns the login state (cookies and per-origin local storage); with a path, also writes it
  // there: mode 0600, through a temporary file in the same folder renamed into place.
  virtual awaitable<nlohmann::json> storage_state(const std::optional<std::string>& path) = 0;
  virtual awaitable<void> close() = 0;
};

class Browser {
 public:
  virtual ~Browser() = default;
  // With a path, the context starts from that storage-state file (read by the client).
  virtual awaitable<std::shared_ptr<BrowserContext>> new_context(
      const std::optional<std::string>& storage_state_path) = 0;
  virtual awaitable<void> close() = 0;
  virtual bool is_connected() const = 0;
};

class BrowserType {
 public:
  virtual ~BrowserType() = default;
  // `options` uses the library's keyword names: "headless", "executable_path", "channel", "args", ...
  virtual awaitable<std::shared_ptr<Browser>> launch(const nlohmann::json& options) = 0;
};

// The automation handle that a started driver gives.
class Playwright {
 public:
  virtual ~Playwright() = default;
  virtual BrowserType& chromium() = 0;
};

// The automation driver: not started when made; start() gives the handle, stop() ends the driver
// process (which ends any browser still running).
class Driver {
 public:
  virtual ~Driver() = default;
  virtual awaitable<std::shared_ptr<Playwright>> start() = 0;
  virtual awaitable<void> stop() = 0;
};

// The real driver: node running the pinned patchright-core package.
std::unique_ptr<Driver> async_playwright();

}  // namespace vaxo::browser
