#pragma once
// Host stand-in: the publish-history writer.
//
// Keeps ~/.vaxo/publish-history.sqlite3 in rollback-journal mode (never write-ahead log, and no
// "-wal" or "-shm" file beside it), in exactly the form the history reader reads back: tables
// runs, entries and accounts, record format version 2, every run validated by the reader's own
// checks before it is written so that a recorded run can always be shown.
//
// How the orchestrator uses it, one HistoryWriter per publish run:
//   HistoryWriter writer;                                    // or HistoryWriter(path)
//   std::string run_id = writer.start_run(items, identities); // before the first upload
//   writer.mark_running(run_id, item_index, platform);      // just before a platform's submission
//   writer.record_result(run_id, item_index, platform, result); // when its result record arrives
//   writer.finish_run(run_id);                              // when the run ends
// An entry never marked stays "pending" (not started); one marked but never given a result stays
// "running" (outcome unconfirmed), which is what the history shows and what a resume must respect.
//
// Failures throw HistoryError: "RUN-001" when the database cannot be written, "RUN-002" when the
// run's content would not be a valid record (nothing is written then).
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "publish/ledger_faults.hpp"

struct sqlite3;

namespace vaxo::publish::history {

// The history's one error type, the very same type the reader and the account guard use.
using HistoryError = ledger_faults::HistoryError;
using Json = nlohmann::ordered_json;

// (platform key, account file path) -> identity digest the account guard took for that account.
// An account of the run without an entry here is recorded as unbound.
using Identities = std::map<std::pair<std::string, std::string>, std::string>;

class HistoryWriter {
 public:
  HistoryWriter();  // ~/.vaxo/publish-history.sqlite3
  explicit HistoryWriter(std::filesystem::path path);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Records a new run: `items` is the list of snapshot items (content_type, enabled_platforms,
  // platforms with "<platform>_account" paths, title, desc, tags, publish_time, images,
  // video_file; media and account paths absolute). The content fingerprint (SHA-256) of every
  // media file is taken now. One "pending" entry per item and enabled platform, one accounts row
  // per platform and account path. Returns the new run identifier (a lower-case UUID).
  std::string start_run(const Json& items, const Identities& identities = {});
  // The platform's submission of the item starts now.
  void mark_running(const std::string& run_id, std::size_t item_index, const std::string& platform);
  // The platform's result record (success, message, error_code, result_url, result_id,
  // safe_to_retry, action, ...). A failure marked safe_to_retry may be submitted again.
  void record_result(const std::string& run_id, std::size_t item_index, const std::string& platform,
                     const Json& result);
  // The run is over: checks that it was recorded and lets the connection go.
  void finish_run(const std::string& run_id);

 private:
  sqlite3* db();
  void exec(const std::string& sql);
  void close();

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
};

}  // namespace vaxo::publish::history
