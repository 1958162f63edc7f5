// Plays the biliup command-line uploader's login for the tests: refuses to run without a terminal,
// draws the login-method menu with colour and cursor sequences, reads arrow keys and Enter in raw
// mode, and on the QR-code choice prints a code, writes qrcode.png and the cookie file.
//
// fake_biliup [options] [-u COOKIE_FILE] login
//   --scenario NAME   login (default) | exit | hang | close-output | stall
//                     exit: exit at once with --exit-code, printing nothing
//                     hang: print one line, then wait (until killed, or --linger MS)
//                     close-output: print one line, close the terminal, keep running (as hang)
//                     stall: draw the menu, print a tail line after --tail-delay MS, ignore keys
//   --record FILE     every byte received on standard input is appended to FILE
//   --timing FILE     "draw <ns>" once the menu is drawn, "key <ns> <hex>" per read (CLOCK_MONOTONIC)
//   --report FILE     session, process group, open descriptors, terminal, working directory and
//                     "started", the CLOCK_MONOTONIC ns at which its own code began to run
//   --exit-code N     exit status of exit/hang/close-output (default 0)
//   --linger MS       hang/close-output: exit after MS instead of waiting forever
//   --cursor N        option under the cursor when the menu opens (default 0)
//   --qr-first        put the QR-code option first
//   --no-mark         draw no cursor mark
//   --split-menu MS   print the title, wait MS, then the options
//   --menu-twice      after the choice, draw the menu once more before the QR code
//   --qr-flicker      write qrcode.png, remove it, write it again
//   --scan-delay MS   wait for the "scan" (default 100; -1: forever)
//   --long-prelude N  print N bytes of numbered lines before the menu
//   --broken-prelude  print invalid UTF-8 and a character split across two writes before the menu
//   --tail-delay MS   stall: delay of the tail line (default 100)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string scenario = "login";
  std::string record, timing, report, cookie = "cookies.json";
  int exit_code = 0;
  long linger = -1, scan_delay = 100, split_menu = -1, long_prelude = 0, tail_delay = 100;
  int cursor = 0;
  bool qr_first = false, no_mark = false, menu_twice = false, qr_flicker = false;
  bool broken_prelude = false;
};

const char* const GRANT = "FAKE-ACCESS-TOKEN-7f3a9c";

void write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void out(const std::string& data) { write_all(STDOUT_FILENO, data); }

void sleep_ms(long ms) {
  if (ms < 0) {
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long long now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void append_file(const std::string& path, const std::string& data) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, data);
  ::close(fd);
}

void write_file(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, data);
  ::close(fd);
}

std::string hex(const char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

void write_report(const Options& o) {
  if (o.report.empty()) return;
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd == own) continue;
      fds += (fds.empty() ? "" : ",") + std::to_string(fd);
    }
    ::closedir(dir);
  }
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::string text = "pid=" + std::to_string(::getpid()) + "\nsid=" + std::to_string(::getsid(0)) + "\npgid=" + std::to_string(::getpgrp()) +
                     "\nfds=" + fds + "\ntty=" + std::to_string(::isatty(0) && ::isatty(1) && ::isatty(2)) +
                     "\ncwd=" + cwd + "\nstarted=" + std::to_string(now_ns()) + "\n";
  write_file(o.report, text);
}

struct Menu {
  std::vector<std::string> items;
  int cursor = 0;
  int qr_index = 1;
};

std::string draw(const Options& o, const Menu& m, bool title_only = false, bool options_only = false) {
  std::string s;
  if (!options_only) {
    s += "\x1b[?25l\x1b[32m?\x1b[0m \x1b[1m选择一种登录方式\x1b[0m \x1b[90m›\x1b[0m\r\n";
  }
  if (title_only) return s;
  for (std::size_t i = 0; i < m.items.size(); ++i) {
    bool here = static_cast<int>(i) == m.cursor;
    if (here && !o.no_mark) {
      s += "\x1b[36m❯\x1b[0m \x1b[36m" + m.items[i] + "\x1b[0m\r\n";
    } else {
      s += "  " + m.items[i] + "\r\n";
    }
  }
  return s;
}

// Moves back over a drawn menu and clears it.
std::string erase(const Menu& m) { return "\x1b[" + std::to_string(m.items.size() + 1) + "A\r\x1b[J"; }

// A PNG signature and an empty-looking image header are enough for a file that stands for the code.
const char PNG_BYTES[] =
    "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89";

void write_qr_image() { write_file("qrcode.png", std::string(PNG_BYTES, sizeof PNG_BYTES - 1)); }

// Reads one key; returns "down", "up", "enter" or "" for anything else. -1 at end of input.
struct KeyReader {
  const Options& o;
  std::string pending;

