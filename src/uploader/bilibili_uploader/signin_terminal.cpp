#include "uploader/bilibili_uploader/signin_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "host/logger.hpp"
#include "host/uploader/bilibili_runtime.hpp"

extern char** environ;

namespace vaxo::uploader::bilibili_uploader::signin_terminal {

namespace {

using Clock = std::chrono::steady_clock;

// ---- UTF-8 --------------------------------------------------------------------------------------

constexpr char32_t REPLACEMENT = 0xFFFD;

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The code point at `pos`, advancing `pos` past it. An invalid sequence yields U+FFFD and is
// skipped as its maximal subpart: the lead byte and the continuation bytes that were still valid.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int length = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;
  char32_t value = 0;
  if (in(lead, 0xC2, 0xDF)) {
    length = 2;
    value = lead & 0x1F;
  } else if (in(lead, 0xE0, 0xEF)) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (in(lead, 0xF0, 0xF4)) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;
    return REPLACEMENT;
  }
  std::size_t at = pos + 1;
  for (int i = 1; i < length; ++i, ++at) {
    if (at >= s.size()) {
      pos = at;
      return REPLACEMENT;
    }
    const auto byte = static_cast<unsigned char>(s[at]);
    bool ok = i == 1 ? in(byte, second_low, second_high) : in(byte, 0x80, 0xBF);
    if (!ok) {
      pos = at;
      return REPLACEMENT;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  pos = at;
  return value;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
  return out;
}

// ---- menu reading -------------------------------------------------------------------------------

constexpr char32_t CURSOR_MARK = U'❯';
constexpr char32_t DONE_MARK = U'✔';
const std::u32string MENU_TITLE_U32 = U"选择一种登录方式";
const std::u32string QRCODE_OPTION_U32 = U"扫码登录";

bool is_line_boundary(char32_t c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Lines as a text's line splitting gives them: CR LF is one boundary, a final boundary adds no
// empty line.
std::vector<std::u32string> split_lines(const std::u32string& text) {
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_line_boundary(text[i])) continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == 0x0D && i + 1 < text.size() && text[i + 1] == 0x0A) ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Removes control sequences of the form ESC [ <digits ; ?>* <letter>; every other escape form
// stays in the text.
std::u32string strip_control_sequences(const std::u32string& line) {
  std::u32string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == 0x1B && i + 1 < line.size() && line[i + 1] == U'[') {
      std::size_t j = i + 2;
      while (j < line.size() && ((line[j] >= U'0' && line[j] <= U'9') || line[j] == U';' ||
                                 line[j] == U'?')) {
        ++j;
      }
      if (j < line.size() && is_ascii_letter(line[j])) {
        i = j + 1;
        continue;
      }
    }
    out.push_back(line[i++]);
  }
  return out;
}

std::u32string strip_white_space(const std::u32string& s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && is_white_space(s[begin])) ++begin;
  while (end > begin && is_white_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

bool contains(const std::u32string& haystack, const std::u32string& needle) {
  return haystack.find(needle) != std::u32string::npos;
}

// ---- the child and its terminal -----------------------------------------------------------------

double monotonic_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

int exit_code_of(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return status;
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The biliup child: reaped at most once, never signalled after it was reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}

  bool reaped() const { return reaped_; }
  int exit_code() const { return exit_code_; }

  // Non-blocking status check; true once the child has exited.
  bool poll() {
    if (reaped_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) return false;
      lost();
    }
    record(status);
    return true;
  }

  void wait() {
    while (!reaped_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        lost();
      }
      record(status);
    }
  }

  // SIGKILL to the child alone.
  void kill() {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  // Someone else reaped the child (ECHILD): its pid may already name another process, so it is
  // never signalled again.
  [[noreturn]] void lost() {
    int err = errno;
    reaped_ = true;
    throw std::system_error(err, std::generic_category(), "waitpid");
  }

  void record(int status) {
    reaped_ = true;
    exit_code_ = exit_code_of(status);
  }

  pid_t pid_;
  bool reaped_ = false;
  int exit_code_ = 0;
};

