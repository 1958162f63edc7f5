/*
 * Writes the publish history into a SQLite database: one run row holding the items' JSON snapshot
 * and each media file's SHA-256, one entry row per item and enabled platform, and one accounts row
 * per distinct platform and account. HistoryWriter opens its connection lazily in db(). SQLite
 * failures from run() or exec() become RUN-001 with the engine error nested. start_run comes
 * first. mark_running moves an entry from pending to running, record_result writes its outcome,
 * and finish_run confirms the run exists and closes. The reader's own checks vet rows before
 * writing, and a rejection surfaces as RUN-002.
 */
#include "host/publish/history.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "publish/ledger_reader.hpp"
#include "utils/dirutil.hpp"

namespace vaxo::publish::history {

namespace reader = ledger_reader;

namespace {

const char* const WRITE_ACTION = "检查数据目录权限和磁盘空间；保留原数据库文件，处理后重新运行";
const char* const CONTENT_ACTION = "检查发布参数中的素材、账号路径和平台结果；本次内容未写入发布记录";

HistoryError write_error() { return HistoryError("RUN-001", "无法写入发布记录", WRITE_ACTION); }
HistoryError content_error(const std::string& why) {
  return HistoryError("RUN-002", "发布记录内容无效：" + why, CONTENT_ACTION);
}

// Owns one prepared statement for its scope. sqlite3_finalize does nothing on a null pointer, so a
// failed prepare leaves nothing to release.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// Always throws. It builds the reader's EngineError from the return code and the connection's
// message, or from the code's generic text when there is no connection. It then rethrows that
// error nested inside RUN-001, so callers catch one type yet keep the cause.
[[noreturn]] void fail_write(sqlite3* db, int rc) {
  try {
    throw reader::detail::EngineError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  } catch (...) {
    std::throw_with_nested(write_error());
  }
}

using Param = reader::SqlValue;

// Runs one statement with bound parameters; returns the number of rows it changed.
int run(sqlite3* db, const char* sql, const std::vector<Param>& params) {
  Statement st;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st.stmt, nullptr);
  if (rc != SQLITE_OK) fail_write(db, rc);
  // SQLite numbers parameters from 1, so the i-th value binds to index i+1. SQLITE_TRANSIENT makes
  // SQLite copy the text, and any kind other than Integer or Text binds NULL.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int k = static_cast<int>(i) + 1;
    const Param& p = params[i];
    switch (p.kind) {
      case Param::Kind::Integer: rc = sqlite3_bind_int64(st.stmt, k, p.integer); break;
      case Param::Kind::Text:
        rc = sqlite3_bind_text(st.stmt, k, p.bytes.data(), static_cast<int>(p.bytes.size()), SQLITE_TRANSIENT);
        break;
      default: rc = sqlite3_bind_null(st.stmt, k); break;
    }
    if (rc != SQLITE_OK) fail_write(db, rc);
  }
  // Steps until the statement finishes, discarding any rows. Any result other than SQLITE_DONE is
  // a write failure.
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) fail_write(db, rc);
  // Counts the rows changed by the last INSERT, UPDATE or DELETE on this connection. Callers
  // compare it with 1 to learn whether their WHERE clause matched an entry.
  return sqlite3_changes(db);
}

// Takes sixteen bytes from std::random_device, forces the version nibble to 4 and the variant bits
// to 10, and prints them as 8-4-4-4-12 lower-case hex groups. The 32 digits plus 4 hyphens fill 36
// of the 37 chars, leaving room for the terminator.
std::string new_run_id() {
  std::random_device rd;
  std::array<unsigned char, 16> b{};
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Content fingerprint of a media file: SHA-256 of its bytes, lower-case hexadecimal.
std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw content_error("无法读取素材 " + path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  // Reads in 64 KiB blocks. The final short read still sets gcount, so its tail is hashed before
  // the loop stops. Only bad() counts as a read failure, since eof and fail mark the normal end.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw content_error("无法读取素材 " + path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &n);
  std::string hex;
  // Each digest byte becomes two hex digits; for SHA-256 n is 32, which gives 64 characters.
  for (unsigned int i = 0; i < n; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Produces compact output that keeps non-ASCII characters as they are. Invalid UTF-8 is replaced
// rather than thrown, so any items can be stored as text.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The media paths of the items, each once, in first-seen order. Only called on validated shapes
// after the fingerprints are known to be needed, so it tolerates anything.
std::vector<std::string> media_paths(const Json& items) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  // Keeps only non-empty strings. set::insert reports a repeat, so a path used as the video_file
  // of two items is listed once.
  auto add = [&](const Json& p) {
    if (p.is_string() && p != "" && seen.insert(p.get<std::string>()).second) paths.push_back(p.get<std::string>());
  };
  if (!items.is_array()) return paths;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    if (auto v = item.find("video_file"); v != item.end()) add(*v);
    if (auto im = item.find("images"); im != item.end() && im->is_array()) {
      for (const auto& p : *im) add(p);
    }
  }
  return paths;
}

// Throws RUN-002 unless the reader would accept `check`'s subject; the reader's reason is nested.
template <class F>
void as_reader_would(F check) {
  try {
    check();
  } catch (const HistoryError& e) {
    std::throw_with_nested(content_error(e.message));
  }
}

}  // namespace

