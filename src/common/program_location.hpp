#pragma once
// Where the running program lies, so that the files installed beside it (engines, browser driver,
// templates) are found from there and not from the tree it was built in.
#include <filesystem>

namespace vaxo::common::program_location {

// The running program's file (/proc/self/exe); empty when it cannot be read.
std::filesystem::path program_path();

// The install prefix of a program at <prefix>/bin/<name>: the folder above the program's own.
// Empty for an empty path.
std::filesystem::path install_prefix(const std::filesystem::path& program);

}  // namespace vaxo::common::program_location