void set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Starts `command` with the slave side of the terminal as its three standard streams, in `cwd`,
// with every other descriptor closed, the environment inherited and the parent's session and
// process group kept.
pid_t spawn_child(const std::vector<std::string>& command, const std::string& cwd, int slave) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int err = ::posix_spawn_file_actions_init(&actions)) {
    throw std::system_error(err, std::generic_category(), "posix_spawn_file_actions_init");
  }
  if (int err = ::posix_spawnattr_init(&attributes)) {
    ::posix_spawn_file_actions_destroy(&actions);
    throw std::system_error(err, std::generic_category(), "posix_spawnattr_init");
  }
  int err = ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  for (int fd = 0; fd < 3 && err == 0; ++fd) {
    err = ::posix_spawn_file_actions_adddup2(&actions, slave, fd);
  }
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with default signal handling and no blocked signals, whatever the host set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (err == 0) err = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (err == 0) {
    err = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  if (err == 0) {
    err = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (err != 0) {
    throw std::system_error(err, std::generic_category(), "cannot start " + command[0]);
  }
  return pid;
}

// Waits up to `limit` for `fd` to become readable; a hang-up or an error condition counts as
// readable, so that the following read reports it.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    int r = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) throw_errno("poll");
  }
}

// One read of at most READ_CHUNK bytes; -1 for an error, 0 for end of file.
ssize_t read_chunk(int fd, std::string& buffer) {
  buffer.resize(READ_CHUNK);
  ssize_t n;
  do {
    n = ::read(fd, buffer.data(), READ_CHUNK);
  } while (n < 0 && errno == EINTR);
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return n;
}

