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
  // The supported list holds four of the five platform constants, in this order.
  EXPECT_EQ(supported, (std::vector<std::string>{"douyin", "tencent", "tiktok", "kuaishou"}));
  for (const char* absent : {"bilibili", "tk", "xiaohongshu", "baijiahao", "weibo"}) {
    EXPECT_EQ(std::count(supported.begin(), supported.end(), absent), 0) << absent;
  }
  // Clearing the returned list must not change what the next call gives, so each call hands out a
  // list of its own.
  supported.clear();
  EXPECT_EQ(roster::get_supported_social_media().size(), 4u);

  auto actions = roster::get_cli_action();
  EXPECT_EQ(actions, (std::vector<std::string>{"upload", "login", "watch"}));
  actions.push_back("extra");
  EXPECT_EQ(roster::get_cli_action().size(), 3u);
  // Using the roster stands on the configuration, which creates the data directory.
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / "cookies"));
}

namespace {

// A context that records every script added to it.
class RecordingContext : public vaxo::browser::BrowserContext {
 public:
  // Holds the source of every init script added, so a test can see whether the hook added any.
  std::vector<std::string> scripts;
  vaxo::aio::awaitable<std::shared_ptr<vaxo::browser::Page>> new_page() override { co_return nullptr; }
  vaxo::aio::awaitable<void> add_init_script(const std::string& source) override {
    scripts.push_back(source);
    co_return;
  }
  vaxo::aio::awaitable<nlohmann::json> storage_state(const std::optional<std::string>&) override {
    co_return nlohmann::json::object();
  }
  vaxo::aio::awaitable<void> close() override { co_return; }
};

}  // namespace

TEST(PlatformRoster, InitScriptHookGivesBackTheSameUntouchedContext) {
  TempHome home;
  auto context = std::make_shared<RecordingContext>();
  // aio::run drives the hook to completion. The hook must hand back the very object it was given
  // and add no script.
  const auto given = vaxo::aio::run(roster::set_init_script(context));
  EXPECT_EQ(given.get(), context.get());
  EXPECT_TRUE(context->scripts.empty());
}

TEST(PlatformRoster, InitScriptHookLetsNoOtherTaskRun) {
  TempHome home;
  bool other_ran = false;
  bool seen_during_hook = true;
  vaxo::aio::run([&]() -> vaxo::aio::awaitable<void> {
    auto mark_ran = [&]() -> vaxo::aio::awaitable<void> {
      other_ran = true;
      co_return;
    };
    // The other task is spawned before the hook. If the hook suspended to the scheduler, mark_ran
    // would run and set other_ran before seen_during_hook is read.
    auto other = co_await vaxo::aio::spawn(mark_ran());
    auto context = std::make_shared<RecordingContext>();
    co_await roster::set_init_script(context);
    seen_during_hook = other_ran;
    // Waiting afterwards lets the spawned task finish, so other_ran ends true and shows that the
    // task was runnable all along.
    co_await vaxo::aio::wait(other);
  }());
  EXPECT_FALSE(seen_during_hook);
  EXPECT_TRUE(other_ran);
}
