/*
 * Tests the bilibili sign-in terminal driver in three layers: the menu parser and UTF-8 decoder as
 * pure functions, the helpers that mirror output to stderr and drain it from pipes and
 * pseudo-terminals, and full driver runs against the fake_biliup program. The SigninTerminal
 * fixture shrinks the shared pauses in st::timing(), puts a symlink named biliup first on PATH,
 * and sends standard error to a file so the mirrored output can be compared with the returned
 * record. The fake is steered by command-line flags and reports back through record, timing and
 * report files, which the helpers here parse. The final three tests use the awaitable form, and
 * two of them cancel it.
 */
#include "uploader/bilibili_uploader/signin_terminal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "aio/aio.hpp"
#include "host/logger.hpp"
#include "host/uploader/bilibili_runtime.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

namespace fs = std::filesystem;
namespace st = vaxo::uploader::bilibili_uploader::signin_terminal;
namespace vlog = vaxo::utils::log;
using namespace std::chrono_literals;
using vaxo::testing::read_file;
using vaxo::testing::TempDir;
using vaxo::testing::write_file;

namespace {

// Built from the VAXO_TEST_BIN_DIR macro and never run by this path in the driver tests, only
// through the biliup symlink the fixture places on PATH.
const std::string FAKE_BILIUP = VAXO_TEST_BIN_DIR "/fake_biliup";
// The token the fake prints and saves on success; the tests look for it in cookies.json and
// require that no log line carries it.
const std::string GRANT = "FAKE-ACCESS-TOKEN-7f3a9c";
// The cursor-down escape sequence a terminal sends for the Down arrow key.
const std::string DOWN = "\x1b[B";
// A terminal sends a bare carriage return for Enter, not a newline.
const std::string ENTER = "\r";

// Counts the entries in /proc/self/fd, skipping "." and "..". The directory stream's own
// descriptor is open while counting, so it is in every result; comparing two counts stays valid
// because both include it.
int open_descriptor_count() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) count += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// Splits each line at its first '=', so a value may itself contain '=', and a line such as
// "pid=123" gives {"pid", "123"}. Lines without '=' are skipped and a repeated key keeps its last
// value.
std::map<std::string, std::string> read_report(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The fake's timing log: when the menu was drawn and when each read of keys arrived.
struct Timeline {
  // Stays 0 when the log has no draw entry.
  long long drawn_ns = 0;
  // Each entry pairs a CLOCK_MONOTONIC stamp with the bytes of one read, decoded from hex.
  std::vector<std::pair<long long, std::string>> reads;  // time, bytes
};

// Reads whitespace-separated records: a kind word and a nanosecond stamp, then a hex string of the
// bytes for every kind other than "draw". The hex is decoded two digits at a time, so "1b5b42"
// becomes the Down sequence; a trailing odd digit is dropped by the i + 1 bound.
Timeline read_timeline(const fs::path& path) {
  Timeline t;
  std::istringstream in(read_file(path));
  for (std::string kind; in >> kind;) {
    long long ns;
    in >> ns;
    if (kind == "draw") {
      t.drawn_ns = ns;
    } else {
      std::string hex, bytes;
      in >> hex;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      t.reads.emplace_back(ns, bytes);
    }
  }
  return t;
}

// Nanoseconds to milliseconds: a gap of 250000000 ns gives 250.0.
double ms_between(long long from_ns, long long to_ns) { return (to_ns - from_ns) / 1e6; }

// The clock of the fake's stamps.
long long monotonic_ns() {
  // Combines seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The seconds of a deadline as the driver's message writes them ("0.4", "1").
std::string seconds_text(double seconds) {
  // Default stream formatting uses six significant digits and drops trailing zeros, so a deadline
  // rounded to tenths prints as short as the message needs.
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// The exact info message the driver is expected to log once per run, naming the image path inside
// the working directory.
std::string hint_for(const fs::path& cwd) {
  return "二维码图片已保存: " + (cwd / "qrcode.png").string() + ",终端二维码无法扫描时可打开该图片";
}

// Runs the driver against fake_biliup (found as "biliup" on PATH) in a fresh cookie directory,
// with shrunk pauses and standard error captured in a file.
class SigninTerminal : public ::testing::Test {
 protected:
  // st::timing() is shared process state, so every test gets these values again here; a test that
  // changes a pause changes it only until the next SetUp. The pause values are the numbers the
  // timing tests check against.
  void SetUp() override {
    st::Timing& t = st::timing();
    t.output_wait = 50ms;
    t.drain_wait = 100ms;
    t.menu_pause = 250ms;
    t.down_pause = 120ms;
    t.enter_pause = 180ms;
    t.exit_poll = 20ms;

    // Prepending the temporary bin directory makes PATH lookups of "biliup" find the fake before
    // any installed program.
    fs::create_symlink(FAKE_BILIUP, bin_.path() / "biliup");
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as empty, and TearDown restores it as an empty variable.
    old_path_ = path ? path : "";
    ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);

    // The directory the driver runs the child in, where cookies.json and qrcode.png appear.
    cwd_ = work_.path() / "cookies";
    fs::create_directory(cwd_);
    // Standard error is redirected to a file for the whole test so the driver's mirror writes can
    // be read back; the saved duplicate lets TearDown put the original stream back.
    saved_stderr_ = ::dup(STDERR_FILENO);
    int fd = ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }

  // Restores standard error first and then PATH, undoing SetUp.
  void TearDown() override {
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  fs::path stderr_path() const { return work_.path() / "stderr.bin"; }
  fs::path record_path() const { return work_.path() / "received.bin"; }
  fs::path timing_path() const { return work_.path() / "timing.txt"; }
  fs::path report_path() const { return work_.path() / "report.txt"; }
  std::string biliup_path() const { return (bin_.path() / "biliup").string(); }

  // Empty when the fake never received a key and so never wrote the record file.
  std::string received() const { return fs::exists(record_path()) ? read_file(record_path()) : ""; }

  // The fake's arguments: the record, timing and report files, then `extra`, then the login.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    // For no extra words this gives "--record R --timing T --report P -u cookies.json login", with
    // the three paths inside the work directory.
    std::vector<std::string> a{"--record", record_path().string(), "--timing", timing_path().string(),
                               "--report", report_path().string()};
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {"-u", "cookies.json", "login"});
    return a;
  }

  // A deadline `seconds` after the fake has begun to run its own code, in tenths of a second. The
  // fake's start-up is measured from its own report: an instrumented build takes several times as
  // long to start it, and a sub-second deadline counted from the spawn alone would pass first.
  double deadline_after_start_up(double seconds) const {
    // A one-off run of the "exit" scenario through the real driver, which writes only the fake's
    // start stamp to this report.
    const fs::path report = work_.path() / "start-up.txt";
    const long long before = monotonic_ns();
    st::run_biliup_signin_terminal({"--report", report.string(), "--scenario", "exit"}, cwd_.string(), 30, nullptr);
    // The fake stamps "started" with the same monotonic clock, so subtracting the stamp taken
    // before the spawn gives the start-up time in seconds.
    const double start_up = (std::stoll(read_report(report)["started"]) - before) / 1e9;
    // Rounds up to tenths: a start-up of 0.85 s plus 0.3 gives ceil(11.5) / 10 = 1.2, which
    // seconds_text prints as "1.2".
    return std::ceil((start_up + seconds) * 10) / 10;
  }

  // Runs the driver in cwd_ with the fixture's standard arguments plus `extra`, with a 30-second
  // limit and no stop event unless given.
  nlohmann::ordered_json run(std::vector<std::string> extra = {}, double timeout = 30,
                             const st::StopEvent* stop = nullptr) {
    return st::run_biliup_signin_terminal(args(std::move(extra)), cwd_.string(), timeout, stop);
  }

  // Both temporary directories are members, so they exist before SetUp runs and are removed only
  // after TearDown.
  TempDir bin_{"vaxo-bin-"};
  TempDir work_{"vaxo-signin-"};
  fs::path cwd_;
  std::string old_path_;
  // Holds -1 until SetUp saves the original standard error.
  int saved_stderr_ = -1;
};

}  // namespace

