/*
 * Tests history_command::run, which prints the publish history kept in the data folder of a
 * temporary home. It writes results to out, refusals with a code and a suggested action to err,
 * and returns 0 or 1. The cases are a fresh machine, a recorded run asked for by id, a malformed
 * id, and an empty write-ahead log file beside the database.
 */
#include "host/history_command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "host/publish/history.hpp"
#include "support/history_db.hpp"
#include "support/temp_home.hpp"

using namespace vaxo::testing;

TEST(HistoryCommand, FreshMachinePrintsTheEmptyListAndCreatesNothing) {
  TempHome home;
  std::ostringstream out, err;
  // nullopt asks for the run list. With no database the list is empty and the data folder is not
  // created.
  EXPECT_EQ(vaxo::history_command::run(std::nullopt, out, err), 0);
  EXPECT_EQ(out.str(),
            "[vaxo] 发布历史只读查询；公开访问 / 播放本次未核验\n最近任务：0 / 0（按插入顺序倒序，创建时间未记录）\n暂无发布记录\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
}

TEST(HistoryCommand, ShowsARecordedRunAndReportsRefusalsOnStandardError) {
  TempHome home;
  write_file(home.path() / "v.mp4", "video");
  vaxo::publish::history::HistoryWriter writer;
  nlohmann::ordered_json item = video_item((home.path() / "v.mp4").string(), {"douyin"});
  item["platforms"] = nlohmann::ordered_json::object();
  const std::string id = writer.start_run(nlohmann::ordered_json::array({item}));
  writer.finish_run(id);

  std::ostringstream out, err;
  EXPECT_EQ(vaxo::history_command::run(id, out, err), 0);
  EXPECT_NE(out.str().find("任务：" + id + "（记录版本 2，创建时间未记录）\n"), std::string::npos);
  EXPECT_EQ(err.str(), "");

  std::ostringstream out2, err2;
  EXPECT_EQ(vaxo::history_command::run(std::string("not-a-run"), out2, err2), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(),
            "[vaxo] RUN-003 run_id 格式无效\n[vaxo] 处理建议：检查 run_id 与原发布记录；先用原账号核对平台作品，不改写或自动重发\n");

  // An empty -wal file beside the database makes the read-only query refuse with RUN-005 and
  // return 1.
  write_file(home.data_dir() / "publish-history.sqlite3-wal", "");
  std::ostringstream out3, err3;
  EXPECT_EQ(vaxo::history_command::run(std::nullopt, out3, err3), 1);
  EXPECT_NE(err3.str().find("RUN-005 无法只读查询发布记录"), std::string::npos);
}
