/*
 * Checks print_history, which writes a history report to a stream: a list of runs in the
 * history_list mode and one run's report in any other mode, both after the fixed HEADER line.
 * detail::text renders stored values for display, escaping what could break a line. A run report
 * goes item by item, then through each platform entry's account, result, attribution, resume
 * decision and check steps. It stops with KeyError at the first missing field or unknown code
 * word, writing no partial line.
 */
#include "publish/ledger_printer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "errors.hpp"
#include "publish/ledger_reader.hpp"
#include "support/history_db.hpp"
#include "support/temp_home.hpp"

namespace lp = vaxo::publish::ledger_printer;
namespace lr = vaxo::publish::ledger_reader;
using lp::Json;
using namespace vaxo::testing;

namespace {

// Captures everything one print_history call writes.
std::string printed(const Json& history, std::string_view mode) {
  std::ostringstream out;
  lp::print_history(history, mode, out);
  return out.str();
}

// First line of every report, in both modes.
const char* const HEADER = "[vaxo] 发布历史只读查询；公开访问 / 播放本次未核验\n";

}  // namespace

TEST(LedgerPrinterText, SafeTextOfValues) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"abc", "abc"},
      {"", ""},
      {"中文标题", "中文标题"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\media\\a.mp4", "C:\\\\media\\\\a.mp4"},
      {"line one\nline two\r\t", "line one\\nline two\\r\\t"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {"\x7f", "\\u007f"},
      {"\xC2\x85", "\\u0085"},
      {"a\xE2\x80\x8B" "b", "a\\u200bb"},
      {"\xE2\x80\xAE" "evil", "\\u202eevil"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"\xEF\xBB\xBF", "\\ufeff"},
      {"\xF3\xA0\x80\x81", "\\ue0001"},
      {Json(nullptr), "null"},
      {Json(42), "42"},
      {Json(true), "true"},
      {Json::array(), "[]"},
      {Json::array({"a", "b"}), "[\"a\", \"b\"]"},
      {Json::array({"x\ny", "\xE2\x80\xAE"}), "[\"x\\ny\", \"\\u202e\"]"},
      {Json{{"k", 1}, {"z", Json::array({1, 2})}}, "{\"k\": 1, \"z\": [1, 2]}"},
  };
  for (const auto& [value, expected] : cases) {
    // The dumped value names the failing case.
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(lp::detail::text(value), expected);
  }
}

TEST(LedgerPrinterList, EmptyHistoryPrintsThreeLines) {
  // With no database, the list has three lines: the header, a count line of 0 / 0 and the
  // empty-history line.
  const Json empty = Json::parse(R"({"database_present":false,"total":0,"limit":20,"order":"insertion_desc","runs":[]})");
  EXPECT_EQ(printed(empty, "history_list"),
            std::string(HEADER) + "最近任务：0 / 0（按插入顺序倒序，创建时间未记录）\n暂无发布记录\n");
}

TEST(LedgerPrinterList, RunLinesWithStateSummaries) {
  // Two of seven runs are shown because the limit is 2; the count line reads shown / total.
  Json report = Json::parse(R"({"database_present":true,"total":7,"limit":2,"order":"insertion_desc","runs":[
    {"run_id":"00000000-0000-4000-8000-000000000002","version":2,"created_at":null,"title":"多行\n标题",
     "item_count":1,"entry_count":1,"states":{"pending":0,"running":0,"success":1,"failed":0},"resume":{}},
    {"run_id":"00000000-0000-4000-8000-000000000001","version":1,"created_at":null,"title":"",
     "item_count":3,"entry_count":0,"states":{},"resume":{}}]})");
  // A title's newline prints escaped, so each run stays on one line. An empty title leaves a
  // single blank between two separators, and an empty states map ends the line with nothing after
  // the last separator.
  EXPECT_EQ(printed(report, "history_list"),
            std::string(HEADER) +
                "最近任务：2 / 7（按插入顺序倒序，创建时间未记录）\n"
                "00000000-0000-4000-8000-000000000002 | 多行\\n标题 | 1 个素材 | 未开始 0，进行中或提交未确认 0，记录成功 1，记录失败 0\n"
                "00000000-0000-4000-8000-000000000001 |  | 3 个素材 | \n"
                "查看任务详情：vaxo --history RUN_ID\n");
}

