// The host login module stand-in: error kinds, classification, the wrapper and the QR notice.
#include "host/publish/auth.hpp"

#include <gtest/gtest.h>

#include "browser/api.hpp"

namespace auth = vaxo::publish::auth;

namespace {
// Wraps a value as an exception_ptr, so any error kind can be handed to classify_login_exception
// without a throw site.
template <class E>
std::exception_ptr ptr(E error) {
  return std::make_exception_ptr(std::move(error));
}
}  // namespace

TEST(LoginErrors, TimeoutIsBuiltFromNothingOrATextAndReportsARecord) {
  // The default timeout has an empty what(). A timeout record adds safe_to_retry true, which a
  // LoginCheckError record lacks. The whole dump is compared, so key order counts.
  EXPECT_STREQ(auth::LoginTimeoutError().what(), "");
  EXPECT_EQ(auth::LoginTimeoutError("douyin扫码登录超时或中断").to_result().dump(),
            R"({"success":false,"message":"douyin扫码登录超时或中断","safe_to_retry":true})");
  EXPECT_EQ(auth::LoginCheckError("page").to_result().dump(), R"({"success":false,"message":"page"})");
}

TEST(Classify, LaunchFailuresGetTheEnvironmentCodeAndAnAction) {
  // Both are launch-failure texts from the browser layer. The first spans several lines, which
  // checks that what() keeps only its first line.
  for (const char* text : {"BrowserType.launch: Executable doesn't exist at /opt/google/chrome/chrome\nCall log: ...",
                           "Failed to launch the browser process!"}) {
    auto classified = auth::classify_login_exception(ptr(vaxo::browser::Error("Error", text)));
    try {
      std::rethrow_exception(classified);
    } catch (const auth::ClassifiedLoginError& e) {
      EXPECT_EQ(e.error_code(), "ENV-006");
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "only the first line is shown";
      EXPECT_NE(std::string(e.what()).find("浏览器启动失败"), std::string::npos);
      EXPECT_NE(e.action().find("chrome_path"), std::string::npos);
      const auto record = e.to_result();
      // The record must start with success and also carry error_code and action.
      EXPECT_EQ(record.begin().key(), "success");
      EXPECT_EQ(record["error_code"], "ENV-006");
      EXPECT_TRUE(record.contains("action"));
    } catch (...) {
      ADD_FAILURE() << "not classified as a launch failure: " << text;
    }
  }
}

TEST(Classify, LoginErrorsStayAndOtherErrorsBecomeLoginCheckErrors) {
  auto check = ptr(auth::LoginCheckError("page"));
  // Errors that are already login errors come back as the very same exception_ptr.
  EXPECT_EQ(auth::classify_login_exception(check), check);
  auto timeout = ptr(auth::LoginTimeoutError("x"));
  EXPECT_EQ(auth::classify_login_exception(timeout), timeout);
  try {
    // A navigation TimeoutError is no launch failure. It becomes a LoginCheckError whose message
    // is the check-failed label followed by the original text.
    std::rethrow_exception(
        auth::classify_login_exception(ptr(vaxo::browser::Error("TimeoutError", "Timeout 60000ms exceeded."))));
  } catch (const auth::ClassifiedLoginError&) {
    ADD_FAILURE() << "a navigation time-out is no launch failure";
  } catch (const auth::LoginCheckError& e) {
    EXPECT_STREQ(e.what(), "登录检查失败: Timeout 60000ms exceeded.");
  }
}

TEST(LoginCheck, WrapperPassesArgumentsAndOutcomeUnchanged) {
  // The body either returns or throws, so the wrapper is checked on both paths. 40 plus the size
  // of "ab" gives 42.
  std::function<vaxo::aio::awaitable<int>(int, std::string)> body = [](int a, std::string b) -> vaxo::aio::awaitable<int> {
    if (b == "fail") throw auth::LoginCheckError("page");
    co_return a + static_cast<int>(b.size());
  };
  auto wrapped = auth::login_check(body);
  EXPECT_EQ(vaxo::aio::run(wrapped(40, "ab")), 42);
  EXPECT_THROW(vaxo::aio::run(wrapped(1, "fail")), auth::LoginCheckError);
}

TEST(QrNotice, NamesThePlatformOnStandardError) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The notice must go only to standard error, leaving standard output empty.
  auth::warn_qr_login_pending("douyin");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("douyin"), std::string::npos);
}
