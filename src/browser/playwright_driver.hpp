#pragma once
// The real automation driver: starts node with the pinned patchright-core package, connects to
// it and hands out the Playwright handle; stop() ends the process (and with it any browser).
#include <memory>

#include <sys/types.h>

#include "browser/api.hpp"
#include "browser/driver_process.hpp"

namespace vaxo::browser {

class Connection;

class PlaywrightDriver : public Driver {
 public:
  PlaywrightDriver() = default;
  // Stop the driver on the event loop before the loop ends; this is only the last resort
  // (it blocks until the process has gone).
  ~PlaywrightDriver() override;

  awaitable<std::shared_ptr<Playwright>> start() override;
  awaitable<void> stop() override;

  // The driver's process id while it runs (tests look for its browser processes).
  pid_t pid() const { return process_.pid(); }

 private:
  DriverProcess process_;
  std::shared_ptr<Connection> connection_;
  bool stopped_ = false;
};

}  // namespace vaxo::browser