// Uses the reader's default path, so the writer and the reader open the same file.
HistoryWriter::HistoryWriter() : HistoryWriter(reader::HistoryReader::default_path()) {}
HistoryWriter::HistoryWriter(std::filesystem::path path) : path_(std::move(path)) {}
HistoryWriter::~HistoryWriter() { close(); }

void HistoryWriter::close() {
  // sqlite3_close_v2 does nothing on null, so close may run again, as it does from the destructor
  // after finish_run.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Returns the cached handle once open. On an open failure, SQLite may still hand back a handle.
// db_ is cleared first and that handle is closed only after the error has been built from it, so
// the writer stays closed.
sqlite3* HistoryWriter::db() {
  if (db_) return db_;
  try {
    if (path_.has_parent_path()) utils::dirutil::ensure_dir(path_.parent_path());
  } catch (const std::exception&) {
    std::throw_with_nested(write_error());
  }
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3* failed = db_;
    db_ = nullptr;
    try {
      fail_write(failed, rc);
    } catch (...) {
      sqlite3_close_v2(failed);
      throw;
    }
  }
  // A reader holds its read lock for the length of one query; wait for it rather than fail.
  sqlite3_busy_timeout(db_, 10000);
  try {
    // The reader refuses a write-ahead-log database: keep (or put back) rollback-journal mode.
    exec("PRAGMA journal_mode=DELETE");
    exec(
        "CREATE TABLE IF NOT EXISTS runs (run_id TEXT NOT NULL UNIQUE, version INTEGER NOT NULL, "
        "snapshot TEXT NOT NULL, fingerprints TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS entries (run_id TEXT NOT NULL, item_index INTEGER NOT NULL, "
        "platform TEXT NOT NULL, state TEXT NOT NULL, result TEXT, retryable INTEGER NOT NULL DEFAULT 0, "
        "PRIMARY KEY (run_id, item_index, platform));"
        "CREATE TABLE IF NOT EXISTS accounts (run_id TEXT NOT NULL, platform TEXT NOT NULL, "
        "account_file TEXT, identity TEXT);"
        "CREATE INDEX IF NOT EXISTS accounts_by_run ON accounts (run_id);");
  } catch (...) {
    // A schema failure closes the connection, so the next db() call starts again from the open.
    close();
    throw;
  }
  return db_;
}

void HistoryWriter::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) fail_write(db_, rc);
}

// Every check that can reject the run (absolute media paths, readable media, the reader's snapshot
// check) runs before the database is opened or a transaction begins. A RUN-002 here therefore
// leaves the file untouched.
std::string HistoryWriter::start_run(const Json& items, const Identities& identities) {
  const std::string run_id = new_run_id();
  Json fingerprints = Json::object();
  for (const auto& path : media_paths(items)) {
    if (!std::filesystem::path(path).is_absolute()) throw content_error("素材路径必须是绝对路径 " + path);
    fingerprints[path] = file_sha256(path);
  }
  const std::string snapshot_text = dump(items);
  const std::string fingerprints_text = dump(fingerprints);
  as_reader_would([&] {
    reader::detail::snapshot(reader::Row({"run_id", "version", "snapshot", "fingerprints"},
                                         {Param::of_text(run_id), Param::of_integer(2), Param::of_text(snapshot_text),
                                          Param::of_text(fingerprints_text)}));
  });

  sqlite3* conn = db();
  // BEGIN IMMEDIATE takes the write lock up front. The run, entries and accounts rows then commit
  // together, or roll back together on any exception.
  exec("BEGIN IMMEDIATE");
  try {
    run(conn, "INSERT INTO runs (run_id, version, snapshot, fingerprints) VALUES (?, 2, ?, ?)",
        {Param::of_text(run_id), Param::of_text(snapshot_text), Param::of_text(fingerprints_text)});
    std::set<std::pair<std::string, std::string>> accounts_written;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Json& item = items[i];
      // A missing platforms object reads as empty, so each of that item's accounts is then
      // recorded as null.
      const Json platforms = item.value("platforms", Json::object());
      for (const auto& p : item["enabled_platforms"]) {
        const std::string platform = p.get<std::string>();
        run(conn, "INSERT INTO entries (run_id, item_index, platform, state, result, retryable) "
                  "VALUES (?, ?, ?, 'pending', NULL, 0)",
            {Param::of_text(run_id), Param::of_integer(static_cast<std::int64_t>(i)), Param::of_text(platform)});
        const Json account = platforms.value(platform + "_account", Json(nullptr));
        const std::string account_text = account.is_string() ? account.get<std::string>() : std::string();
        // The key tags a string account with "T" and a missing or non-string one with "N", so an
        // absent account never equals any path. For example, two items on one platform with the
        // same account file add a single accounts row.
        if (!accounts_written.emplace(platform, account.is_string() ? "T" + account_text : "N").second) continue;
        Param identity = Param::null();
        // Looks up the identity by (platform, account path), and only for a string account.
        // Otherwise the row stores NULL.
        if (auto it = identities.find({platform, account_text}); account.is_string() && it != identities.end()) {
          identity = Param::of_text(it->second);
        }
        run(conn, "INSERT INTO accounts (run_id, platform, account_file, identity) VALUES (?, ?, ?, ?)",
            {Param::of_text(run_id), Param::of_text(platform),
             account.is_string() ? Param::of_text(account_text) : Param::null(), identity});
      }
    }
    exec("COMMIT");
  } catch (...) {
    // Ignores ROLLBACK's own result, so the original exception is the one that propagates.
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return run_id;
}

