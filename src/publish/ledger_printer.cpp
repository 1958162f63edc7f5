/*
 * Renders the JSON built by the history reader as Chinese text lines. print_history writes a
 * header and then hands off, by mode, to the list printer or the run printer. Code words such as
 * states, identity statuses and attributions go through fixed label tables, while stored values
 * pass through detail::text. A missing key or an unknown code word throws KeyError partway through
 * the report. Each line is flushed and checked as soon as it is written.
 */
#include "publish/ledger_printer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <map>

#include "common/strict_json.hpp"
#include "errors.hpp"
#include "host/publish/constants.hpp"

namespace vaxo::publish::ledger_printer {

namespace {

// Each table is a function-local static, built once; a code word missing from it makes label
// throw.
const std::map<std::string, std::string>& STATE_NAMES() {
  static const std::map<std::string, std::string> m = {
      {"pending", "未开始"}, {"running", "进行中或提交未确认"}, {"success", "记录成功"}, {"failed", "记录失败"}};
  return m;
}
const std::map<std::string, std::string>& IDENTITY_NAMES() {
  static const std::map<std::string, std::string> m = {
      {"bound", "原身份已绑定（当前账号未核验）"}, {"unbound", "原身份未绑定"}, {"legacy", "旧版记录无原身份"},
      {"not_recorded", "原身份未记录"},           {"invalid", "原身份记录损坏"}};
  return m;
}
const std::map<std::string, std::string>& LINK_NAMES() {
  static const std::map<std::string, std::string> m = {{"recorded_link", "原记录链接，本次未核验"},
                                                       {"missing_link", "原记录缺少链接"},
                                                       {"invalid_link", "原记录链接无效"},
                                                       {"not_confirmed", "作品归因未确认"}};
  return m;
}

// Direct lookups, no fall-back.
const Json& at(const Json& record, const char* key) {
  if (!record.is_object()) throw KeyError(key);
  auto it = record.find(key);
  if (it == record.end()) throw KeyError(key);
  return *it;
}
const std::string& label(const std::map<std::string, std::string>& table, const Json& key) {
  // A non-text key is looked up by its dump, so the number 3 is looked up as "3", and that text is
  // what KeyError names.
  const std::string k = key.is_string() ? key.get<std::string>() : key.dump();
  auto it = table.find(k);
  if (it == table.end()) throw KeyError(k);
  return it->second;
}

// Identifiers, counts and the reader's own words: a text as it is, a number in decimal.
std::string plain(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// One-line JSON with ", " and ": " between members, as a person reads it.
void json_text(std::string& out, const Json& v) {
  // This differs from dump only in its ", " and ": " separators and in writing non-ASCII bytes
  // directly.
  if (v.is_string()) {
    json_string(out, v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      json_text(out, e);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      if (!first) out += ", ";
      first = false;
      json_string(out, k);
      out += ": ";
      json_text(out, e);
    }
    out += '}';
  } else if (const auto wide = v.is_binary() ? common::strict_json::integer_literal(v) : std::nullopt) {
    out += *wide;  // an integer wider than 64 bits, in its decimal digits
  } else if (v.is_binary() || v.is_discarded()) {
    throw TypeError("value has no JSON form");
  } else {
    // Numbers, booleans and null fall through to dump.
    out += v.dump();
  }
}

// The test goes by ICU general category, so it covers format characters and line and paragraph
// separators, not just the C0 and C1 controls.
bool invisible(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void print_line(std::ostream& out, const std::string& line) {
  out << line << '\n';
  // Flushing each line makes a failed write surface at the line that caused it. When errno is 0,
  // EIO is reported instead.
  out.flush();
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "write to standard output");
}

void print_list(const Json& report, std::ostream& out) {
  // The header shows how many runs are listed against the stored total.
  const Json& runs = at(report, "runs");
  print_line(out, "最近任务：" + std::to_string(runs.size()) + " / " + plain(at(report, "total")) +
                      "（按插入顺序倒序，创建时间未记录）");
  for (const auto& run : runs) {
    std::string states;
    // States are printed in the order of the report's states object, joined by a full-width comma.
    for (const auto& [state, count] : at(run, "states").items()) {
      if (!states.empty()) states += "，";
      states += label(STATE_NAMES(), Json(state)) + " " + plain(count);
    }
    print_line(out, plain(at(run, "run_id")) + " | " + detail::text(at(run, "title")) + " | " +
                        plain(at(run, "item_count")) + " 个素材 | " + states);
  }
  print_line(out, runs.empty() ? "暂无发布记录" : "查看任务详情：vaxo --history RUN_ID");
}

void print_checks(const Json& checks, std::ostream& out) {
  for (const auto& check : checks) print_line(out, "      - " + plain(check));
}

void print_platform(const Json& entry, std::ostream& out) {
  const auto& names = constants::PLATFORM_NAMES();
  print_line(out, "  " + label(names, at(entry, "platform")) + "：" + label(STATE_NAMES(), at(entry, "state")));
  print_line(out, "    原账号：" + detail::text(at(entry, "account_file")) + "；" +
                      label(IDENTITY_NAMES(), at(entry, "identity_status")));
  const Json& result = at(entry, "result");
  // A null result skips both result lines.
  if (!result.is_null()) {
    print_line(out, "    原结果：" + detail::text(at(result, "message")) + "；错误码 " +
                        detail::text(at(result, "error_code")));
    print_line(out, "    作品 ID：" + detail::text(at(result, "result_id")) + "；链接：" +
                        detail::text(at(result, "result_url")));
  }
  const Json& evidence = at(entry, "evidence");
  print_line(out, "    归因：" + label(LINK_NAMES(), at(evidence, "attribution")) + "；公开访问 / 播放：未核验");
  const Json& resume = at(entry, "resume");
  const Json& code = at(resume, "error_code");
  // A non-empty error code is shown in place of the resume status.
  const bool has_code = code.is_string() && code != "";
  print_line(out, "    恢复：" + plain(has_code ? code : at(resume, "status")) + "；" + plain(at(resume, "action")));
  print_checks(at(resume, "checks"), out);
  print_line(out, "    核对步骤：");
  print_checks(at(evidence, "checks"), out);
}

void print_run(const Json& run, std::ostream& out) {
  print_line(out, "任务：" + plain(at(run, "run_id")) + "（记录版本 " + plain(at(run, "version")) + "，创建时间未记录）");
  for (const auto& item : at(run, "items")) {
    // item_index is stored zero-based, so it is shown plus one; get<std::int64_t> throws if it is
    // not a number.
    print_line(out, "素材 " + std::to_string(at(item, "item_index").get<std::int64_t>() + 1) + "：" +
                        detail::text(at(item, "material")));
    // The "\n" here is the printer's own: one call writes three lines. Stored values cannot add
    // lines, because text has already escaped their newlines.
    print_line(out, "标题：" + detail::text(at(item, "title")) + "\n描述：" + detail::text(at(item, "desc")) +
                        "\n标签：" + detail::text(at(item, "tags")));
    print_line(out, "计划时间：" + detail::text(at(item, "publish_time")));
    for (const auto& entry : at(item, "platforms")) print_platform(entry, out);
  }
}

}  // namespace

namespace detail {

// Traced for a title of a, quote, tab, b: json_text gives "a\"b\t" wrapped in quotes, the quotes
// are dropped, and the result is a\"b\t. JSON escapes therefore stay visible.
std::string text(const Json& value) {
  std::string encoded;
  json_text(encoded, value);
  std::string_view s = encoded;
  if (value.is_string()) s = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT advances i past one code point and sets c negative for an ill-formed sequence; those
    // bytes are copied raw by the else branch.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c >= 0 && invisible(c)) {
      char buf[16];
      // %04x sets only a minimum width, so a code point above 0xFFFF prints with more than four
      // hex digits.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace detail

void print_history(const Json& history, std::string_view mode, std::ostream& out) {
  // The header line is always printed first, whatever the mode.
  print_line(out, "[vaxo] 发布历史只读查询；公开访问 / 播放本次未核验");
  if (mode == "history_list") {
    print_list(history, out);
  } else {
    print_run(history, out);
  }
}

}  // namespace vaxo::publish::ledger_printer