  int next(std::string& key) {
    while (true) {
      if (!pending.empty()) {
        if (pending[0] == '\r' || pending[0] == '\n') {
          pending.erase(0, 1);
          key = "enter";
          return 0;
        }
        if (pending[0] == '\x1b') {
          if (pending.size() >= 3) {
            char c = pending[2];
            pending.erase(0, 3);
            key = c == 'B' ? "down" : c == 'A' ? "up" : "";
            return 0;
          }
        } else {
          pending.erase(0, 1);
          key = "";
          return 0;
        }
      }
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      append_file(o.record, std::string(buf, static_cast<std::size_t>(n)));
      append_file(o.timing, "key " + std::to_string(now_ns()) + " " + hex(buf, static_cast<std::size_t>(n)) + "\n");
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
};

int login(const Options& o) {
  termios saved{};
  ::tcgetattr(STDIN_FILENO, &saved);
  termios raw = saved;
  ::cfmakeraw(&raw);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);

  if (o.long_prelude > 0) {
    std::string block;
    for (long line = 0; static_cast<long>(block.size()) < o.long_prelude; ++line) {
      block += "prelude line " + std::to_string(line) + " ..........................................\r\n";
    }
    block.resize(static_cast<std::size_t>(o.long_prelude));
    out(block);
  }
  if (o.broken_prelude) {
    out("bad bytes: \xff\xfe | \xc3 | \xe6\x89 end\r\n");
    out("split: \xe9\x80");  // "选" split across two writes
    sleep_ms(150);
    out("\x89\r\n");
  }

  Menu m;
  m.items = {"短信登录", "扫码登录", "浏览器登录", "网页Cookie登录"};
  if (o.qr_first) std::swap(m.items[0], m.items[1]);
  m.qr_index = o.qr_first ? 0 : 1;
  m.cursor = o.cursor;
  // "draw" is stamped just before the options go out, so the driver's pause, which starts once it
  // has read them, can never look shorter than it was.
  if (o.split_menu >= 0) {
    out(draw(o, m, /*title_only=*/true));
    sleep_ms(o.split_menu);
    append_file(o.timing, "draw " + std::to_string(now_ns()) + "\n");
    out(draw(o, m, false, /*options_only=*/true));
  } else {
    append_file(o.timing, "draw " + std::to_string(now_ns()) + "\n");
    out(draw(o, m));
  }

  if (o.scenario == "stall") {
    sleep_ms(o.tail_delay);
    out("TAIL-AFTER-MENU\r\n");
    sleep_ms(-1);
  }

  KeyReader keys{o, {}};
  std::string key;
  while (true) {
    if (keys.next(key) < 0) return 4;
    int count = static_cast<int>(m.items.size());
    if (key == "down") m.cursor = (m.cursor + 1) % count;
    if (key == "up") m.cursor = (m.cursor + count - 1) % count;
    if (key == "enter") break;
    out(erase(m) + draw(o, m));
  }
  out(erase(m) + "\x1b[32m✔\x1b[0m 选择一种登录方式 · " + m.items[m.cursor] + "\r\n\x1b[?25h");
  if (m.cursor != m.qr_index) {
    out("请输入手机号: ");
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return 3;
  }
  if (o.menu_twice) {
    // A second draw that must stay unanswered; any key sent now is recorded.
    out(draw(o, m));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{STDIN_FILENO, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      append_file(o.record, std::string(buf, static_cast<std::size_t>(n)));
    }
    out(erase(m));
  }
  out("\x1b[47m\x1b[30m██▀▀▀▀▀██ ▄▀▄ ██▀▀▀▀▀██\x1b[0m\r\n\x1b[47m\x1b[30m██ ███ ██ ▀▄▀ ██ ███ ██\x1b[0m\r\n");
  write_qr_image();
  if (o.qr_flicker) {
    sleep_ms(200);
    ::unlink("qrcode.png");
    sleep_ms(200);
    write_qr_image();
  }
  out("请使用哔哩哔哩客户端扫描二维码登录\r\n");
  sleep_ms(o.scan_delay);
  write_file(o.cookie, std::string("{\"token_info\":{\"access_token\":\"") + GRANT + "\"}}\n");
  out(std::string("登录成功，access_token: ") + GRANT + "\r\n");
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return 0;
}

long number(const char* text) { return std::strtol(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--scenario") o.scenario = value();
    else if (a == "--record") o.record = value();
    else if (a == "--timing") o.timing = value();
    else if (a == "--report") o.report = value();
    else if (a == "--exit-code") o.exit_code = static_cast<int>(number(value()));
    else if (a == "--linger") o.linger = number(value());
    else if (a == "--cursor") o.cursor = static_cast<int>(number(value()));
    else if (a == "--qr-first") o.qr_first = true;
    else if (a == "--no-mark") o.no_mark = true;
    else if (a == "--split-menu") o.split_menu = number(value());
    else if (a == "--menu-twice") o.menu_twice = true;
    else if (a == "--qr-flicker") o.qr_flicker = true;
    else if (a == "--scan-delay") o.scan_delay = number(value());
    else if (a == "--long-prelude") o.long_prelude = number(value());
    else if (a == "--broken-prelude") o.broken_prelude = true;
    else if (a == "--tail-delay") o.tail_delay = number(value());
    else if (a == "-u") o.cookie = value();
  }
  write_report(o);

  if (o.scenario == "exit") return o.exit_code;
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    std::fputs("Error: IO error: not a terminal\n", stderr);
    return 1;
  }
  if (o.scenario == "hang" || o.scenario == "close-output") {
    out("biliup: waiting\n");  // the terminal turns the newline into CR LF
    if (o.scenario == "close-output") {
      ::close(STDIN_FILENO);
      ::close(STDOUT_FILENO);
      ::close(STDERR_FILENO);
    }
    sleep_ms(o.linger);
    return o.exit_code;
  }
  return login(o);
}
