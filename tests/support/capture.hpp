#pragma once
// Small helpers that tests use to see what a call printed or raised.
#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace vaxo::testing {

// Runs `body` with standard output captured; gives what it printed.
template <typename F>
std::string stdout_of(F&& body) {
  ::testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// The text of the error of kind E that `call` raised, or `none` when it raised none.
template <class E = std::exception, class F>
std::string error_of(F&& call, const std::string& none = "(no error)") {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return none;
}

// The text of a stored error ("?" for one that is not a std::exception).
inline std::string text_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "?";
  }
}

}  // namespace vaxo::testing
