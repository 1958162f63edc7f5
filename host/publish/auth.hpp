#pragma once
// Host stand-in: the login module. The uploader base and the account guard build on its error types,
// its error classification, its wrapper of login operations and its notice before a QR login.
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "aio/aio.hpp"

namespace vaxo::publish::auth {

// A login that could not be confirmed. Built from one text, which is its message; derived errors
// override to_result to give their own result record.
class LoginCheckError : public std::runtime_error {
 public:
  explicit LoginCheckError(const std::string& message) : std::runtime_error(message) {}
  // The result record the host reports for this error: success false and the message.
  virtual nlohmann::ordered_json to_result() const;
};

// A QR login that did not complete: no scan in time, the window closed, or still logged out after it.
class LoginTimeoutError : public std::runtime_error {
 public:
  LoginTimeoutError() : std::runtime_error("") {}
  explicit LoginTimeoutError(const std::string& message) : std::runtime_error(message) {}
  // success false, the message, and safe_to_retry true: nothing was published.
  virtual nlohmann::ordered_json to_result() const;
};

// A login step that failed for a known reason, with an error code and what the user can do.
class ClassifiedLoginError : public LoginCheckError {
 public:
  ClassifiedLoginError(std::string error_code, const std::string& message, std::string action)
      : LoginCheckError(message), error_code_(std::move(error_code)), action_(std::move(action)) {}
  const std::string& error_code() const { return error_code_; }
  const std::string& action() const { return action_; }
  // success false, message, error_code, action.
  nlohmann::ordered_json to_result() const override;

 private:
  std::string error_code_;
  std::string action_;
};

// The code of a browser or automation driver that cannot be started on this machine.
inline constexpr const char* ENV_BROWSER_LAUNCH = "ENV-006";

// The exception to raise in place of `error` (never a cancellation) during a login: a browser that
// could not be launched becomes a ClassifiedLoginError with ENV_BROWSER_LAUNCH; login errors stay as
// they are; anything else becomes a LoginCheckError that names the failure.
std::exception_ptr classify_login_exception(const std::exception_ptr& error);

// Wraps a login operation. The host's place for bookkeeping around logins; this stand-in passes the
// arguments on and gives the body's outcome unchanged, errors included.
template <class R, class... Args>
std::function<aio::awaitable<R>(Args...)> login_check(std::function<aio::awaitable<R>(Args...)> body) {
  // A plain function returning the body's awaitable keeps no coroutine frame tied to the lambda.
  return [body = std::move(body)](Args... args) -> aio::awaitable<R> { return body(std::forward<Args>(args)...); };
}

// Tells the person at the terminal (on standard error, standard output stays for JSON) that a QR
// login is about to wait for a scan on `platform`.
void warn_qr_login_pending(const std::string& platform);

}  // namespace vaxo::publish::auth