TEST(LedgerPrinterRun, ReportOfARealRunByteForByte) {
  // Builds a real database through HistoryDb and reads it back with HistoryReader, so the reader's
  // output and the printer are checked together.
  TempDir dir;
  const auto path = dir.path() / "h.sqlite3";
  const std::string id = run_uuid(5);
  {
    HistoryDb db(path);
    db.create_tables();
    Json video = video_item("/m/v.mp4", {"douyin", "bilibili"});
    video["title"] = "标题\x1b";
    video["tags"] = {"a", "b"};
    video["publish_time"] = "2026-12-20 10:00";
    Json note = Json::object();
    note["content_type"] = "note";
    note["enabled_platforms"] = {"xiaohongshu"};
    // Inside the printed JSON array, the backslashes of this path come out doubled.
    note["images"] = {"C:\\i\\1.jpg", "/i/2.jpg"};
    // The fingerprints cover every media path of both items, as the reader's snapshot check
    // requires.
    db.add_run(id, integer(2), Json::array({video, note}), fingerprints_for({"/m/v.mp4", "C:\\i\\1.jpg", "/i/2.jpg"}));
    db.add_entry(id, integer(0), text("douyin"), text("success"),
                 text(stored_result(true, {{"message", "发布成功"}, {"result_url", "https://www.douyin.com/video/99"},
                                           {"result_id", 99}})),
                 integer(0));
    // Failed and retryable (1) with a bound identity leads to requires_checks, which prints three
    // resume checks before the evidence steps.
    db.add_entry(id, integer(0), text("bilibili"), text("failed"),
                 text(stored_result(false, {{"message", "网络错误"}, {"error_code", "NET-1"}})), integer(1));
    // Pending, with no account path and no identity, prints as unbound and is blocked with
    // RUN-006. It lists its four checks and then the evidence steps again.
    db.add_entry(id, integer(1), text("xiaohongshu"), text("pending"), null(), integer(0));
    db.add_account(id, "douyin", text("/acc/douyin.json"), text(digest()));
    db.add_account(id, "bilibili", text("/acc/bilibili.json"), text(digest('c')));
    db.add_account(id, "xiaohongshu", null(), null());
  }
  const Json run = lr::HistoryReader(path).get_run(id);
  // In this run, these evidence steps close each platform entry.
  const std::string evidence =
      "    核对步骤：\n"
      "      - 使用原账号进入平台作品后台；若发布进程仍在运行，先等待其结束\n"
      "      - 按原完整标题、描述、标签、素材及计划时间核对对应作品\n"
      "      - 分别确认提交状态、作品归因和公开页面访问或播放；记录链接本次未核验\n"
      "      - 未知提交不要自动重发，不用后续任务的结果核销旧记录\n";
  const std::string expected =
      std::string(HEADER) + "任务：" + id + "（记录版本 2，创建时间未记录）\n" +
      "素材 1：/m/v.mp4\n"
      "标题：标题\\u001b\n"
      "描述：\n"
      "标签：[\"a\", \"b\"]\n"
      "计划时间：2026-12-20 10:00\n"
      "  抖音：记录成功\n"
      "    原账号：/acc/douyin.json；原身份已绑定（当前账号未核验）\n"
      "    原结果：发布成功；错误码 null\n"
      "    作品 ID：99；链接：https://www.douyin.com/video/99\n"
      "    归因：原记录链接，本次未核验；公开访问 / 播放：未核验\n"
      "    恢复：reuse_success；复用原成功结果，不再投稿；记录链接仍需独立核对\n" +
      evidence +
      "  B站：记录失败\n"
      "    原账号：/acc/bilibili.json；原身份已绑定（当前账号未核验）\n"
      "    原结果：网络错误；错误码 NET-1\n"
      "    作品 ID：null；链接：null\n"
      "    归因：作品归因未确认；公开访问 / 播放：未核验\n"
      "    恢复：requires_checks；记录层允许继续检查；--resume 仍须重新校验后才可能上传\n"
      "      - 恢复时重新核对原始素材内容指纹\n"
      "      - 恢复时重新核对计划发布时间和运行环境\n"
      "      - 上传前核验实际账号与原任务绑定的账号身份一致\n" +
      evidence +
      "素材 2：[\"C:\\\\i\\\\1.jpg\", \"/i/2.jpg\"]\n"
      "标题：\n"
      "描述：\n"
      "标签：[]\n"
      "计划时间：null\n"
      "  小红书：未开始\n"
      "    原账号：null；原身份未绑定\n"
      "    归因：作品归因未确认；公开访问 / 播放：未核验\n"
      "    恢复：RUN-006；原任务无可核验的账号身份；先核对原账号和未提交条目，不用当前账号补证\n"
      "      - 使用原账号进入平台作品后台；若发布进程仍在运行，先等待其结束\n"
      "      - 按原完整标题、描述、标签、素材及计划时间核对对应作品\n"
      "      - 分别确认提交状态、作品归因和公开页面访问或播放；记录链接本次未核验\n"
      "      - 未知提交不要自动重发，不用后续任务的结果核销旧记录\n" +
      evidence;
  EXPECT_EQ(printed(run, "history_run"), expected);
  EXPECT_EQ(printed(run, ""), expected);  // any mode but the list mode prints a run
}

