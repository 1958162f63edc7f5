#include "browser/remote_objects.hpp"

#include <cctype>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string_view>


#include <boost/asio/dispatch.hpp>

#include "browser/private_file.hpp"
#include "browser/serialized_value.hpp"
#include "common/strict_json.hpp"

namespace vaxo::browser {

namespace {

std::string base64_decode(const std::string& text) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = int(i);
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    int v = table[c];
    if (v < 0) continue;  // padding and line breaks
    bits = (bits << 6) | unsigned(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// snake_case keyword -> the protocol's camelCase name.
std::string protocol_name(const std::string& keyword) {
  if (keyword == "handle_sigint") return "handleSIGINT";
  if (keyword == "handle_sigterm") return "handleSIGTERM";
  if (keyword == "handle_sighup") return "handleSIGHUP";
  std::string out;
  bool upper = false;
  for (char c : keyword) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

// How long an aborted navigation waits for its page to report a close that caused it.
constexpr auto ABORT_SETTLE_TIME = std::chrono::seconds(1);

template <class T>
std::shared_ptr<T> self_as(RemoteObject& object) {
  return std::dynamic_pointer_cast<T>(object.shared_from_this());
}

}  // namespace

LaunchCall launch_call(const nlohmann::json& options) {
  LaunchCall call;
  if (options.is_null()) return call;
  if (!options.is_object()) throw TypeError("launch options must be a keyed record");
  for (const auto& [key, value] : options.items()) {
    if (value.is_null()) continue;  // a keyword given as None is not given
    if (key == "timeout") {
      if (!value.is_number()) throw TypeError("launch timeout must be a number");
      call.timeout_ms = value.get<double>();
    } else if (key == "env" && value.is_object()) {
      Json env = Json::array();
      for (const auto& [name, v] : value.items()) env.push_back({{"name", name}, {"value", v.is_string() ? v.get<std::string>() : v.dump()}});
      call.params["env"] = std::move(env);
    } else if (key == "ignore_default_args" && value.is_boolean()) {
      call.params["ignoreAllDefaultArgs"] = value.get<bool>();
    } else {
      call.params[protocol_name(key)] = value;
    }
  }
  return call;
}

std::shared_ptr<RemoteObject> make_remote_object(const std::shared_ptr<Connection>& connection, const std::string& type,
                                                 const std::string& guid, const Json& initializer,
                                                 const std::shared_ptr<RemoteObject>& parent) {
  if (type == "Playwright") return std::make_shared<PlaywrightObject>(connection, type, guid, initializer);
  if (type == "BrowserType") return std::make_shared<BrowserTypeObject>(connection, type, guid, initializer);
  if (type == "Browser") return std::make_shared<BrowserObject>(connection, type, guid, initializer);
  if (type == "BrowserContext") return std::make_shared<ContextObject>(connection, type, guid, initializer);
  if (type == "Frame") return std::make_shared<FrameObject>(connection, type, guid, initializer);
  if (type == "Page") {
    auto frame = initializer.contains("mainFrame") ? connection->find_as<FrameObject>(initializer["mainFrame"]) : nullptr;
    return std::make_shared<PageObject>(connection, type, guid, initializer,
                                        std::dynamic_pointer_cast<ContextObject>(parent), std::move(frame));
  }
  if (type == "Request") return std::make_shared<RequestObject>(connection, type, guid, initializer);
  if (type == "Response") {
    auto request = initializer.contains("request") ? connection->find_as<RequestObject>(initializer["request"]) : nullptr;
    return std::make_shared<ResponseObject>(connection, type, guid, initializer, std::move(request));
  }
  return std::make_shared<RemoteObject>(connection, type, guid, initializer);
}

// --- Playwright, BrowserType, Browser -----------------------------------------------------------

BrowserType& PlaywrightObject::chromium() {
  if (!chromium_ && initializer().contains("chromium")) {
    chromium_ = connection().find_as<BrowserTypeObject>(initializer()["chromium"]);
  }
  if (!chromium_) throw Error("Error", "the automation driver offers no chromium browser type");
  return *chromium_;
}

awaitable<std::shared_ptr<Browser>> BrowserTypeObject::launch(const nlohmann::json& options) {
  LaunchCall call = launch_call(options);
  Reply reply = co_await connection().call(guid(), "launch", std::move(call.params), "BrowserType.launch", call.timeout_ms);
  auto browser = reply.object<BrowserObject>("browser");
  if (!browser) throw Error("Error", "BrowserType.launch: the driver named no browser");
  co_return browser;
}

awaitable<std::shared_ptr<BrowserContext>> BrowserObject::new_context(const std::optional<std::string>& storage_state_path) {
  Json params = Json::object();
  if (storage_state_path) {
    params["storageState"] = read_storage_state(*storage_state_path);
  }
  Reply reply = co_await connection().call(guid(), "newContext", std::move(params), "Browser.new_context");
  auto context = reply.object<ContextObject>("context");
  if (!context) throw Error("Error", "Browser.new_context: the driver named no context");
  co_return context;
}

awaitable<void> BrowserObject::close() {
  auto keep = shared_from_this();
  co_await connection().call(guid(), "close", Json::object(), "Browser.close");
}

void BrowserObject::on_event(const std::string& method, const Json&) {
  if (method == "close") connected_ = false;
}

// --- BrowserContext -----------------------------------------------------------------------------

awaitable<std::shared_ptr<Page>> ContextObject::new_page() {
  Reply reply = co_await connection().call(guid(), "newPage", Json::object(), "BrowserContext.new_page");
  auto page = reply.object<PageObject>("page");
  if (!page) throw Error("Error", "BrowserContext.new_page: the driver named no page");
  co_return page;
}

awaitable<void> ContextObject::add_init_script(const std::string& source) {
  auto keep = shared_from_this();
  Json params = {{"source", source}};
  co_await connection().call(guid(), "addInitScript", std::move(params), "BrowserContext.add_init_script");
}

awaitable<nlohmann::json> ContextObject::storage_state(const std::optional<std::string>& path) {
  auto keep = shared_from_this();
  Reply reply = co_await connection().call(guid(), "storageState", Json::object(), "BrowserContext.storage_state");
  if (path) write_private_file(*path, reply.result.dump(-1, ' ', false, Json::error_handler_t::replace));
  co_return nlohmann::json(reply.result);
}

awaitable<void> ContextObject::close() {
  auto keep = shared_from_this();
  co_await connection().call(guid(), "close", Json::object(), "BrowserContext.close");
}

void ContextObject::on_event(const std::string& method, const Json& params) {
  // Network events of every page come to its context.
  if (method != "response") return;
  auto page = connection().find_as<PageObject>(params.value("page", Json::object()));
  auto response = connection().find_as<ResponseObject>(params.value("response", Json::object()));
  if (page && response) page->deliver_response(response);
}

// --- Frame, Request, Response ---------------------------------------------------------------------

FrameObject::FrameObject(std::shared_ptr<Connection> connection, std::string type, std::string guid, Json initializer)
    : RemoteObject(std::move(connection), std::move(type), std::move(guid), std::move(initializer)) {
  if (this->initializer().contains("url") && this->initializer()["url"].is_string()) url_ = this->initializer()["url"];
}

void FrameObject::on_event(const std::string& method, const Json& params) {
  // The only record of the address: it also fires for "#hash" changes and pushState.
  if (method == "navigated" && params.contains("url") && params["url"].is_string()) url_ = params["url"];
}

ResponseObject::ResponseObject(std::shared_ptr<Connection> connection, std::string type, std::string guid,
                               Json initializer, std::shared_ptr<RequestObject> request)
    : RemoteObject(std::move(connection), std::move(type), std::move(guid), std::move(initializer)),
      request_(std::move(request)) {
  if (!request_) {
    request_ = std::make_shared<RequestObject>(connection_, "Request", "", Json{{"url", url()}, {"method", ""}});
  }
}

const Request& ResponseObject::request() const { return *request_; }

awaitable<std::string> ResponseObject::body() {
  auto keep = shared_from_this();
  Reply reply = co_await connection().call(guid(), "body", Json::object(), "Response.body");
  co_return base64_decode(reply.result.value("binary", ""));
}

awaitable<nlohmann::json> ResponseObject::json() {
  std::string text = co_await body();
  // A body can carry tokens: the error names the place, never the text.
  try {
    co_return nlohmann::json(common::strict_json::parse(text, common::strict_json::Duplicates::keep_last));
  } catch (const common::strict_json::Refused& e) {
    throw std::invalid_argument(std::string("Response.json: the body is not JSON: ") + e.what());
  }
}

// --- Page -----------------------------------------------------------------------------------------

PageObject::PageObject(std::shared_ptr<Connection> connection, std::string type, std::string guid, Json initializer,
                       std::shared_ptr<ContextObject> context, std::shared_ptr<FrameObject> main_frame)
    : RemoteObject(std::move(connection), std::move(type), std::move(guid), std::move(initializer)),
      context_(std::move(context)),
      main_frame_(std::move(main_frame)) {
  closed_ = this->initializer().value("isClosed", false);
}

const std::string& PageObject::frame_guid() const {
  // Without a main frame the calls go to a guid the driver does not know: a closed-target error.
  static const std::string none = "frame@unknown";
  return main_frame_ ? main_frame_->guid() : none;
}

awaitable<void> PageObject::goto_(const std::string& url, GotoOptions options) {
  auto keep = shared_from_this();
  Json params = {{"url", url}, {"waitUntil", options.wait_until}};
  co_await frame_call("goto", std::move(params), "Page.goto", options.timeout_ms);
}

awaitable<void> PageObject::wait_for_timeout(double ms) {
  auto keep = shared_from_this();
  Json params = {{"waitTimeout", ms}};
  co_await frame_call("waitForTimeout", std::move(params), "Page.wait_for_timeout");
}

std::optional<std::string> PageObject::url() const {
  if (!main_frame_) return std::nullopt;
  return main_frame_->url();
}

std::shared_ptr<Locator> PageObject::locator(const std::string& selector) {
  return std::make_shared<LocatorObject>(self_as<PageObject>(*this), selector);
}

Page::ListenerId PageObject::on_response(ResponseListener listener) {
  const ListenerId id = ++last_listener_;
  std::optional<aio::Executor> scope;
  try {
    scope = aio::current_executor();
  } catch (const std::logic_error&) {
    // Added outside any task: the listener runs on the bare loop.
  }
  response_listeners_.emplace(id, Listener{std::move(listener), std::move(scope)});
  if (response_listeners_.size() == 1) update_response_subscription(true);
  return id;
}

void PageObject::remove_response_listener(ListenerId id) {
  if (response_listeners_.erase(id) != 0 && response_listeners_.empty()) update_response_subscription(false);
}

void PageObject::update_response_subscription(bool enabled) {
  // Without a subscription the driver reports only document responses, not those of fetch().
  // The request leaves before any later call of ours, so the traffic those start is covered.
  if (closed_ || connection().closed()) return;
  connection().send_ignoring_reply(guid(), "updateSubscription", Json{{"event", "response"}, {"enabled", enabled}});
}

void PageObject::deliver_response(const std::shared_ptr<ResponseObject>& response) {
  // A copy, so that a listener may add or remove listeners while it runs.
  std::vector<Listener> listeners;
  for (const auto& [id, listener] : response_listeners_) listeners.push_back(listener);
  std::shared_ptr<Response> event = response;
  for (auto& listener : listeners) {
    auto call = [function = listener.function, event] {
      try {
        function(event);
      } catch (const std::exception& e) {
        std::cerr << "vaxo: a page response listener failed: " << e.what() << "\n";
      }
    };
    // On the loop's own thread the dispatch runs at once, in order, inside the listener's task.
    if (listener.scope) {
      boost::asio::dispatch(*listener.scope, call);
    } else {
      call();
    }
  }
}

awaitable<nlohmann::json> PageObject::evaluate(const std::string& function_source, const nlohmann::json& arg,
                                               bool isolated) {
  auto keep = shared_from_this();
  Json params = {{"expression", function_source},
                 {"isFunction", true},
                 {"arg", {{"value", serialize_value(arg)}, {"handles", Json::array()}}},
                 {"isolatedContext", isolated}};
  Reply reply = co_await frame_call("evaluateExpression", std::move(params), "Page.evaluate");
  co_return parse_serialized_value(reply.result.value("value", Json::object()));
}

awaitable<void> PageObject::close() {
  auto keep = shared_from_this();
  co_await connection().call(guid(), "close", Json::object(), "Page.close");
}

void PageObject::on_event(const std::string& method, const Json&) {
  if (method == "close") closed_ = true;
  if (method == "crash") crashed_ = true;
}

awaitable<Reply> PageObject::frame_call(std::string method, Json params, std::string api_name,
                                        std::optional<double> timeout_ms) {
  auto keep = shared_from_this();
  std::optional<Error> failure;
  try {
    Reply reply = co_await connection().call(frame_guid(), std::move(method), std::move(params), std::move(api_name),
                                             timeout_ms);
    co_return reply;
  } catch (const Error& e) {
    failure = e;
  }
  // Callers recognise a gone page by the text of the error, but some failures of a gone page do
  // not say so: a crashed page answers some calls with a bare "Target crashed", and a navigation
  // cut off by the close of its page fails with "net::ERR_ABORTED" just before the page reports
  // its close. Such failures get the phrase.
  const std::string text = failure->what();
  if (text.find("net::ERR_ABORTED") != std::string::npos) {
    for (auto until = std::chrono::steady_clock::now() + ABORT_SETTLE_TIME;
         !closed_ && !crashed_ && !connection().closed() && std::chrono::steady_clock::now() < until;) {
      co_await aio::sleep(std::chrono::milliseconds(10));
    }
  }
  if (crashed_ && text.find("Page crashed") == std::string::npos) throw Error(failure->name(), text + "\nPage crashed");
  if ((closed_ || connection().closed()) && text.find(TARGET_CLOSED_MESSAGE) == std::string::npos) {
    throw Error(failure->name(), text + "\n" + TARGET_CLOSED_MESSAGE);
  }
  throw *failure;
}

// --- Locator --------------------------------------------------------------------------------------

std::shared_ptr<Locator> LocatorObject::first() {
  return std::make_shared<LocatorObject>(page_, selector_ + " >> nth=0");
}

awaitable<int> LocatorObject::count() {
  Json params = {{"selector", selector_}};
  Reply reply = co_await page_->frame_call("queryCount", std::move(params), "Locator.count");
  co_return reply.result.value("value", 0);
}

awaitable<bool> LocatorObject::is_visible() {
  Json params = {{"selector", selector_}, {"strict", true}};
  Reply reply =
      co_await page_->frame_call("isVisible", std::move(params), "Locator.is_visible");
  co_return reply.result.value("value", false);
}

}  // namespace vaxo::browser
