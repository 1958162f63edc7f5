#pragma once
// Host stand-in: the Bilibili runtime module. Finds the biliup executable and decides how long a
// biliup command may run.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vaxo::uploader::bilibili_uploader::runtime {

// Time limits of a biliup command when the caller gives none.
inline constexpr double LOGIN_TIMEOUT_SECONDS = 300.0;
inline constexpr double COMMAND_TIMEOUT_SECONDS = 3600.0;

// The biliup executable: the first executable regular file named "biliup" on PATH.
// Throws std::runtime_error with an actionable message when there is none.
std::filesystem::path require_biliup_binary();

namespace detail {
// The effective time limit of a biliup command: the caller's limit when given, otherwise
// LOGIN_TIMEOUT_SECONDS for a login (an argument "login") and COMMAND_TIMEOUT_SECONDS for
// anything else (uploads of large videos take long).
double resolve_command_timeout(const std::vector<std::string>& arguments,
                               std::optional<double> timeout);
}  // namespace detail

}  // namespace vaxo::uploader::bilibili_uploader::runtime
