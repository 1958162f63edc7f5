#pragma once
// The real automation driver with headless Chromium, for suites that test against a browser.
#include <memory>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "aio/aio.hpp"
#include "browser/api.hpp"

namespace vaxo::testing {

// The Chromium of this machine: VAXO_TEST_CHROMIUM, else /usr/bin/chromium.
std::string chromium_path();
// Launch keywords for it.
nlohmann::json chromium_launch_options(bool headless = true);

struct RealBrowser {
  std::unique_ptr<browser::Driver> driver;
  std::shared_ptr<browser::Playwright> playwright;
  std::shared_ptr<browser::Browser> browser;
  pid_t driver_pid = -1;

  // Ends the driver, and with it the browser.
  aio::awaitable<void> stop();
};

// Starts the driver and launches Chromium.
aio::awaitable<RealBrowser> launch_real_browser(bool headless = true);

// Processes below `pid` (children, grandchildren, ...), read from /proc.
std::vector<pid_t> descendants_of(pid_t pid);
// Whether `pid` is a running process (not a zombie).
bool process_running(pid_t pid);

}  // namespace vaxo::testing
