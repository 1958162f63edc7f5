// The built `vaxo` executable, end to end, with its own HOME.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

// environ is passed to posix_spawn, so the child inherits the HOME that TempHome set.
extern char** environ;

namespace {

using vaxo::testing::read_file;
using vaxo::testing::TempHome;
using vaxo::testing::write_file;

// status is the exit code. It is -1 if spawning failed or the process ended by a signal, and -2 if
// it hung.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the executable in a process group of its own; one that overruns `limit` is killed with
// everything it started and reported as hung (status -2).
Outcome vaxo_run(const TempHome& home, std::vector<std::string> args,
                 std::chrono::seconds limit = std::chrono::seconds(120)) {
  // Output goes to files in the temporary home, truncated on each run. snapshot skips these files.
  const std::string out_file = (home.path() / "stdout").string();
  const std::string err_file = (home.path() / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files need no reader while the parent polls, unlike pipes. The output is read once the child
  // is gone.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A pgroup of 0 makes the child lead a new group whose id equals its pid, so kill(-pid) below
  // reaches the processes it starts in that group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  args.insert(args.begin(), VAXO_BUILD_DIR "/vaxo");
  std::vector<char*> argv;
  // argv points into `args`, which must stay alive and unchanged until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome o;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // A failed spawn returns status -1 with empty output.
  if (spawned != 0) return o;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool hung = false;
  // WNOHANG returns 0 while the child is still running, so the loop polls every 20 ms until the
  // deadline.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The whole group is killed, then the child is reaped so no zombie is left behind.
      hung = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(20000);
  }
  o.status = hung ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  // A validation failure exits with 2. stderr carries the code line followed by the advice line,
  // and stdout stays empty.
  Outcome o = vaxo_run(home, {"--platforms", "douyin", "--video", "absent.mp4"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "[CFG-003] 未找到视频文件\n建议: 检查 --video 路径\n");
  EXPECT_EQ(o.out, "");

  // The video is placed in the data directory, so the run gets past the missing-video check and
  // reaches the schedule check.
  write_file(home.data_dir() / "v.mp4", "x");
  // With --json, the error comes as a JSON record on stdout instead.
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
  // The misspelled option is echoed back in the usage error.
  EXPECT_NE(o.err.find("未知参数: --platfroms"), std::string::npos);
}

}  // namespace

// ---- broken inputs: a clear error and an exit code, no hang, no echo of a file's content, no
// file of the user's changed ----------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
// Written into broken files. Finding it in any output means a file's content was echoed.
constexpr const char* MARKER = "MARKER-7f3c-SECRET";

struct BrokenInput {
  std::string name;
  std::function<void(const fs::path& home)> make;  // builds the user's files
  std::vector<std::string> args;                   // "HOME" in an argument becomes the home folder
  // The exit code the run must give.
  int status;
  std::string expected;  // must appear on stdout or stderr
  bool json = false;     // stdout must be exactly one JSON record
};

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // An ASSERT in a void helper returns from the helper and fails the test before the run starts.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}
// Gives `depth` opening brackets with no closing ones, then the marker string, so the text is both
// deeply nested and truncated.
std::string nested(std::size_t depth) { return std::string(depth, '[') + "\"" + MARKER + "\""; }
// A JSON object cut off inside its second string. 32 << 20 is 33554432 bytes (32 MiB) of padding.
std::string huge(std::size_t bytes) { return "{\"pad\": \"" + std::string(bytes, 'a') + "\", \"k\": \"" + MARKER; }

// Writes a settings file naming the installed browser, so that a run reaches the account file.
void with_browser(const fs::path& home) {
  write_file(home / ".vaxo" / "config.json", R"({"chrome_path": "/usr/bin/chromium"})");
  // The video sits directly in the home folder, matching HOME/v.mp4 in WITH_ACCOUNT.
  write_file(home / "v.mp4", "x");
}
std::function<void(const fs::path&)> config(std::function<void(const fs::path&)> make_file) {
  return [make_file](const fs::path& home) { make_file(home / ".vaxo" / "config.json"); };
}
std::function<void(const fs::path&)> account(std::function<void(const fs::path&)> make_file) {
  return [make_file](const fs::path& home) {
    with_browser(home);
    make_file(home / "acc.json");
  };
}
std::function<void(const fs::path&)> text(std::string content) {
  return [content](const fs::path& path) { write_file(path, content); };
}

// absent.mp4 never exists, so each config case ends at the missing-video error once the settings
// file has been handled.
const std::vector<std::string> MISSING_VIDEO = {"--platforms", "douyin", "--video", "absent.mp4"};
const std::vector<std::string> WITH_ACCOUNT = {"--json", "--platforms", "douyin", "--video", "HOME/v.mp4",
                                               "--account", "douyin=HOME/acc.json"};
const std::string NO_VIDEO = "[CFG-003] 未找到视频文件";

std::vector<BrokenInput> broken_inputs() {
  auto folder = [](const fs::path& p) { fs::create_directories(p); };
  // Config cases expect the run to fall back to defaults and stop at the missing video. Account
  // cases expect one JSON record saying the login check failed. In the expected texts, the byte
  // 0xFF is shown as the four characters \xFF, with the backslash doubled by JSON escaping.
  return {
      // config.json: the defaults, and the run goes on to the next check
      {"ConfigMissing", [](const fs::path&) {}, MISSING_VIDEO, 2, NO_VIDEO},
      {"ConfigEmpty", config(text("")), MISSING_VIDEO, 2, NO_VIDEO},
      {"ConfigTruncated", config(text(std::string("{\"zhipu_api_key\": \"") + MARKER)), MISSING_VIDEO, 2, NO_VIDEO},
      {"ConfigHuge", config(text(huge(32 << 20))), MISSING_VIDEO, 2, NO_VIDEO},
      {"ConfigFolder", config(folder), MISSING_VIDEO, 2, NO_VIDEO},
      {"ConfigFifo", config(make_fifo), MISSING_VIDEO, 2, NO_VIDEO, false},
      {"ConfigNested", config(text(nested(200000))), MISSING_VIDEO, 2, NO_VIDEO},
      {"ConfigNotUtf8", config(text(std::string("{\"chrome_path\": \"\xff") + MARKER + "\"}")), MISSING_VIDEO, 2,
       NO_VIDEO},
      // the account file: the platform's record says the login check failed
      {"AccountEmpty", account(text("")), WITH_ACCOUNT, 1, "登录检查失败", true},
      {"AccountTruncated", account(text(std::string("{\"cookies\": [{\"name\": \"sid\", \"value\": \"") + MARKER)),
       WITH_ACCOUNT, 1, "登录检查失败", true},
      {"AccountHuge", account(text(huge(32 << 20))), WITH_ACCOUNT, 1, "登录检查失败", true},
      {"AccountNested", account(text(nested(200000))), WITH_ACCOUNT, 1, "登录检查失败", true},
      {"AccountFolder", account(folder), WITH_ACCOUNT, 1, "登录检查失败", true},
      {"AccountFifo", account(make_fifo), WITH_ACCOUNT, 1, "登录检查失败", true},
      {"AccountFolderNotUtf8Name",
       [](const fs::path& home) {
         with_browser(home);
         // The folder name ends in byte 0xFF, which is not valid UTF-8.
         fs::create_directories(home / "acc\xff");
       },
       {"--json", "--platforms", "douyin", "--video", "HOME/v.mp4", "--account", "douyin=HOME/acc\xff"}, 1,
       "acc\\\\xFF", true},
      // media
      {"VideoFolderWithoutVideos", [](const fs::path& home) { write_file(home / ".vaxo" / "clips" / "a.txt", "x"); },
       {"--platforms", "douyin", "--video", "clips"}, 2, NO_VIDEO},
      {"VideoFifo", [](const fs::path& home) { make_fifo(home / ".vaxo" / "v.mp4"); },
       {"--platforms", "douyin", "--video", "v.mp4"}, 2, NO_VIDEO},
      {"ImageFifo", [](const fs::path& home) { make_fifo(home / ".vaxo" / "p.png"); },
       {"--platforms", "xiaohongshu", "--note", "--images", "p.png"}, 2, "[CFG-004] 素材不是可用文件"},
      {"ImageNotUtf8Name", [](const fs::path&) {},
       {"--json", "--platforms", "xiaohongshu", "--note", "--images", "/x/\xff.png"}, 2,
       R"("message":"素材不是可用文件: /x/\\xFF.png")", true},
      // the data directory: nothing can be created where it points, not even by root
      {"DataDirectoryUnwritable",
       [](const fs::path& home) {
         write_file(home / "v.mp4", "x");
         // The link points at a name that does not exist under /proc.
         fs::create_directory_symlink("/proc/vaxo-data", home / ".vaxo");
       },
       {"--platforms", "douyin", "--video", "HOME/v.mp4"}, 1, "[RUN-001] 无法写入发布记录"},
      {"DataDirectoryIsAFile",
       [](const fs::path& home) {
         write_file(home / "v.mp4", "x");
         // The data directory path is a regular file holding the marker, which must not appear in
         // any output.
         write_file(home / ".vaxo", MARKER);
       },
       {"--json", "--platforms", "douyin", "--video", "HOME/v.mp4"}, 1, "\"error_code\":\"RUN-001\"", true},
      {"HistoryDatabaseFifo", [](const fs::path& home) { make_fifo(home / ".vaxo" / "publish-history.sqlite3"); },
       {"--history"}, 1, "RUN-005"},
      {"HistoryDatabaseGarbage",
       [](const fs::path& home) { write_file(home / ".vaxo" / "publish-history.sqlite3", std::string(4096, 'z') + MARKER); },
       {"--history"}, 1, "RUN-005"},
  };
}

struct FileState {
  std::string bytes;  // empty for what is not a regular file
  fs::file_type type;
  // The time of the entry itself, taken with lstat, in nanoseconds. For a symlink this is the
  // link's own time.
  std::int64_t mtime_ns;
};

// Every entry under `home` except the captured output.
std::map<std::string, FileState> snapshot(const fs::path& home) {
  std::map<std::string, FileState> files;
  // By default, recursive_directory_iterator does not follow directory symlinks, so the /proc link
  // is recorded but not entered.
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // Every run rewrites stdout and stderr, so they are left out of the comparison.
    if (p == home / "stdout" || p == home / "stderr") continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    // symlink_status records a link as a symlink rather than as its target.
    FileState state{"", it->symlink_status().type(), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    // Only regular files are read, because reading a FIFO would block.
    if (S_ISREG(st.st_mode)) state.bytes = read_file(p);
    files[p.string()] = state;
  }
  return files;
}

// gtest finds this PrintTo and shows the case name instead of a byte dump of the struct.
void PrintTo(const BrokenInput& c, std::ostream* os) { *os << c.name; }

class BrokenInputs : public ::testing::TestWithParam<BrokenInput> {};

}  // namespace

