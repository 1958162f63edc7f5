#pragma once
// The current user's home directory, by the platform's standard lookup.
#include <filesystem>

namespace vaxo::common::homedir {

// $HOME when set and non-empty, else the user database's entry for the current user.
// Throws std::runtime_error when neither gives one.
std::filesystem::path home_directory();

}  // namespace vaxo::common::homedir
