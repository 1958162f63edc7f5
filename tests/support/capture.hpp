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

}  // namespace vaxo::testing
