/*
 * Tests HistoryWriter, which records publishing runs in an SQLite file, against the ledger reader
 * that reads them back. start_run creates a run from a JSON array of items, and returns its id.
 * Each item and platform entry then goes through mark_running and record_result, and finish_run
 * closes the run. The Writer fixture keeps media, account paths and the database under one
 * temporary folder. The tests check that recorded runs read back with derived states and
 * fingerprints, that input the reader would refuse gets RUN-002, that the file ends in
 * rollback-journal mode, and where the default path lies.
 */
#include "host/publish/history.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <type_traits>

#include "publish/ledger_faults.hpp"
#include "publish/ledger_reader.hpp"
#include "support/history_db.hpp"
#include "support/temp_home.hpp"

namespace history = vaxo::publish::history;
namespace lr = vaxo::publish::ledger_reader;
using history::HistoryWriter;
using history::Json;
using namespace vaxo::testing;
namespace fs = std::filesystem;

static_assert(std::is_same_v<history::HistoryError, vaxo::publish::ledger_faults::HistoryError>);

namespace {

class Writer : public ::testing::Test {
 protected:
  // The media must exist before start_run, because a missing media file is refused.
  void SetUp() override {
    write_file(video(), "abc");
    write_file(image(), "image bytes");
  }
  // Nothing in the fixture creates the db folder, so the writer must create it on its first write.
  fs::path file() const { return dir.path() / "db" / "publish-history.sqlite3"; }
  std::string video() const { return (dir.path() / "media" / "v.mp4").string(); }
  std::string image() const { return (dir.path() / "media" / "i.jpg").string(); }
  std::string account(const std::string& platform) const { return (dir.path() / (platform + ".json")).string(); }

  Json items() const {
    Json v = Json::object();
    v["content_type"] = "video";
    v["enabled_platforms"] = {"douyin", "bilibili"};
    v["platforms"] = {{"douyin_account", account("douyin")}, {"bilibili_account", account("bilibili")}};
    v["title"] = "视频";
    v["tags"] = {"t"};
    v["publish_time"] = nullptr;
    v["video_file"] = video();
    Json n = Json::object();
    n["content_type"] = "note";
    n["enabled_platforms"] = {"xiaohongshu"};
    n["platforms"] = {{"xiaohongshu_account", account("xiaohongshu")}};
    // The note lists the video file among its images, so one file is media for two items.
    n["images"] = {image(), video()};
    return Json::array({v, n});
  }

  // Bytes 18 and 19 of an SQLite header are the write and read format versions: 1 for a rollback
  // journal, 2 for WAL.
  std::string header_versions() const {
    const std::string bytes = read_file(file());
    return {bytes[18], bytes[19]};
  }

  // Entries are indexed by item position and then by position in enabled_platforms. For example,
  // entry(run, 0, 1) is the video's bilibili entry.
  Json entry(const Json& run, std::size_t item, std::size_t platform) const {
    return run["items"][item]["platforms"][platform];
  }

  TempDir dir;
};

// Counts rows in the runs table directly through SQLite, without the reader.
int count_runs(const fs::path& path) {
  HistoryDb db(path);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.raw(), "SELECT COUNT(*) FROM runs", -1, &st, nullptr);
  sqlite3_step(st);
  const int n = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return n;
}

}  // namespace

TEST_F(Writer, RunRecordedByTheWriterReadsBackInRollbackJournalMode) {
  HistoryWriter writer(file());
  // Account digests are given for the two video platforms only. The note's xiaohongshu entry has
  // none and reads back unbound.
  const std::string id = writer.start_run(items(), {{{"douyin", account("douyin")}, digest()},
                                                    {{"bilibili", account("bilibili")}, digest('c')}});
  EXPECT_TRUE(lr::detail::is_uuid(id));
  writer.mark_running(id, 0, "douyin");
  writer.record_result(id, 0, "douyin",
                       {{"success", true}, {"message", "ok"}, {"result_url", "https://www.douyin.com/video/1"},
                        {"result_id", "1"}, {"account_issue", false}});
  writer.mark_running(id, 0, "bilibili");
  writer.record_result(id, 0, "bilibili", {{"success", false}, {"message", "网络错误"}, {"safe_to_retry", true}});
  writer.finish_run(id);

  EXPECT_EQ(header_versions(), std::string("\x01\x01", 2));
  // After the writer is done, only the database file is left, with no journal or WAL file beside
  // it.
  EXPECT_EQ(folder_names(file().parent_path()), std::vector<std::string>{"publish-history.sqlite3"});
  const lr::HistoryReader reader(file());
  const Json list = reader.list_runs();
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["runs"][0]["title"], "视频");
  const Json run = reader.get_run(id);
  EXPECT_EQ(run["version"], 2);
  // SHA-256 of the bytes "abc".
  EXPECT_EQ(run["items"][0]["material_fingerprints"][video()],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(entry(run, 0, 0)["state"], "success");
  EXPECT_EQ(entry(run, 0, 0)["identity_status"], "bound");
  EXPECT_EQ(entry(run, 0, 0)["evidence"]["attribution"], "recorded_link");
  EXPECT_EQ(entry(run, 0, 1)["state"], "failed");
  EXPECT_EQ(entry(run, 0, 1)["resume"]["status"], "requires_checks");
  EXPECT_EQ(entry(run, 1, 0)["state"], "pending");
  EXPECT_EQ(entry(run, 1, 0)["identity_status"], "unbound");
  EXPECT_EQ(entry(run, 1, 0)["account_file"], account("xiaohongshu"));
  // There is one success, one failure and the note's entry that never started. No entry is left
  // running.
  EXPECT_EQ(run["states"].dump(), R"({"pending":1,"running":0,"success":1,"failed":1})");
}

