// The uploader base on real Chromium against a site played on 127.0.0.1: an upload page that needs a
// login cookie, a login page that shows a QR image and completes once the test "scans" it (it then
// sets the cookie and navigates back to the upload page).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "aio/aio.hpp"
#include "host/publish/auth.hpp"
#include "support/capture.hpp"
#include "support/local_site.hpp"
#include "support/real_browser.hpp"
#include "support/temp_home.hpp"
#include "uploader/postkit.hpp"

namespace fs = std::filesystem;
namespace pk = vaxo::uploader::postkit;
namespace aio = vaxo::aio;
namespace auth = vaxo::publish::auth;
using aio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;
using pk::PagePtr;
using vaxo::testing::LocalSite;
using vaxo::testing::TempHome;
using vaxo::testing::write_file;
using namespace std::chrono_literals;

namespace {

// A fixed data URL that the login page shows as its QR image; the QR callback test expects exactly
// this text in its payload.
constexpr const char* kQrImage = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// The platform's site. Flags are read by the site's thread.
struct Site {
  LocalSite http;
  // Counts served login pages; the scan tests use it to tell a probe's redirect from a visible
  // login.
  std::atomic<int> login_loads{0};
  std::atomic<int> scan_on_load{-1};    // the scan completes once the login page was loaded this often
  std::atomic<bool> scanned{false};
  std::atomic<int> accepted_visits_left{1000};  // logged-in visits the upload page still accepts
  std::atomic<bool> upload_goes_home{false};
  std::atomic<bool> upload_shows_login_form{false};

  Site() {
    http.route("/upload", [this](const LocalSite::Request& request) {
      // fetch_sub runs only when the cookie is present, so visits without it use up nothing. With
      // accepted_visits_left at 2, the first two cookie visits see 2 and 1 and pass, and the third
      // sees 0 and is sent to login.
      if (request.header("Cookie").find("sid=ok") == std::string::npos || accepted_visits_left.fetch_sub(1) <= 0) {
        return LocalSite::Reply::redirect("/passport/login?next=/upload");
      }
      // A logged-in visit that lands on /home is neither the upload page nor a login page; the
      // check table expects a LoginCheckError for it.
      if (upload_goes_home) return LocalSite::Reply::redirect("/home");
      std::string form = upload_shows_login_form ? "<form id=\"login-form\"><input name=\"u\"></form>" : "";
      return LocalSite::Reply::html("<html><body><h1>upload</h1>" + form + "</body></html>");
    });
    http.route("/home", LocalSite::Reply::html("<html><body>home</body></html>"));
    http.route("/passport/login", [this](const LocalSite::Request&) {
      const int loads = ++login_loads;
      // Marks the scan once the login page has been loaded scan_on_load times. With -1 it never
      // marks it, so only a test's callback can set scanned.
      if (scan_on_load >= 0 && loads >= scan_on_load) scanned = true;
      // The page script polls /passport/status every 100 ms and moves to /passport/done once it
      // reads scanned; that route sets the cookie and redirects to /upload.
      return LocalSite::Reply::html(std::string("<html><body><img id=\"qr\" src=\"") + kQrImage +
                                    "\"><script>setInterval(async () => {"
                                    " const r = await fetch('/passport/status');"
                                    " if ((await r.text()) === 'scanned') location.href = '/passport/done';"
                                    "}, 100);</script></body></html>");
    });
    http.route("/passport/status", [this](const LocalSite::Request&) {
      return LocalSite::Reply{200, scanned ? "scanned" : "waiting", "text/plain"};
    });
    http.route("/passport/done", [](const LocalSite::Request&) {
      auto reply = LocalSite::Reply::redirect("/upload");
      reply.headers.emplace_back("Set-Cookie", "sid=ok; Path=/");
      return reply;
    });
  }
};

// The uploader's URL methods read the site through this pointer. SetUp sets it and TearDown clears
// it, so those methods must run only while a fixture is alive.
Site* g_site = nullptr;

struct LocalPlatform : pk::BaseBrowserUploader {
  std::string PLATFORM_NAME() const override { return "localsite"; }
  std::string UPLOAD_URL() const override { return g_site->http.url("/upload"); }
  std::string LOGIN_URL() const override { return g_site->http.url("/passport/login"); }
  std::vector<std::string> LOGIN_MARKERS() const override { return {"passport"}; }
  std::vector<std::string> LOGIN_SELECTORS() const override { return {"#login-form"}; }
  // Reads the QR image's src inside the page; a missing image evaluates to null, which becomes
  // nullopt.
  awaitable<std::optional<std::string>> extract_qrcode_src(PagePtr page) const override {
    const std::string script = "() => document.querySelector('#qr')?.src ?? null";
    const json no_argument;
    json src = co_await page->evaluate(script, no_argument, true);
    if (src.is_string()) co_return src.get<std::string>();
    co_return std::nullopt;
  }
};

using vaxo::testing::mode_of;
using vaxo::testing::text_of;

struct RealSession : ::testing::Test {
  TempHome home;
  Site site;
  LocalPlatform uploader;
  fs::path account = home.data_dir() / "cookies" / "localsite.json";

