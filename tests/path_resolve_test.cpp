/*
 * Checks resolve_links and is_dangling_link. resolve_links makes a path absolute, follows symbolic
 * links as far as they exist and keeps any missing tail as written. is_dangling_link is true only
 * for a link whose target cannot be reached. The cases build real links, a chain and a loop under
 * a canonical temporary root.
 */
#include "common/path_resolve.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using vaxo::common::path_resolve::is_dangling_link;
using vaxo::common::path_resolve::resolve_links;

TEST(PathResolve, LinksAreFollowedAsFarAsThePathGoes) {
  vaxo::testing::TempDir tmp;
  // The root is made canonical so that the expected paths, which come back resolved, match even if
  // the temporary folder itself lies behind a link.
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directories(root + "/real/sub");
  fs::create_directory_symlink(root + "/real", root + "/to-real");
  fs::create_directory_symlink("real/sub", root + "/relative");  // resolved against the link's folder
  fs::create_symlink(root + "/later/made", root + "/to-missing");
  fs::create_symlink("to-missing", root + "/chain");
  fs::create_symlink(root + "/loop-b", root + "/loop-a");
  fs::create_symlink(root + "/loop-a", root + "/loop-b");
  fs::create_directory_symlink(root + "/real/sub", root + "/real/down");

  const std::pair<std::string, std::string> cases[] = {
      {"/to-real/x.mp4", "/real/x.mp4"},           // missing tail kept as written
      {"/to-real/sub/../sub/./f", "/real/sub/f"},  // dots removed
      {"/relative", "/real/sub"},
      {"/to-missing", "/later/made"},              // a link to nothing names its target
      {"/chain/deeper", "/later/made/deeper"},
      {"/to-real/down/..", "/real"},               // ".." after a link leaves the link's target
      {"/loop-a/x", "/loop-a/x"},                  // a loop stays where it starts
      {"//real///sub/", "/real/sub"},
      {"/absent/../real", "/real"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(resolve_links(root + in), root + out) << in;
  EXPECT_EQ(resolve_links("/"), "/");

  // Relative inputs resolve against the current folder, reached here through a link, so both
  // results name the real folder.
  fs::current_path(root + "/to-real");
  EXPECT_EQ(resolve_links("sub/f"), root + "/real/sub/f");
  EXPECT_EQ(resolve_links(""), root + "/real");

  EXPECT_TRUE(is_dangling_link(root + "/to-missing"));
  EXPECT_TRUE(is_dangling_link(root + "/loop-a"));
  EXPECT_FALSE(is_dangling_link(root + "/to-real"));
  EXPECT_FALSE(is_dangling_link(root + "/real"));
  EXPECT_FALSE(is_dangling_link(root + "/nothing"));
}