// ---- reading the menu -------------------------------------------------------------------------

TEST(CountMenuDownPresses, ReadsTheLatestDrawOfCapturedScreens) {
  // The first line of a menu draw that every screen below is built around.
  const std::string title = "? 选择一种登录方式 ›";
  struct Case {
    const char* name;
    std::string screen;
    std::optional<int> expected;
  };
  // Each expectation is the number of Down presses from the cursor mark to the first option
  // containing the QR login, or nullopt when the latest draw cannot be answered. The count wraps
  // past the last option: with the cursor on the third of three options and the target first, one
  // press is expected.
  const std::vector<Case> cases = {
      {"no title", "❯ 短信登录\n  扫码登录\n", std::nullopt},
      {"title between other characters", "\x1b[32m?\x1b[0m 选择一种登录方式 (上下键选择)\n❯ 短信登录\n  扫码登录\n", 1},
      {"title is the last line", "hello\n" + title, std::nullopt},
      {"title followed only by blank lines", title + "\n\n  \n", std::nullopt},
      {"cursor first, target third", title + "\n\n❯ 短信登录\n  浏览器登录\n  扫码登录\n\n", 2},
      {"cursor third, target first", title + "\n  扫码登录\n  短信登录\n❯ 浏览器登录\n", 1},
      {"cursor on the target", title + "\n  短信登录\n❯ 扫码登录\n  浏览器登录\n", 0},
      {"two draws: only the second counts",
       title + "\r\n❯ 短信登录\r\n  浏览器登录\r\n  扫码登录\r\n\x1b[4A\r\x1b[J" + title +
           "\r\n  短信登录\r\n❯ 浏览器登录\r\n  扫码登录\r\n",
       1},
      {"no cursor mark", title + "\n  短信登录\n  扫码登录\n", std::nullopt},
      {"no QR option", title + "\n❯ 短信登录\n  浏览器登录\n", std::nullopt},
      {"target among other words; the first of two", title + "\n❯ 短信登录\n  使用 扫码登录 (推荐)\n  扫码登录\n", 1},
      {"the later of two marks is the cursor", title + "\n❯ 短信登录\n❯ 浏览器登录\n  扫码登录\n", 1},
      {"done mark right after the title", title + "\n✔ 扫码登录\n❯ 短信登录\n  扫码登录\n", std::nullopt},
      {"blank line after an option ends the block", title + "\n❯ 短信登录\n\n  扫码登录\n", std::nullopt},
      {"a bare mark is an option with empty text", title + "\n  扫码登录\n❯\n", 1},
      {"CR alone separates lines", title + "\r❯ 短信登录\r  扫码登录\r", 1},
      {"colour around the mark is removed", title + "\n\x1b[36m❯\x1b[0m \x1b[1;36m短信登录\x1b[0m\n  扫码登录\n", 1},
      {"a sequence ending in a tilde stays", title + "\n\x1b[2~❯ 短信登录\n  扫码登录\n", std::nullopt},
      {"other line boundaries", title + "\x0b❯ 短信登录\xe2\x80\xa8  浏览器登录\xc2\x85  扫码登录", 2},
      {"wide spaces around a line", title + "\n\xe3\x80\x80❯\xc2\xa0短信登录\n\xe2\x80\x83扫码登录\n", 1},
      {"several leading marks", title + "\n❯❯ 扫码登录\n  短信登录\n", 0},
      {"replacement characters around the menu",
       "\xef\xbf\xbd\xef\xbf\xbd" + title + "\xef\xbf\xbd\n❯ 短信登录\n  扫码登录\n", 1},
  };
  // The case name goes into each failure message so a failing screen can be found.
  for (const Case& c : cases) {
    EXPECT_EQ(st::count_menu_down_presses(c.screen), c.expected) << c.name;
  }
}

