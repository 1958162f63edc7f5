/*
 * Reads the local publish-history SQLite database without writing to it and turns each stored run
 * into a checked JSON report. HistoryReader::with_connection checks the file, opens it read-only
 * inside one read transaction and hands a Connection to the query bodies. list_runs and get_run
 * call detail::schema first, then project. project runs detail::snapshot on the runs row, matches
 * the items against the entries rows and looks up account identities. It then builds per-platform
 * results, resume decisions and evidence. Any stored value that fails a strict check becomes a
 * RUN-003 error, and failures to open or read become RUN-005.
 */
#include "publish/ledger_reader.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <system_error>

#include "errors.hpp"
#include "host/publish/constants.hpp"
#include "common/homedir.hpp"

namespace vaxo::publish::ledger_reader {

// ---------------------------------------------------------------------------------------------
// Rows and the connection

Row::Row(std::vector<std::string> names, std::vector<SqlValue> values)
    : names_(std::move(names)), values_(std::move(values)) {}

// Linear search by column name where the first match wins. An unknown column throws KeyError
// rather than returning a null, so a missing column is never mistaken for a stored NULL.
const SqlValue& Row::operator[](std::string_view column) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == column) return values_[i];
  }
  throw KeyError(std::string(column));
}

namespace {

// Prefers the connection's own message for the last failure. Without a handle, only the generic
// text for the result code is available.
[[noreturn]] void throw_engine(sqlite3* db, int rc) {
  throw detail::EngineError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Finalises a statement on every exit.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  // sqlite3_finalize accepts a null statement, so the guard also works when prepare failed before
  // a statement was made.
  ~Statement() { sqlite3_finalize(stmt); }
};

// Converts by the storage class of this cell at step time, so one column may give Integer in one
// row and Text in another. The kind is kept so callers can refuse, say, a retryable stored as the
// text "1".
SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return SqlValue::of_integer(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return SqlValue::of_real(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The length comes from sqlite3_column_bytes, so embedded zero bytes are kept instead of
      // cutting the text at the first one.
      return SqlValue::of_text(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      // A zero-length BLOB can come back as a null pointer, hence the empty-string fallback.
      return SqlValue::of_blob(p ? std::string(p, n) : std::string());
    }
    default:
      return SqlValue::null();
  }
}

}  // namespace

// Prepares, binds and steps one statement to completion, copying every row. The Statement guard
// finalises it on every exit, throws included. Parameters bind in order to positions 1, 2 and so
// on; for example {limit} fills the single "?" of "LIMIT ?". A failed prepare or bind throws
// EngineError. So does a step that ends with anything but SQLITE_DONE, such as SQLITE_BUSY once
// the busy timeout runs out.
std::vector<Row> Connection::query(const std::string& sql, const std::vector<SqlParam>& params) {
  Statement st;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st.stmt, nullptr);
  if (rc != SQLITE_OK) throw_engine(db_, rc);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(st.stmt, index, *n);
    } else {
      const auto& s = std::get<std::string>(params[i]);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so the parameter vector need
      // not outlive the statement.
      rc = sqlite3_bind_text(st.stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw_engine(db_, rc);
  }
  std::vector<std::string> names;
  const int columns = sqlite3_column_count(st.stmt);
  // Column names are read once and copied into each Row, which is what Row::operator[] searches.
  for (int i = 0; i < columns; ++i) names.emplace_back(sqlite3_column_name(st.stmt, i));
  std::vector<Row> rows;
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    std::vector<SqlValue> values;
    values.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) values.push_back(column_value(st.stmt, i));
    rows.emplace_back(names, std::move(values));
  }
  if (rc != SQLITE_DONE) throw_engine(db_, rc);
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Errors, constants, patterns

namespace detail {

const char* const DEFAULT_INVALID_MESSAGE = "发布记录不存在或已损坏";

// Every content or lookup failure in this reader maps to code RUN-003 with one fixed remedy text;
// only the message varies.
HistoryError invalid(const std::string& message) {
  return HistoryError("RUN-003", message, "检查 run_id 与原发布记录；先用原账号核对平台作品，不改写或自动重发");
}

// RUN-005 covers failures to stat, open, read or query the file and the refusals of
// write-ahead-log databases. Its message and remedy are fixed.
HistoryError io_error() {
  return HistoryError("RUN-005", "无法只读查询发布记录",
                      "若有发布进程请等待其结束；检查数据目录权限和数据库日志，保留原文件，不删除或强制恢复日志");
}

// result() accepts only these four state texts. project() pre-fills a zero counter for each, so
// every state appears in the counts even when unused.
const std::vector<std::string>& STATES() {
  static const std::vector<std::string> v = {"pending", "running", "success", "failed"};
  return v;
}
// The four statuses decision() can return, pre-counted at zero by project() in the same way as
// STATES.
const std::vector<std::string>& RESUME() {
  static const std::vector<std::string> v = {"reuse_success", "requires_checks", "blocked_unknown",
                                             "blocked_identity"};
  return v;
}
// result() copies exactly these keys into a projected result, with null for any that are absent,
// and drops every other stored key.
const std::vector<std::string>& RESULT_FIELDS() {
  static const std::vector<std::string> v = {"success",   "message",       "error_code", "result_url",
                                             "result_id", "safe_to_retry", "action"};
  return v;
}
const std::vector<std::string>& RESUME_CHECKS() {
  static const std::vector<std::string> v = {
      "恢复时重新核对原始素材内容指纹",
      "恢复时重新核对计划发布时间和运行环境",
      "上传前核验实际账号与原任务绑定的账号身份一致",
  };
  return v;
}
const std::vector<std::string>& EVIDENCE_CHECKS() {
  static const std::vector<std::string> v = {
      "使用原账号进入平台作品后台；若发布进程仍在运行，先等待其结束",
      "按原完整标题、描述、标签、素材及计划时间核对对应作品",
      "分别确认提交状态、作品归因和公开页面访问或播放；记录链接本次未核验",
      "未知提交不要自动重发，不用后续任务的结果核销旧记录",
  };
  return v;
}

namespace {
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool all_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}
}  // namespace

// Accepts only the 8-4-4-4-12 layout with lowercase hex, for example
// "123e4567-e89b-12d3-a456-426614174000". The same text in capitals or without hyphens fails.
// Version and variant digits are not checked.
bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_lower_hex(t[i])) return false;
  }
  return true;
}

bool is_sha256_hex(std::string_view t) { return t.size() == 64 && all_lower_hex(t); }

// Requires exactly the prefix followed by 64 lowercase hex digits, 74 characters in all.
bool is_identity_digest(std::string_view t) {
  constexpr std::string_view prefix = "sha256-v1:";
  return t.size() == prefix.size() + 64 && t.substr(0, prefix.size()) == prefix &&
         all_lower_hex(t.substr(prefix.size()));
}

