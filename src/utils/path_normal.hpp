#pragma once
// The normal form of path texts, worked on the text alone ("/" is the only separator).
#include <string>
#include <string_view>

namespace vaxo::utils::path_normal {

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

}  // namespace vaxo::utils::path_normal
