#pragma once
// The one directory-creation operation of vaxo.
#include <filesystem>

namespace vaxo::utils::dirutil {

// Creates `path` (with its missing parents when `parents` is true). Returns at once when anything,
// a regular file included, already exists there. Losing a creation race (the entry appears between
// the test and the creation) is no error; every other failure throws std::filesystem::filesystem_error.
void ensure_dir(const std::filesystem::path& path, bool parents = true);

}  // namespace vaxo::utils::dirutil
