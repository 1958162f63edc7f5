/*
 * Test helpers that start the browser automation driver with a local Chromium and read the process
 * tree from /proc. launch_real_browser fills a RealBrowser in a fixed order: it starts the driver,
 * records the driver's pid, moves the driver into the struct, then launches Chromium with the
 * options from chromium_launch_options. descendants_of and process_running let a caller list the
 * processes below the recorded pid and check whether each one is still alive.
 */
#include "support/real_browser.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "browser/playwright_driver.hpp"

namespace vaxo::testing {

std::string chromium_path() {
  const char* path = std::getenv("VAXO_TEST_CHROMIUM");
  // An unset variable and an empty one both fall back to the default path. A non-empty value is
  // used as given, without checking that the file exists.
  return path && *path ? path : "/usr/bin/chromium";
}

nlohmann::json chromium_launch_options(bool headless) {
  return {{"headless", headless}, {"executable_path", chromium_path()}};
}

aio::awaitable<void> RealBrowser::stop() {
  // A RealBrowser whose driver is null, because it was default-constructed or moved from, does
  // nothing here.
  if (driver) co_await driver->stop();
}

aio::awaitable<RealBrowser> launch_real_browser(bool headless) {
  RealBrowser real;
  auto driver = std::make_unique<browser::PlaywrightDriver>();
  real.playwright = co_await driver->start();
  // The pid is read while `driver` still owns the object. After the move below, only real.driver
  // can reach it.
  real.driver_pid = driver->pid();
  real.driver = std::move(driver);
  real.browser = co_await real.playwright->chromium().launch(chromium_launch_options(headless));
  co_return real;
}

namespace {

// pid -> (parent pid, state letter) of every process.
std::map<pid_t, std::pair<pid_t, char>> process_table() {
  std::map<pid_t, std::pair<pid_t, char>> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit entries under /proc are processes, so names such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process that exits between the listing and the open leaves an unreadable stat file and is
    // skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) S ppid ...": comm may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Stream extraction skips the space after the last ')' and reads the state letter, then the
    // parent pid. For "123 (a) b) S 1 ...", rfind finds the second ')', so the state is 'S' and
    // the parent is 1.
    std::istringstream rest(line.substr(close + 1));
    char state = '?';
    pid_t parent = 0;
    rest >> state >> parent;
    // If extraction fails, the entry is still stored, with state '?' and parent 0.
    table[static_cast<pid_t>(std::stol(name))] = {parent, state};
  }
  return table;
}

}  // namespace

// `found` works as a breadth-first queue, and each added child is scanned for its own children
// later. Example: pid 10 with child 11 and grandchild 12 gives {10, 11, 12}, and the result is
// {11, 12}.
std::vector<pid_t> descendants_of(pid_t pid) {
  auto table = process_table();
  std::vector<pid_t> found{pid};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [child, info] : table) {
      if (info.first == found[i]) found.push_back(child);
    }
  }
  found.erase(found.begin());
  return found;
}

bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  // The state letter sits two characters after the last ')'. A missing stat file (the process was
  // reaped) and a 'Z' (exited but not yet reaped) both count as not running.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace vaxo::testing