// The state='pending' condition makes this a one-way step. A second call, an unknown run or index,
// or an entry that already has a result changes 0 rows and throws RUN-002.
void HistoryWriter::mark_running(const std::string& run_id, std::size_t item_index, const std::string& platform) {
  const int changed = run(db(),
                          "UPDATE entries SET state='running' WHERE run_id=? AND item_index=? AND platform=? "
                          "AND state='pending'",
                          {Param::of_text(run_id), Param::of_integer(static_cast<std::int64_t>(item_index)),
                           Param::of_text(platform)});
  if (changed != 1) throw content_error("没有可开始的条目 " + platform);
}

void HistoryWriter::record_result(const std::string& run_id, std::size_t item_index, const std::string& platform,
                                  const Json& result) {
  if (!result.is_object() || !result.contains("success") || !result["success"].is_boolean()) {
    throw content_error("平台结果缺少 success");
  }
  const bool success = result["success"].get<bool>();
  // Needs an explicit JSON true in safe_to_retry. A success is never retryable, and a missing,
  // null or non-boolean value counts as not retryable.
  const bool retryable = !success && result.value("safe_to_retry", Json(nullptr)) == true;
  const std::string state = success ? "success" : "failed";
  const std::string text = dump(result);
  // The reader's result check sees exactly the state, flag and text that will be stored.
  as_reader_would([&] {
    reader::detail::result(reader::Row({"state", "retryable", "result"},
                                       {Param::of_text(state), Param::of_integer(retryable ? 1 : 0), Param::of_text(text)}));
  });
  // Also accepts pending, so a result can be recorded without mark_running. A second result for
  // the same entry matches no row and throws.
  const int changed = run(db(),
                          "UPDATE entries SET state=?, result=?, retryable=? WHERE run_id=? AND item_index=? "
                          "AND platform=? AND state IN ('pending', 'running')",
                          {Param::of_text(state), Param::of_text(text), Param::of_integer(retryable ? 1 : 0),
                           Param::of_text(run_id), Param::of_integer(static_cast<std::int64_t>(item_index)),
                           Param::of_text(platform)});
  if (changed != 1) throw content_error("没有待记录结果的条目 " + platform);
}

// Only tells found from not found. The statement is finalised before close so no statement stays
// open on the connection. When the lookup itself succeeds, the connection is closed even for a
// missing run, before RUN-002 is thrown.
void HistoryWriter::finish_run(const std::string& run_id) {
  Statement st;
  sqlite3* conn = db();
  int rc = sqlite3_prepare_v2(conn, "SELECT 1 FROM runs WHERE run_id=?", -1, &st.stmt, nullptr);
  if (rc != SQLITE_OK) fail_write(conn, rc);
  sqlite3_bind_text(st.stmt, 1, run_id.c_str(), -1, SQLITE_TRANSIENT);
  rc = sqlite3_step(st.stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail_write(conn, rc);
  const bool found = rc == SQLITE_ROW;
  sqlite3_finalize(st.stmt);
  st.stmt = nullptr;
  close();
  if (!found) throw content_error("没有这个发布任务 " + run_id);
}

}  // namespace vaxo::publish::history
