// Each case runs in a process of its own (ctest), so the one-time initialiser sees this case's HOME.
#include "conf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using vaxo::testing::TempHome;
using vaxo::testing::write_file;

namespace {

// These are the values each accessor gives when no usable settings are read. Each is a json value,
// not a converted type.
void expect_defaults() {
  EXPECT_EQ(vaxo::conf::LOCAL_CHROME_HEADLESS(), json(false));
  EXPECT_EQ(vaxo::conf::LOCAL_CHROME_PATH(), json(""));
  EXPECT_EQ(vaxo::conf::DEBUG_MODE(), json(false));
  EXPECT_EQ(vaxo::conf::ZHIPU_API_KEY(), json(""));
  EXPECT_EQ(vaxo::conf::ZHIPU_VISION_MODEL(), json("glm-4v-plus"));
}

}  // namespace

TEST(Conf, FreshHomeGetsDataDirectoryCookiesAndDefaults) {
  TempHome home;
  // BASE_DIR is the canonical home plus .vaxo, and both that folder and its cookies folder exist
  // after first use.
  EXPECT_EQ(vaxo::conf::BASE_DIR(), fs::canonical(home.path()) / ".vaxo");
  EXPECT_TRUE(fs::is_directory(home.data_dir()));
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "cookies"));
  expect_defaults();
}

class ConfBadSettingsFile : public ::testing::TestWithParam<std::string> {};

TEST_P(ConfBadSettingsFile, GivesDefaultsSilently) {
  TempHome home;
  // Each bad content gives the defaults and prints nothing to either stream. The contents cover
  // empty text, a trailing comma, truncated text, a byte order mark, invalid UTF-8, a top level
  // other than an object, and no known keys.
  write_file(home.data_dir() / "config.json", GetParam());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  expect_defaults();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ConfBadSettingsFile,
    ::testing::Values(std::string(""), std::string("{\"debug\": true,}"), std::string("{\"debug\": tr"),
                      std::string("\xEF\xBB\xBF{\"debug\": true}"),
                      std::string("{\"zhipu_api_key\": \"\xFF\xFE\"}"),  // not UTF-8
                      std::string("[1, 2]"), std::string("\"text\""), std::string("null"),
                      std::string("{}"), std::string("{\"other\": 1}")));

// load_config reads the file again on every call, so one process can try several contents.
TEST(Conf, SettingsTheLibraryAloneWouldMisreadAreRefused) {
  TempHome home;
  const std::string cases[] = {
      // The library alone stops at a NUL and would take the first part.
      std::string("{\"debug\": true}\0junk", 19),
      // Copying a value nested this deep would overflow the stack.
      "{\"debug\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}",
  };
  for (const std::string& text : cases) {
    write_file(home.data_dir() / "config.json", text);
    // Both contents are refused as a whole, and load_config returns an empty object for each.
    EXPECT_EQ(vaxo::conf::detail::load_config(), json::object()) << text.substr(0, 20);
  }
  expect_defaults();
}

TEST(Conf, RefusedSettingsFileLeavesAnEmptyObject) {
  TempHome home;
  write_file(home.data_dir() / "config.json", "[{\"debug\": true}]");
  // A top-level array is refused both in the cached settings and in a fresh load, and each gives
  // an empty object.
  EXPECT_EQ(vaxo::conf::detail::config(), json::object());
  EXPECT_EQ(vaxo::conf::detail::load_config(), json::object());
}

TEST(Conf, SettingsFileThatIsADirectoryGivesDefaults) {
  TempHome home;
  // A folder at the settings path gives the defaults instead of an error.
  fs::create_directories(home.data_dir() / "config.json");
  expect_defaults();
}

TEST(Conf, SettingsFileThatIsAFifoGivesDefaultsWithoutWaiting) {
  TempHome home;
  fs::create_directories(home.data_dir());
  ASSERT_EQ(::mkfifo((home.data_dir() / "config.json").c_str(), 0600), 0);
  // Reading a FIFO would block without a writer, yet the defaults come back at once.
  expect_defaults();
}

TEST(Conf, RepeatedKeyKeepsItsLastValue) {
  TempHome home;
  write_file(home.data_dir() / "config.json", R"({"debug": false, "debug": true})");
  // When a key is given twice, the later value wins.
  EXPECT_EQ(vaxo::conf::DEBUG_MODE(), json(true));
}

TEST(Conf, UnreadableSettingsFileGivesDefaults) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempHome home;
  write_file(home.data_dir() / "config.json", "{\"debug\": true}");
  fs::permissions(home.data_dir() / "config.json", fs::perms::none);
  expect_defaults();
}

TEST(Conf, PresentKeysAreUsedUnconverted) {
  TempHome home;
  write_file(home.data_dir() / "config.json",
             R"({"chrome_headless": null, "chrome_path": 7, "debug": "yes",
                 "zhipu_api_key": "k-123", "zhipu_vision_model": ["m"], "extra": {"a": 1}})");
  // Values are passed through as stored: null, a number and the text "yes" come back unchanged,
  // and unknown keys stay in config().
  EXPECT_TRUE(vaxo::conf::LOCAL_CHROME_HEADLESS().is_null());
  EXPECT_EQ(vaxo::conf::LOCAL_CHROME_PATH(), json(7));
  EXPECT_EQ(vaxo::conf::DEBUG_MODE(), json("yes"));
  EXPECT_EQ(vaxo::conf::ZHIPU_API_KEY(), json("k-123"));
  EXPECT_EQ(vaxo::conf::ZHIPU_VISION_MODEL(), json::array({"m"}));
  EXPECT_EQ(vaxo::conf::detail::config()["extra"], json({{"a", 1}}));
}

TEST(Conf, DataDirectoryBehindSymbolicLinkNamesTheRealPlace) {
  TempHome home;
  fs::create_directories(home.path() / "real");
  fs::create_directory_symlink(home.path() / "real", home.data_dir());
  // BASE_DIR names the link's target, and cookies is made inside that target.
  EXPECT_EQ(vaxo::conf::BASE_DIR(), fs::canonical(home.path()) / "real");
  EXPECT_TRUE(fs::is_directory(home.path() / "real" / "cookies"));
}

TEST(Conf, DataDirectoryLinkToAFolderNotMadeYetCreatesTheTarget) {
  TempHome home;
  fs::create_directory_symlink(home.path() / "store" / "vaxo", home.data_dir());
  write_file(home.path() / "store" / "unrelated", "");
  // A link to a folder not made yet gets its target created, cookies included, while the link
  // itself stays.
  EXPECT_EQ(vaxo::conf::BASE_DIR(), fs::canonical(home.path()) / "store" / "vaxo");
  EXPECT_TRUE(fs::is_directory(home.path() / "store" / "vaxo" / "cookies"));
  EXPECT_TRUE(fs::is_symlink(home.data_dir()));
}

TEST(Conf, RegularFileAtDataDirectoryPathStillLoads) {
  TempHome home;
  write_file(home.data_dir(), "not a folder");
  // A regular file at the data path still loads the defaults without throwing, and the file is
  // left in place.
  expect_defaults();
  EXPECT_TRUE(fs::is_regular_file(home.data_dir()));
  // detect_mode returns the same path as BASE_DIR here.
  EXPECT_EQ(vaxo::conf::detail::detect_mode(), vaxo::conf::BASE_DIR());
}