// ---------------------------------------------------------------------------------------------
// Strict JSON

namespace {

// Bound on containers open at once. Opening the 513th nested array or object makes open() fail.
constexpr std::size_t MAX_JSON_DEPTH = 512;

// Builds the value through the SAX interface so that a repeated key is seen (the DOM parser keeps
// the last one silently) and nesting is bounded.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Each scalar event stores its value through put(), which never returns null, so these handlers
  // always let parsing continue.
  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // keys_.back() holds the keys of the innermost open object, so repeats are caught per object.
  // {"a":1,"b":{"a":2}} is accepted, while {"a":1,"a":2} fails. The key is kept for the value
  // event that follows.
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) return fail("duplicate record field");
    pending_key_ = k;
    return true;
  }
  // Turns the library's syntax error into a false return carrying its text, which makes sax_parse
  // stop and report failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    return fail(ex.what());
  }

  // Holds the finished value once parsing succeeds.
  Json root;
  // Keeps only the first failure reason, because fail() does not overwrite it.
  std::string error;

 private:
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  // At top level the value becomes root, inside an array it is appended, and inside an object it
  // goes under pending_key_. The returned pointer stays valid while that container is open,
  // because only the innermost container gains children until it closes.
  Json* put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[pending_key_];
    slot = std::move(v);
    return &slot;
  }
  // Depth is checked before placing. keys_ gains a set only for objects, which keeps it in step
  // with the objects on stack_.
  bool open(Json container) {
    if (stack_.size() >= MAX_JSON_DEPTH) return fail("nesting too deep");
    const bool object = container.is_object();
    Json* slot = put(std::move(container));
    stack_.push_back(slot);
    if (object) keys_.emplace_back();
    return true;
  }
  // Pops a key set only when closing an object, mirroring open().
  bool close() {
    if (stack_.back()->is_object()) keys_.pop_back();
    stack_.pop_back();
    return true;
  }

  // Containers still open, innermost last.
  std::vector<Json*> stack_;
  // One set of seen keys per open object.
  std::vector<std::set<std::string>> keys_;
  // Key of the object member whose value arrives next.
  std::string pending_key_;
};

// Throws RUN-003 with the JSON reason nested inside. The detail stays reachable through
// std::rethrow_if_nested while callers see the reader's usual error.
[[noreturn]] void throw_json_failure(const std::string& why) {
  try {
    throw std::invalid_argument(why);
  } catch (...) {
    std::throw_with_nested(invalid());
  }
}

// Decodes a stored BLOB the way a JSON reader detects the encoding of bytes.
std::string decode_json_bytes(const std::string& b) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  auto starts = [&](std::string_view p) { return b.compare(0, p.size(), p) == 0; };
  const char* encoding = "UTF-8";
  // The four-byte marks are tested before the two-byte ones because the UTF-32 little-endian mark
  // begins with the UTF-16 little-endian one. The mark stays in the input given to the converter.
  if (starts(std::string_view("\x00\x00\xFE\xFF", 4)) || starts(std::string_view("\xFF\xFE\x00\x00", 4))) {
    encoding = "UTF-32";
  } else if (starts("\xFE\xFF") || starts("\xFF\xFE")) {
    encoding = "UTF-16";
  } else if (starts("\xEF\xBB\xBF")) {
    // Only the three signature bytes are stripped; the rest is returned undecoded as UTF-8.
    return b.substr(3);  // the signature of UTF-8 bytes is not part of the text
  } else if (b.size() >= 4) {
    // Without a mark, zero bytes reveal the layout because JSON text begins with an ASCII
    // character. "{" is 00 7B in UTF-16BE and 00 00 00 7B in UTF-32BE. In UTF-16LE it is 7B 00
    // with a nonzero third or fourth byte, and in UTF-32LE it is 7B 00 00 00.
    if (u(0) == 0) encoding = u(1) ? "UTF-16BE" : "UTF-32BE";
    else if (u(1) == 0) encoding = (u(2) || u(3)) ? "UTF-16LE" : "UTF-32LE";
  } else if (b.size() == 2) {
    // Two bytes can only be one UTF-16 unit, such as "5" as 00 35 or 35 00. Three-byte input with
    // no mark stays UTF-8.
    if (u(0) == 0) encoding = "UTF-16BE";
    else if (u(1) == 0) encoding = "UTF-16LE";
  }
  if (std::string_view(encoding) == "UTF-8") return b;

  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(encoding, &status);
  if (U_FAILURE(status)) throw_json_failure("cannot decode stored bytes");
  // The STOP callback makes an invalid sequence set a failure status instead of being replaced, so
  // bad bytes are refused rather than altered.
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // Every supported non-UTF-8 encoding spends at least two input bytes per output unit, so
  // b.size()+1 units leave room.
  std::vector<UChar> wide(b.size() + 1);
  const int32_t n = ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()), b.data(),
                                  static_cast<int32_t>(b.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) throw_json_failure("stored bytes are not valid " + std::string(encoding));
  // Each UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair of two units becomes
  // four, so n*3+1 always fits. written then trims the surplus.
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t written = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), n, &status);
  if (U_FAILURE(status)) throw_json_failure("stored bytes are not valid " + std::string(encoding));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

Json strict_json(std::string_view text) {
  // The library would skip a leading byte-order mark silently.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw_json_failure("byte-order mark before the value");
  StrictBuilder builder;
  bool ok = false;
  try {
    // The final true requires the input to end after one value, so "{} x" fails.
    ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    builder.error = e.what();
  }
  // A false return with no recorded reason still becomes a RUN-003 error, with the reason "invalid
  // JSON".
  if (!ok) throw_json_failure(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(builder.root);
}

// Only TEXT and BLOB cells may hold JSON. INTEGER, REAL and NULL are refused even where they would
// parse, such as a stored 5. BLOB bytes are first decoded to UTF-8.
Json strict_json(const SqlValue& value) {
  if (value.kind == SqlValue::Kind::Text) return strict_json(std::string_view(value.bytes));
  if (value.kind == SqlValue::Kind::Blob) {
    const std::string text = decode_json_bytes(value.bytes);
    return strict_json(std::string_view(text));
  }
  throw_json_failure("the stored value is not text");
}

// ---------------------------------------------------------------------------------------------
// Absolute path texts

namespace {

// Both separators count, because stored paths may be in Windows form.
bool is_sep(char c) { return c == '/' || c == '\\'; }

// Length of a UTF-8 sequence from its lead byte; for example 0xE4 gives 3. Continuation or invalid
// lead bytes count as 1, so callers always advance.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// ASCII-only, case-insensitive comparison, used for the "UNC" marker.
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
    // A device prefix is "\\?\" or "\\.\" that is not the long UNC form.
    const bool device = !long_unc && s.size() >= 4 && (s[2] == '?' || s[2] == '.') && is_sep(s[3]);
    const std::size_t start = long_unc ? 8 : 2;
    const std::size_t first = find_sep(s, start);
    if (first == std::string_view::npos) return false;  // a server (or device prefix) alone
    const std::size_t second = find_sep(s, first + 1);
    // Examples: "\\?\UNC\srv\share" starts the search at 8 and needs a separator after "srv".
    // "\\.\pipe\name" passes, while "\\.\pipe" fails for lack of a second separator.
    if (device) return second != std::string_view::npos;  // \\.\device needs the separator after it
    return true;  // \\server\share and \\?\UNC\server\share, with or without a separator after
  }
  if (s.empty() || is_sep(s[0])) return false;  // a single leading separator has no drive
  const std::size_t n = utf8_length(static_cast<unsigned char>(s[0]));
  // Needs one character (a whole UTF-8 sequence), a colon and a separator. "C:\" and "C:/x" pass;
  // "C:", "C:x" and a lone "\x" fail.
  return s.size() > n + 1 && s[n] == ':' && is_sep(s[n + 1]);
}

}  // namespace