TEST(LedgerPrinterRun, EmptyCheckListsAndMissingLabels) {
  // Both check lists are empty: the resume line stands alone, and the evidence heading prints with
  // no steps under it; legacy identity prints its own account text.
  Json entry = Json::parse(R"({"platform":"weibo","state":"running","account_file":null,"identity_status":"legacy",
    "result":null,"resume":{"status":"blocked_unknown","error_code":"","action":"a","checks":[]},
    "evidence":{"attribution":"not_confirmed","checks":[]}})");
  Json run = Json::parse(R"({"run_id":"r","version":1,"items":[{"item_index":0,"material":"/v","title":"t","desc":"d",
    "tags":[],"publish_time":null,"platforms":[]}]})");
  run["items"][0]["platforms"].push_back(entry);
  EXPECT_EQ(printed(run, "x"), std::string(HEADER) +
                                   "任务：r（记录版本 1，创建时间未记录）\n素材 1：/v\n标题：t\n描述：d\n标签：[]\n计划时间：null\n"
                                   "  微博：进行中或提交未确认\n    原账号：null；旧版记录无原身份\n"
                                   "    归因：作品归因未确认；公开访问 / 播放：未核验\n"
                                   "    恢复：blocked_unknown；a\n    核对步骤：\n");
  // A code word without a label stops the report at that line, with no partial line.
  run["items"][0]["platforms"][0]["identity_status"] = "guessed";
  std::ostringstream out;
  EXPECT_THROW(lp::print_history(run, "x", out), vaxo::KeyError);
  EXPECT_EQ(out.str(), std::string(HEADER) +
                           "任务：r（记录版本 1，创建时间未记录）\n素材 1：/v\n标题：t\n描述：d\n标签：[]\n计划时间：null\n"
                           "  微博：进行中或提交未确认\n");
  // Without desc, the output ends at the material line, so the title line is not written either,
  // though its field is present; the identity case above likewise ends before the account line.
  run["items"][0].erase("desc");
  out.str("");
  EXPECT_THROW(lp::print_history(run, "x", out), vaxo::KeyError);
  EXPECT_EQ(out.str(), std::string(HEADER) + "任务：r（记录版本 1，创建时间未记录）\n素材 1：/v\n");
}
