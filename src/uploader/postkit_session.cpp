// The browser uploader template: launch and context, login detection, the saved-login check, the
// standalone QR login, the QR login on an open page and in a visible window, and the scoped browser
// session with its shielded clean-up and bounded browser close.
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "host/publish/auth.hpp"
#include "publish/owner_guard.hpp"
#include "uploader/postkit.hpp"
#include "utils/dirutil.hpp"
#include "utils/platform_roster.hpp"

namespace vaxo::uploader::postkit {

namespace auth = publish::auth;
namespace owner_guard = publish::owner_guard;
using browser::Browser;
using browser::BrowserContext;
using browser::Driver;
using browser::Playwright;
using Reader = owner_guard::detail::AccountReader;

namespace {

// Truncates a double-valued count of seconds to the steady clock's own tick type. On a nanosecond
// steady clock, for example, 2.0 seconds becomes 2000000000 ticks.
std::chrono::steady_clock::duration steady(std::chrono::duration<double> seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
}

// Navigates and waits for the document's content, within the navigation limit.
aio::awaitable<void> open_address(PagePtr page, std::string url) {
  // The limit is read from the shared timing table on every call, so a table that tests have
  // shrunk takes effect at once.
  browser::GotoOptions options;
  options.timeout_ms = detail::timing().navigation_timeout_ms;
  // "domcontentloaded" ends the navigation once the document is parsed, without waiting for every
  // subresource to load.
  options.wait_until = "domcontentloaded";
  co_await page->goto_(url, options);
}

// stat follows symbolic links, so a link whose target is missing counts as absent. An empty path
// is refused before the system call. Any kind of entry passes, a directory included.
bool exists_following_links(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// A page without an address yields the empty text, so callers always have a text to compare.
std::string url_of(const browser::Page& page) { return page.url().value_or(""); }

// The stored error is rethrown only to read its message. An error not derived from std::exception
// gives the empty text, which matches no closed-browser marker.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

// Texts the automation library gives when the window, its page or the browser went away.
bool names_closed_browser(const std::string& text) {
  static constexpr std::array<std::string_view, 4> markers = {
      "target page, context or browser has been closed", "browser has been closed", "browser closed", "page crashed"};
  // Matching is by substring on the lower-cased text, so "Browser has been closed" anywhere inside
  // a longer message counts.
  const std::string detail = detail::lower(text);
  return std::any_of(markers.begin(), markers.end(),
                     [&detail](std::string_view marker) { return detail.find(marker) != std::string::npos; });
}

// Trims the six ASCII whitespace characters from both ends: "  about:blank\n" becomes
// "about:blank", and an all-blank text becomes "".
std::string strip(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// The driver as an asynchronous scope: started on entry, ended on every way out once it started.
template <class T>
aio::awaitable<T> with_driver(std::function<aio::awaitable<T>(std::shared_ptr<Playwright>)> body) {
  // Each call takes a fresh driver from the factory, so a fake a test installed is picked up. If
  // start throws, the scope has not begun and nothing is stopped.
  std::shared_ptr<Driver> driver = detail::driver_factory()();
  std::shared_ptr<Playwright> playwright = co_await driver->start();
  std::exception_ptr failure;
  std::optional<T> out;
  // The body's error, cancellation included, is held while stop runs, so the driver is ended on
  // every outcome. If stop throws, its error leaves instead of the held one.
  try {
    out.emplace(co_await body(playwright));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await driver->stop();
  if (failure) std::rethrow_exception(failure);
  // out is filled whenever no failure was caught, so this dereference is reached only after the
  // body returned.
  co_return std::move(*out);
}

// Keep the browser or context alive for as long as its close runs, even when nobody waits for it
// any more.
aio::awaitable<void> close_owned(std::shared_ptr<Browser> browser) { co_await browser->close(); }
// The owning pointer is a coroutine parameter, so it lives in the coroutine frame until the close
// finishes.
aio::awaitable<void> close_owned_context(std::shared_ptr<BrowserContext> context) { co_await context->close(); }

// Runs `close` as a task of its own and waits at most BROWSER_CLOSE_TIMEOUT seconds for it; its
// failure or slowness is never reported, and an abandoned close runs on with its outcome consumed.
aio::awaitable<void> close_within_limit(aio::awaitable<void> close) {
  // The close task is spawned on the caller's executor, so it can outlive this wait.
  const aio::Executor executor = co_await boost::asio::this_coro::executor;
  aio::Task<void> close_task = aio::spawn(executor, std::move(close));
  // The done-callback is attached before any wait, so even a close abandoned by the timeout has
  // its outcome read when it ends. The observer sees the task only after that.
  close_task.add_done_callback([](aio::Task<void>& done) { consume_outcome(done); });
  if (auto& observer = detail::close_task_observer()) observer(close_task);
  try {
    // The timeout is re-read from BROWSER_CLOSE_TIMEOUT on each close.
    co_await aio::wait_for(close_task, steady(std::chrono::duration<double>(detail::BROWSER_CLOSE_TIMEOUT)));
  } catch (...) {
    // Every failure, the timeout included, is swallowed here. Only the caller's own cancellation
    // passes through, so a cancelled teardown still stops.
    if (aio::is_cancellation(std::current_exception())) throw;
  }
}

// The order is context, then browser, then driver. Each step is skipped when its pointer is null,
// and none of them can keep a later one from running.
aio::awaitable<void> close_sequence(std::shared_ptr<BrowserContext> context, std::shared_ptr<Browser> browser,
                                    std::shared_ptr<Driver> driver) {
  // A browser that stopped answering never confirms the context's close either: bounded like the
  // browser's own close, so that the teardown always reaches the driver, which ends the browser.
  if (context) co_await close_within_limit(close_owned_context(std::move(context)));
  // The browser close gets a bound of its own, so a slow context close followed by a slow browser
  // close can take up to twice the limit.
  if (browser) co_await detail::close_browser_bounded(browser);
  // A null driver means none was started and none is stopped. A failing stop is ignored unless it
  // is a cancellation.
  if (driver) {
    try {
      co_await driver->stop();
    } catch (...) {
      if (aio::is_cancellation(std::current_exception())) throw;
    }
  }
}

// A helper, so that the save closure in run_browser_session owns its own copies of the context and
// the path.
aio::awaitable<void> save_state_to(std::shared_ptr<BrowserContext> context, std::string account_file) {
  co_await context->storage_state(account_file);
}

}  // namespace

// ---- shielded clean-up and bounded close ------------------------------------------------------------

namespace detail {

// Spawning takes no await, so the clean-up is already running as its own task before the owner can
// be cancelled.
aio::awaitable<void> finish_cleanup(aio::awaitable<void> cleanup) {
  // Scheduling itself must not meet the owner's cancellation, so no awaited spawn here.
  const aio::Executor executor = co_await boost::asio::this_coro::executor;
  aio::Task<void> task = aio::spawn(executor, std::move(cleanup));
  co_await finish_cleanup(std::move(task));
}

// The shield lets the caller's cancellation arrive without reaching the task. Each cancellation is
// only noted, and the loop waits again until the task is done. A non-cancellation error from the
// wait leaves at once.
aio::awaitable<void> finish_cleanup(aio::Task<void> task) {
  bool interrupted = false;
  while (!task.done()) {
    std::exception_ptr error;
    try {
      co_await aio::shield(task);
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) continue;
    if (!aio::is_cancellation(error)) std::rethrow_exception(error);
    interrupted = true;
  }
  // The task's result is read even when a cancellation will be raised, so its outcome never stays
  // unread.
  std::exception_ptr failure;
  try {
    task.result();
  } catch (...) {
    failure = std::current_exception();
  }
  if (interrupted) aio::throw_cancelled();
  if (failure) std::rethrow_exception(failure);
}

// A function-local static: one observer shared by the whole process, empty until a test assigns
// one.
std::function<void(aio::Task<void>&)>& close_task_observer() {
  static std::function<void(aio::Task<void>&)> observer;
  return observer;
}

aio::awaitable<void> close_browser_bounded(std::shared_ptr<Browser> browser) {
  // The close coroutine is created before the await and owns the browser pointer for the whole
  // close.
  aio::awaitable<void> close = close_owned(std::move(browser));
  co_await close_within_limit(std::move(close));
}

}  // namespace detail

// Reading the exception of a finished task counts as consuming it. A cancelled task has no
// exception and is skipped.
void consume_outcome(aio::Task<void>& done_task) {
  if (!done_task.cancelled()) (void)done_task.exception();
}

// Each of context, browser and driver may be null. The whole sequence runs shielded through
// finish_cleanup.
aio::awaitable<void> BaseBrowserUploader::teardown_session(std::shared_ptr<BrowserContext> context,
                                                           std::shared_ptr<Browser> browser,
                                                           std::shared_ptr<Driver> driver) {
  aio::awaitable<void> close = close_sequence(std::move(context), std::move(browser), std::move(driver));
  co_await detail::finish_cleanup(std::move(close));
}

// ---- launch and context -----------------------------------------------------------------------------

aio::awaitable<std::shared_ptr<Browser>> BaseBrowserUploader::launch_browser(std::shared_ptr<Playwright> playwright,
                                                                           bool headless) const {
  // In batch runs a launch fails now and then (a start-up race, a brief lack of resources) although
  // the same item succeeds alone: one failure does not show a broken environment, so try once more.
  try {
    // The options are rebuilt on each try from the same headless flag.
    const json options = detail::build_launch_kwargs(headless);
    co_return co_await playwright->chromium().launch(options);
  } catch (...) {
    // A cancellation is never retried. Any other launch error leads to the single second try.
    if (aio::is_cancellation(std::current_exception())) throw;
  }
  // With default timing the pause is 2 seconds. A failure of the second launch reaches the caller
  // unchanged.
  co_await aio::sleep(steady(detail::timing().launch_retry_pause));
  const json options = detail::build_launch_kwargs(headless);
  co_return co_await playwright->chromium().launch(options);
}

aio::awaitable<std::shared_ptr<BrowserContext>> BaseBrowserUploader::init_context(
    std::shared_ptr<Browser> browser, std::optional<std::string> account_file) const {
  std::shared_ptr<BrowserContext> context;
  // The QR login paths pass nullopt, so their contexts always start empty, whatever file lies at
  // the account path.
  if (account_file && exists_following_links(*account_file)) {
    context = co_await browser->new_context(*account_file);
  } else {
    context = co_await browser->new_context(std::nullopt);
  }
  // The context goes through set_init_script either way, and the context that call gives is the
  // one returned.
  co_return co_await utils::platform_roster::set_init_script(context);
}

// ---- login detection --------------------------------------------------------------------------------

aio::awaitable<bool> BaseBrowserUploader::is_login_completed(PagePtr page) const {
  // The whole address is lower-cased, and every marker is lower-cased before comparing. A class
  // with no markers therefore always counts as logged in.
  const std::string address = detail::lower(url_of(*page));
  for (const auto& marker : LOGIN_MARKERS()) {
    if (address.find(detail::lower(marker)) != std::string::npos) co_return false;
  }
  co_return true;
}

aio::awaitable<std::optional<std::string>> BaseBrowserUploader::extract_qrcode_src(PagePtr) const {
  co_return std::nullopt;
}

// Only the authority and path are searched, so a marker that appears only in the query (say, a
// redirect parameter) does not count. A malformed authority makes address_location throw
// std::invalid_argument, which propagates.
aio::awaitable<bool> BaseBrowserUploader::is_login_required(PagePtr page) const {
  const std::string location = detail::address_location(url_of(*page));
  for (const auto& marker : LOGIN_MARKERS()) {
    if (location.find(detail::lower(marker)) != std::string::npos) co_return true;
  }
  for (const auto& selector : LOGIN_SELECTORS()) {
    // Only the first element that matches each selector is tested. It must both exist and be
    // visible to prove that a login is required.
    std::shared_ptr<browser::Locator> first = page->locator(selector)->first();
    // Await results are bound before they are tested: GCC 12 miscompiles an await in a condition.
    const int matches = co_await first->count();
    if (matches == 0) continue;
    const bool visible = co_await first->is_visible();
    if (visible) co_return true;
  }
  co_return false;
}

// Three outcomes: false when a login is proven required, true when the page is on the upload
// address and logged in, otherwise LoginCheckError("page") because neither is proven.
aio::awaitable<bool> BaseBrowserUploader::decide_upload_page(PagePtr page) const {
  const bool required = co_await is_login_required(page);
  if (required) co_return false;
  // Keys drop the query and trailing slashes, so ".../upload/" and ".../upload?tab=1" compare
  // equal.
  if (detail::address_key(url_of(*page)) == detail::address_key(UPLOAD_URL())) {
    const bool completed = co_await is_login_completed(page);
    if (completed) co_return true;
  }
  throw auth::LoginCheckError("page");
  co_return false;  // never reached; GCC 12 needs a co_return after a final throw
}

// The default hook; overrides replace it while decide_upload_page stays reachable only from this
// class.
aio::awaitable<bool> BaseBrowserUploader::check_upload_page(PagePtr page) const {
  co_return co_await decide_upload_page(std::move(page));
}

// ---- the saved-login check --------------------------------------------------------------------------

aio::awaitable<bool> BaseBrowserUploader::cookie_auth(std::string account_file) const {
  // A function-local static: the body is wrapped by login_check once for the whole process. It
  // receives *this, so each platform's virtual hooks still apply.
  static const auto checked = auth::login_check(
      std::function<aio::awaitable<bool>(const BaseBrowserUploader&, std::string)>(&cookie_auth_body));
  return checked(*this, std::move(account_file));
}

aio::awaitable<bool> BaseBrowserUploader::cookie_auth_body(const BaseBrowserUploader& cls, std::string account_file) {
  // A missing login file gives false without starting any driver or browser.
  if (!exists_following_links(account_file)) co_return false;
  // Closures that own values are named before an await (GCC 12 destroys such temporaries twice).
  std::function<aio::awaitable<bool>(std::shared_ptr<Playwright>)> check =
      [&cls, account_file](std::shared_ptr<Playwright> playwright) {
        return cookie_auth_with(cls, std::move(playwright), account_file);
      };
  co_return co_await with_driver<bool>(std::move(check));
}

aio::awaitable<bool> BaseBrowserUploader::cookie_auth_with(const BaseBrowserUploader& cls,
                                                           std::shared_ptr<Playwright> playwright,
                                                           std::string account_file) {
  // The check is always headless. The launch lies outside the try, so a launch failure leaves with
  // no browser to close.
  std::shared_ptr<Browser> browser = co_await cls.launch_browser(std::move(playwright), true);
  std::exception_ptr failure;
  bool outcome = false;
  try {
    auto context = co_await cls.init_context(browser, account_file);
    PagePtr page = co_await context->new_page();
    co_await open_address(page, cls.UPLOAD_URL());
    co_await page->wait_for_timeout(detail::timing().settle_ms);
    // Calls decide_upload_page directly, so an override of check_upload_page does not change the
    // saved-login check.
    outcome = co_await cls.decide_upload_page(page);
  } catch (...) {
    failure = std::current_exception();
  }
  // Closing the browser ends its context and page; its own failure wins.
  co_await browser->close();
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

// ---- the standalone QR login ------------------------------------------------------------------------

aio::awaitable<ordered_json> BaseBrowserUploader::setup(std::string account_file, bool handle, bool return_detail,
                                                        QrCallback qrcode_callback, bool headless) const {
  bool valid = false;
  // cookie_auth runs only when something exists at the path, so a missing file skips the browser
  // entirely.
  if (exists_following_links(account_file)) valid = co_await cookie_auth(account_file);
  if (valid) {
    if (return_detail) co_return detail::build_login_result(true, "cookie_valid", "cookie有效", account_file);
    // Without detail, the outcome is a bare JSON bool.
    co_return true;
  }
  if (!handle) {
    if (return_detail) {
      co_return detail::build_login_result(false, "cookie_invalid", "cookie文件不存在或已失效", account_file);
    }
    co_return false;
  }
  // return_detail is not passed on; cookie_gen always gives the full record.
  ordered_json result = co_await cookie_gen(account_file, std::move(qrcode_callback), headless);
  if (return_detail) co_return result;
  // Without detail, only the "success" member of the record is returned, and anything else comes
  // back whole.
  if (result.is_object() && result.contains("success")) co_return result["success"];
  co_return result;
}

aio::awaitable<ordered_json> BaseBrowserUploader::save_state_and_validate(std::shared_ptr<BrowserContext> context,
                                                                          std::string account_file, PagePtr page) const {
  // The pause lets the platform finish writing its login cookies before the state is captured.
  co_await page->wait_for_timeout(detail::timing().state_save_wait_ms);
  co_await context->storage_state(account_file);
  // The file just written is checked again through cookie_auth in a separate headless browser, so
  // success means the saved file works on its own.
  const bool valid = co_await cookie_auth(account_file);
  const std::string current_url = url_of(*page);
  if (valid) {
    co_return detail::build_login_result(true, "success", PLATFORM_NAME() + "扫码登录成功", account_file, nullptr,
                                         current_url);
  }
  co_return detail::build_login_result(false, "cookie_invalid", PLATFORM_NAME() + "扫码完成但 cookie 校验失败",
                                       account_file, nullptr, current_url);
}

aio::awaitable<ordered_json> BaseBrowserUploader::cookie_gen(std::string account_file, QrCallback qrcode_callback,
                                                             bool headless, bool /*return_detail: never read*/) const {
  // The parent folder is created before any browser starts; a bare file name gives ".".
  utils::dirutil::ensure_dir(detail::parent_dir(account_file));
  // Captures copies of the path, the callback and the flag, so the closure owns everything it
  // passes on.
  std::function<aio::awaitable<ordered_json>(std::shared_ptr<Playwright>)> login =
      [this, account_file, qrcode_callback, headless](std::shared_ptr<Playwright> playwright) {
        return cookie_gen_with(std::move(playwright), account_file, qrcode_callback, headless);
      };
  co_return co_await with_driver<ordered_json>(std::move(login));
}

aio::awaitable<ordered_json> BaseBrowserUploader::cookie_gen_with(std::shared_ptr<Playwright> playwright,
                                                                  std::string account_file, QrCallback qrcode_callback,
                                                                  bool headless) const {
  // Launch and context lie outside the try: a failure there propagates without any close. The
  // context is always empty.
  std::shared_ptr<Browser> browser = co_await launch_browser(std::move(playwright), headless);
  std::shared_ptr<BrowserContext> context = co_await init_context(browser, std::nullopt);
  // The default record is a plain failure, replaced by whichever branch finishes.
  ordered_json result = detail::build_login_result(false, "failed", PLATFORM_NAME() + "登录失败", account_file);
  PagePtr page;
  std::exception_ptr interruption;
  try {
    page = co_await context->new_page();
    // A fresh page may already stand on a logged-in address; a blank page proves nothing.
    const std::string pre_url = strip(url_of(*page));
    bool already_logged_in = false;
    // Only a real address is judged. An empty or "about:blank" page goes on to the login address.
    if (!pre_url.empty() && pre_url != "about:blank") already_logged_in = co_await is_login_completed(page);
    if (already_logged_in) {
      result = co_await save_state_and_validate(context, account_file, page);
    } else {
      co_await open_address(page, LOGIN_URL());
      co_await page->wait_for_timeout(detail::timing().settle_ms);
      const std::optional<std::string> qrcode_src = co_await extract_qrcode_src(page);
      // The callback fires only for a non-empty QR source; the base class's extract_qrcode_src
      // always gives none.
      if (qrcode_src && !qrcode_src->empty()) {
        ordered_json payload;
        payload["qrcode"] = *qrcode_src;
        payload["account_file"] = account_file;
        co_await detail::emit_qrcode_callback(qrcode_callback, std::move(payload));
      }
      bool completed = false;
      // With default timing this is at most 100 tests with 3000 ms between them, about 300 seconds
      // plus the time the tests take.
      for (int poll = 0; poll < detail::timing().poll_limit; ++poll) {
        const bool logged_in = co_await is_login_completed(page);
        if (logged_in) {
          result = co_await save_state_and_validate(context, account_file, page);
          completed = true;
          break;
        }
        co_await page->wait_for_timeout(detail::timing().poll_ms);
      }
      if (!completed) {
        result = detail::build_login_result(false, "timeout", PLATFORM_NAME() + "扫码登录超时", account_file, nullptr,
                                            url_of(*page));
      }
    }
  } catch (...) {
    // A cancellation is kept to be rethrown after the closes. Any other error becomes a "failed"
    // record carrying its message and the page's address, or "" when no page was made.
    const std::exception_ptr error = std::current_exception();
    if (aio::is_cancellation(error)) {
      interruption = error;
    } else {
      result = detail::build_login_result(false, "failed", error_text(error), account_file, nullptr,
                                          page ? url_of(*page) : std::string());
    }
  }
  // The context and then the browser are closed after every outcome, without the bounded close.
  co_await context->close();
  co_await browser->close();
  if (interruption) std::rethrow_exception(interruption);
  co_return result;
}

// ---- the QR login on an open page -------------------------------------------------------------------

aio::awaitable<void> BaseBrowserUploader::session_login_interaction(PagePtr, InteractionBody body) {
  // The default hook passes an empty refresh, so poll_for_login never refreshes.
  RefreshCallback no_refresh;
  co_await body(std::move(no_refresh));
}

aio::awaitable<void> BaseBrowserUploader::poll_for_login(PagePtr page, std::chrono::steady_clock::time_point deadline,
                                                         RefreshCallback refresh) const {
  // Two limits apply, whichever comes first: poll_limit tests or the deadline. Each round waits
  // min(remaining, poll_ms) before testing. With 1200 ms left and poll_ms 3000, it waits 1200 ms
  // and tests; the next round finds nothing left and throws.
  for (int poll = 0; poll < detail::timing().poll_limit; ++poll) {
    const double remaining_ms =
        std::chrono::duration<double, std::milli>(deadline - std::chrono::steady_clock::now()).count();
    if (remaining_ms <= 0) throw auth::LoginTimeoutError();
    co_await page->wait_for_timeout(std::min(remaining_ms, detail::timing().poll_ms));
    const bool logged_in = co_await is_login_completed(page);
    if (logged_in) co_return;
    // The refresh runs only after a failed test, and only when the hook supplied one.
    if (refresh) co_await refresh();
  }
  throw auth::LoginTimeoutError();
}

aio::awaitable<void> BaseBrowserUploader::qr_login_on_page(PagePtr page) {
  auth::warn_qr_login_pending(PLATFORM_NAME());
  // The deadline is fixed once, so it covers the navigation as well as all the polling.
  const auto deadline = std::chrono::steady_clock::now() + steady(detail::timing().qr_deadline);
  // What the reader saw before the login is dropped: the verification rests on what follows.
  const std::shared_ptr<Reader> reader = owner_guard::page_reader(*page);
  // A page may have no reader, in which case there is nothing to clear.
  if (reader) co_await reader->clear();

  std::exception_ptr failure;
  try {
    co_await open_address(page, LOGIN_URL());
    // A page that is already logged in skips the interaction hook and the polling.
    const bool logged_in = co_await is_login_completed(page);
    if (!logged_in) {
      InteractionBody poll = [this, page, deadline](RefreshCallback refresh) {
        return poll_for_login(page, deadline, std::move(refresh));
      };
      co_await session_login_interaction(page, std::move(poll));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancellation leaves unchanged. A timeout is re-raised with the platform's message. A text
  // naming a closed browser or window also becomes that timeout. Everything else goes through
  // auth's classification.
  if (failure) {
    if (aio::is_cancellation(failure)) std::rethrow_exception(failure);
    const std::string interrupted = PLATFORM_NAME() + "扫码登录超时或中断";
    try {
      std::rethrow_exception(failure);
    } catch (const auth::LoginTimeoutError&) {
      throw auth::LoginTimeoutError(interrupted);
    } catch (...) {
    }
    if (names_closed_browser(error_text(failure))) throw auth::LoginTimeoutError(interrupted);
    std::rethrow_exception(auth::classify_login_exception(failure));
  }

  // After the login, the page must reach the upload address and pass check_upload_page before the
  // account is verified.
  co_await open_address(page, UPLOAD_URL());
  co_await page->wait_for_timeout(detail::timing().settle_ms);
  const bool on_upload_page = co_await check_upload_page(page);
  // A false result means a login is still required after the scan.
  if (!on_upload_page) throw auth::LoginTimeoutError(PLATFORM_NAME() + "扫码后仍需登录");
  co_await owner_guard::verify_browser_account(page, PLATFORM_NAME());
  // The file is written only after the upload page and the account both passed, into a parent
  // folder created if needed.
  utils::dirutil::ensure_dir(detail::parent_dir(account_file));
  co_await page->context()->storage_state(account_file);
}

// ---- the scoped browser session and the visible QR login window -------------------------------------

struct BaseBrowserUploader::SessionState {
  // The driver is created before it is started. driver_started records the start, so release stops
  // only a driver that ran.
  std::shared_ptr<Driver> driver;
  bool driver_started = false;
  std::shared_ptr<Browser> browser;
  std::shared_ptr<BrowserContext> context;
  PagePtr page;
  std::shared_ptr<Reader> reader;
  // ready is set after login and account verification, and success after the body returns.
  // Together they decide whether the state is saved.
  bool ready = false;
  bool success = false;
};

aio::awaitable<void> BaseBrowserUploader::release(std::shared_ptr<SessionState> state,
                                                  std::function<aio::awaitable<void>()> save) {
  std::exception_ptr failure;
  try {
    // end_owner_guard runs whether or not a reader was ever begun.
    co_await owner_guard::end_owner_guard(state->reader);
  } catch (...) {
    failure = std::current_exception();
  }
  // The save runs only when the reader ended without error.
  if (!failure && save) {
    try {
      co_await save();
    } catch (...) {
      // A failed save keeps the previous login file; the session's outcome stands.
      if (aio::is_cancellation(std::current_exception())) failure = std::current_exception();
    }
  }
  // Only a started driver is ended. (Named: GCC 12 destroys a ?: temporary of an await twice.)
  std::shared_ptr<Driver> started_driver;
  if (state->driver_started) started_driver = state->driver;
  // The teardown always runs, after the reader and the save, with whatever parts the state
  // reached.
  co_await teardown_session(state->context, state->browser, std::move(started_driver));
  // A reader failure or a cancelled save surfaces only after the browser and driver are gone.
  if (failure) std::rethrow_exception(failure);
}

aio::awaitable<void> BaseBrowserUploader::headed_qr_login() {
  // Shared state, so the clean-up sees exactly how far the launch got.
  auto state = std::make_shared<SessionState>();
  state->driver = detail::driver_factory()();
  std::exception_ptr failure;
  try {
    std::shared_ptr<Playwright> playwright = co_await state->driver->start();
    // Set right after start, so a launch failure still stops the started driver.
    state->driver_started = true;
    // Always a visible window, with an empty context, since the user must scan.
    state->browser = co_await launch_browser(playwright, false);
    state->context = co_await init_context(state->browser, std::nullopt);
    PagePtr page = co_await state->context->new_page();
    // The reader begins before any navigation, so qr_login_on_page's loads reach it.
    state->reader = owner_guard::begin_owner_guard(page, PLATFORM_NAME());
    co_await qr_login_on_page(page);
  } catch (...) {
    failure = std::current_exception();
  }
  // No save callback: qr_login_on_page writes the login file itself after verification.
  aio::awaitable<void> cleanup = release(state, nullptr);
  co_await detail::finish_cleanup(std::move(cleanup));
  // The login's own error is raised only after the clean-up finished.
  if (failure) std::rethrow_exception(failure);
}

// Navigates to the upload page, waits the settle time, and leaves the verdict to the
// check_upload_page hook.
aio::awaitable<bool> BaseBrowserUploader::probe_upload_page(PagePtr page) const {
  co_await open_address(page, UPLOAD_URL());
  co_await page->wait_for_timeout(detail::timing().settle_ms);
  co_return co_await check_upload_page(page);
}

aio::awaitable<void> BaseBrowserUploader::ensure_session_login(PagePtr page) {
  // A function-local static, wrapped once by login_check. The wrapper receives *this, so platform
  // overrides of the probe and login still apply.
  static const auto checked =
      auth::login_check(std::function<aio::awaitable<void>(BaseBrowserUploader&, PagePtr)>(&ensure_session_login_body));
  return checked(*this, std::move(page));
}

aio::awaitable<void> BaseBrowserUploader::ensure_session_login_body(BaseBrowserUploader& self, PagePtr page) {
  // A page that is already logged in needs no QR login.
  const bool logged_in = co_await self.probe_upload_page(page);
  if (logged_in) co_return;
  co_await self.qr_login_on_page(page);
}

aio::awaitable<void> BaseBrowserUploader::session_login_phase(std::shared_ptr<SessionState> state,
                                                              bool session_headless) {
  try {
    // At most two attempts: a headless first attempt may turn to a visible login, and the second
    // attempt must then pass.
    for (int attempt = 0; attempt < 2; ++attempt) {
      state->driver = detail::driver_factory()();
      std::shared_ptr<Playwright> playwright = co_await state->driver->start();
      state->driver_started = true;
      state->browser = co_await launch_browser(playwright, session_headless);
      // Unlike the QR paths, the session starts from the saved login file in the account_file
      // field.
      state->context = co_await init_context(state->browser, account_file);
      state->page = co_await state->context->new_page();
      // Before the first navigation, so every later load of this attempt reaches the reader.
      state->reader = owner_guard::begin_owner_guard(state->page, PLATFORM_NAME());
      // A visible session logs in on its own page and ends after a single attempt.
      if (!session_headless) {
        co_await ensure_session_login(state->page);
        co_return;
      }
      const bool logged_in = co_await probe_upload_page(state->page);
      if (logged_in) co_return;
      // A second headless attempt that is still logged out ends the session with a timeout.
      if (attempt == 1) throw auth::LoginTimeoutError(PLATFORM_NAME() + "扫码后仍需登录");
      // Nobody can scan a headless page: log in in a visible window, then relaunch headless at once
      // (some platforms' fresh logins decay within seconds).
      co_await headed_qr_login();
      // This attempt's reader, browser and driver are ended and the state cleared, so the next
      // attempt's init_context reads the freshly written file.
      co_await owner_guard::end_owner_guard(state->reader);
      state->reader = nullptr;
      co_await teardown_session(state->context, state->browser, state->driver);
      // Cleared so that release does not stop this driver again if the next attempt fails before
      // starting its own.
      state->driver_started = false;
      state->browser = nullptr;
      state->context = nullptr;
      state->page = nullptr;
    }
  } catch (...) {
    // A cancellation passes unchanged. LoginCheckError and LoginTimeoutError are rethrown as they
    // are, and any other error goes through auth's classification.
    const std::exception_ptr error = std::current_exception();
    if (aio::is_cancellation(error)) throw;
    try {
      throw;
    } catch (const auth::LoginCheckError&) {
      throw;
    } catch (const auth::LoginTimeoutError&) {
      throw;
    } catch (...) {
    }
    std::rethrow_exception(auth::classify_login_exception(error));
  }
}

aio::awaitable<void> BaseBrowserUploader::run_browser_session(SessionOptions options, SessionBody body) {
  // An explicit option wins; otherwise the instance's headless field decides.
  const bool session_headless = options.headless.value_or(headless);
  auto state = std::make_shared<SessionState>();
  std::exception_ptr pending;
  try {
    co_await session_login_phase(state, session_headless);
    // The account on the page is verified before the body ever sees the page.
    co_await owner_guard::verify_browser_account(state->page, PLATFORM_NAME());
    state->ready = true;
    co_await body(state->page);
    state->success = true;
  } catch (...) {
    pending = std::current_exception();
  }
  std::function<aio::awaitable<void>()> save;
  // The state is saved only after a verified login. For example, with save_on_success_only set and
  // a body that throws, ready is true but success is false, so nothing is saved; a failed login
  // never saves.
  if (state->ready && options.save_state && (state->success || !options.save_on_success_only)) {
    // The closure owns copies of the context pointer and the path, so it does not depend on the
    // session state later.
    save = [context = state->context, file = account_file] { return save_state_to(context, file); };
  }
  aio::awaitable<void> cleanup = release(state, std::move(save));
  co_await detail::finish_cleanup(std::move(cleanup));
  // The body's or the login's error is raised only after the shielded clean-up ends.
  if (pending) std::rethrow_exception(pending);
}

}  // namespace vaxo::uploader::postkit