TEST_P(BrokenInputs, ClearErrorNoHangNoEchoNothingChanged) {
  const BrokenInput& c = GetParam();
  TempHome home;
  c.make(home.path());
  // Taken after the files are built and before the run, so anything the run changes, removes or
  // touches shows up.
  const auto before = snapshot(home.path());
  std::vector<std::string> args = c.args;
  for (auto& a : args) {
    // Only the first "HOME" in each argument is replaced. Example: "douyin=HOME/acc.json" becomes
    // "douyin=<home folder>/acc.json".
    if (auto at = a.find("HOME"); at != std::string::npos) a.replace(at, 4, home.path().string());
  }
  const Outcome o = vaxo_run(home, args, std::chrono::seconds(90));
  // ASSERT stops here, because a killed run's status and output prove nothing.
  ASSERT_NE(o.status, -2) << "hung";
  EXPECT_EQ(o.status, c.status) << o.err;
  EXPECT_NE((o.out + o.err).find(c.expected), std::string::npos) << o.out << o.err;
  EXPECT_EQ((o.out + o.err).find(MARKER), std::string::npos);
  if (c.json) {
    ASSERT_FALSE(o.out.empty());
    // The only newline must be the last byte, so stdout holds exactly one line.
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
    EXPECT_TRUE(nlohmann::ordered_json::accept(o.out)) << o.out;
  }
  const auto after = snapshot(home.path());
  // Only entries that existed before the run are checked, so new entries the run creates are
  // allowed.
  for (const auto& [path, state] : before) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path << " was removed";
    EXPECT_EQ(it->second.type, state.type) << path;
    EXPECT_EQ(it->second.bytes, state.bytes) << path;
    // Directory mtimes are not compared, so adding entries inside an existing folder passes. The
    // folder's type is still compared.
    if (state.type != fs::file_type::directory) {
      EXPECT_EQ(it->second.mtime_ns, state.mtime_ns) << path;
    }
  }
}

// The fourth argument names each instance after its case, so case names must be unique and valid
// as gtest test names.
INSTANTIATE_TEST_SUITE_P(Table, BrokenInputs, ::testing::ValuesIn(broken_inputs()),
                         [](const ::testing::TestParamInfo<BrokenInput>& info) { return info.param.name; });
