/*
 * Builds SQLite history databases for tests: it opens or creates a file and creates untyped runs,
 * entries and optional accounts tables. It inserts rows of HistoryValues bound by their kind. Free
 * helpers make HistoryValues and canned values: zero-padded run ids, repeated-character hashes,
 * result and item JSON. add_simple_run uses them to write one complete run with its entry and
 * account. Every SQLite status other than OK, DONE or ROW becomes std::runtime_error carrying the
 * library's message.
 */
#include "support/history_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vaxo::testing {

namespace {
void check(sqlite3* db, int rc, const std::string& what) {
  // DONE and ROW count as success here, so the same check serves exec, prepare and step.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    // The connection's message is used when there is one, else the static text for the code.
    throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}
}  // namespace

HistoryDb::HistoryDb(const std::filesystem::path& path) {
  check(db_, sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), "open");
}

// sqlite3_close_v2 accepts a null handle and defers closing while statements remain unfinalized.
HistoryDb::~HistoryDb() { sqlite3_close_v2(db_); }

void HistoryDb::exec(const std::string& sql) {
  check(db_, sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), sql);
}

void HistoryDb::insert(const std::string& table, const std::vector<HistoryValue>& values) {
  // One "?" per value: four values give "INSERT INTO runs VALUES (?, ?, ?, ?)". The table name is
  // pasted in as given.
  std::string sql = "INSERT INTO " + table + " VALUES (";
  for (std::size_t i = 0; i < values.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  sqlite3_stmt* st = nullptr;
  check(db_, sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), sql);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite parameter indexes start at 1.
    const int k = static_cast<int>(i) + 1;
    const auto& v = values[i];
    switch (v.kind) {
      case HistoryValue::Kind::Null: sqlite3_bind_null(st, k); break;
      case HistoryValue::Kind::Integer: sqlite3_bind_int64(st, k, v.integer); break;
      case HistoryValue::Kind::Real: sqlite3_bind_double(st, k, v.real); break;
      case HistoryValue::Kind::Text:
        // The explicit byte length keeps embedded NULs. SQLITE_TRANSIENT makes SQLite copy the
        // bytes before this call returns.
        sqlite3_bind_text(st, k, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
        break;
      case HistoryValue::Kind::Blob:
        sqlite3_bind_blob(st, k, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
        break;
    }
  }
  const int rc = sqlite3_step(st);
  // The statement is finalized before the status check, so it is freed even when the step fails.
  sqlite3_finalize(st);
  check(db_, rc, sql);
}

void HistoryDb::create_tables(bool accounts) {
  // The columns have no declared types, so each bound value keeps its own storage class. This lets
  // tests store values of unexpected kinds.
  exec("CREATE TABLE runs (run_id, version, snapshot, fingerprints)");
  exec("CREATE TABLE entries (run_id, item_index, platform, state, result, retryable)");
  if (accounts) exec("CREATE TABLE accounts (run_id, platform, account_file, identity)");
}

void HistoryDb::add_run(const std::string& run_id, const HistoryValue& version, const Json& items,
                        const Json& fingerprints) {
  // Items and fingerprints are stored as their JSON text.
  insert("runs", {text(run_id), version, text(items.dump()), text(fingerprints.dump())});
}

void HistoryDb::add_entry(const std::string& run_id, const HistoryValue& item_index, const HistoryValue& platform,
                          const HistoryValue& state, const HistoryValue& result, const HistoryValue& retryable) {
  insert("entries", {text(run_id), item_index, platform, state, result, retryable});
}

void HistoryDb::add_account(const std::string& run_id, const std::string& platform, const HistoryValue& account_file,
                            const HistoryValue& identity) {
  insert("accounts", {text(run_id), text(platform), account_file, identity});
}

HistoryValue text(const std::string& s) { return HistoryValue::of_text(s); }
HistoryValue integer(long long n) { return HistoryValue::of_integer(n); }
HistoryValue real(double d) { return HistoryValue::of_real(d); }
HistoryValue null() { return HistoryValue::null(); }
HistoryValue blob(const std::string& bytes) { return HistoryValue::of_blob(bytes); }

std::string run_uuid(int n) {
  char buf[40];
  // Zero-pads n to twelve digits, for example 7 gives "00000000-0000-4000-8000-000000000007".
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string sha(char c) { return std::string(64, c); }
std::string digest(char c) { return "sha256-v1:" + std::string(64, c); }

std::string stored_result(bool success, const Json& extra) {
  Json r = Json::object();
  r["success"] = success;
  // Keys from extra are applied after "success", so an extra "success" key overrides it.
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r.dump();
}

Json video_item(const std::string& video, const std::vector<std::string>& platforms) {
  Json item = Json::object();
  item["content_type"] = "video";
  item["enabled_platforms"] = platforms;
  Json accounts = Json::object();
  // Each platform gets a "<platform>_account" path, for example "x" gives "x_account" set to
  // "/acc/x.json".
  for (const auto& p : platforms) accounts[p + "_account"] = "/acc/" + p + ".json";
  item["platforms"] = accounts;
  item["title"] = "title";
  item["video_file"] = video;
  return item;
}

Json fingerprints_for(const std::vector<std::string>& paths) {
  Json f = Json::object();
  for (const auto& p : paths) f[p] = sha();
  return f;
}

// For n = 3, writes a version-2 run with the video "/media/3.mp4", a successful entry at index 0
// whose result_url ends in 1003, and one account row.
void add_simple_run(HistoryDb& db, int n, const std::string& title) {
  const std::string id = run_uuid(n);
  const std::string video = "/media/" + std::to_string(n) + ".mp4";
  Json item = video_item(video, {"douyin"});
  item["title"] = title;
  db.add_run(id, integer(2), Json::array({item}), fingerprints_for({video}));
  db.add_entry(id, integer(0), text("douyin"), text("success"),
               text(stored_result(true, {{"result_url", "https://www.douyin.com/video/" + std::to_string(1000 + n)}})),
               integer(0));
  db.add_account(id, "douyin", text("/acc/douyin.json"), text(digest()));
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted because directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vaxo::testing