  void SetUp() override {
    g_site = &site;
    // Points the browser launch at the executable that chromium_path returns, through the config
    // file in the temporary data directory.
    write_file(home.data_dir() / "config.json", json({{"chrome_path", vaxo::testing::chromium_path()}}).dump());
    // timing() returns a reference, so these writes shorten the waits that the uploader reads for
    // the rest of the case.
    auto& timing = pk::detail::timing();
    timing.settle_ms = 300;
    timing.poll_ms = 200;
    timing.state_save_wait_ms = 100;
    timing.qr_deadline = 30s;
    timing.navigation_timeout_ms = 15000;
    uploader.account_file = account.string();
    uploader.headless = true;
  }
  void TearDown() override { g_site = nullptr; }

  // A saved login state holding the site's login cookie (or no cookie at all).
  void save_state(bool with_cookie) {
    json cookies = json::array();
    if (with_cookie) {
      // A cookie for the site's host with expires -1, matching the sid=ok that the upload route
      // looks for.
      cookies.push_back({{"name", "sid"}, {"value", "ok"}, {"domain", "127.0.0.1"}, {"path", "/"}, {"expires", -1},
                         {"httpOnly", false}, {"secure", false}, {"sameSite", "Lax"}});
    }
    write_file(account, json({{"cookies", cookies}, {"origins", json::array()}}).dump());
  }
  bool state_has_login() const {
    // A rough check: the file holds the quoted value ok anywhere in its text.
    return fs::exists(account) && vaxo::testing::read_file(account).find("\"ok\"") != std::string::npos;
  }
  static bool have_display() { return std::getenv("DISPLAY") != nullptr; }
};

}  // namespace

TEST_F(RealSession, SavedLoginCheckTable) {
  // With no account file the check answers false before any browser visits /upload, as the zero
  // count shows.
  EXPECT_FALSE(aio::run(uploader.cookie_auth(account.string())));
  EXPECT_EQ(site.http.count("/upload"), 0) << "no browser for a missing file";

  save_state(true);
  EXPECT_TRUE(aio::run(uploader.cookie_auth(account.string())));

  site.upload_shows_login_form = true;
  // A login form on the upload page counts as logged out, even with a valid cookie.
  EXPECT_FALSE(aio::run(uploader.cookie_auth(account.string())));
  site.upload_shows_login_form = false;

  site.upload_goes_home = true;
  EXPECT_THROW(aio::run(uploader.cookie_auth(account.string())), auth::LoginCheckError);
  site.upload_goes_home = false;

  save_state(false);
  EXPECT_FALSE(aio::run(uploader.cookie_auth(account.string())));
}

TEST_F(RealSession, SetupAnswersFromTheSavedLoginWithoutAQrBrowser) {
  save_state(true);
  // Given a valid saved login, this call form returns the cookie_valid login record rather than a
  // bare flag.
  EXPECT_EQ(aio::run(uploader.setup(account.string(), false, true)).dump(),
            pk::detail::build_login_result(true, "cookie_valid", "cookie有效", account).dump());
  save_state(false);
  EXPECT_EQ(aio::run(uploader.setup(account.string())), false);
  // The one login load is the cookie check's redirect from /upload; a QR login would have loaded
  // the page again.
  EXPECT_EQ(site.login_loads, 1) << "only the check's redirect, no QR login";
}

