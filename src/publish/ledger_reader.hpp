#pragma once
// Read-only projections of stored publish decisions, never a resume permit.
//
// HistoryReader reads the existing publish-history database in one snapshot without creating or
// upgrading it. Every stored value is validated and never repaired: the first failing test raises
// the RUN-003 HistoryError naming the broken part; a database that cannot be read safely read-only
// raises RUN-005.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/ledger_faults.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vaxo::publish::ledger_reader {

using ledger_faults::HistoryError;
using Json = nlohmann::ordered_json;

// One value as SQLite hands it back, with its storage class kept: the checks refuse a REAL where
// they want an INTEGER, a BLOB where they want TEXT, and so on.
struct SqlValue {
  enum class Kind { Null, Integer, Real, Text, Blob };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string bytes;  // Text (UTF-8 as stored) or Blob

  static SqlValue null() { return {}; }
  static SqlValue of_integer(std::int64_t v) { return {Kind::Integer, v, 0.0, {}}; }
  static SqlValue of_real(double v) { return {Kind::Real, 0, v, {}}; }
  static SqlValue of_text(std::string v) { return {Kind::Text, 0, 0.0, std::move(v)}; }
  static SqlValue of_blob(std::string v) { return {Kind::Blob, 0, 0.0, std::move(v)}; }
  bool is_null() const { return kind == Kind::Null; }
  bool is_text() const { return kind == Kind::Text; }
  bool is_integer() const { return kind == Kind::Integer; }
};

// One result row, read by column name (or by position). The rows of one select share its column
// names.
class Row {
 public:
  using Names = std::shared_ptr<const std::vector<std::string>>;
  Row() = default;
  Row(std::vector<std::string> names, std::vector<SqlValue> values);
  Row(Names names, std::vector<SqlValue> values);
  // Throws vaxo::KeyError for a column the row lacks.
  const SqlValue& operator[](std::string_view column) const;
  const SqlValue& at(std::size_t position) const { return values_.at(position); }
  std::size_t size() const { return values_.size(); }

 private:
  Names names_;
  std::vector<SqlValue> values_;
};

// A statement parameter: every value reaches SQLite bound, never spliced into the statement text.
using SqlParam = std::variant<std::int64_t, std::string>;

// The open read-only connection of one read scope. Each statement text is prepared once per
// connection and bound anew on every use. Engine failures throw detail::EngineError, which the
// scope turns into RUN-005.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  std::vector<Row> query(const std::string& sql, const std::vector<SqlParam>& params = {});

 private:
  struct Prepared {
    std::string sql;
    sqlite3_stmt* stmt;
    Row::Names names;
  };
  Prepared& prepared(const std::string& sql);

  sqlite3* db_;
  std::vector<Prepared> statements_;
};

class HistoryReader {
 public:
  // With no path: the home directory's ".vaxo/publish-history.sqlite3". A given path is kept as it
  // is (not made absolute, "~" not expanded). Construction touches no file.
  HistoryReader();
  explicit HistoryReader(std::filesystem::path path);

  // ~/.vaxo/publish-history.sqlite3, built from the home directory itself (HOME, else the
  // password database), never from the configuration module.
  static std::filesystem::path default_path();
  const std::filesystem::path& path() const { return path_; }

  // The list report of the newest runs: database_present, total, limit, order, runs. `limit` must
  // be an integer (not a boolean, real or text) from 1 to 200.
  Json list_runs(const Json& limit = 20) const;
  // The full run record of one run; `run_id` must be a lower-case hyphenated UUID text.
  Json get_run(const Json& run_id) const;

  // Whether the file exists (status of the path as stored, links followed). A failure other than
  // absence (not a directory, permission denied) is RUN-005.
  bool exists() const;
  // The read scope: opens the file read-only after the header and "-wal"/"-shm" refusals, holds
  // one read transaction under exclusive locking and query-only mode, runs `body` on the
  // connection and closes it on every exit. Engine and operating-system failures (also those of
  // `body`) become RUN-005 with the failure nested as cause; anything else passes unchanged.
  Json with_connection(const std::function<Json(Connection&)>& body) const;

