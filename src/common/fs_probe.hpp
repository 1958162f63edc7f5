#pragma once
// File-system tests that never throw; a folder listing and whole-file reads that do.
#include <string>
#include <vector>

namespace vaxo::common::fs_probe {

// Whether something exists at `path`, links followed: a dangling link, a path that cannot be
// examined or an empty text count as absent.
bool exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// The names of the folder's entries, one level, hidden ones included, without "." and "..", in the
// order the system gives them. A folder that cannot be listed throws std::filesystem::filesystem_error.
std::vector<std::string> entry_names(const std::string& directory);

// The whole file's bytes; a file that cannot be opened or read throws
// std::filesystem::filesystem_error.
std::string read_all(const std::string& path);

// The whole content of the regular file at `path`, for the small files the system reads (settings,
// account files, video configs): opened without blocking and checked before reading, so a FIFO in
// its place cannot stall the caller until a writer comes. Anything but a regular file (links
// followed) throws std::filesystem::filesystem_error: EISDIR for a folder, EINVAL otherwise; so does
// a file that cannot be opened or read.
std::string read_regular_file(const std::string& path);

}  // namespace vaxo::common::fs_probe
