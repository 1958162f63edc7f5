// The built `vaxo` executable, end to end, with its own HOME.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

extern char** environ;

namespace {

using vaxo::testing::read_file;
using vaxo::testing::TempHome;
using vaxo::testing::write_file;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome vaxo_run(const TempHome& home, std::vector<std::string> args) {
  const std::string out_file = (home.path() / "stdout").string();
  const std::string err_file = (home.path() / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), VAXO_BUILD_DIR "/vaxo");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome o;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return o;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = read_file(out_file);
  o.err = read_file(err_file);
  return o;
}

TEST(VaxoCommand, HelpNamesTheOptions) {
  TempHome home;
  Outcome o = vaxo_run(home, {"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* option : {"--platforms", "--video", "--note", "--images", "--schedule", "--start-from",
                             "--video-duration", "--convert-to-video", "--history", "--json"})
    EXPECT_NE(o.out.find(option), std::string::npos) << option;
}

TEST(VaxoCommand, ValidationErrorsGiveCodeMessageAndAction) {
  TempHome home;
  Outcome o = vaxo_run(home, {"--platforms", "douyin", "--video", "absent.mp4"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "[CFG-003] 未找到视频文件\n建议: 检查 --video 路径\n");
  EXPECT_EQ(o.out, "");

  write_file(home.data_dir() / "v.mp4", "x");
  o = vaxo_run(home, {"--platforms", "bilibili", "--video", "v.mp4", "--schedule", "2099-01-01 10:00", "--json"});
  EXPECT_EQ(o.status, 2);
  auto record = nlohmann::ordered_json::parse(o.out);
  EXPECT_EQ(record["error_code"], "CFG-006");
  EXPECT_EQ(record["message"], "当前 B站上传接口未传递定时时间");

  o = vaxo_run(home, {"--platforms", "tiktok", "--video", "v.mp4"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("[CFG-002]"), std::string::npos);
}

TEST(VaxoCommand, HistoryOnAnEmptyDataDirectory) {
  TempHome home;
  Outcome o = vaxo_run(home, {"--history"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("[vaxo]"), std::string::npos);
}

TEST(VaxoCommand, UnknownOptionIsAUsageError) {
  TempHome home;
  Outcome o = vaxo_run(home, {"--platfroms", "douyin"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("未知参数: --platfroms"), std::string::npos);
}

}  // namespace
