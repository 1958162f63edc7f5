/*
 * Finds the biliup executable by testing each PATH entry in order. It also picks a biliup
 * command's time limit, either from the caller or from whether the arguments contain login.
 */
#include "host/uploader/bilibili_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace vaxo::uploader::bilibili_uploader::runtime {

namespace {

// A path counts only when stat succeeds, it is a regular file, and the process may execute it. A
// directory named biliup is therefore skipped.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::filesystem::path require_biliup_binary() {
  const char* env = std::getenv("PATH");
  std::string_view rest = env ? env : "";
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // An empty entry means the working directory, as for the shell.
    std::filesystem::path candidate =
        std::filesystem::path(entry.empty() ? "." : std::string(entry)) / "biliup";
    if (is_executable_file(candidate)) return std::filesystem::absolute(candidate);
    // The last entry has no colon after it, so the loop stops once that entry is tested. An unset
    // PATH becomes one empty entry, which means ./biliup is tried.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw std::runtime_error("未找到 biliup 可执行文件：请先安装 biliup，并确保它位于 PATH 中");
}

namespace detail {

double resolve_command_timeout(const std::vector<std::string>& arguments,
                               std::optional<double> timeout) {
  if (timeout) return *timeout;
  // Only an exact argument "login" counts. For example, {"-u","a.json","login"} gets 300 seconds,
  // while {"-u","a.json","upload",...} gets 3600.
  bool login = std::find(arguments.begin(), arguments.end(), "login") != arguments.end();
  return login ? LOGIN_TIMEOUT_SECONDS : COMMAND_TIMEOUT_SECONDS;
}

}  // namespace detail

}  // namespace vaxo::uploader::bilibili_uploader::runtime
