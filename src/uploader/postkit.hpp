#pragma once
// The uploader base: what every platform uploader of the host derives from. Publishing strategy,
// result records and error kinds; the media and schedule checks of every uploader; the browser
// uploader template (launch, context, login detection, saved-login check, QR logins, the scoped
// browser session with its shielded clean-up and bounded close); and the command-line base.
//
// Class attributes are virtual accessors and class operations virtual member functions that read no
// instance field: a platform class redefines either, and every template operation calls them through
// the object in use. Class operations are called on a per-class prototype object (prototype<C>()).
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "aio/aio.hpp"
#include "browser/api.hpp"
#include "datetime.hpp"

namespace vaxo::publish::owner_guard::detail {
class AccountReader;
}

namespace vaxo::uploader::postkit {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using PagePtr = std::shared_ptr<browser::Page>;

// ---- publishing strategy ---------------------------------------------------------------------------

// "immediate" or "scheduled"; equal to its value and usable wherever a text is expected.
class PublishStrategy {
 public:
  static const PublishStrategy IMMEDIATE;
  static const PublishStrategy SCHEDULED;
  // The member whose value is `value`; std::invalid_argument for any other text.
  static PublishStrategy from_value(std::string_view value);

  constexpr std::string_view value() const { return value_; }
  operator std::string() const { return std::string(value_); }
  friend constexpr bool operator==(const PublishStrategy& a, const PublishStrategy& b) { return a.value_ == b.value_; }
  friend constexpr bool operator==(const PublishStrategy& a, std::string_view b) { return a.value_ == b; }

 private:
  constexpr explicit PublishStrategy(std::string_view value) : value_(value) {}
  std::string_view value_;
};
inline constexpr PublishStrategy PublishStrategy::IMMEDIATE{"immediate"};
inline constexpr PublishStrategy PublishStrategy::SCHEDULED{"scheduled"};

// ---- result records --------------------------------------------------------------------------------

// {success: bool, message: text}; key order is the builder's.
using PlatformResult = ordered_json;
// PlatformResult plus the optional result_url, result_id (texts), account_issue (bool),
// issue_type (text) and safe_to_retry (bool).
using PlatformResultExtras = ordered_json;

// The record of an upload that found its login expired: success false, message, account_issue true,
// issue_type "login_expired", safe_to_retry true, in this order.
PlatformResultExtras build_login_expired_result(const std::string& message = "cookie 已失效，请重新扫码登录");

// ---- error kinds -----------------------------------------------------------------------------------

// 平台限制发布(风控/限流/封禁)。upload() 捕获后映射为 account_issue=True。
class AccountRestrictedError : public std::exception {
 public:
  explicit AccountRestrictedError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// 登录在选择或提交媒体前失效，可由编排器安全恢复一次。
class LoginExpiredError : public std::runtime_error {
 public:
  explicit LoginExpiredError(const std::string& message) : std::runtime_error(message) {}
};

// Nothing exists at a media path. An operating-system error (ENOENT) whose text is exactly the message.
class FileNotFoundError : public std::system_error {
 public:
  explicit FileNotFoundError(std::string message)
      : std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// ---- values the checks take -------------------------------------------------------------------------

// A publish date as a caller may pass it: null, a bool or number (0 and false mean "publish now"),
// a text, a calendar date or a date-time. Only null/zero and date-times are accepted.
using PublishDate =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, datetime::Date, datetime::DateTime>;

// ---- the QR callback -------------------------------------------------------------------------------

// The host's QR callback: a plain or an asynchronous callable taking the payload
// {"qrcode": the image source, "account_file": the account file}. Empty means no callback.
class QrCallback {
 public:
  using Plain = std::function<void(const ordered_json&)>;
  using Async = std::function<aio::awaitable<void>(const ordered_json&)>;
  QrCallback() = default;
  QrCallback(std::nullptr_t) {}
  QrCallback(Plain plain) : plain_(std::move(plain)) {}
  QrCallback(Async async) : async_(std::move(async)) {}
  explicit operator bool() const { return static_cast<bool>(plain_) || static_cast<bool>(async_); }
  const Plain& plain() const { return plain_; }
  const Async& async() const { return async_; }

