/*
 * Tests for validate_inputs, validate_schedule and validate_file, driven through Params records
 * inside a temporary HOME. failure_of turns a thrown ValidationError into a Failure holding code,
 * message and action, or nullopt when nothing was thrown, so each case can compare all three
 * texts. The fixture writes a few media files under the configured base directory. The tests then
 * cover the order in which validate_inputs reports problems, boundaries that pass, the schedule
 * rules, file checks, and that the record is left unchanged.
 */
#include "publish/validation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "conf.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using vaxo::publish::Date;
using vaxo::publish::DateTime;
using vaxo::publish::List;
using vaxo::publish::Params;
using vaxo::publish::Value;
using vaxo::publish::validation::validate_file;
using vaxo::publish::validation::validate_inputs;
using vaxo::publish::validation::validate_schedule;
using vaxo::publish::validation::ValidationError;
using vaxo::testing::TempHome;
using vaxo::testing::write_file;

namespace {

struct Failure {
  std::string code, message, action;
};

// Any other exception escapes failure_of, and gtest reports the test as failed. The message is
// taken from what().
template <class F>
std::optional<Failure> failure_of(F&& f) {
  try {
    f();
  } catch (const ValidationError& e) {
    return Failure{e.code, e.what(), e.action};
  }
  return std::nullopt;
}

constexpr std::chrono::minutes kMinute{1};

class Validation : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so BASE_DIR is first read after `home` has pointed HOME
  // at the temporary folder. v2 has an upper-case extension and v3 is empty, which covers
  // extension case and empty files.
  void SetUp() override {
    base = vaxo::conf::BASE_DIR();
    write_file(base / "v1.mp4", "x");
    write_file(base / "v2.MP4", "x");
    write_file(base / "v3.mp4", "");
    write_file(base / "a.jpg", "x");
  }
  Params video_job() const {
    return Params{{"enabled_platforms", List{"douyin", "kuaishou"}}, {"content_type", "video"}};
  }
  Params note_job() const {
    return Params{{"enabled_platforms", List{"douyin"}}, {"content_type", "note"}, {"images", List{"a.jpg"}}};
  }
  // Mixes relative names with one absolute path, so both forms must be accepted. The count of
  // three sets the start_from boundary.
  std::vector<std::string> videos() const { return {"v1.mp4", (base / "v2.MP4").string(), "v3.mp4"}; }

  TempHome home;
  fs::path base;
};

}  // namespace

TEST_F(Validation, ValidJobsPass) {
  EXPECT_NO_THROW(validate_inputs(video_job(), videos()));
  EXPECT_NO_THROW(validate_inputs(note_job(), std::nullopt));  // the video list is not used for notes
}