// Each invalid byte becomes U+FFFD, a character cut off at the end of the input becomes a single
// U+FFFD, overlong, surrogate and out-of-range sequences give one U+FFFD per byte, and NUL bytes
// pass through unchanged.
TEST(DecodeUtf8, ReplacesEachInvalidSequence) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      {"扫码登录", "扫码登录"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe6\x89", "\xef\xbf\xbd"},                          // truncated character: one replacement
      {"\xe6\x89x", "\xef\xbf\xbdx"},
      {"\xf0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong lead: each byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // The raw bytes are printed on failure so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(st::detail::decode_utf8(c.bytes), c.text) << c.bytes;
}

// ---- mirror and drain -------------------------------------------------------------------------

class StderrToFile : public ::testing::Test {
 protected:
  // The same standard-error redirection as SigninTerminal, without the biliup setup.
  void SetUp() override {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // The drain tests below compare their elapsed times against this 150 ms of silence.
    st::timing().drain_wait = 150ms;
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  fs::path path() const { return dir_.path() / "stderr.bin"; }
  TempDir dir_;
  int saved_ = -1;
};

// The length is given explicitly so the string keeps its NUL byte; the mirror has to write the
// bytes unchanged, the invalid one included.
TEST_F(StderrToFile, MirrorWritesRawBytesAndIgnoresAClosedStream) {
  const std::string bytes("\x1b[31m二维码\xff\0end", 16);
  st::detail::mirror_to_stderr(bytes);
  EXPECT_EQ(read_file(path()), bytes);

  ::close(STDERR_FILENO);
  // With descriptor 2 closed the write fails, and the mirror has to carry on without throwing.
  EXPECT_NO_THROW(st::detail::mirror_to_stderr("lost"));

  // A pipe whose read end is closed makes the write fail with EPIPE; SIGPIPE is ignored here, and
  // that setting stays for the rest of the process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_NO_THROW(st::detail::mirror_to_stderr("broken pipe"));
}

// In a child whose SIGPIPE is at its default and whose standard error is a pipe nobody reads:
// the exit code tells what `probe` found after the write (0: alive, nothing left pending, mask
// as before), or the child died of the signal.
int mirror_into_a_closed_pipe(bool pipe_signal_already_pending) {
  // Forking keeps the signal-mask and disposition changes inside the child, away from the test
  // process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    int fds[2];
    // Exit code 10 means the child could not build the pipe, so its result says nothing about the
    // mirror.
    if (::pipe(fds) != 0) ::_exit(10);
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    sigset_t pipe_only, mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (pipe_signal_already_pending) {
      // The caller's own signal, blocked and waiting: not the module's to take.
      pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      ::raise(SIGPIPE);
    }
    // When nothing is pending, a SIGPIPE raised by this write and left to its default action would
    // kill the child and show up as 128 + 13 = 141.
    st::detail::mirror_to_stderr("nobody reads this");
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    // 11 means the write left the signal mask different from how the caller set it; 12 means it
    // changed whether SIGPIPE is pending.
    if (sigismember(&mask, SIGPIPE) != (pipe_signal_already_pending ? 1 : 0)) ::_exit(11);
    if (sigismember(&pending, SIGPIPE) != (pipe_signal_already_pending ? 1 : 0)) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal is reported as 128 plus the signal number, as a shell would, so it
  // cannot be mistaken for the exit codes above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs once with SIGPIPE unblocked and once with the caller's own SIGPIPE already blocked and
// pending.
TEST(Mirror, AClosedPipeNeverKillsAHostThatKeepsTheDefaultSignalAction) {
  EXPECT_EQ(mirror_into_a_closed_pipe(false), 0);
  EXPECT_EQ(mirror_into_a_closed_pipe(true), 0);
}

TEST_F(StderrToFile, DrainCollectsEverythingPendingInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Raising the pipe capacity to 1 MiB lets all 200000 bytes go in with a single write before the
  // drain starts, so nothing blocks and the write end can be closed straight away.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 200000);
  std::string pending;
  for (int i = 0; pending.size() < 200000; ++i) pending += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(::write(fds[1], pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));
  ::close(fds[1]);

  // The drain appends to what is already captured, and the stderr file must hold only the new
  // bytes.
  std::string captured = "before|";
  auto start = std::chrono::steady_clock::now();
  st::detail::drain(fds[0], captured);
  // End of file ends the drain at once, without waiting for silence.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(captured, "before|" + pending);
  EXPECT_EQ(read_file(path()), pending);
  ::close(fds[0]);
}

TEST_F(StderrToFile, DrainReturnsAfterSilenceAndAfterAReadError) {
  // Nobody writes to the slave at first, so the drain can only end after drain_wait of silence.
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string captured = "kept";
  auto start = std::chrono::steady_clock::now();
  st::detail::drain(master, captured);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(captured, "kept");

  // Once the other side is closed the terminal reports a read error after its last bytes.
  ASSERT_EQ(::write(slave, "tail", 4), 4);
  ::close(slave);
  start = std::chrono::steady_clock::now();
  st::detail::drain(master, captured);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  // Only the appended "tail" after the earlier "kept" is checked, so any other bytes the terminal
  // passes on are allowed.
  EXPECT_NE(captured.find("kepttail"), std::string::npos);
  ::close(master);
}

// ---- the stand-in itself ------------------------------------------------------------------------

TEST(FakeBiliup, RefusesToRunWithoutATerminal) {
  TempDir dir;
  const std::string err = (dir.path() / "err.txt").string();
  // Standard input and output go to /dev/null, which is not a terminal, and standard error goes to
  // a file so the fake's complaint can be read.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<std::string> words{FAKE_BILIUP, "login"};
  std::vector<char*> argv{words[0].data(), words[1].data(), nullptr};
  pid_t pid;
  // The fake is run directly by path with the process environment, without the fixture's PATH
  // symlink.
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status;
  ::waitpid(pid, &status, 0);
  // The fake has to refuse with exit code 1 and its message rather than go on without a terminal.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_file(err).find("IO error: not a terminal"), std::string::npos);
}

// ---- the driver against the stand-in ------------------------------------------------------------

TEST_F(SigninTerminal, FullLoginAnswersTheMenuAndCleansUp) {
  // Collects log records for inspection without printing them.
  vlog::Capture logs(/*echo=*/false);
  const auto record = run();

  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps insertion order, so this also pins the order of the record's keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"args", "returncode", "stdout", "stderr"}));
  // The first argument is the resolved path of the biliup symlink, followed by the arguments
  // exactly as given.
  std::vector<std::string> expected_args{biliup_path()};
  for (const std::string& a : args()) expected_args.push_back(a);
  EXPECT_EQ(record["args"].get<std::vector<std::string>>(), expected_args);
  EXPECT_EQ(record["returncode"], 0);
  // The child's stderr shares the terminal with its stdout, so the record has no separate stderr
  // text.
  EXPECT_TRUE(record["stderr"].is_null());
  const std::string out = record["stdout"].get<std::string>();
  EXPECT_NE(out.find("选择一种登录方式"), std::string::npos);
  EXPECT_NE(out.find("✔\x1b[0m 选择一种登录方式 · 扫码登录"), std::string::npos);
  EXPECT_NE(out.find("登录成功，access_token: " + GRANT), std::string::npos);

  // Cursor on the SMS login, QR login second: one Down, then Enter, and nothing else.
  EXPECT_EQ(received(), DOWN + ENTER);
  EXPECT_NE(read_file(cwd_ / "cookies.json").find(GRANT), std::string::npos);
  EXPECT_FALSE(fs::exists(cwd_ / "qrcode.png"));

  // Standard error got exactly the child's output; the log got exactly the one hint.
  EXPECT_EQ(read_file(stderr_path()), out);
  // The QR hint is logged exactly once, by the "bilibili" logger at info level.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, vlog::Level::info);
  EXPECT_EQ(logs.records()[0].logger, "bilibili");
  EXPECT_EQ(logs.records()[0].message, hint_for(cwd_));
  // The token may appear in stdout but in no log line.
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(GRANT), std::string::npos);

  // The child had the terminal as its three streams, nothing else, and the test's session.
  auto report = read_report(report_path());
  EXPECT_EQ(report["tty"], "1");
  EXPECT_EQ(report["fds"], "0,1,2");
  EXPECT_EQ(report["sid"], std::to_string(::getsid(0)));
  EXPECT_EQ(report["pgid"], std::to_string(::getpgrp()));
  // Compared with the canonical path because the child may report the directory with symlinks
  // resolved.
  EXPECT_EQ(fs::path(report["cwd"]), fs::canonical(cwd_));
}

// Expected gaps: menu_pause (250 ms) after the draw, down_pause (120 ms) between Downs, then
// down_pause plus enter_pause (300 ms) before Enter.
TEST_F(SigninTerminal, PausesBeforeAndBetweenTheKeys) {
  const auto record = run({"--cursor", "3"});  // from the last option down to the second: 2 Downs
  EXPECT_EQ(record["returncode"], 0);
  const Timeline t = read_timeline(timing_path());
  ASSERT_EQ(t.reads.size(), 3u) << received();
  EXPECT_EQ(t.reads[0].second, DOWN);
  EXPECT_EQ(t.reads[1].second, DOWN);
  EXPECT_EQ(t.reads[2].second, ENTER);
  const double slack = 40;  // a late wake-up of the reader shortens the next gap
  EXPECT_GE(ms_between(t.drawn_ns, t.reads[0].first), 250);
  EXPECT_GE(ms_between(t.reads[0].first, t.reads[1].first), 120 - slack);
  EXPECT_GE(ms_between(t.reads[1].first, t.reads[2].first), 120 + 180 - slack);
}

TEST_F(SigninTerminal, AnswersEachMenuShapeOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string keys;
    double min_ms_before_first_key;
  };
  // With no Down to send, the first key is Enter and waits menu_pause plus enter_pause, 430 ms;
  // the other shapes start with a Down after 250 ms.
  const std::vector<Case> cases = {
      {"cursor already on the QR login: Enter only", {"--cursor", "1"}, ENTER, 250 + 180},
      {"QR login first, cursor third", {"--qr-first", "--cursor", "2"}, DOWN + DOWN + ENTER, 250},
      {"no cursor mark: one Down", {"--no-mark"}, DOWN + ENTER, 250},
      {"title and options in separate reads", {"--split-menu", "300"}, DOWN + ENTER, 250},
      {"a redraw after the answer stays unanswered", {"--menu-twice"}, DOWN + ENTER, 250},
  };
  for (const Case& c : cases) {
    // The record and timing files are removed so each case reads only the files of its own run.
    fs::remove(record_path());
    fs::remove(timing_path());
    const auto record = run(c.extra);
    EXPECT_EQ(record["returncode"], 0) << c.name;
    EXPECT_EQ(received(), c.keys) << c.name;
    const Timeline t = read_timeline(timing_path());
    ASSERT_FALSE(t.reads.empty()) << c.name;
    // "draw" is logged once the options are out, so this also shows that a title alone got no answer.
    EXPECT_GE(ms_between(t.drawn_ns, t.reads[0].first), c.min_ms_before_first_key) << c.name;
  }
}

TEST_F(SigninTerminal, BrokenAndLongOutputIsKeptWhole) {
  vlog::Capture logs(false);
  // The fake prints invalid bytes and a character split across reads before the menu.
  auto record = run({"--broken-prelude"});
  EXPECT_EQ(record["returncode"], 0);
  std::string out = record["stdout"].get<std::string>();
  // Each invalid sequence is replaced by U+FFFD, and the output must start with that line.
  EXPECT_EQ(out.rfind("bad bytes: \xef\xbf\xbd\xef\xbf\xbd | \xef\xbf\xbd | \xef\xbf\xbd end\r\n", 0), 0u)
      << out.substr(0, 60);
  // A multi-byte character split between two reads must come out whole, not as replacement
  // characters.
  EXPECT_NE(out.find("split: 选\r\n"), std::string::npos);
  EXPECT_EQ(received(), DOWN + ENTER);

  // Standard error was opened without O_APPEND, so after truncating it the offset is reset as
  // well; otherwise the next writes would leave a gap of zero bytes at the start.
  fs::remove(record_path());
  ::ftruncate(STDERR_FILENO, 0);
  ::lseek(STDERR_FILENO, 0, SEEK_SET);
  // More than 300000 bytes of output before the menu must neither hide the menu nor be cut from
  // stdout or the mirror.
  record = run({"--long-prelude", "300000"});
  EXPECT_EQ(record["returncode"], 0);
  out = record["stdout"].get<std::string>();
  EXPECT_EQ(out.rfind("prelude line 0 ", 0), 0u);
  EXPECT_GT(out.size(), 300000u);
  EXPECT_EQ(received(), DOWN + ENTER);
  EXPECT_EQ(read_file(stderr_path()), out);
}

TEST_F(SigninTerminal, ChildThatExitsAtOnceGivesItsCodeAndNoText) {
  vlog::Capture logs(false);
  // A leftover image from an earlier run has to be removed even though this child never reaches
  // the menu.
  write_file(cwd_ / "qrcode.png", "old");
  const auto record = run({"--scenario", "exit", "--exit-code", "5"});
  EXPECT_EQ(record["returncode"], 5);
  EXPECT_EQ(record["stdout"], "");
  EXPECT_EQ(received(), "");
  EXPECT_FALSE(fs::exists(cwd_ / "qrcode.png"));
}

TEST_F(SigninTerminal, StopEventEndsTheRunWithAKilledChild) {
  // Already set before the run, so the first pass of the driver sees it.
  st::StopEvent stop;
  stop.set();
  auto start = std::chrono::steady_clock::now();
  auto record = run({"--scenario", "hang"}, 30, &stop);
  // A killed child's return code is minus the signal number, here SIGKILL.
  EXPECT_EQ(record["returncode"], -9);
  // A stop wins over a passed deadline found in the same pass.
  record = run({"--scenario", "hang"}, -1, &stop);
  EXPECT_EQ(record["returncode"], -9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(SigninTerminal, StopWhileWaitingForTheScanRemovesTheImage) {
  vlog::Capture logs(false);
  st::StopEvent stop;
  std::thread stopper([&] {
    // Polls up to 200 × 25 ms = 5 s for the image, then waits 100 ms more so the child is surely
    // waiting for the scan when the stop arrives.
    for (int i = 0; i < 200 && !fs::exists(cwd_ / "qrcode.png"); ++i) std::this_thread::sleep_for(25ms);
    std::this_thread::sleep_for(100ms);
    stop.set();
  });
  // A scan delay of -1 makes the fake wait for a scan that never happens, so only the stop can end
  // the run.
  const auto record = run({"--scan-delay", "-1"}, 30, &stop);
  stopper.join();
  EXPECT_EQ(record["returncode"], -9);
  EXPECT_NE(record["stdout"].get<std::string>().find("请使用哔哩哔哩客户端扫描二维码登录"), std::string::npos);
  EXPECT_FALSE(fs::exists(cwd_ / "qrcode.png"));
  EXPECT_FALSE(fs::exists(cwd_ / "cookies.json"));
  // The one log record is the QR hint.
  EXPECT_EQ(logs.records().size(), 1u);
}

TEST_F(SigninTerminal, DeadlineRaisesWithTheWholeOutputButKeepsItOutOfTheMessage) {
  vlog::Capture logs(false);
  // Counted from the fake's own start, so the 0.3 s land while the menu is being answered.
  const double deadline = deadline_after_start_up(0.3);
  try {
    // The deadline passes during the menu answer; the tail printed meanwhile is read by the
    // drain after the kill.
    run({"--scenario", "stall", "--tail-delay", "100"}, deadline);
    FAIL() << "no time-out";
  } catch (const st::CommandTimeoutError& e) {
    // The error keeps the exact deadline it was given and the full command, from the resolved
    // biliup path to "login".
    EXPECT_DOUBLE_EQ(e.timeout(), deadline);
    EXPECT_EQ(e.cmd().front(), biliup_path());
    EXPECT_EQ(e.cmd().back(), "login");
    EXPECT_NE(e.output().find("选择一种登录方式"), std::string::npos);
    EXPECT_NE(e.output().find("TAIL-AFTER-MENU"), std::string::npos);
    const std::string what = e.what();
    // The message gives the limit in the short form from seconds_text but leaves out the child's
    // output, which is kept only in output().
    EXPECT_NE(what.find("timed out after " + seconds_text(deadline) + " seconds"), std::string::npos);
    EXPECT_EQ(what.find("TAIL-AFTER-MENU"), std::string::npos);
    EXPECT_EQ(what.find("选择一种登录方式"), std::string::npos);
  }
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("TAIL"), std::string::npos);

  // A negative limit still starts the child, and the first pass ends it.
  EXPECT_THROW(run({"--scenario", "hang"}, -1), vaxo::TimeoutError);
}

TEST_F(SigninTerminal, ChildThatClosesItsTerminalNeverHangsTheDriver) {
  // The loop ends on the read error; the final wait still sees the exit, a stop and the deadline.
  auto record = run({"--scenario", "close-output", "--linger", "300", "--exit-code", "7"});
  EXPECT_EQ(record["returncode"], 7);
  EXPECT_EQ(record["stdout"], "biliup: waiting\r\n");

  st::StopEvent stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.set();
  });
  // Without a linger value, only the stop set after 300 ms ends this run.
  record = run({"--scenario", "close-output"}, 30, &stop);
  stopper.join();
  EXPECT_EQ(record["returncode"], -9);

  try {
    run({"--scenario", "close-output"}, deadline_after_start_up(0.3));
    FAIL() << "no time-out";
  } catch (const st::CommandTimeoutError& e) {
    // After the terminal is closed nothing more can be read, so the output stops at the waiting
    // line.
    EXPECT_EQ(e.output(), "biliup: waiting\r\n");
  }
}

