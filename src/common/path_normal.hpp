#pragma once
// Rules about path texts, worked on the text alone ("/" is the only separator): their normal
// form, their parts and file-name suffixes.
#include <set>
#include <string>
#include <string_view>

namespace vaxo::common::path_normal {

// Repeated separators and "." components dropped, no trailing separator; ".." components, "~" and
// letter case stay as written and the file system is not consulted. An absolute text keeps one
// leading "/", except that exactly two leading separators stay two. A relative text without
// components gives ".".
std::string normal_form(std::string_view path_text);

// The normal form of `path_text`, with the current working directory in front of a relative text.
std::string absolute_form(std::string_view path_text);

// `directory` and `name` joined by one "/" (none added when `directory` already ends with one).
std::string join_name(std::string_view directory, std::string_view name);

// The text after the last "/" (the whole text when it holds none).
std::string base_name(std::string_view path_text);

// The suffix of the last path component: from its last "." to the end, or empty when that dot is
// the component's first or last character (".mp4", "clip." have none). Kept as written.
std::string suffix_of(const std::string& path_text);

// ASCII lower case (suffixes are compared this way).
std::string ascii_lower(std::string text);

// The members in ascending order joined with `separator`.
std::string join_sorted(const std::set<std::string>& members, const std::string& separator);

}  // namespace vaxo::common::path_normal