TEST_F(Writer, AnUnansweredSubmissionStaysUnconfirmed) {
  HistoryWriter writer(file());
  const std::string id = writer.start_run(items());
  writer.mark_running(id, 0, "douyin");
  // douyin is marked running but never answered, and bilibili fails without safe_to_retry. Both
  // read back with resume error RUN-004.
  writer.record_result(id, 0, "bilibili", {{"success", false}});  // not safe to retry
  writer.finish_run(id);
  const Json run = lr::HistoryReader(file()).get_run(id);
  EXPECT_EQ(entry(run, 0, 0)["state"], "running");
  EXPECT_EQ(entry(run, 0, 0)["resume"]["error_code"], "RUN-004");
  EXPECT_EQ(entry(run, 0, 1)["resume"]["error_code"], "RUN-004");
}

TEST_F(Writer, ContentTheReaderWouldRefuseIsNeverWritten) {
  HistoryWriter writer(file());
  const std::string id = writer.start_run(items());
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  Json relative_account = items();
  relative_account[0]["platforms"]["douyin_account"] = "douyin.json";
  Json unknown_platform = items();
  unknown_platform[0]["enabled_platforms"] = {"tiktok"};
  Json missing_media = items();
  missing_media[0]["video_file"] = (dir.path() / "absent.mp4").string();
  // Each case must throw HistoryError with code RUN-002 and a non-empty action. "unknown run" uses
  // a well-formed id that no run has.
  const std::vector<Case> cases = {
      {"relative account path", [&] { writer.start_run(relative_account); }},
      {"unknown platform key", [&] { writer.start_run(unknown_platform); }},
      {"missing media file", [&] { writer.start_run(missing_media); }},
      {"empty run", [&] { writer.start_run(Json::array()); }},
      {"result id 0", [&] { writer.record_result(id, 0, "douyin", {{"success", true}, {"result_id", 0}}); }},
      {"result without success", [&] { writer.record_result(id, 0, "douyin", {{"message", "x"}}); }},
      {"entry not in the run", [&] { writer.record_result(id, 1, "douyin", {{"success", true}}); }},
      {"unknown run", [&] { writer.mark_running(run_uuid(77), 0, "douyin"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "accepted";
    } catch (const history::HistoryError& e) {
      EXPECT_EQ(e.code, "RUN-002");
      EXPECT_FALSE(e.action.empty());
    }
  }
  // A second result for an entry that already has one is refused. After all the refusals only the
  // first run exists, and its douyin entry stays success.
  writer.record_result(id, 0, "douyin", {{"success", true}});
  EXPECT_THROW(writer.record_result(id, 0, "douyin", {{"success", false}}), history::HistoryError);
  writer.finish_run(id);
  EXPECT_EQ(count_runs(file()), 1);
  EXPECT_EQ(entry(lr::HistoryReader(file()).get_run(id), 0, 0)["state"], "success");
}

TEST_F(Writer, PutsAWriteAheadLogDatabaseBackIntoRollbackMode) {
  // Plain SQLite first switches the database to WAL, so the header reads 2. The writer must bring
  // it back to 1.
  fs::create_directories(file().parent_path());
  {
    HistoryDb db(file());
    db.exec("PRAGMA journal_mode=WAL");
  }
  EXPECT_EQ(header_versions(), std::string("\x02\x02", 2));
  HistoryWriter writer(file());
  const std::string id = writer.start_run(items());
  writer.finish_run(id);
  EXPECT_EQ(header_versions(), std::string("\x01\x01", 2));
  EXPECT_EQ(lr::HistoryReader(file()).list_runs()["total"], 1);
}

TEST_F(Writer, UnwritableLocationGivesTheWriteError) {
  // A regular file stands where the parent folder should be. The writer is still built, and
  // start_run fails with RUN-001.
  write_file(dir.path() / "plain", "x");
  HistoryWriter writer(dir.path() / "plain" / "h.sqlite3");
  try {
    writer.start_run(items());
    FAIL() << "no error";
  } catch (const history::HistoryError& e) {
    EXPECT_EQ(e.code, "RUN-001");
    EXPECT_EQ(e.message, "无法写入发布记录");
  }
}

TEST(WriterDefaultPath, IsTheReadersDefault) {
  TempHome home;
  // With no path given, the writer uses publish-history.sqlite3 in the temporary home's data
  // folder.
  EXPECT_EQ(HistoryWriter().path(), home.data_dir() / "publish-history.sqlite3");
}
