// Each case runs in a process of its own (ctest), so the data directory is this case's HOME's.
#include "utils/platform_roster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_home.hpp"

namespace roster = vaxo::utils::platform_roster;
using vaxo::testing::TempHome;

TEST(PlatformRoster, PlatformKeys) {
  EXPECT_EQ(roster::SOCIAL_MEDIA_DOUYIN, "douyin");
  EXPECT_EQ(roster::SOCIAL_MEDIA_TENCENT, "tencent");
  EXPECT_EQ(roster::SOCIAL_MEDIA_TIKTOK, "tiktok");
  EXPECT_EQ(roster::SOCIAL_MEDIA_BILIBILI, "bilibili");
  EXPECT_EQ(roster::SOCIAL_MEDIA_KUAISHOU, "kuaishou");
}

TEST(PlatformRoster, SupportedPlatformsAndActionsAreFreshLists) {
  TempHome home;
  auto supported = roster::get_supported_social_media();
  EXPECT_EQ(supported, (std::vector<std::string>{"douyin", "tencent", "tiktok", "kuaishou"}));
  for (const char* absent : {"bilibili", "tk", "xiaohongshu", "baijiahao", "weibo"}) {
    EXPECT_EQ(std::count(supported.begin(), supported.end(), absent), 0) << absent;
  }
  supported.clear();
  EXPECT_EQ(roster::get_supported_social_media().size(), 4u);

  auto actions = roster::get_cli_action();
  EXPECT_EQ(actions, (std::vector<std::string>{"upload", "login", "watch"}));
  actions.push_back("extra");
  EXPECT_EQ(roster::get_cli_action().size(), 3u);
  // Using the roster stands on the configuration, which creates the data directory.
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / "cookies"));
}
