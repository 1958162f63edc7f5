/*
 * Checks the suffix rule and the join. A suffix is the last dot's tail with its case kept, and
 * dotfiles, trailing dots and dotted folders give none. The join sorts in code-point order.
 */
#include "common/path_normal.hpp"

#include <gtest/gtest.h>

using vaxo::common::path_normal::join_sorted;
using vaxo::common::path_normal::suffix_of;

TEST(PathText, SuffixRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/clip.MP4", ".MP4"}, {"a.tar.mp4", ".mp4"}, {"/x/.mp4", ""}, {"clip.", ""},
      {"noext", ""},           {"/dir.d/file", ""},   {"..", ""},     {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(suffix_of(in), out) << in;
}

TEST(PathText, JoinSortedUsesCodePointOrder) {
  EXPECT_EQ(join_sorted({".mp4", ".MOV", ".avi"}, ", "), ".MOV, .avi, .mp4");
  EXPECT_EQ(join_sorted({}, ", "), "");
}