 private:
  // The full run record of one runs row.
  Json project(Connection& connection, const Row& row, bool accounts_present) const;
  // The run summary of one runs row: the same checks in the same order as project, building only
  // what a listed run shows.
  Json summarize(Connection& connection, const Row& row, bool accounts_present) const;

  std::filesystem::path path_;
};

// The steps of the reader, one job each. Internal to the history reader; declared here so that
// tests can hold each rule on its own.
namespace detail {

// Thrown by Connection for any engine failure.
class EngineError : public std::runtime_error {
 public:
  EngineError(int code, const std::string& what) : std::runtime_error(what), code(code) {}
  int code;
};

extern const char* const DEFAULT_INVALID_MESSAGE;  // "发布记录不存在或已损坏"
// RUN-003 with `message` and the fixed action. Builds the error; the caller throws it.
HistoryError invalid(const std::string& message = DEFAULT_INVALID_MESSAGE);
// RUN-005 with its fixed message and action.
HistoryError io_error();

// The four entry states and the four resume statuses, in their order.
const std::vector<std::string>& STATES();
const std::vector<std::string>& RESUME();
// The seven fields of a returned stored result, in their order.
const std::vector<std::string>& RESULT_FIELDS();
const std::vector<std::string>& RESUME_CHECKS();
const std::vector<std::string>& EVIDENCE_CHECKS();

bool is_uuid(std::string_view text);            // lower-case hyphenated UUID, whole text
bool is_sha256_hex(std::string_view text);       // 64 lower-case hexadecimal digits
bool is_identity_digest(std::string_view text);  // "sha256-v1:" and 64 lower-case hex digits

// A stored JSON text, read strictly (common/strict_json): exactly one RFC 8259 value; a NUL byte,
// repeated keys (after unescaping), NaN/Infinity, a leading byte-order mark and excessive nesting
// refused. Every number literal is a number: integers of any width exact (wider than 64 bits as
// strict_json's wide integers), reals beyond the double range infinite. A BLOB is decoded first
// (UTF-8, or UTF-16/32 when a byte-order mark or the zero-byte pattern says so); any other storage
// class is refused. Every failure throws RUN-003 with the default message and the parse failure
// nested.
Json strict_json(const SqlValue& value);
Json strict_json(std::string_view text);

// The member `key` of a JSON object, or null when it has none.
const Json* member(const Json& object, const char* key);

// An absolute path text in POSIX or Windows form; never throws.
bool absolute_path(const Json& value);
bool absolute_path_text(std::string_view text);
// The ISO 8601 forms accepted for a scheduled time; throws std::invalid_argument otherwise.
void parse_iso8601(std::string_view text);

// Validates a runs row; returns (snapshot items, fingerprints) exactly as parsed.
std::pair<Json, Json> snapshot(const Row& row);
// Validates an entry's state, retry flag and stored result; no value while pending or running.
std::optional<Json> result(const Row& entry);
// The same checks as result, without building the record.
void check_result(const Row& entry);

// A stored account row found by (platform, account file), compared as the database holds them.
using AccountKey = std::pair<std::string, std::string>;
struct AccountsMap {
  std::vector<std::pair<AccountKey, Row>> rows;
  const Row* find(const AccountKey& key) const;
};
AccountKey account_key(const SqlValue& platform, const SqlValue& account_file);
AccountKey account_key(const std::string& platform, const Json& account_file);

// (recorded account path or null, identity status).
std::pair<Json, std::string> identity(const Json& item, const std::string& platform, int version,
                                      const AccountsMap& accounts, bool runnable);
Json decision(const std::string& state, std::int64_t retryable, const std::string& identity);
// The status word of that decision alone.
const char* decision_status(const std::string& state, std::int64_t retryable, const std::string& identity);

// Whether a stored result link has the shape of the platform's public work page.
bool valid_link(const std::string& platform, const Json& value);

// Checks the required tables and columns; true when an `accounts` table exists.
bool schema(Connection& connection);

}  // namespace detail

}  // namespace vaxo::publish::ledger_reader
