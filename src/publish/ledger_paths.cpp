// The absolute-path rule for stored media and account paths, POSIX and Windows forms.
#include <cctype>

#include "common/unicode_text.hpp"
#include "publish/ledger_reader.hpp"

namespace vaxo::publish::ledger_reader::detail {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::size_t find_sep(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (is_sep(s[i])) return i;
  }
  return std::string_view::npos;
}

// Windows form: a drive followed by a root separator; a UNC share, short or long, has its root
// even when nothing follows the share name.
bool windows_absolute(std::string_view s) {
  if (s.size() >= 2 && is_sep(s[0]) && is_sep(s[1])) {
    const bool long_unc = s.size() >= 8 && s[2] == '?' && is_sep(s[3]) && iequals(s.substr(4, 3), "UNC") &&
                          is_sep(s[7]);
    const bool device = !long_unc && s.size() >= 4 && (s[2] == '?' || s[2] == '.') && is_sep(s[3]);
    const std::size_t start = long_unc ? 8 : 2;
    const std::size_t first = find_sep(s, start);
    if (first == std::string_view::npos) return false;  // a server (or device prefix) alone
    const std::size_t second = find_sep(s, first + 1);
    if (device) return second != std::string_view::npos;  // \\.\device needs the separator after it
    return true;  // \\server\share and \\?\UNC\server\share, with or without a separator after
  }
  if (s.empty() || is_sep(s[0])) return false;  // a single leading separator has no drive
  const std::size_t n = common::unicode_text::prefix(s, 1).size();  // the drive: any one character
  return s.size() > n + 1 && s[n] == ':' && is_sep(s[n + 1]);
}

}  // namespace

bool absolute_path_text(std::string_view s) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return false;
  if (s[0] == '/') return true;
  return windows_absolute(s);
}

bool absolute_path(const Json& value) {
  return value.is_string() && absolute_path_text(value.get_ref<const std::string&>());
}

}  // namespace vaxo::publish::ledger_reader::detail