// Accepts a POSIX path starting with "/" or a Windows form. Non-strings, empty text and any text
// containing a NUL byte are refused.
bool absolute_path(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.empty() || s.find('\0') != std::string::npos) return false;
  if (s[0] == '/') return true;
  return windows_absolute(s);
}

// ---------------------------------------------------------------------------------------------
// ISO 8601 scheduled times

namespace {

// Reading position over the time text. digits() consumes exactly n ASCII digits or throws
// invalid_argument naming what was expected; check_item nests that error in RUN-003.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool digit_at(std::size_t k) const { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }
  bool accept(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  int digits(std::size_t n, const char* what) {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!digit_at(i)) throw std::invalid_argument(std::string("expected ") + what);
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
};

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> d = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[static_cast<std::size_t>(m - 1)];
}
// ISO weekday (1 = Monday) of 1 January.
int jan1_weekday(int y) {
  // Reducing the year modulo 400 is exact because 400 Gregorian years are 146097 days, a whole
  // number of weeks. For 2024, a=23 and days=8400, which is divisible by 7, so 1 January is
  // Monday.
  const int a = (y - 1) % 400;
  const int days = a * 365 + a / 4 - a / 100 + a / 400;  // days from 0001-01-01 (a Monday)
  return days % 7 + 1;
}
// An ISO year has 53 weeks when it starts on Thursday, or on Wednesday in a leap year. 2020 starts
// on Wednesday and is leap, so it has week 53.
bool has_week_53(int y) {
  const int w = jan1_weekday(y);
  return w == 4 || (w == 3 && leap(y));
}

// Accepts YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D] and YYYYWww[D], with calendar ranges enforced.
// 2023-02-29 fails while 2024-02-29 passes, and week 53 passes only in years that have it. A
// hyphen after the year requires the hyphenated form throughout.
void parse_date(Cursor& c) {
  const int year = c.digits(4, "a four-digit year");
  if (year < 1) throw std::invalid_argument("year out of range");
  const bool extended = c.accept('-');
  if (c.accept('W')) {
    const int week = c.digits(2, "a week number");
    if (week < 1 || week > (has_week_53(year) ? 53 : 52)) throw std::invalid_argument("week out of range");
    // In the hyphenated form a weekday needs "-" and then a digit; otherwise a digit right after
    // the week is the weekday. "2024-W05-3" and "2024W053" include a weekday, "2024-W05" does not.
    if (extended ? c.peek('-') && c.digit_at(c.i + 1) : c.digit_at(c.i)) {
      if (extended) c.accept('-');
      const int weekday = c.digits(1, "a weekday");
      if (weekday < 1 || weekday > 7) throw std::invalid_argument("weekday out of range");
    }
    return;
  }
  const int month = c.digits(2, "a month");
  if (extended && !c.accept('-')) throw std::invalid_argument("expected a day");
  const int day = c.digits(2, "a day");
  if (month < 1 || month > 12) throw std::invalid_argument("month out of range");
  if (day < 1 || day > days_in_month(year, month)) throw std::invalid_argument("day out of range");
}

// Hours with optional minutes and seconds (colons or none) and a fraction of the last unit given
// as seconds. Returns nothing; throws on a malformed or impossible time.
void parse_clock(Cursor& c, bool allow_fraction, int max_hour) {
  const int hour = c.digits(2, "hours");
  if (hour > max_hour) throw std::invalid_argument("hour out of range");
  // The character after the hours fixes the style. A colon means every later unit needs one, as in
  // "12:30:15"; otherwise units follow directly, as in "123015". "12:3015" stops after the
  // minutes, leaving "15" for the caller to refuse.
  const bool extended = c.peek(':');
  auto unit = [&](const char* what) {
    if (extended) {
      if (!c.peek(':')) return false;
      ++c.i;
    } else if (!c.digit_at(c.i)) {
      return false;
    }
    if (c.digits(2, what) > 59) throw std::invalid_argument(std::string(what) + " out of range");
    return true;
  };
  // A fraction is read only after seconds, because && stops at the first missing unit. "12:30.5"
  // leaves ".5" unread and is then refused. Either "." or "," starts it, and at least one digit
  // must follow.
  if (unit("minutes") && unit("seconds") && allow_fraction && (c.peek('.') || c.peek(','))) {
    ++c.i;
    if (!c.digit_at(c.i)) throw std::invalid_argument("expected fraction digits");
    while (c.digit_at(c.i)) ++c.i;
  }
}

}  // namespace

// A date alone is complete. Otherwise any single character, as one UTF-8 sequence, separates date
// and time. For example, "2024-05-01T08:00:00+08:00" passes, while "2024-05-01T24:00" fails on the
// hour. Throws invalid_argument on any malformed part.
void parse_iso8601(std::string_view text) {
  Cursor c{text};
  parse_date(c);
  if (c.done()) return;
  c.i += utf8_length(static_cast<unsigned char>(text[c.i]));  // the separator, any one character
  if (c.done()) throw std::invalid_argument("expected a time after the separator");
  parse_clock(c, true, 23);
  // After "Z" no offset is read, so "…Z+08:00" ends in unread text and fails below.
  if (!c.accept('Z') && (c.peek('+') || c.peek('-'))) {
    ++c.i;
    const std::size_t start = c.i;
    parse_clock(c, true, 23);
    // Exactly two consumed characters means hours only, as in "+08". "+0800" and "+08:00" consume
    // four and five.
    if (c.i - start == 2) throw std::invalid_argument("a zone offset needs minutes");
  }
  if (!c.done()) throw std::invalid_argument("unexpected text after the time");
}

