// The per-platform shape of a public work link.
#include <algorithm>
#include <array>
#include <map>

#include "common/path_normal.hpp"
#include "publish/ledger_reader.hpp"

namespace vaxo::publish::ledger_reader::detail {

namespace {

// These classes test ASCII ranges directly, so they ignore the locale, and no byte of a multi-byte
// UTF-8 sequence (every such byte is 0x80 or above) ever matches.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool word_id(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }
bool any_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `rest` is one or more characters of `cls` (exactly `count` when count > 0), then at most one "/".
bool run_then_slash(std::string_view rest, bool (*cls)(char), std::size_t count = 0) {
  // Only one trailing slash is dropped, so "123/" passes as digits but "123//" leaves "123/",
  // whose slash fails the class test.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // With count 10, as for the bilibili row, "/video/BV" must be followed by exactly ten
  // alphanumerics, with an optional final slash.
  if (rest.empty() || (count && rest.size() != count)) return false;
  for (char c : rest) {
    if (!cls(c)) return false;
  }
  return true;
}

// Prefixes are compared case-sensitively and tried in order until one fits. For douyin,
// "/note/42/" misses "/video/", matches "/note/" and leaves "42/", which passes as digits.
bool prefixed(std::string_view path, std::initializer_list<std::string_view> prefixes, bool (*cls)(char),
              std::size_t count = 0) {
  for (auto p : prefixes) {
    if (path.substr(0, p.size()) == p && run_then_slash(path.substr(p.size()), cls, count)) return true;
  }
  return false;
}

// Traced for "/@name/video/123": end is 6, and the tail "/video/123" must be "/video/" plus
// digits. For "/@/video/1", end is 2, so an empty account name is refused.
bool tiktok_path(std::string_view path) {
  if (path.substr(0, 2) != "/@") return false;
  const std::size_t end = path.find('/', 2);
  if (end == 2 || end == std::string_view::npos) return false;  // the account segment is [^/]+
  return prefixed(path.substr(end), {"/video/"}, ascii_digit);
}

// A short link is either "/<alnum run>" or "/a/<alnum run>". A bare "/a" already passes the first
// form, because "a" is itself a one-character run.
bool xhs_short_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  return run_then_slash(path.substr(1), ascii_alnum) ||
         (path.substr(0, 3) == "/a/" && run_then_slash(path.substr(3), ascii_alnum));
}

// Hosts are compared whole against the lowercased host, so only the listed names pass and no other
// subdomain does. path_ok is a plain function pointer, which the capture-free lambdas below
// convert to.
struct LinkRow {
  std::vector<std::string> hosts;
  bool (*path_ok)(std::string_view);
};

// The table is a function-local static, built once on first use. C++11 makes that initialisation
// thread-safe.
const std::map<std::string, LinkRow>& link_patterns() {
  static const std::map<std::string, LinkRow> rows = {
      {"bilibili",
       {{"bilibili.com", "www.bilibili.com"},
        [](std::string_view p) { return prefixed(p, {"/video/BV"}, ascii_alnum, 10); }}},
      {"douyin",
       {{"douyin.com", "www.douyin.com"},
        [](std::string_view p) { return prefixed(p, {"/video/", "/note/"}, ascii_digit); }}},
      {"kuaishou",
       {{"kuaishou.com", "www.kuaishou.com"},
        [](std::string_view p) { return prefixed(p, {"/short-video/"}, word_id); }}},
      // WeChat Channels shares a work as weixin.qq.com/sph/<id>; the channels. host is the creators' site.
      {"tencent", {{"weixin.qq.com"}, [](std::string_view p) { return prefixed(p, {"/sph/"}, word_id); }}},
      {"weibo",
       {{"weibo.com", "www.weibo.com"},
        [](std::string_view p) { return prefixed(p, {"/tv/show/1034:"}, ascii_digit); }}},
      {"tk", {{"tiktok.com", "www.tiktok.com"}, tiktok_path}},
      {"xiaohongshu",
       {{"xiaohongshu.com", "www.xiaohongshu.com"},
        [](std::string_view p) { return prefixed(p, {"/explore/", "/discovery/item/", "/item/"}, any_hex); }}},
  };
  return rows;
}

// These two hosts are checked before the table: baijiahao also needs its query examined, and the
// xiaohongshu short host has its own path rule.
constexpr std::string_view BAIJIAHAO_HOST = "baijiahao.baidu.com";
constexpr std::string_view XHS_SHORT_HOST = "xhslink.com";

// Control characters, the space and the Unicode white space, as UTF-8.
bool has_blank(std::string_view s) {
  static const std::array<std::string_view, 18> wide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F"};
  // ASCII controls, the space and DEL are caught byte by byte; the multi-byte characters are then
  // searched for as whole UTF-8 substrings.
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return true;
  }
  for (auto w : wide) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return s.find("\xE3\x80\x80") != std::string_view::npos;
}