TEST_F(RealSession, StandaloneQrLoginHandsTheQrOverOnceAndSavesAValidatedState) {
  std::vector<ordered_json> payloads;
  // The callback acts as the person: it records the payload and marks the site scanned, so the
  // page script's next poll completes the login.
  pk::QrCallback callback = pk::QrCallback::Plain([&](const ordered_json& payload) {
    payloads.push_back(payload);
    site.scanned = true;  // the person scans
  });
  ordered_json result = aio::run(uploader.setup(account.string(), true, true, callback, true));
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["status"], "success");
  EXPECT_EQ(result["message"], "localsite扫码登录成功");
  EXPECT_EQ(result["current_url"], site.http.url("/upload"));
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].dump(), ordered_json({{"qrcode", kQrImage}, {"account_file", account.string()}}).dump());
  EXPECT_TRUE(state_has_login());
  // The saved state is owner-only, mode 0600.
  EXPECT_EQ(mode_of(account), 0600);
}

TEST_F(RealSession, StandaloneQrLoginTimesOutWithoutTouchingTheFile) {
  pk::detail::timing().poll_limit = 3;
  ordered_json result = aio::run(uploader.cookie_gen(account.string(), nullptr, true));
  EXPECT_EQ(result["status"], "timeout");
  EXPECT_EQ(result["message"], "localsite扫码登录超时");
  EXPECT_FALSE(fs::exists(account));
  EXPECT_EQ(aio::run(uploader.setup(account.string(), true, false, nullptr, true)), false);
}

TEST_F(RealSession, ValidLoginSessionHandsOutTheUploadPageAndSavesPrivately) {
  save_state(true);
  // The file starts as 0644, so the final 0600 shows that the session's save narrows the mode.
  fs::permissions(account, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  std::string seen = aio::run(uploader.browser_session({}, [](PagePtr page) -> awaitable<std::string> {
    co_return page->url().value_or("");
  }));
  EXPECT_EQ(seen, site.http.url("/upload"));
  // A valid cookie reaches the upload page directly, so the login page is never served.
  EXPECT_EQ(site.login_loads, 0);
  EXPECT_TRUE(state_has_login());
  EXPECT_EQ(mode_of(account), 0600);
}

TEST_F(RealSession, ExpiredLoginScansInAVisibleWindowThenRelaunchesHeadless) {
  if (!have_display()) GTEST_SKIP() << "the visible QR window needs a display (run under xvfb-run)";
  save_state(false);
  site.scan_on_load = 2;  // the headless probe's redirect, then the visible window's login page
  std::string seen = aio::run(uploader.browser_session({}, [](PagePtr page) -> awaitable<std::string> {
    co_return page->url().value_or("");
  }));
  EXPECT_EQ(seen, site.http.url("/upload"));
  // Two login loads: the headless probe's redirect and the visible window. The headless relaunch
  // goes straight to the upload page.
  EXPECT_EQ(site.login_loads, 2);
  EXPECT_TRUE(state_has_login());
  EXPECT_EQ(mode_of(account), 0600);
}

TEST_F(RealSession, LoginThatExpiresAgainAfterTheScanFails) {
  if (!have_display()) GTEST_SKIP() << "the visible QR window needs a display (run under xvfb-run)";
  save_state(false);
  site.scan_on_load = 2;
  site.accepted_visits_left = 2;  // the scan's redirect and the window's check pass; the relaunch finds the login gone
  bool body_ran = false;
  std::exception_ptr error;
  try {
    aio::run(uploader.browser_session({}, [&](PagePtr) -> awaitable<void> {
      body_ran = true;
      co_return;
    }));
  } catch (...) {
    error = std::current_exception();
  }
  // The relaunch finds the login gone again, so the session fails with the after-scan message and
  // the body never runs.
  EXPECT_EQ(text_of(error), "localsite扫码后仍需登录");
  EXPECT_FALSE(body_ran);
}

TEST_F(RealSession, QrLoginThatNeverCompletesTimesOutInTheVisibleSession) {
  if (!have_display()) GTEST_SKIP() << "the visible QR window needs a display (run under xvfb-run)";
  // A one-second deadline with no scan ends the visible login, and nothing is written to the
  // account file.
  pk::detail::timing().qr_deadline = 1s;
  std::exception_ptr error;
  try {
    aio::run(uploader.browser_session({.headless = false}, [](PagePtr) -> awaitable<void> { co_return; }));
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(text_of(error), "localsite扫码登录超时或中断");
  EXPECT_FALSE(fs::exists(account));
}
