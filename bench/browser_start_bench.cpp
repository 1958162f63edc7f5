// Start to first page loaded and closed: our client against the library's own client (a node
// script using patchright-core directly), in one run on the same machine, rounds alternating.
// Prints both medians and their ratio (target: ours within 1.10 of the library's).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "aio/aio.hpp"
#include "browser/api.hpp"
#include "browser/driver_process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Uses VAXO_CHROMIUM when it is set and non-empty, so an empty variable falls back to the system
// path.
std::string chromium() {
  const char* path = std::getenv("VAXO_CHROMIUM");
  return path && *path ? path : "/usr/bin/chromium";
}

// One timed round of our client: it starts the driver, launches headless Chromium, opens a context
// and page, and loads the URL up to DOMContentLoaded with a 60000 timeout. It then closes the
// context, the browser and the driver in that order.
vaxo::aio::awaitable<void> our_round(std::string url) {
  auto driver = vaxo::browser::async_playwright();
  auto playwright = co_await driver->start();
  const nlohmann::json options = {{"headless", true}, {"executable_path", chromium()}};
  auto browser = co_await playwright->chromium().launch(options);
  auto context = co_await browser->new_context(std::nullopt);
  auto page = co_await context->new_page();
  const vaxo::browser::GotoOptions load{60000, "domcontentloaded"};
  co_await page->goto_(url, load);
  co_await context->close();
  co_await browser->close();
  co_await driver->stop();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double time_ours(const std::string& url) {
  auto start = Clock::now();
  vaxo::aio::run(our_round(url));
  return seconds_since(start);
}

// The node child inherits this process's environment, including VAXO_DRIVER_DIR set in main. A
// failed spawn or a non-zero exit stops the whole benchmark, so a failed round never counts as a
// time.
double time_library(const std::string& script, const std::string& url) {
  std::vector<std::string> args{vaxo::browser::node_program(), script, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawnp");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double elapsed = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the node script failed\n");
    std::exit(1);
  }
  return elapsed;
}

// Takes the vector by value, so sorting leaves the caller's order alone. An even count averages
// the middle pair, e.g. {1, 3, 4, 8} gives 3.5; rounds is at least 1, so the vector is never
// empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives atoi 0, which is raised to 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  const std::string page = "/tmp/vaxo-bench-page-" + std::to_string(::getpid()) + ".html";
  std::ofstream(page) << "<!doctype html><title>bench</title><p>first page</p>";
  const std::string url = "file://" + page;
  ::setenv("VAXO_DRIVER_DIR", vaxo::browser::driver_package_dir().c_str(), 1);
  const std::string script = std::string(VAXO_SOURCE_DIR) + "/bench/browser_start.js";

  time_ours(url);  // warm the file cache for both
  time_library(script, url);
  std::vector<double> ours;
  std::vector<double> library;
  // Each round runs ours and then the library's, so a change in machine load falls on both medians
  // alike.
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(time_ours(url));
    library.push_back(time_library(script, url));
  }
  ::unlink(page.c_str());
  // A ratio above 1 means our client is slower.
  const double a = median(ours);
  const double b = median(library);
  std::printf("start to first page loaded and closed, median of %d rounds\n", rounds);
  std::printf("  vaxo client:    %.3f s\n  library client: %.3f s\n  ratio:          %.3f (target <= 1.10)\n", a, b,
              a / b);
  return 0;
}