// Form-field decoding: "+" is a space, then percent escapes give bytes.
std::string form_decode(std::string_view s) {
  // Traced for "%41+b": the escape gives "A", the plus gives a space, and the result is "A b". A
  // "%" without two hex digits after it is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && any_hex(s[i + 1]) && any_hex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query is cut at "&". A piece counts only when it has "=" followed by a non-empty value and
// its decoded key is "id", so "i%64=5" counts too. "id=12&x=1" passes; "id=12&id=13" has found ==
// 2 and fails; a bare "id=" is not counted at all.
bool baijiahao_query(std::string_view query) {
  int found = 0;
  bool digits = false;
  std::size_t start = 0;
  // The "<=" makes the loop read the piece after the last "&". An empty query gives one empty
  // piece and so returns false.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq + 1 < piece.size() && form_decode(piece.substr(0, eq)) == "id") {
      const std::string value = form_decode(piece.substr(eq + 1));
      ++found;
      digits = !value.empty() && std::all_of(value.begin(), value.end(), ascii_digit);
    }
    start = end + 1;
  }
  return found == 1 && digits;
}

}  // namespace

// The link is checked in this order: it must be text with no blanks, the scheme must be https, the
// authority must be present with no brackets or "@" and only port 443, and then the host and path
// must fit the platform's rule.
bool valid_link(const std::string& platform, const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view link = value.get_ref<const std::string&>();
  if (link.empty() || has_blank(link)) return false;
  const std::size_t colon = link.find(':');
  // The scheme is lowercased before the comparison, so "HTTPS:" is accepted.
  if (colon == std::string_view::npos || common::path_normal::ascii_lower(std::string(link.substr(0, colon))) != "https") return false;
  std::string_view rest = link.substr(colon + 1);
  std::string_view authority;
  bool has_authority = false;
  // An authority exists only when "//" follows the colon. Without one, has_authority stays false
  // and the link is refused at 194.
  if (rest.substr(0, 2) == "//") {
    has_authority = true;
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The query runs from "?" to "#". When "#" comes before any "?", there is no query at all.
  const std::size_t path_end = rest.find_first_of("?#");
  const std::string_view path = rest.substr(0, path_end);
  std::string_view query;
  if (path_end != std::string_view::npos && rest[path_end] == '?') {
    query = rest.substr(path_end + 1);
    query = query.substr(0, query.find('#'));
  }
  // No platform host holds brackets, so a bracketed (or unmatched) authority can only be refused.
  if (authority.find_first_of("[]@") != std::string_view::npos) return false;
  std::string_view host = authority;
  // The port is split at the last colon. An empty port ("host:") is allowed.
  if (const std::size_t port_at = authority.rfind(':'); port_at != std::string_view::npos) {
    host = authority.substr(0, port_at);
    const std::string_view port = authority.substr(port_at + 1);
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), ascii_digit)) return false;
      // Leading zeros are stripped before the comparison, so "00443" becomes "443" and passes,
      // while "000" becomes "0" and fails.
      const std::size_t first = port.find_first_not_of('0');
      const std::string_view significant = first == std::string_view::npos ? "0" : port.substr(first);
      if (significant != "443") return false;
    }
  }
  const std::string host_lc = common::path_normal::ascii_lower(std::string(host));
  if (!has_authority || host_lc.empty()) return false;
  // Baijiahao needs its exact host, the exact path "/s", and exactly one numeric id in the query.
  if (platform == "baijiahao") return host_lc == BAIJIAHAO_HOST && path == "/s" && baijiahao_query(query);
  if (platform == "xiaohongshu" && host_lc == XHS_SHORT_HOST) return xhs_short_path(path);
  const auto& rows = link_patterns();
  const auto it = rows.find(platform);
  // A platform with no row in the table never has a valid link.
  if (it == rows.end()) return false;
  const auto& hosts = it->second.hosts;
  return std::find(hosts.begin(), hosts.end(), host_lc) != hosts.end() && it->second.path_ok(path);
}

}  // namespace vaxo::publish::ledger_reader::detail
