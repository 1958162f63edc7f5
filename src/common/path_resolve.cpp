/*
 * Resolves symbolic links one component at a time from the root. resolve_links makes the text
 * absolute, and join_resolved walks it, replacing each link by the walk of its target. A shared
 * Seen map records which links are finished and which are still in progress.
 */
#include "common/path_resolve.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <vector>

#include "common/path_normal.hpp"

namespace vaxo::common::path_resolve {

namespace {

// Links already met: their resolved place, or no value while their own resolution runs (meeting
// one of those again is a loop).
using Seen = std::map<std::string, std::optional<std::string>>;

std::optional<std::string> link_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink truncates without telling, so a result that fills the buffer is read again with
    // twice the room.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  // "/a" and "/" both give "/"; "/a/b" gives "/a".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string append(const std::string& path, std::string_view rest) {
  if (rest.empty()) return path;
  return path_normal::join_name(path, rest);
}

struct Walk {
  std::string path;
  bool complete;  // false: a loop stopped the walk and `path` already holds the rest
};

// Walks `rest` from the absolute, resolved `path`.
Walk join_resolved(std::string path, std::string_view rest, Seen& seen) {
  // An absolute link target restarts from the root; a relative one continues from the link's
  // folder, because path does not yet hold the link's name.
  if (!rest.empty() && rest.front() == '/') path.assign(1, '/');
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      path = parent_of(path);
      continue;
    }
    const std::string next = path_normal::join_name(path, name);
    const std::optional<std::string> target = link_target(next);
    // A plain or missing component is appended as written.
    if (!target) {
      path = next;
      continue;
    }
    if (auto it = seen.find(next); it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      // This is a link met again while it is still being resolved. With links a to b and b to a,
      // the walk from a returns ".../a" plus the unwalked rest, marked incomplete.
      return {append(next, rest), false};
    }
    seen[next] = std::nullopt;
    Walk inner = join_resolved(path, *target, seen);
    if (!inner.complete) return {append(inner.path, rest), false};
    seen[next] = inner.path;
    path = std::move(inner.path);
  }
  return {path, true};
}

}  // namespace

std::string resolve_links(std::string_view path_text) {
  Seen seen;
  const std::string absolute = path_normal::absolute_form(path_text);
  return path_normal::normal_form(join_resolved("/", absolute, seen).path);
}

bool is_dangling_link(const std::string& path_text) {
  struct stat st {};
  return ::lstat(path_text.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path_text.c_str(), &st) != 0;
}

}  // namespace vaxo::common::path_resolve
