/*
 * Checks HistoryError: what() returns the message alone, while code and action stay separate
 * members, even when all three are empty. The type derives from std::exception but not from
 * std::runtime_error. The nested try shows that a runtime_error handler lets it pass to the outer
 * one.
 */
#include "publish/ledger_faults.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

using vaxo::publish::ledger_faults::HistoryError;

TEST(HistoryError, TextIsTheMessageAlone) {
  HistoryError e("RUN-005", "无法只读查询发布记录", "a much longer action text than the message");
  EXPECT_STREQ(e.what(), "无法只读查询发布记录");
  EXPECT_EQ(e.code, "RUN-005");
  EXPECT_EQ(e.action, "a much longer action text than the message");
  HistoryError empty("", "", "");
  EXPECT_STREQ(empty.what(), "");
}

TEST(HistoryError, IsNotARuntimeError) {
  static_assert(std::is_base_of_v<std::exception, HistoryError>);
  static_assert(!std::is_base_of_v<std::runtime_error, HistoryError>);
  bool caught_as_runtime = false;
  try {
    try {
      throw HistoryError("RUN-003", "m", "a");
    } catch (const std::runtime_error&) {
      caught_as_runtime = true;
    }
  } catch (const HistoryError&) {
  }
  EXPECT_FALSE(caught_as_runtime);
}