// ---------------------------------------------------------------------------------------------
// Snapshot validation

namespace {

// Emptiness in the loose sense: null, false, zero, "" and empty containers all count. A video_file
// of "" or null therefore means no video.
bool empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();  // Json::empty() is false for any text
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The version as an integer when it is numerically 1 or 2 (INTEGER or REAL), else 0.
int version_of(const SqlValue& v) {
  // REAL 2.0 gives 2, while INTEGER 3 or the text "1" gives 0, which snapshot() refuses.
  if (v.kind == SqlValue::Kind::Integer && (v.integer == 1 || v.integer == 2)) return static_cast<int>(v.integer);
  if (v.kind == SqlValue::Kind::Real && (v.real == 1.0 || v.real == 2.0)) return static_cast<int>(v.real);
  return 0;
}

// Validates one snapshot item step by step and adds its media paths to all_paths. The first
// failing rule throws RUN-003 with its own message. Later steps rely on earlier ones: content_type
// is a string of a known kind, and enabled_platforms is a non-empty array of distinct known names.
void check_item(const Json& item, std::set<std::string>& all_paths) {
  const auto& names = constants::PLATFORM_NAMES();
  // a. kind
  const Json* content_type = item.is_object() ? member(item, "content_type") : nullptr;
  if (!content_type || !content_type->is_string() || (*content_type != "video" && *content_type != "note")) {
    throw invalid("发布记录中的素材格式无效");
  }
  // b. platforms
  const Json* enabled = member(item, "enabled_platforms");
  const Json* platforms = member(item, "platforms");
  bool platforms_ok = enabled && enabled->is_array() && !enabled->empty();
  std::set<std::string> distinct;
  if (platforms_ok) {
    for (const auto& p : *enabled) {
      if (!p.is_string() || !names.count(p.get<std::string>())) {
        platforms_ok = false;
        break;
      }
      distinct.insert(p.get<std::string>());
    }
  }
  // The size comparison catches a repeated platform, since two equal names give a set of 1 against
  // an array of 2. A platforms member, when present, must be an object.
  if (!platforms_ok || distinct.size() != enabled->size() || (platforms && !platforms->is_object())) {
    throw invalid("发布记录中的平台无效");
  }
  // c. account paths of the enabled platforms only
  if (platforms) {
    for (const auto& p : *enabled) {
      // Only enabled platforms are checked, under the key "<platform>_account". An absent or null
      // path is allowed, and keys of disabled platforms may hold anything.
      const Json* account = member(*platforms, (p.get<std::string>() + "_account").c_str());
      if (account && !account->is_null() && !absolute_path(*account)) throw invalid("发布记录中的原账号路径无效");
    }
  }
  // d. texts
  for (const char* key : {"title", "desc"}) {
    const Json* text = member(item, key);
    if (text && !text->is_string()) throw invalid("发布记录中的文案无效");
  }
  // e. tags
  if (const Json* tags = member(item, "tags")) {
    bool ok = tags->is_array();
    // When tags is not an array the loop walks an empty array, and ok stays false.
    for (const auto& t : ok ? *tags : Json::array()) ok = ok && t.is_string();
    if (!ok) throw invalid("发布记录中的标签无效");
  }
  // f. scheduled time
  if (const Json* when = member(item, "publish_time"); when && !when->is_null()) {
    // A non-string time and a malformed one both end here, with the reason kept nested inside the
    // RUN-003 error.
    try {
      if (!when->is_string()) throw TypeError("the scheduled time is not text");
      parse_iso8601(when->get_ref<const std::string&>());
    } catch (const std::exception&) {
      std::throw_with_nested(invalid("发布记录中的计划时间无效"));
    }
  }
  // g, h. media paths
  const Json* images = member(item, "images");
  if (images) {
    bool ok = images->is_array();
    for (const auto& p : ok ? *images : Json::array()) ok = ok && absolute_path(p);
    if (!ok) throw invalid("发布记录中的素材路径无效");
  }
  const Json* video = member(item, "video_file");
  // An empty-valued video_file (null, "", false, 0) counts as no video and is not path-checked.
  const bool has_video = video && !empty_value(*video);
  if (has_video && !absolute_path(*video)) throw invalid("发布记录中的素材路径无效");
  // i. the item's own kind of media must be there
  if ((*content_type == "video" && !has_video) || (*content_type == "note" && (!images || images->empty()))) {
    throw invalid("发布记录缺少原始素材路径");
  }
  // j.
  if (has_video) all_paths.insert(video->get<std::string>());
  if (images) {
    for (const auto& p : *images) all_paths.insert(p.get<std::string>());
  }
}

}  // namespace

// Validates a runs row. The id must be a lowercase UUID and the version 1 or 2. The snapshot must
// be a non-empty JSON array and the fingerprints a non-empty object mapping absolute paths to
// 64-hex digests. Returns both parsed values for project().
std::pair<Json, Json> snapshot(const Row& row) {
  const SqlValue& run_id = row["run_id"];
  if (!run_id.is_text() || !is_uuid(run_id.bytes) || version_of(row["version"]) == 0) {
    throw invalid("发布记录编号或版本不受支持");
  }
  Json items = strict_json(row["snapshot"]);
  Json fingerprints = strict_json(row["fingerprints"]);
  if (!items.is_array() || items.empty() || !fingerprints.is_object() || fingerprints.empty()) throw invalid();
  for (const auto& [path, digest] : fingerprints.items()) {
    if (!absolute_path(Json(path)) || !digest.is_string() || !is_sha256_hex(digest.get_ref<const std::string&>())) {
      throw invalid("发布记录中的素材指纹已损坏");
    }
  }
  std::set<std::string> all_paths;
  for (const auto& item : items) check_item(item, all_paths);
  std::set<std::string> keys;
  for (const auto& [path, digest] : fingerprints.items()) keys.insert(path);
  // Set equality requires a fingerprint for every media path and none for a path no item uses.
  // Items using /a.mp4 and /b.jpg need exactly those two keys, and a path shared by two items
  // needs one.
  if (keys != all_paths) throw invalid("素材快照与保存的指纹不一致");
  return {std::move(items), std::move(fingerprints)};
}

// ---------------------------------------------------------------------------------------------
// Stored results, identities, decisions

