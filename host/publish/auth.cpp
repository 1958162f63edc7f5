/*
 * Turns arbitrary login failures into the login error types and builds their result records.
 * classify_login_exception rethrows the captured exception to learn its dynamic type. Login errors
 * pass through as the same pointer, standard exceptions are matched case-insensitively against
 * launch-failure markers, and anything else becomes a generic LoginCheckError. New messages keep
 * only the first line of the original text.
 */
#include "host/publish/auth.hpp"

#include <array>
#include <iostream>
#include <string_view>

namespace vaxo::publish::auth {

namespace {

// Only ASCII A–Z change, so the bytes of multibyte UTF-8 text pass through untouched.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Without a newline the whole text is kept; "a\nb" gives "a".
std::string first_line(const std::string& text) {
  auto end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// Texts that the automation library gives when a browser or its driver cannot be started.
bool is_launch_failure(const std::string& text) {
  // The markers are lowercase because they are compared against the lowered text;
  // "BrowserType.launch: boom" lowers to contain "browsertype.launch" and counts as a launch
  // failure.
  static constexpr std::array<std::string_view, 7> markers = {
      "browsertype.launch",        "failed to launch",         "executable doesn't exist",
      "executable does not exist", "browser driver not found", "playwright.start:",
      "offers no chromium browser type",
  };
  const std::string lowered = ascii_lower(text);
  for (auto marker : markers)
    if (lowered.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

// ordered_json keeps insertion order, so success is always the first field of the record.
nlohmann::ordered_json LoginCheckError::to_result() const {
  nlohmann::ordered_json result;
  result["success"] = false;
  result["message"] = what();
  return result;
}

nlohmann::ordered_json LoginTimeoutError::to_result() const {
  nlohmann::ordered_json result;
  result["success"] = false;
  result["message"] = what();
  result["safe_to_retry"] = true;
  return result;
}

nlohmann::ordered_json ClassifiedLoginError::to_result() const {
  nlohmann::ordered_json result;
  result["success"] = false;
  result["message"] = what();
  result["error_code"] = error_code_;
  result["action"] = action_;
  return result;
}

std::exception_ptr classify_login_exception(const std::exception_ptr& error) {
  try {
    // Rethrowing is the only way to test the dynamic type of an exception_ptr; every handler below
    // returns, so nothing escapes.
    std::rethrow_exception(error);
  } catch (const LoginCheckError&) {
    // ClassifiedLoginError derives from LoginCheckError, so it also comes back here unchanged.
    return error;
  } catch (const LoginTimeoutError&) {
    // A separate branch is needed because LoginTimeoutError is not a LoginCheckError.
    return error;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    if (is_launch_failure(text)) {
      return std::make_exception_ptr(ClassifiedLoginError(
          ENV_BROWSER_LAUNCH, "浏览器启动失败: " + first_line(text),
          "请确认已安装 Chromium 或 Chrome（可运行 vaxo --repair-env），或在 ~/.vaxo/config.json 的 "
          "chrome_path 中填写浏览器可执行文件的路径"));
    }
    return std::make_exception_ptr(LoginCheckError("登录检查失败: " + first_line(text)));
  } catch (...) {
    // A non-standard exception carries no text, so the message is only the fixed prefix.
    return std::make_exception_ptr(LoginCheckError("登录检查失败"));
  }
}

void warn_qr_login_pending(const std::string& platform) {
  std::cerr << platform << " 登录已失效，请在弹出的浏览器窗口中扫码登录" << std::endl;
}

}  // namespace vaxo::publish::auth
