/*
 * Normalises and splits path texts by string work alone. normal_form drops empty and "." parts.
 * absolute_form puts the working directory in front of a relative text and normalises the result.
 * The other helpers take a base name or a suffix, lower ASCII letters and join a sorted set.
 */
#include "common/path_normal.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vaxo::common::path_normal {

std::string normal_form(std::string_view path_text) {
  std::string root;
  std::size_t pos = 0;
  if (!path_text.empty() && path_text[0] == '/') {
    std::size_t slashes = 0;
    while (slashes < path_text.size() && path_text[slashes] == '/') ++slashes;
    // Three or more leading separators collapse to one: "///x" gives "/x", while "//x" stays
    // "//x".
    root = slashes == 2 ? "//" : "/";
    pos = slashes;
  }
  std::string out = root;
  bool first = true;
  // The <= bound also visits the part after the last separator, which is empty for a trailing one:
  // "a//./b/" yields the parts a, "", ., b and "", which gives "a/b".
  while (pos <= path_text.size()) {
    std::size_t next = path_text.find('/', pos);
    if (next == std::string_view::npos) next = path_text.size();
    std::string_view part = path_text.substr(pos, next - pos);
    if (!part.empty() && part != ".") {
      if (!first) out += '/';
      out.append(part);
      first = false;
    }
    pos = next + 1;
  }
  if (out.empty()) return ".";
  return out;
}

std::string absolute_form(std::string_view path_text) {
  if (!path_text.empty() && path_text[0] == '/') return normal_form(path_text);
  std::vector<char> buf(4096);
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles until the
  // directory fits; any other error throws.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
    buf.resize(buf.size() * 2);
  }
  return normal_form(join_name(buf.data(), path_text));
}

std::string join_name(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string base_name(std::string_view path_text) {
  const auto slash = path_text.rfind('/');
  return std::string(slash == std::string_view::npos ? path_text : path_text.substr(slash + 1));
}

std::string suffix_of(const std::string& path_text) {
  std::string name = path_text;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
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

}  // namespace vaxo::common::path_normal
