#pragma once
// Small text rules about file names that several checks share.
#include <set>
#include <string>

namespace vaxo::utils::pathtext {

// The suffix of the last path component: from its last "." to the end, or empty when that dot is
// the component's first or last character (".mp4", "clip." have none). Kept as written.
std::string suffix_of(const std::string& path_text);

// ASCII lower case (suffixes are compared this way).
std::string ascii_lower(std::string text);

// The members in ascending order joined with `separator`.
std::string join_sorted(const std::set<std::string>& members, const std::string& separator);

}  // namespace vaxo::utils::pathtext
