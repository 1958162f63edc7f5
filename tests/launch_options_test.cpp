// Each case runs in a process of its own (ctest), so the settings come from this case's HOME.
#include "utils/launch_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"

using nlohmann::ordered_json;
using vaxo::testing::TempHome;
using vaxo::testing::write_file;
using vaxo::utils::launch_options::get_browser_options;

namespace {

// The six switches every options record carries, in this order; ordered_json compares arrays
// element by element, so order matters.
const ordered_json SWITCHES = {
    "--disable-blink-features=AutomationControlled", "--lang=zh-CN", "--disable-infobars", "--start-maximized",
    "--no-sandbox", "--disable-web-security"};

// Joins the keys in insertion order, each followed by a comma, for example "headless,args,", so
// tests can check key order as well as presence.
std::string keys_of(const ordered_json& record) {
  std::string keys;
  for (const auto& [key, value] : record.items()) keys += key + ",";
  return keys;
}

}  // namespace

TEST(LaunchOptions, DefaultsWithoutSettingsFile) {
  TempHome home;
  const ordered_json options = get_browser_options();
  EXPECT_EQ(options.dump(), ordered_json({{"headless", false}, {"args", SWITCHES}}).dump());
  // With no settings file, building the options also creates the cookies folder under the data
  // directory.
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / "cookies"));
}

TEST(LaunchOptions, ChromePathAddsTheExecutableLast) {
  TempHome home;
  write_file(home.data_dir() / "config.json", R"({"chrome_path": "/usr/bin/chromium", "chrome_headless": true})");
  const ordered_json options = get_browser_options();
  // executable_path is added after headless and args.
  EXPECT_EQ(keys_of(options), "headless,args,executable_path,");
  EXPECT_EQ(options["executable_path"], "/usr/bin/chromium");
  EXPECT_EQ(options["headless"], true);
  EXPECT_EQ(options["args"], SWITCHES);
}

class LaunchOptionsEmptyChromePath : public ::testing::TestWithParam<const char*> {};

TEST_P(LaunchOptionsEmptyChromePath, AddsNoExecutableEntry) {
  TempHome home;
  // The config sets chrome_path to the parameter's JSON text: an empty string, null or false. None
  // of these adds an executable_path entry.
  write_file(home.data_dir() / "config.json", std::string(R"({"chrome_path": )") + GetParam() + "}");
  EXPECT_EQ(keys_of(get_browser_options()), "headless,args,");
}

INSTANTIATE_TEST_SUITE_P(Values, LaunchOptionsEmptyChromePath, ::testing::Values("\"\"", "null", "false"));

TEST(LaunchOptions, HeadlessSettingIsUsedUnconverted) {
  TempHome home;
  write_file(home.data_dir() / "config.json", R"({"chrome_headless": "yes"})");
  // The setting is copied as given, so a string stays a string.
  EXPECT_EQ(get_browser_options()["headless"], "yes");
}

TEST(LaunchOptions, EachCallBuildsANewRecord) {
  TempHome home;
  ordered_json first = get_browser_options();
  // Changing the first record must not show up in the second call's result, so each call returns a
  // record of its own.
  first["args"].push_back("--extra");
  first["args"].erase(0);
  first["headless"] = true;
  EXPECT_EQ(get_browser_options().dump(), ordered_json({{"headless", false}, {"args", SWITCHES}}).dump());
}
