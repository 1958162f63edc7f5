/*
 * Starts the automation driver as a child process, `node <package>/cli.js run-driver`, with pipes
 * on its stdin and stdout, and owns the child's pid and the parent ends of both pipes until they
 * are released. The package folder comes from VAXO_DRIVER_DIR, or else the installed layout or the
 * source folder; the node program comes from VAXO_NODE. On destruction it closes any fds it still
 * owns and reaps the child. If the child is still running, it sends SIGTERM, waits up to ten
 * seconds, then SIGKILL.
 */
#include "browser/driver_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fs_probe.hpp"
#include "common/program_location.hpp"

extern char** environ;

namespace vaxo::browser {

namespace {

// An empty value counts as unset.
std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Our environment with PW_LANG_NAME=python: with it the driver replaces lone UTF-16 surrogates
// instead of sending escapes that strict JSON parsers refuse.
std::vector<std::string> driver_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Any inherited PW_LANG_NAME is dropped, so the environment holds exactly one.
    if (std::strncmp(*e, "PW_LANG_NAME=", 13) != 0) env.emplace_back(*e);
  }
  env.emplace_back("PW_LANG_NAME=python");
  return env;
}

// Null-terminated, as argv and envp require. The pointers stay valid only while `texts` lives
// unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string driver_package_dir() {
  // The fallback is computed even when the variable is set.
  return env_or("VAXO_DRIVER_DIR", detail::find_driver_package(common::program_location::program_path(),
                                                               VAXO_SOURCE_DIR)
                                       .string());
}

namespace detail {

std::filesystem::path find_driver_package(const std::filesystem::path& program_path,
                                          const std::filesystem::path& source_dir) {
  const std::filesystem::path installed =
      common::program_location::install_prefix(program_path) / "lib" / "vaxo" / "node_modules" / "patchright-core";
  // The installed copy wins only when the program path is known and its cli.js exists; otherwise
  // the source folder's copy is used.
  if (!program_path.empty() && common::fs_probe::exists((installed / "cli.js").string())) return installed;
  return source_dir / "node_modules" / "patchright-core";
}

}  // namespace detail

std::string node_program() { return env_or("VAXO_NODE", "node"); }

DriverProcess DriverProcess::spawn() {
  const std::string cli = driver_package_dir() + "/cli.js";
  if (::access(cli.c_str(), R_OK) != 0) {
    throw_errno(errno, "browser driver not found at " + cli + " (run `npm ci` in the source folder or set VAXO_DRIVER_DIR)");
  }
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps the parent ends out of the child; dup2 onto stdin and stdout gives the child
  // copies without that flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw_errno(error, "pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);

  std::vector<std::string> args{node_program(), cli, "run-driver"};
  std::vector<std::string> env = driver_environment();
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the node program and returns an error number instead of setting
  // errno.
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    throw_errno(rc, "cannot start the browser driver with " + args[0]);
  }
  DriverProcess process;
  process.pid_ = pid;
  process.input_fd_ = to_child[1];
  process.output_fd_ = from_child[0];
  return process;
}

DriverProcess::DriverProcess(DriverProcess&& other) noexcept { *this = std::move(other); }

DriverProcess& DriverProcess::operator=(DriverProcess&& other) noexcept {
  if (this != &other) {
    std::swap(pid_, other.pid_);
    std::swap(input_fd_, other.input_fd_);
    std::swap(output_fd_, other.output_fd_);
    std::swap(status_, other.status_);
  }
  return *this;
}

DriverProcess::~DriverProcess() {
  if (input_fd_ >= 0) ::close(input_fd_);
  if (output_fd_ >= 0) ::close(output_fd_);
  // A child that has already exited is reaped without any signal.
  if (pid_ > 0 && !try_reap()) {
    // The connection may still hold our input pipe open: ask the driver to end (it closes its
    // browsers on SIGTERM), then make sure.
    ::kill(pid_, SIGTERM);
    reap_blocking(std::chrono::seconds(10));
  }
}

int DriverProcess::release_input_fd() { return std::exchange(input_fd_, -1); }
int DriverProcess::release_output_fd() { return std::exchange(output_fd_, -1); }

bool DriverProcess::try_reap() {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t rc = ::waitpid(pid_, &status, WNOHANG);
  // ECHILD means the child is already gone, and the status stays 0. In both cases the pid is
  // cleared, so later calls do nothing.
  if (rc == pid_ || (rc < 0 && errno == ECHILD)) {
    status_ = status;
    pid_ = -1;
    return true;
  }
  return false;
}

void DriverProcess::kill_now() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void DriverProcess::reap_blocking(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  // Polls every 5 ms until the grace ends, then kills the child and waits for it without a limit,
  // retrying when a signal interrupts the wait.
  while (!try_reap()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_now();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vaxo::browser