void write_key(int master, std::string_view bytes) {
  ssize_t n;
  do {
    n = ::write(master, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_errno("write to the login terminal");
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

constexpr std::string_view DOWN_KEY = "\x1b[B";
constexpr std::string_view ENTER_KEY = "\r";
constexpr int FALLBACK_DOWNS = 1;

// Moves the menu's cursor onto the QR-code option and confirms it. The stop event and the deadline
// are not consulted meanwhile: an interrupted answer would leave biliup half-driven.
void answer_menu(int master, const std::string& text) {
  const Timing& t = timing();
  std::this_thread::sleep_for(t.menu_pause);
  int downs = count_menu_down_presses(text).value_or(FALLBACK_DOWNS);
  for (int i = 0; i < downs; ++i) {
    write_key(master, DOWN_KEY);
    std::this_thread::sleep_for(t.down_pause);
  }
  std::this_thread::sleep_for(t.enter_pause);
  write_key(master, ENTER_KEY);
}

// The final wait for the exit status. A loop that ended without the child's exit (a read error:
// biliup closed its terminal) must not hang on a child that keeps running, so the stop event and
// the deadline are still honoured here; either one kills the child.
void wait_for_exit(Child& child, const StopEvent* stop_event, double deadline, bool& timed_out) {
  bool killed = false;
  while (!child.poll()) {
    if (!killed && stop_event && stop_event->is_set()) {
      child.kill();
      killed = true;
    } else if (!killed && monotonic_seconds() > deadline) {
      timed_out = true;
      child.kill();
      killed = true;
    }
    if (killed) {
      child.wait();
      return;
    }
    std::this_thread::sleep_for(timing().exit_poll);
  }
}

void clean_up(int master, const std::string& qrcode_path) {
  close_quietly(master);
  ::unlink(qrcode_path.c_str());
}

std::string format_seconds(double seconds) {
  std::string text = std::to_string(seconds);
  // "300.000000" -> "300", "0.250000" -> "0.25"
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

std::string timeout_message(const std::vector<std::string>& cmd, double timeout) {
  std::string joined;
  for (const std::string& word : cmd) {
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  return "Command '" + joined + "' timed out after " + format_seconds(timeout) + " seconds";
}

}  // namespace

Timing& timing() {
  static Timing value;
  return value;
}

CommandTimeoutError::CommandTimeoutError(std::vector<std::string> cmd, double timeout,
                                         std::string output)
    : vaxo::TimeoutError(timeout_message(cmd, timeout)),
      cmd_(std::move(cmd)),
      timeout_(timeout),
      output_(std::move(output)) {}

std::optional<int> count_menu_down_presses(std::string_view buffered) {
  std::vector<std::u32string> plain_lines;
  for (const std::u32string& line : split_lines(code_points(buffered))) {
    plain_lines.push_back(strip_control_sequences(line));
  }
  std::optional<std::size_t> last_title;
  for (std::size_t i = 0; i < plain_lines.size(); ++i) {
    if (contains(plain_lines[i], MENU_TITLE_U32)) last_title = i;
  }
  if (!last_title) return std::nullopt;

  // Only the latest draw counts: each redraw replaces the earlier ones.
  std::vector<std::u32string> items;
  std::optional<std::size_t> cursor_index;
  for (std::size_t i = *last_title + 1; i < plain_lines.size(); ++i) {
    std::u32string text = strip_white_space(plain_lines[i]);
    if (text.empty()) {
      if (!items.empty()) break;
      continue;
    }
    if (text.front() == DONE_MARK) break;
    bool is_cursor = text.front() == CURSOR_MARK;
    std::size_t marks = 0;
    while (marks < text.size() && text[marks] == CURSOR_MARK) ++marks;
    items.push_back(strip_white_space(text.substr(marks)));
    if (is_cursor) cursor_index = items.size() - 1;
  }
  if (items.empty() || !cursor_index) return std::nullopt;

  std::optional<std::size_t> target_index;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (contains(items[i], QRCODE_OPTION_U32)) {
      target_index = i;
      break;
    }
  }
  if (!target_index) return std::nullopt;
  const auto count = static_cast<long long>(items.size());
  long long downs = (static_cast<long long>(*target_index) - static_cast<long long>(*cursor_index)) % count;
  if (downs < 0) downs += count;
  return static_cast<int>(downs);
}

nlohmann::ordered_json run_biliup_signin_terminal(const std::vector<std::string>& arguments,
                                                  const std::string& cwd, double timeout,
                                                  const StopEvent* stop_event) {
  std::vector<std::string> command{runtime::require_biliup_binary().string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const std::string qrcode_path = (std::filesystem::path(cwd) / detail::QRCODE_IMAGE_NAME).string();

  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw_errno("openpty");
  // Threads of the host that start programs meanwhile must not inherit the terminal.
  set_close_on_exec(master);
  set_close_on_exec(slave);
  pid_t pid;
  try {
    pid = spawn_child(command, cwd, slave);
  } catch (...) {
    close_quietly(master);
    close_quietly(slave);
    throw;
  }
  close_quietly(slave);

  Child child(pid);
  std::string captured;
  bool qrcode_hinted = false;
  bool menu_handled = false;
  bool timed_out = false;
  const double deadline = monotonic_seconds() + timeout;
  const utils::log::Logger& logger = utils::log::bilibili_logger();

  try {
    std::string chunk;
    while (true) {
      if (child.poll()) {
        detail::drain(master, captured);
        break;
      }
      if (stop_event && stop_event->is_set()) {
        child.kill();
        detail::drain(master, captured);
        break;
      }
      if (monotonic_seconds() > deadline) {
        timed_out = true;
        child.kill();
        detail::drain(master, captured);
        break;
      }
      bool readable = wait_readable(master, timing().output_wait);
      if (!qrcode_hinted && path_exists(qrcode_path)) {
        logger.info("二维码图片已保存: " + qrcode_path + ",终端二维码无法扫描时可打开该图片");
        qrcode_hinted = true;
      }
      if (!readable) continue;
      ssize_t n = read_chunk(master, chunk);
      if (n < 0) break;  // biliup closed its terminal; the final wait decides what follows
      if (n == 0) continue;
      captured += chunk;
      detail::mirror_to_stderr(chunk);
      // The decoded text only serves the menu answer; decoding from the first byte each time keeps
      // characters split across reads intact and finds title and option across reads.
      if (!menu_handled) {
        std::string text = detail::decode_utf8(captured);
        if (text.find(MENU_TITLE) != std::string::npos &&
            text.find(QRCODE_OPTION) != std::string::npos) {
          answer_menu(master, text);
          menu_handled = true;
        }
      }
    }
    wait_for_exit(child, stop_event, deadline, timed_out);
  } catch (...) {
    // The captured text is dropped on this way out.
    std::exception_ptr error = std::current_exception();
    try {
      if (!child.reaped()) {
        child.kill();
        child.wait();
      }
    } catch (...) {
    }
    clean_up(master, qrcode_path);
    std::rethrow_exception(error);
  }
  clean_up(master, qrcode_path);

  if (timed_out) throw CommandTimeoutError(command, timeout, detail::decode_utf8(captured));
  nlohmann::ordered_json record;
  record["args"] = command;
  record["returncode"] = child.exit_code();
  record["stdout"] = detail::decode_utf8(captured);
  record["stderr"] = nullptr;
  return record;
}

aio::awaitable<nlohmann::ordered_json> run_biliup_signin_terminal_async(
    std::vector<std::string> arguments, std::string cwd, std::optional<double> timeout) {
  const double effective_timeout = runtime::detail::resolve_command_timeout(arguments, timeout);
  auto stop_event = std::make_shared<StopEvent>();
  auto work = [arguments = std::move(arguments), cwd = std::move(cwd), effective_timeout, stop_event] {
    return run_biliup_signin_terminal(arguments, cwd, effective_timeout, stop_event.get());
  };
  aio::Task<nlohmann::ordered_json> task = co_await aio::run_in_thread(std::move(work));

  std::exception_ptr error;
  try {
    co_return co_await aio::shield(task);
  } catch (...) {
    error = std::current_exception();
  }
  // Cancelled or failed: biliup must be gone and the QR image removed before the caller hears of
  // it, so ask the worker to stop and wait for it whatever else arrives meanwhile.
  stop_event->set();
  while (!task.done()) {
    std::exception_ptr interrupted;
    try {
      co_await aio::shield(task);
    } catch (...) {
      interrupted = std::current_exception();
    }
    // A cancellation while the worker still runs is swallowed; the worker's own outcome is collected
    // and dropped, since the first error is the one that reaches the caller.
    if (interrupted && !task.done() && !aio::is_cancellation(interrupted)) {
      std::rethrow_exception(interrupted);
    }
  }
  task.discard_outcome();
  std::rethrow_exception(error);
}

namespace detail {

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t start = pos;
    char32_t cp = next_code_point(bytes, pos);
    if (cp == REPLACEMENT && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, REPLACEMENT);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

void mirror_to_stderr(std::string_view data) {
  // A closed pipe as standard error raises SIGPIPE, which kills the process unless its host ignores
  // the signal. This module does not rely on that: the signal is blocked in this thread for the
  // write, and one the write raised is taken out of the pending set before the mask is restored
  // (one that was pending already is left for its owner).
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) != 0) return;
  sigset_t pending;
  sigemptyset(&pending);
  const bool already_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  bool broken_pipe = false;
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      break;  // closed or refusing: the bytes are simply not shown
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broken_pipe && !already_pending) {
    const timespec no_wait{};
    int taken;
    do {
      taken = sigtimedwait(&pipe_only, nullptr, &no_wait);
    } while (taken < 0 && errno == EINTR);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void drain(int master, std::string& captured) {
  std::string chunk;
  while (wait_readable(master, timing().drain_wait)) {
    if (read_chunk(master, chunk) <= 0) return;
    captured += chunk;
    mirror_to_stderr(chunk);
  }
}

}  // namespace detail

}  // namespace vaxo::uploader::bilibili_uploader::signin_terminal