std::optional<Json> result(const Row& entry) {
  const SqlValue& state_v = entry["state"];
  const SqlValue& retryable = entry["retryable"];
  const auto& states = STATES();
  const bool known_state =
      state_v.is_text() && std::find(states.begin(), states.end(), state_v.bytes) != states.end();
  // retryable must be INTEGER 0 or 1, and 1 is allowed only with "failed". A "success" with
  // retryable 1 is refused.
  if (!known_state || !retryable.is_integer() || (retryable.integer != 0 && retryable.integer != 1) ||
      (retryable.integer == 1 && state_v.bytes != "failed")) {
    throw invalid("发布记录中的状态无效");
  }
  const std::string& state = state_v.bytes;
  const SqlValue& stored = entry["result"];
  // Pending and running entries have no outcome yet, so the result column must be NULL and nothing
  // is returned.
  if (state == "pending" || state == "running") {
    if (!stored.is_null()) throw invalid("发布状态与保存结果不一致");
    return std::nullopt;
  }
  const Json parsed = strict_json(stored);
  const Json* success = parsed.is_object() ? member(parsed, "success") : nullptr;
  // The stored success flag must match the state: true for "success", false for "failed".
  if (!success || !success->is_boolean() || success->get<bool>() != (state == "success")) {
    throw invalid("发布状态与保存结果不一致");
  }
  auto field = [&](const char* key) -> Json {
    const Json* v = member(parsed, key);
    return v ? *v : Json(nullptr);
  };
  for (const char* key : {"message", "error_code", "result_url", "action"}) {
    const Json v = field(key);
    if (!v.is_null() && !v.is_string()) throw invalid("发布结果字段无效");
  }
  if (const Json v = field("safe_to_retry"); !v.is_null() && !v.is_boolean()) throw invalid("发布结果字段无效");
  const Json id = field("result_id");
  // result_id may be null, text or a positive integer. Zero and negatives are refused, and a float
  // fails both integer tests.
  const bool id_ok = id.is_null() || id.is_string() || (id.is_number_unsigned() && id.get<std::uint64_t>() > 0) ||
                     (id.is_number_integer() && id.get<std::int64_t>() > 0);
  if (!id_ok) throw invalid("发布结果编号无效");
  Json record = Json::object();
  // Every listed key is present in the returned record, null when it was absent.
  for (const auto& key : RESULT_FIELDS()) record[key] = field(key.c_str());
  return record;
}

namespace {
// A stable text for a stored value, equal for values the database holds as equal keys
// (an INTEGER and a REAL of the same number included).
std::string key_text(const SqlValue& v) {
  // INTEGER 5 and REAL 5.0 both give "I5", and REAL 5.5 gives "R5.5". Text "5" gives "T5", so a
  // number never collides with text. The 9.2e18 bound keeps the int64 cast in range.
  switch (v.kind) {
    case SqlValue::Kind::Null:
      return "N";
    case SqlValue::Kind::Integer:
      return "I" + std::to_string(v.integer);
    case SqlValue::Kind::Real:
      if (std::nearbyint(v.real) == v.real && std::fabs(v.real) < 9.2e18) {
        return "I" + std::to_string(static_cast<std::int64_t>(v.real));
      }
      return "R" + Json(v.real).dump();
    case SqlValue::Kind::Text:
      return "T" + v.bytes;
    case SqlValue::Kind::Blob:
      return "B" + v.bytes;
  }
  return "N";
}
}  // namespace

AccountKey account_key(const SqlValue& platform, const SqlValue& account_file) {
  return {key_text(platform), key_text(account_file)};
}

// A non-string account path (absent or null) maps to "N", the same key a NULL account_file column
// gives. A platform recorded without an account still finds its row.
AccountKey account_key(const std::string& platform, const Json& account_file) {
  return {"T" + platform, account_file.is_string() ? "T" + account_file.get<std::string>() : std::string("N")};
}

// Linear search. project() calls it before each insert, so a repeated key is refused.
const Row* AccountsMap::find(const AccountKey& key) const {
  for (const auto& [k, row] : rows) {
    if (k == key) return &row;
  }
  return nullptr;
}

// Takes the platform's account path from the item. Version 1 reports "legacy" with no lookup. For
// version 2, a valid digest gives "bound" and a NULL identity gives "unbound". A missing row gives
// "not_recorded" and a malformed identity gives "invalid". For a runnable entry those last two
// throw RUN-003 instead of being reported.
std::pair<Json, std::string> identity(const Json& item, const std::string& platform, int version,
                                      const AccountsMap& accounts, bool runnable) {
  Json path(nullptr);
  if (const Json* platforms = member(item, "platforms"); platforms && platforms->is_object()) {
    if (const Json* p = member(*platforms, (platform + "_account").c_str())) path = *p;
  }
  if (version == 1) return {path, "legacy"};
  const Row* row = accounts.find(account_key(platform, path));
  const SqlValue* stored = row ? &(*row)["identity"] : nullptr;
  const bool malformed = stored && !stored->is_null() && !(stored->is_text() && is_identity_digest(stored->bytes));
  if (!row || malformed) {
    if (runnable) throw invalid("发布记录中的原账号身份已损坏");
    return {path, row ? "invalid" : "not_recorded"};
  }
  return {path, stored->is_null() ? "unbound" : "bound"};
}

// Chooses the resume outcome in a fixed order. "success" gives reuse_success. "running", or a
// non-retryable failure, gives blocked_unknown with RUN-004. Anything left (pending, or a
// retryable failure) without a "bound" identity gives blocked_identity with RUN-006, and otherwise
// requires_checks. A runnable version 1 entry ("legacy") is therefore always blocked_identity.
Json decision(const std::string& state, std::int64_t retryable, const std::string& identity) {
  auto make = [](const char* status, Json code, const char* action, const std::vector<std::string>& checks) {
    Json d = Json::object();
    d["status"] = status;
    d["error_code"] = std::move(code);
    d["action"] = action;
    d["checks"] = checks;
    return d;
  };
  static const std::vector<std::string> none;
  if (state == "success") {
    return make("reuse_success", nullptr, "复用原成功结果，不再投稿；记录链接仍需独立核对", none);
  }
  // State is tested before identity, so a running entry with a bound identity is still
  // blocked_unknown.
  if (state == "running" || (state == "failed" && retryable == 0)) {
    return make("blocked_unknown", "RUN-004",
                "提交结果未确认；先等待正在运行的任务或使用原账号核对后台，不自动重发", EVIDENCE_CHECKS());
  }
  if (identity != "bound") {
    return make("blocked_identity", "RUN-006",
                "原任务无可核验的账号身份；先核对原账号和未提交条目，不用当前账号补证", EVIDENCE_CHECKS());
  }
  return make("requires_checks", nullptr, "记录层允许继续检查；--resume 仍须重新校验后才可能上传",
              RESUME_CHECKS());
}