TEST_F(SigninTerminal, QrImageIsHintedOnceAndRemoved) {
  {
    // Left over from an earlier run: hinted at the first pass, removed at the end.
    vlog::Capture logs(false);
    // Each block has its own Capture, so the hint counts do not add up across runs.
    write_file(cwd_ / "qrcode.png", "old");
    run({"--scenario", "hang", "--linger", "200"});
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, hint_for(cwd_));
    EXPECT_FALSE(fs::exists(cwd_ / "qrcode.png"));
  }
  {
    // Created, removed and created again.
    vlog::Capture logs(false);
    // The image is created, removed and created again, yet the hint must appear only once.
    EXPECT_EQ(run({"--qr-flicker"})["returncode"], 0);
    EXPECT_EQ(logs.records().size(), 1u);
    EXPECT_FALSE(fs::exists(cwd_ / "qrcode.png"));
  }
  {
    // An image that cannot be removed changes nothing.
    vlog::Capture logs(false);
    // A directory named qrcode.png cannot be removed as a file; the run still succeeds and leaves
    // it in place.
    fs::create_directory(cwd_ / "qrcode.png");
    EXPECT_EQ(run({"--scenario", "exit"})["returncode"], 0);
    EXPECT_TRUE(fs::is_directory(cwd_ / "qrcode.png"));
  }
}

