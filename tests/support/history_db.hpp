#pragma once
// Publish-history databases for tests, built with the SQLite C API. Tables are created untyped and
// keyless unless a case says otherwise, so a case can store duplicates and any storage class.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/ledger_reader.hpp"

struct sqlite3;

namespace vaxo::testing {

using HistoryValue = publish::ledger_reader::SqlValue;
using Json = nlohmann::ordered_json;

class HistoryDb {
 public:
  explicit HistoryDb(const std::filesystem::path& path);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  void exec(const std::string& sql);
  // INSERT INTO table VALUES (?, ?, ...) with the values bound as given.
  void insert(const std::string& table, const std::vector<HistoryValue>& values);
  // runs, entries and (when `accounts`) accounts with exactly the columns the reader needs.
  void create_tables(bool accounts = true);
  void add_run(const std::string& run_id, const HistoryValue& version, const Json& items, const Json& fingerprints);
  void add_entry(const std::string& run_id, const HistoryValue& item_index, const HistoryValue& platform,
                 const HistoryValue& state, const HistoryValue& result, const HistoryValue& retryable);
  void add_account(const std::string& run_id, const std::string& platform, const HistoryValue& account_file,
                   const HistoryValue& identity);
  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

HistoryValue text(const std::string& s);
HistoryValue integer(long long n);
HistoryValue real(double d);
HistoryValue null();
HistoryValue blob(const std::string& bytes);

// A lower-case UUID numbered n: "00000000-0000-4000-8000-" and n in 12 digits.
std::string run_uuid(int n);
// 64 times the hexadecimal digit c, and the identity digest made of it.
std::string sha(char c = 'a');
std::string digest(char c = 'b');
// A stored result with `success` and optional extra members.
std::string stored_result(bool success, const Json& extra = Json::object());

// A video item at `video` for the given platforms, each with the account file "/acc/<platform>.json".
Json video_item(const std::string& video, const std::vector<std::string>& platforms);
// The fingerprints object for the given paths.
Json fingerprints_for(const std::vector<std::string>& paths);

// One valid version-2 run with one video item "/media/<n>.mp4" on douyin, its entry in `state`
// (success with a valid link) and a bound account row.
void add_simple_run(HistoryDb& db, int n, const std::string& title = "title");

// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& dir);

}  // namespace vaxo::testing
