#pragma once
// Files that hold live logins: written with mode 0600 through a temporary file in the same
// folder, renamed into place, so a failed write leaves the previous file as it was.
#include <string>

namespace vaxo::browser {

// Replaces `path` with `content`. Throws std::system_error on failure; the temporary file is
// removed and any previous file at `path` is untouched.
void write_private_file(const std::string& path, const std::string& content);

// Reads a whole file; throws std::system_error when it cannot be read.
std::string read_whole_file(const std::string& path);

}  // namespace vaxo::browser
