/*
 * Text-only helpers for file-name suffixes, ASCII lower-casing and joining a sorted set.
 */
#include "utils/pathtext.hpp"

namespace vaxo::utils::pathtext {

std::string suffix_of(const std::string& path_text) {
  std::string name = path_text;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Trailing slashes go first, but one character is kept: "a/clip.MP4/" gives ".MP4",
  // "archive.tar.gz" gives ".gz", and "/" ends as an empty name with no suffix.
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string join_sorted(const std::set<std::string>& members, const std::string& separator) {
  std::string out;
  for (const auto& m : members) {
    if (!out.empty()) out += separator;
    out += m;
  }
  return out;
}

}  // namespace vaxo::utils::pathtext