TEST_F(SigninTerminal, StartFailuresPropagateAndReleaseEverything) {
  const int before = open_descriptor_count();
  // A missing working directory makes the start fail with std::system_error, and nothing stays
  // open afterwards.
  EXPECT_THROW(st::run_biliup_signin_terminal(args(), (work_.path() / "missing").string(), 30),
               std::system_error);
  EXPECT_EQ(open_descriptor_count(), before);

  ::setenv("PATH", work_.path().c_str(), 1);
  try {
    st::run_biliup_signin_terminal(args(), cwd_.string(), 30);
    FAIL() << "biliup was found";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("biliup"), std::string::npos);
  }
  EXPECT_EQ(open_descriptor_count(), before);

  // A run leaves no descriptor behind either.
  ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
  run({"--scenario", "exit"});
  EXPECT_EQ(open_descriptor_count(), before);
}

// ---- the awaitable form -------------------------------------------------------------------------

namespace {

// Signal 0 only checks whether the process exists. A zombie still counts as present, so a true
// result also means the child was reaped.
bool process_gone(const std::string& pid) { return ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

TEST_F(SigninTerminal, AwaitableFormGivesTheDriversOutcomes) {
  vlog::Capture logs(false);
  const auto login_args = args();
  const std::string cwd = cwd_.string();
  const auto record = vaxo::aio::run(st::run_biliup_signin_terminal_async(login_args, cwd, 30.0));
  EXPECT_EQ(record["returncode"], 0);
  // args holds the resolved biliup path followed by every given argument, hence one more entry.
  EXPECT_EQ(record["args"].size(), login_args.size() + 1);
  EXPECT_EQ(received(), DOWN + ENTER);

  const double deadline = deadline_after_start_up(0.3);
  try {
    const auto hang_args = args({"--scenario", "hang"});
    vaxo::aio::run(st::run_biliup_signin_terminal_async(hang_args, cwd, deadline));
    FAIL() << "no time-out";
  } catch (const st::CommandTimeoutError& e) {
    EXPECT_DOUBLE_EQ(e.timeout(), deadline);
    EXPECT_EQ(e.output(), "biliup: waiting\r\n");
  }

  namespace runtime = vaxo::uploader::bilibili_uploader::runtime;
  // A login falls back to LOGIN_TIMEOUT_SECONDS, any other command to COMMAND_TIMEOUT_SECONDS, and
  // an explicit limit always wins.
  EXPECT_EQ(runtime::detail::resolve_command_timeout({"login"}, std::nullopt), runtime::LOGIN_TIMEOUT_SECONDS);
  EXPECT_EQ(runtime::detail::resolve_command_timeout({"upload", "a.mp4"}, std::nullopt),
            runtime::COMMAND_TIMEOUT_SECONDS);
  EXPECT_EQ(runtime::detail::resolve_command_timeout({"login"}, 2.5), 2.5);
}

TEST_F(SigninTerminal, CancellingTheAwaitableEndsBiliupBeforeRaising) {
  vlog::Capture logs(false);
  const auto login_args = args({"--scan-delay", "-1"});
  const std::string cwd = cwd_.string();
  const fs::path qrcode = cwd_ / "qrcode.png";
  // Each flag starts at the failing value, so a wait that never throws leaves the checks below
  // failing.
  bool cancelled = false, image_left = true, child_left = true;
  vaxo::aio::run([&]() -> vaxo::aio::awaitable<void> {
    auto login = co_await vaxo::aio::spawn(st::run_biliup_signin_terminal_async(login_args, cwd, 30.0));
    // Waiting for the image means the child is already waiting for the scan before it is
    // cancelled.
    co_await vaxo::testing::wait_until([&] { return fs::exists(qrcode); });
    EXPECT_TRUE(login.cancel());
    co_await vaxo::aio::sleep(10ms);
    login.cancel();  // a second cancellation while it waits for the worker is swallowed
    try {
      co_await vaxo::aio::wait(login);
    } catch (const std::exception& e) {
      cancelled = vaxo::aio::is_cancellation(e);
      // Checked inside the handler: cleanup has to be done by the time the cancellation reaches
      // the awaiting coroutine.
      image_left = fs::exists(qrcode);
      child_left = !process_gone(read_report(report_path())["pid"]);
    }
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(image_left);
  EXPECT_FALSE(child_left);
  EXPECT_FALSE(fs::exists(cwd_ / "cookies.json"));
}

TEST_F(SigninTerminal, CancellationsDuringTheMenuAnswerWaitForTheWorker) {
  // The answer does not look at the stop event, so the worker is surely busy for its pauses.
  st::timing().menu_pause = 600ms;
  vlog::Capture logs(false);
  const auto login_args = args({"--scan-delay", "-1"});
  const std::string cwd = cwd_.string();
  bool cancelled = false, still_running_after_second = false, child_left = true;
  vaxo::aio::run([&]() -> vaxo::aio::awaitable<void> {
    auto login = co_await vaxo::aio::spawn(st::run_biliup_signin_terminal_async(login_args, cwd, 30.0));
    co_await vaxo::testing::wait_until([&] { return fs::exists(timing_path()); });  // the menu is out
    login.cancel();
    co_await vaxo::aio::sleep(100ms);
    login.cancel();
    co_await vaxo::aio::sleep(100ms);
    // Two cancellations and 200 ms after the menu appeared, the worker is still inside the 600 ms
    // menu pause, so the task must still be running.
    still_running_after_second = !login.done();
    // wait_all only waits for the task to finish; the outcome is read afterwards from cancelled().
    co_await vaxo::aio::wait_all(login);
    cancelled = login.cancelled();
    child_left = !process_gone(read_report(report_path())["pid"]);
  }());
  EXPECT_TRUE(still_running_after_second);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(child_left);
  EXPECT_FALSE(fs::exists(cwd_ / "qrcode.png"));
}