// Each case has one or more defects, and only the check that runs first may report. Example: the
// first case lacks platforms and also has a bad type, but it must fail on platforms.
TEST_F(Validation, ChecksRunInOrderWithExactTexts) {
  struct Case {
    const char* name;
    Params params;
    std::optional<std::vector<std::string>> files;
    Failure expected;
  };
  // Works on a copy, so the fixture's base jobs stay untouched.
  auto with = [](Params p, std::initializer_list<std::pair<std::string, Value>> changes) {
    for (const auto& [k, v] : changes) p.set(k, v);
    return p;
  };
  const auto vids = videos();
  // Some cases pin down details. A platform listed twice is reported once, and the names come
  // sorted. start_from fails for true, 1.0 and null, so only integers count. "note skipping" fails
  // on the skip before missing.jpg is looked at. "video with images" fails on images although no
  // video list is given. A start of 4 with three videos is out of range. The duration text "5" is
  // rejected even though it is numeric, while convert_to_video 1 counts as set.
  const Case cases[] = {
      {"no platforms, bad type", Params{{"content_type", "Video"}}, vids,
       {"CFG-002", "启用平台为空或包含未知平台", "运行 vaxo --help 检查 --platforms"}},
      {"unknown platform", with(video_job(), {{"enabled_platforms", List{"douyin", "youtube"}}}), vids,
       {"CFG-002", "启用平台为空或包含未知平台", "运行 vaxo --help 检查 --platforms"}},
      {"capital type", with(video_job(), {{"content_type", "Video"}}), vids, {"CFG-001", "内容类型无效", "选择视频或图文发布"}},
      {"note to video-only platforms",
       with(note_job(), {{"enabled_platforms", List{"tencent", "douyin", "bilibili", "tencent"}}}), std::nullopt,
       {"CFG-005", "以下平台不支持直接图文发布: bilibili, tencent", "使用 --convert-to-video 或调整平台"}},
      {"start_from true", with(video_job(), {{"start_from", true}}), vids,
       {"CFG-007", "起始序号必须是正整数", "调整 --start-from，序号从 1 开始"}},
      {"start_from 1.0", with(video_job(), {{"start_from", 1.0}}), vids,
       {"CFG-007", "起始序号必须是正整数", "调整 --start-from，序号从 1 开始"}},
      {"start_from none", with(video_job(), {{"start_from", nullptr}}), vids,
       {"CFG-007", "起始序号必须是正整数", "调整 --start-from，序号从 1 开始"}},
      {"note skipping", with(note_job(), {{"start_from", 2}, {"images", List{"missing.jpg"}}}), std::nullopt,
       {"CFG-007", "图文任务不支持跳过视频序号", "移除 --start-from"}},
      {"note without images", with(note_job(), {{"images", List{}}}), std::nullopt,
       {"CFG-004", "图文模式需要图片", "提供 --images"}},
      {"video with images", with(video_job(), {{"images", List{"a.jpg"}}}), std::nullopt,
       {"CFG-001", "图文参数不能用于视频模式", "图文使用 --note；视频使用 --video"}},
      {"no videos", video_job(), std::vector<std::string>{}, {"CFG-003", "未找到视频文件", "检查 --video 路径"}},
      {"start beyond videos", with(video_job(), {{"start_from", 4}}), vids,
       {"CFG-007", "起始序号超出视频数量", "调整 --start-from"}},
      {"duration text", with(note_job(), {{"convert_to_video", true}, {"video_duration", "5"}}), std::nullopt,
       {"CFG-008", "图片展示时长必须是有限正数", "调整 --video-duration"}},
      {"duration nan", with(note_job(), {{"convert_to_video", 1}, {"video_duration", std::nan("")}}), std::nullopt,
       {"CFG-008", "图片展示时长必须是有限正数", "调整 --video-duration"}},
      {"duration zero", with(note_job(), {{"convert_to_video", true}, {"video_duration", 0}}), std::nullopt,
       {"CFG-008", "图片展示时长必须是有限正数", "调整 --video-duration"}},
  };
  for (const auto& c : cases) {
    auto f = failure_of([&] { validate_inputs(c.params, c.files); });
    // ASSERT ends the loop at a case that unexpectedly passed, because `f` would be empty below.
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->code, c.expected.code) << c.name;
    EXPECT_EQ(f->message, c.expected.message) << c.name;
    EXPECT_EQ(f->action, c.expected.action) << c.name;
  }
}

TEST_F(Validation, BoundariesThatPass) {
  auto p = video_job();
  // A start equal to the video count (3) is the last valid one; 4 fails in the table above.
  p.set("start_from", 3);
  EXPECT_NO_THROW(validate_inputs(p, videos()));
  auto n = note_job();
  n.set("enabled_platforms", List{"tencent", "bilibili"});
  n.set("convert_to_video", true);
  EXPECT_NO_THROW(validate_inputs(n, std::nullopt));  // conversion opens every platform; default duration 5
  n.set("video_duration", true);                       // a flag counts as 1
  EXPECT_NO_THROW(validate_inputs(n, std::nullopt));
}

TEST_F(Validation, ScheduleRules) {
  // Builds a one-platform job with the given keys and returns the failure from validate_schedule,
  // if there is one.
  auto sched = [](std::initializer_list<std::pair<std::string, Value>> kv) {
    Params p{{"enabled_platforms", List{"douyin"}}};
    for (const auto& [k, v] : kv) p.set(k, v);
    return failure_of([&] { validate_schedule(p); });
  };
  // A scheduled strategy needs a real time. A publish_time of 0 counts as missing, and so does no
  // key at all. false without a strategy means publishing at once.
  EXPECT_EQ(sched({{"publish_time", 0}, {"publish_strategy", "scheduled"}})->message, "缺少定时时间");
  EXPECT_EQ(sched({{"publish_strategy", "scheduled"}})->action, "提供 --schedule");
  EXPECT_FALSE(sched({{"publish_time", false}}));
  EXPECT_FALSE(sched({{"enabled_platforms", List{"bilibili"}}}));  // publishing at once
  // An empty string and a bare date without a time are both rejected as format errors.
  EXPECT_EQ(sched({{"publish_time", ""}})->message, "定时时间格式无效");
  EXPECT_EQ(sched({{"publish_time", Date{2030, 1, 1}}})->action, "使用 YYYY-MM-DD HH:MM 格式");

  // Ten minutes ahead is too soon. With the second platform listed, that platform's own check
  // reports before the two-hour rule.
  const DateTime soon = vaxo::datetime::now().plus(10 * kMinute);
  EXPECT_EQ(sched({{"publish_time", soon}, {"enabled_platforms", List{"douyin", "bilibili"}}})->message,
            "当前 B站上传接口未传递定时时间");
  EXPECT_EQ(sched({{"publish_time", soon}})->message, "定时发布时间必须晚于当前时间两小时");
  // 121 minutes is just past the two-hour minimum.
  const DateTime later = vaxo::datetime::now().plus(121 * kMinute);
  EXPECT_FALSE(sched({{"publish_time", later}}));
  // Three hours ahead in a zone eight hours east of UTC, whatever the local zone.
  const DateTime east = vaxo::datetime::now(8 * 3600).plus(180 * kMinute);
  EXPECT_FALSE(sched({{"publish_time", east}}));
  // 110 minutes ahead in the same zone fails. Together with the 180-minute case, this shows the
  // zone offset is taken into account whatever the local zone is.
  const DateTime east_soon = vaxo::datetime::now(8 * 3600).plus(110 * kMinute);
  EXPECT_TRUE(sched({{"publish_time", east_soon}}));
}