 private:
  Plain plain_;
  Async async_;
};

// ---- module-private helpers and settings --------------------------------------------------------------

namespace detail {

// "<emoji> <text>"; numbers are written in their ordinary decimal form.
std::string msg(const std::string& emoji, const std::string& text);
std::string msg(std::int64_t emoji, const std::string& text);
std::string msg(const std::string& emoji, std::int64_t text);

// Browser launch options: "headless" (unchanged), then "executable_path" = the chrome_path setting
// when it is set, else "channel" = "chrome". The setting is read once, on first use.
ordered_json build_launch_kwargs(const json& headless);

// Seconds a bounded close (a browser, or a session's context) waits before it abandons the close;
// read at each close.
extern double BROWSER_CLOSE_TIMEOUT;

// The other fixed waits of the browser flows; tests shrink them.
struct Timing {
  double navigation_timeout_ms = 60000;        // every page navigation
  double settle_ms = 3000;                     // after a page loaded, before judging it
  double poll_ms = 3000;                       // between completion tests of a QR login
  int poll_limit = 100;                        // completion tests of a QR login
  std::chrono::duration<double> qr_deadline{300.0};  // whole wait of a QR login on a page
  double state_save_wait_ms = 2000;            // before a fresh login state is written
  std::chrono::duration<double> launch_retry_pause{2.0};
};
Timing& timing();

// Makes the automation drivers; the real one unless a test put a fake here.
using DriverFactory = std::function<std::unique_ptr<browser::Driver>()>;
DriverFactory& driver_factory();

// The login result record: success, status, message, account_file (as text), qrcode, current_url.
ordered_json build_login_result(bool success, const std::string& status, const std::string& message,
                                const std::filesystem::path& account_file, const ordered_json& qrcode = nullptr,
                                const std::string& current_url = "");

// Calls the QR callback with `payload` (and awaits it when it is asynchronous); nothing without one.
aio::awaitable<void> emit_qrcode_callback(QrCallback qrcode_callback, ordered_json payload);

// The QR-code helpers of utils::scan_prompt, for platform uploaders that save, decode, print and
// remove login QR images. A new table on every call.
struct QrcodeUtils {
  std::function<std::filesystem::path(const std::filesystem::path& account_file, std::string_view suffix)>
      build_scan_prompt_path;
  std::function<std::optional<std::string>(const std::filesystem::path& qrcode_path)> decode_qrcode_from_path;
  std::function<void(std::string_view qrcode_content, const std::filesystem::path& qrcode_path,
                     std::string_view app_name, bool compact, int border)>
      print_terminal_qrcode;
  std::function<bool(const std::optional<std::filesystem::path>& qrcode_path)> remove_qrcode_file;
  std::function<std::filesystem::path(std::string_view data_url, const std::filesystem::path& output_path)>
      save_data_url_image;
};
QrcodeUtils get_qrcode_utils();

// Runs `cleanup` as a task of its own to its end, even when the caller is cancelled meanwhile (each
// cancellation only noted); then raises the clean-up's failure, or one cancellation in its place
// when one was noted.
aio::awaitable<void> finish_cleanup(aio::awaitable<void> cleanup);
aio::awaitable<void> finish_cleanup(aio::Task<void> task);

// Closes `browser` as a task of its own and waits at most BROWSER_CLOSE_TIMEOUT seconds; a failed or
// slow close is never reported, and an abandoned close runs on with its outcome consumed.
aio::awaitable<void> close_browser_bounded(std::shared_ptr<browser::Browser> browser);

// Sees each bounded close task (a session's context close, a browser close) as it starts; tests use it to prove that an abandoned close's late
// outcome is consumed. Empty by default.
std::function<void(aio::Task<void>&)>& close_task_observer();

// Lower-cased text (Unicode default mapping).
std::string lower(std::string_view text);
// The address key: the text before the first "?", without trailing "/".
std::string address_key(std::string_view address);
// Authority and path of an address (RFC 3986 split), lower-cased. std::invalid_argument for a
// malformed authority.
std::string address_location(std::string_view address);
// The folder that holds `file`: "." for a bare file name.
std::filesystem::path parent_dir(const std::filesystem::path& file);

}  // namespace detail

// Done-callback of a close task: reads and drops the error of a task that was not cancelled, so a late
// close leaves no unread outcome.
void consume_outcome(aio::Task<void>& done_task);

// ---- base classes ----------------------------------------------------------------------------------

// The class object of an uploader class: a default-constructed instance on which class operations
// are called (prototype<MyUploader>().cookie_auth(file)).
template <class C>
const C& prototype() {
  static const C object{};
  return object;
}

class BasePlatformUploader {
 public:
  virtual ~BasePlatformUploader() = default;

