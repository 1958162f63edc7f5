#pragma once
// The automation driver as a child process: node running the pinned patchright-core package's
// `run-driver` command, with pipes on its standard input and output. Its standard error is
// inherited, so the driver's own diagnostics reach ours.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vaxo::browser {

// Where the driver lives: VAXO_DRIVER_DIR (the patchright-core package folder) overrides the copy
// installed beside the program (<prefix>/lib/vaxo/node_modules/patchright-core), which overrides the
// copy installed in the source tree by `npm ci`; VAXO_NODE overrides the `node` found on PATH.
std::string driver_package_dir();
std::string node_program();

namespace detail {
// The driver package for a program at `program_path` built from `source_dir`, without the variable.
std::filesystem::path find_driver_package(const std::filesystem::path& program_path,
                                          const std::filesystem::path& source_dir);
}  // namespace detail

class DriverProcess {
 public:
  // Starts `node <package>/cli.js run-driver` with PW_LANG_NAME=python added to our environment.
  // Throws std::system_error when the process cannot be started.
  static DriverProcess spawn();

  DriverProcess() = default;
  DriverProcess(DriverProcess&& other) noexcept;
  DriverProcess& operator=(DriverProcess&& other) noexcept;
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;
  // Ends a process still running (closing its input, then killing it after a grace time) and
  // reaps it, blocking: the last resort when nobody stopped it on the event loop.
  ~DriverProcess();

  pid_t pid() const { return pid_; }
  // The pipe ends, handed to the connection (which then owns them).
  int release_input_fd();
  int release_output_fd();

  // Collects the exit status if the process has ended; true once it is reaped.
  bool try_reap();
  bool reaped() const { return pid_ <= 0; }
  int exit_status() const { return status_; }  // as from waitpid
  void kill_now();
  // Blocks until the process has ended, killing it after `grace`.
  void reap_blocking(std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int status_ = 0;
};

}  // namespace vaxo::browser