TEST_F(Validation, FileChecks) {
  // The extensions are given in lower case, and v2.MP4 passes, so case is ignored. The result is
  // the canonical absolute path.
  const std::set<std::string> exts{".mp4", ".mov"};
  EXPECT_EQ(validate_file("v2.MP4", exts, "CFG-003"), (fs::canonical(base) / "v2.MP4").string());
  EXPECT_NO_THROW(validate_file("v3.mp4", exts, "CFG-003"));  // empty files pass

  auto f = failure_of([&] { validate_file("", exts, "CFG-003"); });
  // An empty name is reported as "." rather than as a resolved path.
  EXPECT_EQ(f->message, "素材不是可用文件: .");
  f = failure_of([&] { validate_file("nope.mp4", exts, "CFG-004"); });
  EXPECT_EQ(f->code, "CFG-004");
  // A missing file is reported as the base joined to the given name. The caller's code, CFG-004,
  // is carried into the error.
  EXPECT_EQ(f->message, "素材不是可用文件: " + (base / "nope.mp4").string());
  EXPECT_EQ(f->action, "检查素材路径，确保文件存在");
  // A dangling symlink is reported by its resolved target, not by the link's name.
  fs::create_symlink(base / "gone", base / "broken.mp4");
  EXPECT_EQ(failure_of([&] { validate_file("broken.mp4", exts, "CFG-003"); })->message,
            "素材不是可用文件: " + (fs::canonical(base) / "gone").string());
  write_file(base / "film.MKV", "x");
  f = failure_of([&] { validate_file("film.MKV", exts, "CFG-003"); });
  // The rejected extension is shown as written, and the allowed list is sorted, so .mov comes
  // before .mp4.
  EXPECT_EQ(f->message, "不支持的素材格式: .MKV");
  EXPECT_EQ(f->action, "使用以下格式: .mov, .mp4");
  write_file(base / "clip", "x");
  // A name with no extension gives an empty extension in the message.
  EXPECT_EQ(failure_of([&] { validate_file("clip", exts, "CFG-003"); })->message, "不支持的素材格式: ");
}

TEST_F(Validation, UnreadableFileCarriesTheSystemErrorAsCause) {
  // Root reads any file, so read the process's own memory map at offset 0, which always fails.
  if (::geteuid() == 0) {
    fs::create_symlink("/proc/self/mem", base / "locked.mp4");
  } else {
    write_file(base / "locked.mp4", "x");
    // perms::none clears every permission bit, so an open by a non-root user fails.
    fs::permissions(base / "locked.mp4", fs::perms::none);
  }
  try {
    validate_file("locked.mp4", {".mp4"}, "CFG-003");
    // Reaching this line means nothing was thrown, so the test fails.
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "无法读取素材: " + (base / "locked.mp4").string());
    EXPECT_EQ(e.action, "检查文件权限后重试");
    // The ValidationError must also be a std::nested_exception that holds the underlying
    // std::system_error.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), std::system_error);
  }
}

TEST_F(Validation, RecordIsLeftUnchanged) {
  auto p = note_job();
  // The record passed to validate_inputs must not gain defaults, such as the duration, and its
  // image paths must not be rewritten.
  const auto before = p.entries().size();
  validate_inputs(p, std::nullopt);
  EXPECT_EQ(p.entries().size(), before);
  EXPECT_EQ(p.at("images").as_list()[0].as_text(), "a.jpg");
}