  // Class attributes.
  virtual const std::set<std::string>& SUPPORTED_VIDEO_EXTENSIONS() const;
  virtual const std::set<std::string>& SUPPORTED_IMAGE_EXTENSIONS() const;
  virtual datetime::Micros MIN_SCHEDULE_LEAD_TIME() const;  // 2 hours

  // The absolute, resolved path of an existing regular file with a supported suffix. Throws
  // FileNotFoundError or std::invalid_argument with the Chinese texts the user sees.
  virtual std::filesystem::path validate_video_file(const std::filesystem::path& file_path) const;
  virtual std::filesystem::path validate_image_file(const std::filesystem::path& file_path) const;
  // Null or zero: nullopt ("publish now", the integer 0). A date-time more than the lead time ahead
  // comes back unchanged. TypeError for anything else; std::invalid_argument for a time too soon.
  virtual std::optional<datetime::DateTime> validate_publish_date(const PublishDate& publish_date) const;
  // Checks a publish params record whose paths are already resolved (only "content_type",
  // "video_file" and "images" are read): null when the item may go ahead, else {success false, message}.
  static std::optional<PlatformResultExtras> validate_base_args(const json& params);

 private:
  std::filesystem::path validate_media_file(const std::filesystem::path& file_path, const std::set<std::string>& allowed,
                                            const char* missing, const char* not_file, const char* unsupported) const;
};

// Arguments of the scoped browser session.
struct SessionOptions {
  std::optional<bool> headless;  // none: the instance's `headless`
  bool save_on_success_only = false;
  bool save_state = true;
};

// 浏览器平台基类:提供 cookie_auth/setup/cookie_gen 模板方法和 _browser_session context manager。
// A platform class must define PLATFORM_NAME, UPLOAD_URL, LOGIN_URL, LOGIN_MARKERS and PUBLISH_MARKERS,
// and may override extract_qrcode_src, is_login_completed, cookie_gen and launch_browser (and the
// same-page hooks check_upload_page and session_login_interaction).
class BaseBrowserUploader : public BasePlatformUploader {
 public:
  using RefreshCallback = std::function<aio::awaitable<void>()>;
  using InteractionBody = std::function<aio::awaitable<void>(RefreshCallback)>;
  using SessionBody = std::function<aio::awaitable<void>(PagePtr)>;

  // Class attributes.
  virtual std::string PLATFORM_NAME() const { return ""; }
  virtual std::string UPLOAD_URL() const { return ""; }
  virtual std::string LOGIN_URL() const { return ""; }
  virtual std::vector<std::string> LOGIN_MARKERS() const { return {}; }
  virtual std::vector<std::string> PUBLISH_MARKERS() const { return {}; }
  virtual std::vector<std::string> LOGIN_SELECTORS() const { return {}; }

  // Instance fields, set by the platform uploader's constructor.
  std::string account_file;
  bool headless = true;

  // Launch with the launch options; after an error, one more launch 2 seconds later.
  virtual aio::awaitable<std::shared_ptr<browser::Browser>> launch_browser(std::shared_ptr<browser::Playwright> playwright,
                                                                           bool headless) const;
  // A context from the saved login in `account_file` when something exists there, else an empty one.
  virtual aio::awaitable<std::shared_ptr<browser::BrowserContext>> init_context(
      std::shared_ptr<browser::Browser> browser, std::optional<std::string> account_file) const;
  // Login detection hooks.
  virtual aio::awaitable<bool> is_login_completed(PagePtr page) const;
  virtual aio::awaitable<std::optional<std::string>> extract_qrcode_src(PagePtr page) const;
  virtual aio::awaitable<bool> is_login_required(PagePtr page) const;
  // The saved-login check, in a headless browser of its own (held in the form login_check gives).
  virtual aio::awaitable<bool> cookie_auth(std::string account_file) const;
  // The saved-login check, then (with `handle`) a QR login: a bool, or the login result record.
  virtual aio::awaitable<ordered_json> setup(std::string account_file, bool handle = false, bool return_detail = false,
                                             QrCallback qrcode_callback = {}, bool headless = false) const;
  virtual aio::awaitable<ordered_json> save_state_and_validate(std::shared_ptr<browser::BrowserContext> context,
                                                               std::string account_file, PagePtr page) const;
  // The standalone QR login in a browser of its own; always gives the login result record.
  virtual aio::awaitable<ordered_json> cookie_gen(std::string account_file, QrCallback qrcode_callback = {},
                                                  bool headless = false, bool return_detail = false) const;
  // On a page just sent to the upload page: true logged in, false proven expired, else LoginCheckError("page").
  virtual aio::awaitable<bool> check_upload_page(PagePtr page) const;
  // Scoped hook around the wait for a scan: runs `body` with a refresh callback (or none). An override
  // that catches the body's exception and returns marks it handled.
  virtual aio::awaitable<void> session_login_interaction(PagePtr page, InteractionBody body);
  virtual aio::awaitable<bool> probe_upload_page(PagePtr page) const;
  // The login step of a visible session (held in the form login_check gives).
  virtual aio::awaitable<void> ensure_session_login(PagePtr page);
  virtual aio::awaitable<void> qr_login_on_page(PagePtr page);
  virtual aio::awaitable<void> headed_qr_login();
  static aio::awaitable<void> teardown_session(std::shared_ptr<browser::BrowserContext> context,
                                               std::shared_ptr<browser::Browser> browser,
                                               std::shared_ptr<browser::Driver> driver);

