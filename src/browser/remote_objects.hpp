#pragma once
// The driver's objects as C++ classes: each keeps its initializer, follows its events and
// implements the matching interface of api.hpp through calls on the connection.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "browser/api.hpp"
#include "browser/connection.hpp"

namespace vaxo::browser {

class BrowserTypeObject;
class ContextObject;
class FrameObject;
class PageObject;

// Makes the C++ object for a driver object of `type` (a plain RemoteObject for types we only
// need to keep track of).
std::shared_ptr<RemoteObject> make_remote_object(const std::shared_ptr<Connection>& connection, const std::string& type,
                                                 const std::string& guid, const Json& initializer,
                                                 const std::shared_ptr<RemoteObject>& parent);

// The library's launch keywords ("headless", "executable_path", "channel", "args", "timeout", ...)
// as protocol parameters, and the launch time limit (ms).
struct LaunchCall {
  Json params = Json::object();
  double timeout_ms = 180000;
};
LaunchCall launch_call(const nlohmann::json& options);

class PlaywrightObject : public RemoteObject, public Playwright {
 public:
  using RemoteObject::RemoteObject;
  BrowserType& chromium() override;

 private:
  std::shared_ptr<BrowserTypeObject> chromium_;
};

class BrowserTypeObject : public RemoteObject, public BrowserType {
 public:
  using RemoteObject::RemoteObject;
  awaitable<std::shared_ptr<Browser>> launch(const nlohmann::json& options) override;
};

class BrowserObject : public RemoteObject, public Browser {
 public:
  using RemoteObject::RemoteObject;
  awaitable<std::shared_ptr<BrowserContext>> new_context(const std::optional<std::string>& storage_state_path) override;
  awaitable<void> close() override;
  bool is_connected() const override { return connected_; }
  void on_event(const std::string& method, const Json& params) override;
  void on_dispose() override { connected_ = false; }

 private:
  bool connected_ = true;
};

class ContextObject : public RemoteObject, public BrowserContext {
 public:
  using RemoteObject::RemoteObject;
  awaitable<std::shared_ptr<Page>> new_page() override;
  awaitable<void> add_init_script(const std::string& source) override;
  awaitable<nlohmann::json> storage_state(const std::optional<std::string>& path) override;
  awaitable<void> close() override;
  void on_event(const std::string& method, const Json& params) override;
};

class FrameObject : public RemoteObject {
 public:
  FrameObject(std::shared_ptr<Connection> connection, std::string type, std::string guid, Json initializer);
  const std::optional<std::string>& url() const { return url_; }
  void on_event(const std::string& method, const Json& params) override;

 private:
  std::optional<std::string> url_;
};

class RequestObject : public RemoteObject, public Request {
 public:
  using RemoteObject::RemoteObject;
  std::string method() const override { return initializer().value("method", ""); }
  std::string url() const override { return initializer().value("url", ""); }
};

class ResponseObject : public RemoteObject, public Response {
 public:
  ResponseObject(std::shared_ptr<Connection> connection, std::string type, std::string guid, Json initializer,
                 std::shared_ptr<RequestObject> request);
  std::string url() const override { return initializer().value("url", ""); }
  int status() const override { return initializer().value("status", 0); }
  const Request& request() const override;
  awaitable<std::string> body() override;
  awaitable<nlohmann::json> json() override;

 private:
  std::shared_ptr<RequestObject> request_;
};

class PageObject : public RemoteObject, public Page {
 public:
  PageObject(std::shared_ptr<Connection> connection, std::string type, std::string guid, Json initializer,
             std::shared_ptr<ContextObject> context, std::shared_ptr<FrameObject> main_frame);

  awaitable<void> goto_(const std::string& url, GotoOptions options) override;
  awaitable<void> wait_for_timeout(double ms) override;
  std::optional<std::string> url() const override;
  std::shared_ptr<BrowserContext> context() const override { return context_; }
  std::shared_ptr<Locator> locator(const std::string& selector) override;
  bool is_closed() const override { return closed_; }
  ListenerId on_response(ResponseListener listener) override;
  void remove_response_listener(ListenerId id) override;
  awaitable<nlohmann::json> evaluate(const std::string& function_source, const nlohmann::json& arg,
                                     bool isolated) override;
  awaitable<void> close() override;

  void on_event(const std::string& method, const Json& params) override;
  void on_dispose() override { closed_ = true; }
  // A response of this page, reported on its context.
  void deliver_response(const std::shared_ptr<ResponseObject>& response);
  const std::string& frame_guid() const;
  bool crashed() const { return crashed_; }
  // A call on the page's main frame.
  awaitable<Reply> frame_call(std::string method, Json params, std::string api_name,
                              std::optional<double> timeout_ms = std::nullopt);

 private:
  void update_response_subscription(bool enabled);

  std::shared_ptr<ContextObject> context_;
  std::shared_ptr<FrameObject> main_frame_;
  bool closed_ = false;
  bool crashed_ = false;
  ListenerId last_listener_ = 0;
  struct Listener {
    ResponseListener function;
    // The task that added it: the listener runs inside that task's scope, so that it can start
    // tasks of its own (aio::current_executor) and sees that task's task-local values.
    std::optional<aio::Executor> scope;
  };
  std::map<ListenerId, Listener> response_listeners_;
};

class LocatorObject : public Locator {
 public:
  LocatorObject(std::shared_ptr<PageObject> page, std::string selector)
      : page_(std::move(page)), selector_(std::move(selector)) {}
  std::shared_ptr<Locator> first() override;
  awaitable<int> count() override;
  awaitable<bool> is_visible() override;
  const std::string& selector() const { return selector_; }

 private:
  std::shared_ptr<PageObject> page_;
  std::string selector_;
};

}  // namespace vaxo::browser
