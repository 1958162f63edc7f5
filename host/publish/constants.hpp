#pragma once
// Host stand-in: per-platform constants that several vaxo modules bind.
#include <map>
#include <set>
#include <string>

namespace vaxo::publish::constants {

// Platform key -> display name.
const std::map<std::string, std::string>& PLATFORM_NAMES();
// Platform key -> longest title the platform takes, in characters.
const std::map<std::string, int>& TITLE_LIMITS();
// Accepted suffixes, lower case with the leading dot; a std::set lists them in ascending order.
const std::set<std::string>& VIDEO_EXTENSIONS();
const std::set<std::string>& IMAGE_EXTENSIONS();
// Platforms that take image posts directly.
const std::set<std::string>& NOTE_PLATFORMS();

}  // namespace vaxo::publish::constants