  // The scoped browser session: runs `body` with a logged-in, verified page on the upload page and
  // gives what the body gives; the clean-up always runs to its end.
  template <class Body>
  auto browser_session(SessionOptions options, Body body)
      -> aio::awaitable<typename std::invoke_result_t<Body&, PagePtr>::value_type>;

 protected:
  aio::awaitable<void> run_browser_session(SessionOptions options, SessionBody body);

 private:
  struct SessionState;
  static aio::awaitable<bool> cookie_auth_body(const BaseBrowserUploader& cls, std::string account_file);
  static aio::awaitable<bool> cookie_auth_with(const BaseBrowserUploader& cls,
                                               std::shared_ptr<browser::Playwright> playwright, std::string account_file);
  static aio::awaitable<void> ensure_session_login_body(BaseBrowserUploader& self, PagePtr page);
  aio::awaitable<bool> decide_upload_page(PagePtr page) const;
  aio::awaitable<ordered_json> cookie_gen_with(std::shared_ptr<browser::Playwright> playwright, std::string account_file,
                                               QrCallback qrcode_callback, bool headless) const;
  aio::awaitable<void> poll_for_login(PagePtr page, std::chrono::steady_clock::time_point deadline,
                                      RefreshCallback refresh) const;
  aio::awaitable<void> session_login_phase(std::shared_ptr<SessionState> state, bool session_headless);
  // The clean-up of a session or of the visible window: ends the reader, then (when the reader ended
  // well) runs `save` if given, then tears down; a failure to end the reader is raised afterwards.
  static aio::awaitable<void> release(std::shared_ptr<SessionState> state, std::function<aio::awaitable<void>()> save);
};

// CLI 平台基类(如 bilibili 走 biliup subprocess)。子类实现 cookie_auth/setup/upload。
class BaseCliUploader : public BasePlatformUploader {
 public:
  virtual aio::awaitable<bool> cookie_auth(std::string account_file) const;
  virtual aio::awaitable<ordered_json> setup(std::string account_file, bool handle = false, bool return_detail = false,
                                             QrCallback qrcode_callback = {}, bool headless = false) const;
  virtual aio::awaitable<PlatformResultExtras> upload();
};

// ---- template definitions --------------------------------------------------------------------------

template <class Body>
auto BaseBrowserUploader::browser_session(SessionOptions options, Body body)
    -> aio::awaitable<typename std::invoke_result_t<Body&, PagePtr>::value_type> {
  using T = typename std::invoke_result_t<Body&, PagePtr>::value_type;
  if constexpr (std::is_void_v<T>) {
    // Named before the await: GCC 12 destroys closure temporaries of an await expression twice.
    SessionBody run = std::move(body);
    co_await run_browser_session(options, std::move(run));
  } else {
    std::optional<T> out;
    SessionBody run = [&out, &body](PagePtr page) -> aio::awaitable<void> { out.emplace(co_await body(std::move(page))); };
    co_await run_browser_session(options, std::move(run));
    co_return std::move(*out);
  }
}

}  // namespace vaxo::uploader::postkit
