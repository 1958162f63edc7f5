#pragma once
// Files that hold live logins: written with mode 0600 through a temporary file in the same
// folder, renamed into place, so a failed write leaves the previous file as it was.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vaxo::browser {

// Replaces `path` with `content`. Throws std::system_error on failure; the temporary file is
// removed and any previous file at `path` is untouched.
void write_private_file(const std::string& path, const std::string& content);

// The saved state an account file holds, as the driver's new_context takes it. The file is read
// without blocking (anything but a regular file is refused, a FIFO included) and parsed strictly
// (common::strict_json; a repeated key keeps its last value). Throws std::system_error when it
// cannot be read and std::invalid_argument when it is not one JSON value; neither error quotes the
// file's content, which holds live cookies.
nlohmann::ordered_json read_storage_state(const std::string& path);
// The same for the text of the file at `path`, which only names the file in the error.
nlohmann::ordered_json parse_storage_state(std::string_view text, const std::string& path);

}  // namespace vaxo::browser