// ---------------------------------------------------------------------------------------------
// Result links

namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool word_id(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }
bool any_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `rest` is one or more characters of `cls` (exactly `count` when count > 0), then at most one "/".
bool run_then_slash(std::string_view rest, bool (*cls)(char), std::size_t count = 0) {
  // One trailing "/" is dropped first. With count 10, "1234567890/" passes, while "12345" and
  // "1234567890//" fail.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || (count && rest.size() != count)) return false;
  for (char c : rest) {
    if (!cls(c)) return false;
  }
  return true;
}

bool prefixed(std::string_view path, std::initializer_list<std::string_view> prefixes, bool (*cls)(char),
              std::size_t count = 0) {
  for (auto p : prefixes) {
    // Tries the prefixes in order and succeeds on the first whose remainder passes.
    if (path.substr(0, p.size()) == p && run_then_slash(path.substr(p.size()), cls, count)) return true;
  }
  return false;
}

// "/@name/video/123" passes. "/@/video/1", "/@name" and "/@name/video/12a" fail.
bool tiktok_path(std::string_view path) {
  if (path.substr(0, 2) != "/@") return false;
  const std::size_t end = path.find('/', 2);
  if (end == 2 || end == std::string_view::npos) return false;  // the account segment is [^/]+
  return prefixed(path.substr(end), {"/video/"}, ascii_digit);
}

// One alphanumeric segment, optionally under "/a/", with at most one trailing "/". "/AbC123" and
// "/a/AbC123/" pass.
bool xhs_short_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  return run_then_slash(path.substr(1), ascii_alnum) ||
         (path.substr(0, 3) == "/a/" && run_then_slash(path.substr(3), ascii_alnum));
}

struct LinkRow {
  std::vector<std::string> hosts;
  // Checks only the path part; the host has already been matched against hosts.
  bool (*path_ok)(std::string_view);
};

// Keyed by platform name. Hosts must match the lowercased host exactly, so any other subdomain is
// refused. A platform absent from this table, apart from the two handled directly in valid_link,
// never has a valid link.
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

constexpr std::string_view BAIJIAHAO_HOST = "baijiahao.baidu.com";
constexpr std::string_view XHS_SHORT_HOST = "xhslink.com";

// Control characters, the space and the Unicode white space, as UTF-8.
bool has_blank(std::string_view s) {
  // The first loop refuses any ASCII control byte, the space and DEL. Each listed multibyte
  // sequence is then searched for as a substring.
  static const std::array<std::string_view, 18> wide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F"};
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return true;
  }
  for (auto w : wide) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return s.find("\xE3\x80\x80") != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Form-field decoding: "+" is a space, then percent escapes give bytes.
std::string form_decode(std::string_view s) {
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

// Requires exactly one non-empty "id" field made only of digits. "id=123&x=1" passes; "id=1&id=2",
// "id=" and "id=12a" fail. The loop condition also visits the empty piece after a trailing "&".
bool baijiahao_query(std::string_view query) {
  int found = 0;
  bool digits = false;
  std::size_t start = 0;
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

bool valid_link(const std::string& platform, const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view link = value.get_ref<const std::string&>();
  if (link.empty() || has_blank(link)) return false;
  const std::size_t colon = link.find(':');
  if (colon == std::string_view::npos || lower(link.substr(0, colon)) != "https") return false;
  std::string_view rest = link.substr(colon + 1);
  std::string_view authority;
  bool has_authority = false;
  if (rest.substr(0, 2) == "//") {
    has_authority = true;
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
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
  // The last colon starts the port, which must be empty or 443 written with optional leading
  // zeros. "host:0443" and "host:" pass; "host:80" fails.
  if (const std::size_t port_at = authority.rfind(':'); port_at != std::string_view::npos) {
    host = authority.substr(0, port_at);
    const std::string_view port = authority.substr(port_at + 1);
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), ascii_digit)) return false;
      const std::size_t first = port.find_first_not_of('0');
      const std::string_view significant = first == std::string_view::npos ? "0" : port.substr(first);
      if (significant != "443") return false;
    }
  }
  const std::string host_lc = lower(host);
  // An https link without "//", such as "https:/x", has no authority and fails.
  if (!has_authority || host_lc.empty()) return false;
  if (platform == "baijiahao") return host_lc == BAIJIAHAO_HOST && path == "/s" && baijiahao_query(query);
  if (platform == "xiaohongshu" && host_lc == XHS_SHORT_HOST) return xhs_short_path(path);
  const auto& rows = link_patterns();
  const auto it = rows.find(platform);
  if (it == rows.end()) return false;
  const auto& hosts = it->second.hosts;
  return std::find(hosts.begin(), hosts.end(), host_lc) != hosts.end() && it->second.path_ok(path);
}

// ---------------------------------------------------------------------------------------------
// Structure check

bool schema(Connection& connection) {
  std::set<std::string> tables;
  for (const auto& row : connection.query("SELECT name FROM sqlite_master WHERE type='table'")) {
    const SqlValue& name = row["name"];
    if (name.is_text()) tables.insert(name.bytes);
  }
  // The accounts table is optional; when present it is held to its own column list.
  const bool accounts_present = tables.count("accounts") > 0;
  // Table names reach the pragma only from this fixed list.
  std::vector<std::pair<std::string, std::vector<std::string>>> required = {
      {"runs", {"run_id", "version", "snapshot", "fingerprints"}},
      {"entries", {"run_id", "item_index", "platform", "state", "result", "retryable"}},
  };
  if (accounts_present) required.push_back({"accounts", {"run_id", "platform", "account_file", "identity"}});
  for (const auto& [table, columns] : required) {
    if (!tables.count(table)) throw invalid("发布记录结构不受支持或已损坏");
    std::set<std::string> have;
    for (const auto& row : connection.query("PRAGMA table_info(" + table + ")")) {
      const SqlValue& name = row["name"];
      if (name.is_text()) have.insert(name.bytes);
    }
    for (const auto& column : columns) {
      if (!have.count(column)) throw invalid("发布记录结构不受支持或已损坏");
    }
  }
  return accounts_present;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The reader

namespace {

// "file:" URI of an absolute path; every byte but the unreserved ones and "/" is escaped, so no
// character of the path ("?", "#", "%") can reach the query part and change the open mode.
std::string file_uri(const std::string& path) {
  // "/home/a b/x?.db" becomes "file:/home/a%20b/x%3F.db?mode=ro".
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0xF];
    }
  }
  return uri + "?mode=ro";
}

// Refuses anything that is not a regular file: a directory gives EISDIR and every other kind
// ENODEV. Then reads up to 100 bytes, retrying on EINTR and stopping at end of file, so a short
// file yields a shorter header. The descriptor is closed on every path.
std::string read_header(const std::string& path) {
  // Non-blocking, so a FIFO planted at the path cannot hang the history command.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // If fstat itself failed, st is still zeroed and ENODEV is reported.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "not a regular file: " + path);
  }
  std::string header(100, '\0');
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  header.resize(got);
  return header;
}

// lstat does not follow the entry, so even a dangling symbolic link with that name counts as
// present.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Closes the connection on every exit; the open transaction is abandoned, nothing was written.
struct OpenDatabase {
  sqlite3* db = nullptr;
  ~OpenDatabase() { sqlite3_close_v2(db); }
};

}  // namespace

HistoryReader::HistoryReader() : path_(default_path()) {}
HistoryReader::HistoryReader(std::filesystem::path path) : path_(std::move(path)) {}

// Resolves to .vaxo/publish-history.sqlite3 under the home directory.
std::filesystem::path HistoryReader::default_path() {
  return common::homedir::home_directory() / ".vaxo" / "publish-history.sqlite3";
}

// stat follows links, so a dangling link reports ENOENT and counts as absent. Any other failure,
// such as EACCES, becomes RUN-005 with the system error nested.
bool HistoryReader::exists() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  try {
    throw std::system_error(err, std::generic_category(), "stat " + path_.string());
  } catch (...) {
    std::throw_with_nested(detail::io_error());
  }
}

// Checks the file before SQLite sees it, then opens it read-only and holds a read transaction
// while body runs. A HistoryError from body passes through unchanged, and engine or system
// failures become RUN-005 with the cause nested. OpenDatabase closes the handle on every exit,
// which also ends the transaction.
Json HistoryReader::with_connection(const std::function<Json(Connection&)>& body) const {
  OpenDatabase open;
  try {
    std::error_code ec;
    // Links are resolved as far as the path exists, so the header read, the journal-name checks
    // and the open all use the real file's name. filesystem_error derives from system_error and is
    // caught below.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path_), ec);
    if (ec) throw std::filesystem::filesystem_error("resolve", path_, ec);
    const std::string file = resolved.string();
    const std::string header = read_header(file);
    static const std::string_view magic("SQLite format 3\0", 16);
    // In the SQLite file format, header bytes 18 and 19 are both 1 for a rollback-journal database
    // and 2 for a write-ahead-log one. A file with the signature but any other value, or fewer
    // than 20 bytes, is refused. A file without the signature is left for the engine to reject.
    if (header.compare(0, magic.size(), magic) == 0 &&
        (header.size() < 20 || header[18] != '\x01' || header[19] != '\x01')) {
      throw detail::io_error();
    }
    if (entry_exists(file + "-wal") || entry_exists(file + "-shm")) throw detail::io_error();

    const int rc = sqlite3_open_v2(file_uri(file).c_str(), &open.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) throw detail::EngineError(rc, open.db ? sqlite3_errmsg(open.db) : sqlite3_errstr(rc));
    // Waits up to 1000 ms on a lock held elsewhere before a query fails with SQLITE_BUSY.
    sqlite3_busy_timeout(open.db, 1000);
    Connection connection(open.db);
    // In exclusive locking mode the lock, once taken, is kept until the connection closes.
    // query_only then makes the engine refuse any statement that would change the database.
    connection.query("PRAGMA locking_mode=EXCLUSIVE");
    connection.query("PRAGMA query_only=ON");
    connection.query("BEGIN");
    // A last check from inside the transaction: a database that reports "wal" is still refused.
    const auto mode = connection.query("PRAGMA journal_mode");
    if (!mode.empty() && mode.front().size() > 0 && mode.front().at(0).is_text() && mode.front().at(0).bytes == "wal") {
      throw detail::io_error();
    }
    return body(connection);
  } catch (const HistoryError&) {
    throw;
  } catch (const detail::EngineError&) {
    std::throw_with_nested(detail::io_error());
  } catch (const std::system_error&) {
    std::throw_with_nested(detail::io_error());
  }
}

namespace {

Json counts(const std::vector<std::string>& keys) {
  Json c = Json::object();
  for (const auto& k : keys) c[k] = 0;
  return c;
}

}  // namespace

// Builds the full report of one run. It validates the snapshot and loads the entries keyed by
// (item index, platform), which must match the enabled platforms of the items exactly. It loads
// version 2 account identities, then emits result, identity, resume decision and evidence for each
// item and platform in snapshot order, tallying states and resume statuses.
Json HistoryReader::project(Connection& connection, const Row& row, bool accounts_present) const {
  auto [items, fingerprints] = detail::snapshot(row);
  const SqlValue& run_id = row["run_id"];
  const SqlValue& version_v = row["version"];
  // snapshot() has already limited the version to 1 or 2, as INTEGER or REAL, so either cast gives
  // 1 or 2.
  const int version = version_v.is_integer() ? static_cast<int>(version_v.integer) : static_cast<int>(version_v.real);

  std::map<std::pair<std::int64_t, std::string>, Row> entries;
  for (auto& entry : connection.query("SELECT * FROM entries WHERE run_id=?", {run_id.bytes})) {
    const SqlValue& index = entry["item_index"];
    const SqlValue& platform = entry["platform"];
    if (!index.is_integer() || index.integer < 0 || !platform.is_text()) throw detail::invalid("发布记录条目无效");
    auto key = std::make_pair(index.integer, platform.bytes);
    if (entries.count(key)) throw detail::invalid("发布记录条目重复");
    entries.emplace(std::move(key), std::move(entry));
  }
  std::set<std::pair<std::int64_t, std::string>> expected;
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (const auto& p : items[i]["enabled_platforms"]) expected.emplace(static_cast<std::int64_t>(i), p.get<std::string>());
  }
  // Both sides are ordered by (index, platform), so comparing them in step proves the key sets
  // equal. Two items enabling two and one platforms need exactly three entries rows with those
  // keys; an extra or missing row fails.
  if (expected.size() != entries.size() ||
      !std::equal(expected.begin(), expected.end(), entries.begin(), [](const auto& a, const auto& b) { return a == b.first; })) {
    throw detail::invalid("发布记录与原素材或平台不一致");
  }
  detail::AccountsMap accounts;
  // For version 1 runs, or a database without the accounts table, the map stays empty. identity()
  // then skips the lookup (v1) or reports not_recorded.
  if (version == 2 && accounts_present) {
    for (auto& account : connection.query("SELECT * FROM accounts WHERE run_id=?", {run_id.bytes})) {
      auto key = detail::account_key(account["platform"], account["account_file"]);
      if (accounts.find(key)) throw detail::invalid("发布记录中的账号身份重复");
      accounts.rows.emplace_back(std::move(key), std::move(account));
    }
  }

  Json record = Json::object();
  record["database_present"] = true;
  record["run_id"] = run_id.bytes;
  record["version"] = version_v.is_integer() ? Json(version_v.integer) : Json(version_v.real);
  record["created_at"] = nullptr;
  record["items"] = Json::array();
  record["states"] = counts(detail::STATES());
  record["resume"] = counts(detail::RESUME());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    auto optional = [&](const char* key, Json fallback) {
      auto it = item.find(key);
      return it == item.end() ? fallback : *it;
    };
    const bool video = item["content_type"] == "video";
    Json projected = Json::object();
    projected["item_index"] = i;
    projected["content_type"] = item["content_type"];
    // Shows the video path for a video item and the image list for a note, null or [] when absent.
    projected["material"] = video ? optional("video_file", nullptr) : optional("images", Json::array());
    projected["title"] = optional("title", "");
    projected["desc"] = optional("desc", "");
    projected["tags"] = optional("tags", Json::array());
    projected["publish_time"] = optional("publish_time", nullptr);
    Json material = Json::object();
    // These lookups only read existing keys, because snapshot() proved every video and image path
    // is a fingerprint key.
    if (auto v = item.find("video_file"); v != item.end() && v->is_string() && *v != "") {
      material[v->get<std::string>()] = fingerprints[v->get<std::string>()];
    }
    for (const auto& image : optional("images", Json::array())) {
      material[image.get<std::string>()] = fingerprints[image.get<std::string>()];
    }
    projected["material_fingerprints"] = std::move(material);
    projected["platforms"] = Json::array();

    for (const auto& p : item["enabled_platforms"]) {
      const std::string platform = p.get<std::string>();
      const Row& entry = entries.at({static_cast<std::int64_t>(i), platform});
      std::optional<Json> stored = detail::result(entry);
      const std::string state = entry["state"].bytes;
      const std::int64_t retryable = entry["retryable"].integer;
      // Entries not yet started, or failures marked retryable, count as runnable. For these,
      // identity() throws instead of reporting a missing or malformed identity.
      const bool runnable = state == "pending" || (state == "failed" && retryable == 1);
      auto [account_file, identity_status] = detail::identity(item, platform, version, accounts, runnable);
      Json resume = detail::decision(state, retryable, identity_status);
      std::string attribution = "not_confirmed";
      if (stored) {
        const Json link = (*stored)["result_url"];
        // Only a success whose link passes valid_link keeps it. A success with "" gives
        // missing_link, one with an http link gives invalid_link, and a failure stays
        // not_confirmed. In every case except recorded_link, result_url is nulled so an unchecked
        // link never reaches the output.
        if (state == "success") {
          if (link.is_null() || link == "") attribution = "missing_link";
          else attribution = detail::valid_link(platform, link) ? "recorded_link" : "invalid_link";
        }
        if (attribution != "recorded_link") (*stored)["result_url"] = nullptr;
      }
      Json evidence = Json::object();
      evidence["source"] = "local_history";
      evidence["submission"] = state == "success" ? "recorded_success" : state == "pending" ? "not_started" : "not_confirmed";
      evidence["attribution"] = attribution;
      evidence["public_access"] = "not_checked";
      evidence["checks"] = detail::EVIDENCE_CHECKS();

      Json out = Json::object();
      out["platform"] = platform;
      out["state"] = state;
      out["account_file"] = std::move(account_file);
      out["identity_status"] = identity_status;
      out["result"] = stored ? std::move(*stored) : Json(nullptr);
      const std::string status = resume["status"].get<std::string>();
      out["resume"] = std::move(resume);
      out["evidence"] = std::move(evidence);
      projected["platforms"].push_back(std::move(out));
      // counts() pre-filled every key, and result() and decision() allow only listed states and
      // statuses, so get<int>() always finds its key.
      record["states"][state] = record["states"][state].get<int>() + 1;
      record["resume"][status] = record["resume"][status].get<int>() + 1;
    }
    record["items"].push_back(std::move(projected));
  }
  return record;
}

Json HistoryReader::list_runs(const Json& limit) const {
  if (!limit.is_number_integer() || limit.get<std::int64_t>() < 1 || limit.get<std::int64_t>() > 200 ||
      (limit.is_number_unsigned() && limit.get<std::uint64_t>() > 200)) {
    throw detail::invalid("查询数量必须是 1–200 的整数");
  }
  Json report = Json::object();
  report["database_present"] = false;
  report["total"] = 0;
  report["limit"] = limit;
  report["order"] = "insertion_desc";
  report["runs"] = Json::array();
  if (!exists()) return report;
  return with_connection([&](Connection& connection) {
    const bool accounts_present = detail::schema(connection);
    const auto total = connection.query("SELECT COUNT(*) FROM runs");
    report["database_present"] = true;
    report["total"] = total.front().at(0).integer;
    const auto rows = connection.query("SELECT * FROM runs ORDER BY rowid DESC LIMIT ?", {limit.get<std::int64_t>()});
    // Each listed run is fully projected, so one corrupt run among the newest fails the whole
    // listing with its RUN-003 error.
    for (const auto& row : rows) {
      const Json run = project(connection, row, accounts_present);
      Json summary = Json::object();
      summary["run_id"] = run["run_id"];
      summary["version"] = run["version"];
      summary["created_at"] = nullptr;
      // snapshot() guarantees at least one item, so index 0 exists. The title is its stored title,
      // or "" if none was stored.
      summary["title"] = run["items"][0]["title"];
      summary["item_count"] = run["items"].size();
      std::int64_t entry_count = 0;
      // Summing the state counts gives one per platform entry of the run.
      for (const auto& [state, n] : run["states"].items()) entry_count += n.get<std::int64_t>();
      summary["entry_count"] = entry_count;
      summary["states"] = run["states"];
      summary["resume"] = run["resume"];
      report["runs"].push_back(std::move(summary));
    }
    return report;
  });
}

Json HistoryReader::get_run(const Json& run_id) const {
  if (!run_id.is_string() || !detail::is_uuid(run_id.get_ref<const std::string&>())) {
    throw detail::invalid("run_id 格式无效");
  }
  if (!exists()) throw detail::invalid("未找到发布记录");
  return with_connection([&](Connection& connection) {
    const bool accounts_present = detail::schema(connection);
    const auto rows = connection.query("SELECT * FROM runs WHERE run_id=?", {run_id.get<std::string>()});
    // An id that passes the format check but matches no row gives the same RUN-003 error as a
    // missing database.
    if (rows.empty()) throw detail::invalid("未找到发布记录");
    return project(connection, rows.front(), accounts_present);
  });
}

}  // namespace vaxo::publish::ledger_reader
