// The uploader base without a browser: strategy, records, error kinds, launch options, media and
// schedule checks, the params check and the command-line base.
#include "uploader/postkit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "errors.hpp"
#include "host/publish/constants.hpp"
#include "support/capture.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace pk = vaxo::uploader::postkit;
namespace dt = vaxo::datetime;
using nlohmann::json;
using nlohmann::ordered_json;
using vaxo::testing::TempDir;
using vaxo::testing::TempHome;
using vaxo::testing::write_file;

namespace {

// The text of the error of kind E a check raised, or "" when it raised none.
template <class E, class F>
std::string error_of(F&& check) {
  return vaxo::testing::error_of<E>(check, "");
}

// A platform class that redefines nothing.
struct PlainUploader : pk::BaseBrowserUploader {};

// Stands the date rules' clock at `micros` for the life of the object.
struct FixedClock {
  // Replaces the clock hook with a lambda that returns the captured microsecond count on every
  // call.
  explicit FixedClock(std::int64_t micros) {
    dt::clock_source() = [micros] { return micros; };
  }
  // Clears the hook so no later case sees the fixed instant.
  ~FixedClock() { dt::clock_source() = nullptr; }
};

// Sets TZ for the life of the object (POSIX rules, no zone database needed).
struct LocalZone {
  // tzset makes the C library reread TZ at once, so local-time conversions in the code under test
  // follow the given rule.
  explicit LocalZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Unsetting TZ and calling tzset again puts later cases back on the process's default zone.
  ~LocalZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

constexpr std::int64_t kSecond = 1'000'000;
// 1.8e9 seconds after the epoch, held in microseconds; the schedule cases add their offsets to it.
constexpr std::int64_t kNow = 1'800'000'000LL * kSecond;  // a fixed instant

}  // namespace

TEST(PublishStrategy, MembersEqualTheirValuesAndAreFoundFromThem) {
  EXPECT_TRUE(pk::PublishStrategy::IMMEDIATE == "immediate");
  EXPECT_EQ(std::string(pk::PublishStrategy::SCHEDULED), "scheduled");
  EXPECT_TRUE(pk::PublishStrategy::from_value("scheduled") == pk::PublishStrategy::SCHEDULED);
  EXPECT_FALSE(pk::PublishStrategy::IMMEDIATE == pk::PublishStrategy::SCHEDULED);
  // from_value matches case-sensitively, so a capitalised spelling is refused with
  // invalid_argument.
  EXPECT_THROW(pk::PublishStrategy::from_value("Immediate"), std::invalid_argument);
}

TEST(Records, LoginExpiredRecordHasItsFiveKeysInOrder) {
  // The comparison is on dump() text, so the key order is checked as well as the values.
  EXPECT_EQ(pk::build_login_expired_result().dump(),
            R"({"success":false,"message":"cookie 已失效，请重新扫码登录","account_issue":true,)"
            R"("issue_type":"login_expired","safe_to_retry":true})");
  EXPECT_EQ(pk::build_login_expired_result("x")["message"], "x");
}

TEST(Records, LoginResultHasSixKeysInOrderWithDefaults) {
  EXPECT_EQ(pk::detail::build_login_result(false, "timeout", "m", fs::path("/a/b.json")).dump(),
            R"({"success":false,"status":"timeout","message":"m","account_file":"/a/b.json","qrcode":null,)"
            R"("current_url":""})");
  // A fifth argument takes the place of the null qrcode in the record.
  EXPECT_EQ(pk::detail::build_login_result(true, "success", "m", "c.json", {{"k", 1}}, "https://x/")["qrcode"]["k"], 1);
}

TEST(Errors, LoginExpiredIsARuntimeErrorAndAccountRestrictedIsNot) {
  EXPECT_THROW(throw pk::LoginExpiredError("gone"), std::runtime_error);
  bool caught_as_runtime = false;
  try {
    // The second handler is reached only if the error is not a runtime_error, and
    // caught_as_runtime staying false confirms it.
    throw pk::AccountRestrictedError("风控");
  } catch (const std::runtime_error&) {
    caught_as_runtime = true;
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "风控");
  }
  EXPECT_FALSE(caught_as_runtime);
}

TEST(Helpers, MsgJoinsWithOneBlank) {
  // msg joins the text of its arguments with one space, numbers included.
  EXPECT_EQ(pk::detail::msg("A", "B"), "A B");
  EXPECT_EQ(pk::detail::msg(7, "B"), "7 B");
}

TEST(LaunchOptions, WithoutChromePathUseTheChromeChannel) {
  TempHome home;
  // With no chrome_path in the fresh home's config, the options name a channel instead of an
  // executable, and a null headless passes through as null.
  EXPECT_EQ(pk::detail::build_launch_kwargs(true).dump(), R"({"headless":true,"channel":"chrome"})");
  EXPECT_EQ(pk::detail::build_launch_kwargs(nullptr).dump(), R"({"headless":null,"channel":"chrome"})");
}

TEST(LaunchOptions, ChromePathSettingNamesTheExecutable) {
  TempHome home;
  write_file(home.data_dir() / "config.json", R"({"chrome_path": "/opt/chrome/chrome"})");
  // A configured chrome_path replaces the channel key with executable_path.
  EXPECT_EQ(pk::detail::build_launch_kwargs(true).dump(), R"({"headless":true,"executable_path":"/opt/chrome/chrome"})");
}

TEST(ClassAttributes, DefaultsOfAPlatformClassThatDefinesNone) {
  // prototype gives an instance of the class to read defaults from; every URL, marker and selector
  // default is empty.
  const PlainUploader& cls = pk::prototype<PlainUploader>();
  EXPECT_EQ(cls.PLATFORM_NAME(), "");
  EXPECT_EQ(cls.UPLOAD_URL(), "");
  EXPECT_EQ(cls.LOGIN_URL(), "");
  EXPECT_TRUE(cls.LOGIN_MARKERS().empty());
  EXPECT_TRUE(cls.PUBLISH_MARKERS().empty());
  EXPECT_TRUE(cls.LOGIN_SELECTORS().empty());
  EXPECT_EQ(cls.MIN_SCHEDULE_LEAD_TIME(), std::chrono::hours(2));
  // Compared by address: the default extension set is the very constant set, not a copy.
  EXPECT_EQ(&cls.SUPPORTED_VIDEO_EXTENSIONS(), &vaxo::publish::constants::VIDEO_EXTENSIONS());
  EXPECT_EQ(pk::detail::BROWSER_CLOSE_TIMEOUT, 15.0);
}

// ---- media checks -------------------------------------------------------------------------------------

struct MediaCheck : ::testing::Test {
  TempHome home;
  // The home path is made canonical so that the results, which come back resolved, compare equal.
  fs::path dir = fs::canonical(home.path());
  const pk::BasePlatformUploader& cls = pk::prototype<PlainUploader>();
  // The refusal tail lists the default video extensions in sorted order, joined by a comma and a
  // space.
  std::string supported = "，当前支持: .avi, .flv, .m4v, .mkv, .mov, .mp4, .webm";
  fs::path make(const std::string& name) {
    write_file(dir / name, "x");
    return dir / name;
  }
};

TEST_F(MediaCheck, AcceptedFilesComeBackAbsoluteAndResolved) {
  make("clip.MP4");
  // ~ expands to the temporary HOME, and .MP4 passing shows that the suffix is matched without
  // regard to case.
  EXPECT_EQ(cls.validate_video_file("~/clip.MP4"), dir / "clip.MP4");
  make("a.tar.mp4");
  // Only the last suffix counts, so a.tar.mp4 is .mp4, and the dot-dot through the absent folder
  // sub is removed without touching the disk.
  EXPECT_EQ(cls.validate_video_file(dir / "sub" / ".." / "a.tar.mp4"), dir / "a.tar.mp4");
  make("p.PNG");
  EXPECT_EQ(cls.validate_image_file(dir / "p.PNG"), dir / "p.PNG");
}

TEST_F(MediaCheck, RefusalsNameTheResolvedPathOrTheSuffixAsWritten) {
  make("film.MKV2");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { cls.validate_video_file(dir / "film.MKV2"); }),
            "不支持的视频格式: .MKV2" + supported);
  // A dotfile and a trailing dot have no suffix, so the message has an empty suffix before the
  // list.
  for (const char* name : {".mp4", "clip."}) {
    make(name);
    EXPECT_EQ(error_of<std::invalid_argument>([&] { cls.validate_video_file(dir / name); }),
              "不支持的视频格式: " + supported)
        << name;
  }
  // A folder with a video suffix fails as not a file, with its full path in the message.
  fs::create_directory(dir / "folder.mp4");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { cls.validate_video_file(dir / "folder.mp4"); }),
            "视频路径不是文件: " + (dir / "folder.mp4").string());
  EXPECT_EQ(error_of<std::invalid_argument>([&] { cls.validate_image_file(dir / "folder.mp4"); }),
            "图片路径不是文件: " + (dir / "folder.mp4").string());
  // make returns the path, so it feeds the check directly; the listed image extensions come in
  // sorted order.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { cls.validate_image_file(make("x.gif")); }),
            "不支持的图片格式: .gif，当前支持: .jpeg, .jpg, .png, .webp");
}

TEST_F(MediaCheck, MissingFileIsAnOperatingSystemErrorWithTheAbsolutePath) {
  // Relative names are made absolute against the current folder before the message is built.
  fs::current_path(dir);
  // The missing-file refusal is caught as system_error here and as FileNotFoundError below.
  EXPECT_EQ(error_of<std::system_error>([&] { cls.validate_video_file("nothing.mp4"); }),
            "视频文件不存在: " + (dir / "nothing.mp4").string());
  EXPECT_EQ(error_of<pk::FileNotFoundError>([&] { cls.validate_image_file("no.png"); }),
            "图片文件不存在: " + (dir / "no.png").string());
}

TEST_F(MediaCheck, LinkIsJudgedByItsTarget) {
  make("target");
  fs::create_symlink(dir / "target", dir / "v.mp4");
  // The link's own .mp4 suffix does not count: its target has no suffix, so it is refused.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { cls.validate_video_file(dir / "v.mp4"); }),
            "不支持的视频格式: " + supported);
  make("real.mov");
  fs::create_symlink(dir / "real.mov", dir / "link.txt");
  // A .txt link to a .mov file passes, and the resolved target path is returned.
  EXPECT_EQ(cls.validate_video_file(dir / "link.txt"), dir / "real.mov");
  fs::create_symlink(dir / "moved" / "clip.mp4", dir / "dangling.mp4");
  // A dangling link is reported missing under its target's path, not the link's.
  EXPECT_EQ(error_of<pk::FileNotFoundError>([&] { cls.validate_video_file(dir / "dangling.mp4"); }),
            "视频文件不存在: " + (dir / "moved" / "clip.mp4").string());
}

struct OnlyWebm : PlainUploader {
  // Overrides the extension set, so the refusal lists only .webm.
  const std::set<std::string>& SUPPORTED_VIDEO_EXTENSIONS() const override {
    static const std::set<std::string> only = {".webm"};
    return only;
  }
};

TEST_F(MediaCheck, APlatformClassIsJudgedByItsOwnSet) {
  make("a.mp4");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { pk::prototype<OnlyWebm>().validate_video_file(dir / "a.mp4"); }),
            "不支持的视频格式: .mp4，当前支持: .webm");
}

// ---- schedule check -----------------------------------------------------------------------------------

namespace {
// Builds an aware DateTime from an instant in microseconds and an offset in seconds.
dt::DateTime aware_at(std::int64_t instant, int offset) { return dt::from_instant(instant, offset); }
}  // namespace

TEST(PublishDate, NullZeroAndFalseMeanPublishNowOtherKindsAreTypeErrors) {
  const auto& cls = pk::prototype<PlainUploader>();
  // None and the zero-like values all mean publish now and yield nullopt.
  for (const pk::PublishDate& now : {pk::PublishDate{}, pk::PublishDate{std::int64_t{0}}, pk::PublishDate{0.0},
                                     pk::PublishDate{false}}) {
    EXPECT_EQ(cls.validate_publish_date(now), std::nullopt);
  }
  for (const pk::PublishDate& bad : {pk::PublishDate{std::int64_t{5}}, pk::PublishDate{std::string("2030-01-01")},
                                     pk::PublishDate{dt::Date{2030, 1, 1}}, pk::PublishDate{true}}) {
    // A non-zero integer, a string, a date and true are all refused with one TypeError message.
    EXPECT_EQ(error_of<vaxo::TypeError>([&] { cls.validate_publish_date(bad); }), "publish_date 必须是 datetime 类型或 0");
  }
}

TEST(PublishDate, BoundariesAroundNowAndTheTwoHourLead) {
  FixedClock clock(kNow);
  const auto& cls = pk::prototype<PlainUploader>();
  const std::string past = "定时发布时间必须晚于当前时间";
  const std::string soon = "定时发布时间必须大于当前时间 2 小时";
  struct Case {
    std::int64_t offset_micros;
    std::string error;
  };
  // Offsets from now: at or before now is in the past, up to and including exactly two hours is
  // too soon, and one microsecond beyond two hours is accepted.
  for (const Case& c : {Case{-kSecond, past}, Case{0, past}, Case{kSecond, soon}, Case{7200 * kSecond, soon},
                        Case{7200 * kSecond + 1, ""}}) {
    for (bool aware : {true, false}) {
      // Naive cases use the local wall fields of the same instant, so both forms meet the same
      // bounds.
      const dt::DateTime when = aware ? aware_at(kNow + c.offset_micros, 0) : dt::local_from_instant(kNow + c.offset_micros);
      // The inner check asserts that an accepted value comes back unchanged, and error_of gives
      // empty text when nothing is thrown.
      EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  EXPECT_EQ(cls.validate_publish_date(when), when);
                }),
                c.error)
          << c.offset_micros << (aware ? " aware" : " naive");
    }
  }
}

TEST(PublishDate, AwareTimesCompareAsInstantsNaiveOnesWithTheLocalWallClock) {
  FixedClock clock(kNow);
  LocalZone zone("XYZ-5");  // five hours ahead of UTC (POSIX writes the sign the other way)
  const auto& cls = pk::prototype<PlainUploader>();
  // An offset of +08:00, three hours ahead as an instant, which clears the two-hour lead.
  const dt::DateTime three_hours_ahead_in_shanghai = aware_at(kNow + 3 * 3600 * kSecond, 8 * 3600);
  EXPECT_EQ(cls.validate_publish_date(three_hours_ahead_in_shanghai), three_hours_ahead_in_shanghai);
  // The same fields without a zone read as local (UTC+5) time: six hours ahead, fine.
  dt::DateTime naive = three_hours_ahead_in_shanghai;
  naive.utc_offset_seconds.reset();
  EXPECT_EQ(cls.validate_publish_date(naive), naive);
  // UTC fields of "now + 3h" read as local time lie two hours in the past.
  dt::DateTime utc_fields = aware_at(kNow + 3 * 3600 * kSecond, 0);
  utc_fields.utc_offset_seconds.reset();
  EXPECT_EQ(error_of<std::invalid_argument>([&] { cls.validate_publish_date(utc_fields); }), "定时发布时间必须晚于当前时间");
}

struct ShortLead : PlainUploader {
  // A thirty-minute lead takes the place of the two-hour default.
  dt::Micros MIN_SCHEDULE_LEAD_TIME() const override { return std::chrono::minutes(30); }
};

TEST(PublishDate, APlatformLeadTimeCountsButTheMessageStaysFixed) {
  FixedClock clock(kNow);
  const auto& cls = pk::prototype<ShortLead>();
  const auto in_31_minutes = aware_at(kNow + 31 * 60 * kSecond, 0);
  EXPECT_EQ(cls.validate_publish_date(in_31_minutes), in_31_minutes);
  // 29 minutes falls under this platform's 30-minute lead, yet the message still names two hours.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { cls.validate_publish_date(aware_at(kNow + 29 * 60 * kSecond, 0)); }),
            "定时发布时间必须大于当前时间 2 小时");
}

// ---- params check -------------------------------------------------------------------------------------

TEST(BaseArgs, FirstProblemOfVideoAndNoteItems) {
  TempDir dir;
  write_file(dir.path() / "a.jpg", "x");
  write_file(dir.path() / "clip.anything", "x");
  const std::string a = (dir.path() / "a.jpg").string();
  const std::string b = (dir.path() / "b.jpg").string();
  const std::string c = (dir.path() / "c.jpg").string();
  struct Case {
    json params;
    std::optional<std::string> message;
  };
  // Each case gives the first problem's message, or nullopt for none. An empty or absent
  // video_file reports an empty path. A folder and an unknown suffix both pass. The first missing
  // image, b, is reported even though c is missing too. A content_type in another case, an unknown
  // kind and an empty object are not checked.
  const std::vector<Case> cases = {
      {{{"content_type", "video"}, {"video_file", ""}}, "视频文件不存在: "},
      {{{"content_type", "video"}}, "视频文件不存在: "},
      {{{"content_type", "video"}, {"video_file", b}}, "视频文件不存在: " + b},
      {{{"content_type", "video"}, {"video_file", dir.path().string()}}, std::nullopt},
      {{{"content_type", "video"}, {"video_file", (dir.path() / "clip.anything").string()}, {"publish_time", -1}},
       std::nullopt},
      {{{"content_type", "note"}}, "图文模式需要提供图片"},
      {{{"content_type", "note"}, {"images", json::array()}}, "图文模式需要提供图片"},
      {{{"content_type", "note"}, {"images", {a, b, c}}}, "图片文件不存在: " + b},
      {{{"content_type", "note"}, {"images", {a}}}, std::nullopt},
      {{{"content_type", "Video"}, {"video_file", ""}}, std::nullopt},
      {{{"content_type", "story"}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = pk::BasePlatformUploader::validate_base_args(c.params);
    if (!c.message) {
      EXPECT_EQ(result, std::nullopt) << c.params.dump();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.params.dump();
    // Each refusal has exactly two keys, success false and then the message.
    EXPECT_EQ(result->dump(), ordered_json({{"success", false}, {"message", *c.message}}).dump());
  }
}

// ---- browser template on the scripted automation --------------------------------------------------------

#include "host/publish/auth.hpp"
#include "support/postkit_fakes.hpp"
#include "support/wait_until.hpp"

namespace {

namespace aio = vaxo::aio;
namespace auth = vaxo::publish::auth;
namespace fake = vaxo::testing::fake;
using aio::awaitable;
using pk::PagePtr;
using namespace std::chrono_literals;

struct FakePlatform : pk::BaseBrowserUploader {
  std::string PLATFORM_NAME() const override { return "fakeplat"; }
  std::string UPLOAD_URL() const override { return "https://creator.fake.test/upload"; }
  std::string LOGIN_URL() const override { return "https://passport.fake.test/login"; }
  std::vector<std::string> LOGIN_MARKERS() const override { return {"PASSPORT", "login"}; }
  std::vector<std::string> LOGIN_SELECTORS() const override { return {"#qr", ".login-form"}; }
};

// Waits (briefly) until `ready` holds; a condition that never holds fails the case.
awaitable<void> until(std::function<bool()> ready) {
  // Polls every millisecond for up to ten seconds.
  const bool held = co_await vaxo::testing::wait_until(std::move(ready), 10s, 1ms);
  if (!held) ADD_FAILURE() << "condition never held";
}

template <class T>
std::exception_ptr outcome_error(aio::Task<T>& task) {
  try {
    task.result();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

using vaxo::testing::text_of;

struct Automation : ::testing::Test {
  TempHome home;
  // The fake world holds the ordered log that the fakes append to and the switches the cases set.
  std::shared_ptr<fake::World> world = std::make_shared<fake::World>();
  FakePlatform uploader;
  fs::path account = home.path() / "cookies" / "fakeplat.json";

  void SetUp() override {
    // The factory captures the world by value, so every driver made during a session logs into
    // this case's world.
    pk::detail::driver_factory() = [w = world] { return std::make_unique<fake::Driver>(w); };
    // A short close limit and retry pause keep the abandon and retry cases fast.
    pk::detail::BROWSER_CLOSE_TIMEOUT = 0.05;
    pk::detail::timing().launch_retry_pause = 10ms;
    pk::detail::timing().qr_deadline = 5s;
    uploader.account_file = account.string();
    uploader.headless = true;
  }
  void save_login(bool logged_in) {
    // Writes the account file that the fake context starts from; in these cases logged_in true
    // makes the upload probe succeed.
    write_file(account, nlohmann::json({{"logged_in", logged_in}}).dump());
  }
  // Runs a session whose body records the page's address, and gives the session's error (or null).
  std::exception_ptr run_session(pk::SessionOptions options, std::function<awaitable<void>(PagePtr)> body = nullptr) {
    try {
      aio::run(uploader.browser_session(options, [&](PagePtr page) -> awaitable<void> {
        world->add("body:" + page->url().value_or(""));
        if (body) co_await body(page);
      }));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  // The headless flag of each launch, in launch order.
  std::vector<bool> launches() const { return world->launches_headless; }
};

}  // namespace

TEST_F(Automation, LaunchRetriesOnceAndThenLetsTheSecondErrorThrough) {
  // One failing launch is retried once and then succeeds, so two launches are logged.
  world->launch_failures = 1;
  auto playwright = std::make_shared<fake::Playwright>(world);
  auto browser = aio::run(uploader.launch_browser(playwright, true));
  EXPECT_NE(browser, nullptr);
  EXPECT_EQ(world->count("launch"), 2);

  world->log.clear();
  // With two failures the retry's error is thrown and no third launch is made.
  world->launch_failures = 2;
  EXPECT_THROW(aio::run(uploader.launch_browser(playwright, false)), vaxo::browser::Error);
  EXPECT_EQ(world->count("launch"), 2);
}

TEST_F(Automation, CancelledLaunchIsNotRetried) {
  world->launch_hangs = true;
  auto playwright = std::make_shared<fake::Playwright>(world);
  aio::run([&]() -> awaitable<void> {
    auto launching = co_await aio::spawn(uploader.launch_browser(playwright, true));
    co_await until([&] { return world->has("launch"); });
    // Cancelling while the launch hangs ends the task as cancelled.
    launching.cancel();
    co_await until([&] { return launching.done(); });
    EXPECT_TRUE(launching.cancelled());
    co_await aio::sleep(30ms);  // longer than the retry pause
  }());
  // Only the first launch is logged, so the cancellation did not lead to a retry.
  EXPECT_EQ(world->count("launch"), 1);
}

TEST_F(Automation, ContextStartsFromTheAccountFileOnlyWhenSomethingIsThere) {
  auto browser = std::make_shared<fake::Browser>(world);
  aio::run(uploader.init_context(browser, std::nullopt));
  aio::run(uploader.init_context(browser, std::string()));
  aio::run(uploader.init_context(browser, account.string()));
  save_login(true);
  aio::run(uploader.init_context(browser, account.string()));
  // Nullopt, an empty path and a path to a missing file each start an empty context; only an
  // existing file is passed on.
  const std::vector<std::optional<std::string>> expected = {std::nullopt, std::nullopt, std::nullopt, account.string()};
  EXPECT_EQ(world->contexts_from, expected);
}

TEST_F(Automation, LoginDetectionTable) {
  auto context = std::make_shared<fake::Context>(world, false);
  auto page = std::make_shared<fake::Page>(world, context);
  struct Case {
    std::optional<std::string> url;
    std::map<std::string, std::pair<int, bool>> selectors;
    bool completed;
    bool required;
    const char* check;  // "true", "false" or "raises"
  };
  // Columns: the address, each selector's count and visibility, and the three checks' answers.
  // Extra slashes and a query still match the upload address, but another case or a fragment does
  // not. A login marker in the query stops completion without making login required. Only a
  // visible match makes login required. Another host or an absent address raises.
  const std::vector<Case> cases = {
      {"https://creator.fake.test/upload", {}, true, false, "true"},
      {"https://creator.fake.test/upload//?tab=1", {}, true, false, "true"},
      {"https://creator.fake.test/UPLOAD", {}, true, false, "raises"},
      {"https://creator.fake.test/upload#x", {}, true, false, "raises"},
      {"https://creator.fake.test/upload?from=login", {}, false, false, "raises"},
      {"HTTPS://PASSPORT.fake.test/x", {}, false, true, "false"},
      {"https://creator.fake.test/upload", {{"#qr", {2, false}}, {".login-form", {1, true}}}, true, true, "false"},
      {"https://creator.fake.test/upload", {{"#qr", {1, false}}}, true, false, "true"},
      {"https://elsewhere.test/", {}, true, false, "raises"},
      {std::nullopt, {}, true, false, "raises"},
  };
  for (const auto& c : cases) {
    page->url_ = c.url;
    page->selectors = c.selectors;
    SCOPED_TRACE(c.url.value_or("<absent>"));
    EXPECT_EQ(aio::run(uploader.is_login_completed(page)), c.completed);
    EXPECT_EQ(aio::run(uploader.is_login_required(page)), c.required);
    if (std::string(c.check) == "raises") {
      // Each unexpected page raises a LoginCheckError whose text is page.
      EXPECT_EQ(error_of<auth::LoginCheckError>([&] { aio::run(uploader.check_upload_page(page)); }), "page");
    } else {
      EXPECT_EQ(aio::run(uploader.check_upload_page(page)), std::string(c.check) == "true");
    }
  }
  // Visibility is asked only of a selector that matched.
  world->log.clear();
  page->url_ = "https://creator.fake.test/upload";
  page->selectors = {{".login-form", {1, false}}};
  aio::run(uploader.is_login_required(page));
  // The count is asked of every selector in order, and visibility only of the one with a match.
  EXPECT_EQ(world->log, (std::vector<std::string>{"count:#qr", "count:.login-form", "visible:.login-form"}));
}

TEST_F(Automation, TeardownSkipsWhatIsAbsentAndOutlivesAFailingContextClose) {
  // With all three parts absent nothing is closed and nothing is logged.
  aio::run(pk::BaseBrowserUploader::teardown_session(nullptr, nullptr, nullptr));
  EXPECT_TRUE(world->log.empty());

  world->context_close = []() -> awaitable<void> {
    throw vaxo::browser::Error("Error", "context gone");
    co_return;
  };
  aio::run(pk::BaseBrowserUploader::teardown_session(std::make_shared<fake::Context>(world, false),
                                                    std::make_shared<fake::Browser>(world),
                                                    std::make_shared<fake::Driver>(world)));
  // A failing context close is still followed by the browser close and the driver stop;
  // context.closed is missing because that close threw.
  EXPECT_EQ(world->log, (std::vector<std::string>{"context.close", "browser.close", "browser.closed", "driver.stop"}));
}

TEST_F(Automation, HangingCloseIsAbandonedAfterTheLimitAndItsLateFailureConsumed) {
  std::vector<aio::Task<void>> closes;
  // The observer receives each close task that teardown starts, so the case can watch it after
  // teardown returns.
  pk::detail::close_task_observer() = [&closes](aio::Task<void>& task) { closes.push_back(task); };
  world->browser_close = []() -> awaitable<void> {
    co_await aio::sleep(300ms);
    throw vaxo::browser::Error("TargetClosedError", "Target page, context or browser has been closed");
  };
  aio::run([&]() -> awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await pk::BaseBrowserUploader::teardown_session(nullptr, std::make_shared<fake::Browser>(world),
                                                       std::make_shared<fake::Driver>(world));
    const auto took = std::chrono::steady_clock::now() - start;
    // Teardown gives up on the 300 ms close after the 0.05 s limit set in SetUp, well under 250
    // ms.
    EXPECT_LT(took, 250ms);
    EXPECT_EQ(world->log, (std::vector<std::string>{"browser.close", "driver.stop"}));
    // Waits for the abandoned close to finish failing in the background.
    co_await until([&] { return closes.size() == 1 && closes[0].done(); });
  }());
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(closes[0].cancelled());
  // Its late failure was read, so it is not left as an unread outcome.
  EXPECT_FALSE(closes[0].outcome_unread());
  pk::detail::close_task_observer() = nullptr;
}

TEST_F(Automation, ContextCloseOfAHungBrowserIsAbandonedAndTheDriverStillStops) {
  std::vector<aio::Task<void>> closes;
  pk::detail::close_task_observer() = [&closes](aio::Task<void>& task) { closes.push_back(task); };
  // A stopped browser answers nothing; only the driver's end fails the pending close.
  world->context_close = [w = world.get()]() -> awaitable<void> {
    while (!w->has("driver.stop")) co_await aio::sleep(5ms);
    throw vaxo::browser::Error("TargetClosedError", "Target page, context or browser has been closed");
  };
  // The browser close hangs the same way, so both closes are abandoned and only the driver stop
  // lets them end.
  world->browser_close = world->context_close;
  aio::run([&]() -> awaitable<void> {
    co_await pk::BaseBrowserUploader::teardown_session(std::make_shared<fake::Context>(world, false),
                                                       std::make_shared<fake::Browser>(world),
                                                       std::make_shared<fake::Driver>(world));
    EXPECT_EQ(world->log, (std::vector<std::string>{"context.close", "browser.close", "driver.stop"}));
    co_await until([&] { return closes.size() == 2 && closes[0].done() && closes[1].done(); });
  }());
  for (auto& close : closes) EXPECT_FALSE(close.outcome_unread());
  pk::detail::close_task_observer() = nullptr;
}

TEST_F(Automation, FailingCloseIsSwallowed) {
  world->browser_close = []() -> awaitable<void> {
    throw vaxo::browser::Error("Error", "close failed");
    co_return;
  };
  EXPECT_NO_THROW(aio::run(pk::detail::close_browser_bounded(std::make_shared<fake::Browser>(world))));
}

TEST_F(Automation, OwnerCancelledTwiceDuringCleanUpGetsOneCancellationAfterIt) {
  world->context_close = []() -> awaitable<void> { co_await aio::sleep(30ms); };  // within the close limit
  aio::run([&]() -> awaitable<void> {
    auto owner = co_await aio::spawn(pk::BaseBrowserUploader::teardown_session(
        std::make_shared<fake::Context>(world, false), std::make_shared<fake::Browser>(world),
        std::make_shared<fake::Driver>(world)));
    co_await until([&] { return world->has("context.close"); });
    // Two cancels arrive while the context close runs; teardown still finishes every step and then
    // ends with one cancellation.
    owner.cancel();
    co_await aio::sleep(10ms);
    owner.cancel();
    co_await until([&] { return owner.done(); });
    EXPECT_TRUE(aio::is_cancellation(outcome_error(owner)));
  }());
  // The full close order shows that the cancellation did not cut the clean-up short.
  EXPECT_EQ(world->log, (std::vector<std::string>{"context.close", "context.closed", "browser.close", "browser.closed",
                                                   "driver.stop"}));
}

TEST_F(Automation, CleanUpFailureBeatsANotedCancellation) {
  aio::run([&]() -> awaitable<void> {
    auto failing = []() -> awaitable<void> {
      co_await aio::sleep(40ms);
      throw std::runtime_error("reader would not close");
    };
    // finish_cleanup awaits the clean-up to its end even when its owner is cancelled.
    auto owner = co_await aio::spawn(pk::detail::finish_cleanup(failing()));
    co_await aio::sleep(10ms);
    owner.cancel();
    co_await until([&] { return owner.done(); });
    // The owner reports the clean-up's own failure instead of the cancellation.
    EXPECT_EQ(text_of(outcome_error(owner)), "reader would not close");
  }());
}

TEST_F(Automation, FinishedCleanUpIsReadAtOnce) {
  aio::run([&]() -> awaitable<void> {
    auto failing = []() -> awaitable<void> {
      throw std::runtime_error("early");
      co_return;
    };
    auto task = co_await aio::spawn(failing());
    co_await until([&] { return task.done(); });
    std::string seen;
    try {
      // A task that has already finished has its failure rethrown at once.
      co_await pk::detail::finish_cleanup(task);
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
    EXPECT_EQ(seen, "early");
  }());
}

// ---- the scoped session ---------------------------------------------------------------------------------

TEST_F(Automation, ValidLoginGivesTheUploadPageAndSavesOnLeaving) {
  save_login(true);
  int value = aio::run(uploader.browser_session({}, [](PagePtr page) -> awaitable<int> {
    co_return page->url() == std::optional<std::string>("https://creator.fake.test/upload") ? 7 : 0;
  }));
  EXPECT_EQ(value, 7);
  // One headless launch and one save on leaving; the save comes before the context, browser and
  // driver closes, in that order.
  EXPECT_EQ(launches(), std::vector<bool>{true});
  EXPECT_EQ(world->count("save"), 1);
  EXPECT_LT(world->at("save"), world->at("context.close"));
  EXPECT_LT(world->at("context.close"), world->at("browser.close"));
  EXPECT_LT(world->at("browser.close"), world->at("driver.stop"));
}

TEST_F(Automation, ExpiredLoginOpensTheVisibleWindowThenRelaunchesHeadless) {
  save_login(false);
  // scan_after_waits lets the visible login complete on its own.
  world->scan_after_waits = 2;
  EXPECT_EQ(run_session({}), nullptr);
  // The headless probe finds the login expired, the visible window logs in, and a headless
  // relaunch runs the body.
  EXPECT_EQ(launches(), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(world->has("body:https://creator.fake.test/upload"));
  // The relaunch's context starts from the state the visible login wrote.
  ASSERT_EQ(world->contexts_from.size(), 3u);
  EXPECT_EQ(world->contexts_from[1], std::nullopt);
  EXPECT_EQ(world->contexts_from[2], account.string());
  // Each of the three launches stops its own driver.
  EXPECT_EQ(world->count("driver.stop"), 3);
}

TEST_F(Automation, SecondExpiryFailsWithoutAThirdLaunchOrASave) {
  save_login(false);
  world->scan_after_waits = 1;
  // The state saved by the visible login still fails the relaunch's probe.
  world->saved_login_works = false;
  auto error = run_session({});
  EXPECT_EQ(text_of(error), "fakeplat扫码后仍需登录");
  EXPECT_THROW(std::rethrow_exception(error), auth::LoginTimeoutError);
  // Three launches: the probe, the visible login and the relaunch, whose failed probe ends the
  // session.
  EXPECT_EQ(launches().size(), 3u);
  EXPECT_EQ(world->count("save"), 1);  // only the visible login's own write
  EXPECT_FALSE(world->has("body:https://creator.fake.test/upload"));
}

TEST_F(Automation, VisibleSessionLogsInOnItsOwnPage) {
  world->scan_after_waits = 2;
  EXPECT_EQ(run_session({.headless = false}), nullptr);
  // A visible session logs in on its own page with one launch and no relaunch.
  EXPECT_EQ(launches(), std::vector<bool>{false});
  EXPECT_EQ(world->count("save"), 2);  // the QR login's write and the exit save
}

TEST_F(Automation, ExitSavePolicy) {
  struct Case {
    pk::SessionOptions options;
    bool body_fails;
    long saves;
  };
  // By default the state is saved even when the body fails. save_on_success_only skips the save
  // after a failure, and save_state false saves nothing.
  for (const Case& c : {Case{{}, true, 1}, Case{{.save_on_success_only = true}, true, 0},
                        Case{{.save_on_success_only = true}, false, 1}, Case{{.save_state = false}, false, 0}}) {
    world->log.clear();
    save_login(true);
    auto error = run_session(c.options, [&](PagePtr) -> awaitable<void> {
      if (c.body_fails) throw std::logic_error("upload failed");
      co_return;
    });
    // The body's error passes out of the session with its text unchanged.
    EXPECT_EQ(error != nullptr, c.body_fails);
    if (error) {
      EXPECT_EQ(text_of(error), "upload failed");
    }
    EXPECT_EQ(world->count("save"), c.saves);
    EXPECT_TRUE(world->has("driver.stop"));
  }
}

TEST_F(Automation, FailedExitSaveIsIgnored) {
  save_login(true);
  world->save_fails = true;
  // A failing exit save is not reported, and teardown still runs.
  EXPECT_EQ(run_session({}), nullptr);
  EXPECT_TRUE(world->has("driver.stop"));
}

TEST_F(Automation, LoginPhaseErrorsAreClassifiedButLoginErrorsPass) {
  save_login(true);
  world->upload_lands_on = "https://creator.fake.test/home";  // the site sends the upload page elsewhere
  auto error = run_session({});
  EXPECT_EQ(text_of(error), "page");
  EXPECT_THROW(std::rethrow_exception(error), auth::LoginCheckError);
  EXPECT_EQ(launches().size(), 1u) << "no visible window for an unexpected page";

  // A fresh world and factory reset the log and the counters for the next case.
  world = std::make_shared<fake::World>();
  pk::detail::driver_factory() = [w = world] { return std::make_unique<fake::Driver>(w); };
  world->before_goto = [](const std::string&) -> awaitable<void> {
    throw vaxo::browser::Error("TimeoutError", "Timeout 60000ms exceeded.");
    co_return;
  };
  error = run_session({});
  // A browser error during the probe is wrapped with the login-check prefix followed by its own
  // text.
  EXPECT_EQ(text_of(error), "登录检查失败: Timeout 60000ms exceeded.");
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_TRUE(world->has("driver.stop"));

  world->log.clear();
  world->launch_failures = 2;
  error = run_session({});
  // Launch failures during the login phase surface as ClassifiedLoginError.
  EXPECT_THROW(std::rethrow_exception(error), auth::ClassifiedLoginError);
}

TEST_F(Automation, DriverThatWillNotStartLeavesNothingToClose) {
  world->driver_start_fails = true;
  auto error = run_session({});
  EXPECT_NE(error, nullptr);
  // Only the start is logged: with no driver running, nothing is closed or stopped.
  EXPECT_EQ(world->log, std::vector<std::string>{"driver.start"});
}

TEST_F(Automation, CancelledBodyStillSavesAndTearsDownBeforeTheCancellation) {
  save_login(true);
  aio::run([&]() -> awaitable<void> {
    pk::SessionOptions defaults;
    auto owner = co_await aio::spawn(uploader.browser_session(defaults, [&](PagePtr) -> awaitable<void> {
      world->add("body");
      co_await aio::sleep(10s);
    }));
    co_await until([&] { return world->has("body"); });
    owner.cancel();
    co_await until([&] { return owner.done(); });
    EXPECT_TRUE(aio::is_cancellation(outcome_error(owner)));
  }());
  // After the cancellation the state is saved after the body began and before the driver stop,
  // which is the last entry.
  EXPECT_LT(world->at("body"), world->at("save"));
  EXPECT_LT(world->at("save"), world->at("driver.stop"));
  EXPECT_EQ(world->log.back(), "driver.stop");
}

TEST_F(Automation, CancelledProbeSavesNothing) {
  save_login(true);
  // The probe's navigation hangs, so the cancel lands before any upload page is reached.
  world->before_goto = [](const std::string&) -> awaitable<void> { co_await aio::sleep(10s); };
  aio::run([&]() -> awaitable<void> {
    pk::SessionOptions defaults;
    auto owner = co_await aio::spawn(uploader.browser_session(defaults, [](PagePtr) -> awaitable<void> { co_return; }));
    co_await until([&] { return world->has("goto:https://creator.fake.test/upload"); });
    owner.cancel();
    co_await until([&] { return owner.done(); });
    EXPECT_TRUE(aio::is_cancellation(outcome_error(owner)));
  }());
  // A session cancelled during the probe saves nothing but still stops the driver.
  EXPECT_FALSE(world->has("save"));
  EXPECT_EQ(world->log.back(), "driver.stop");
}

// ---- the QR login on a page -------------------------------------------------------------------------------

namespace {
// A platform whose QR view hands out a refresh callback, and may swallow the wait's time-out.
struct RefreshingPlatform : FakePlatform {
  int refreshes = 0;
  bool swallow_timeout = false;
  // Runs the body with a callback that counts refreshes; swallow_timeout lets the body's timeout
  // end the interaction without an error.
  awaitable<void> session_login_interaction(PagePtr, InteractionBody body) override {
    try {
      co_await body([this]() -> awaitable<void> {
        ++refreshes;
        co_return;
      });
    } catch (const auth::LoginTimeoutError&) {
      if (!swallow_timeout) throw;
    }
  }
};
}  // namespace

TEST_F(Automation, QrLoginOnPageTimesOutAfterThePollLimitRefreshingAfterEveryFailedTest) {
  pk::detail::timing().poll_limit = 3;
  RefreshingPlatform platform;
  platform.account_file = account.string();
  auto context = std::make_shared<fake::Context>(world, false);
  auto page = std::make_shared<fake::Page>(world, context);
  context->pages.push_back(page);
  EXPECT_EQ(error_of<auth::LoginTimeoutError>([&] { aio::run(platform.qr_login_on_page(page)); }),
            "fakeplat扫码登录超时或中断");
  // Three polls fail, and each failure triggers one refresh.
  EXPECT_EQ(platform.refreshes, 3);
  EXPECT_FALSE(fs::exists(account));

  platform.swallow_timeout = true;
  // With the timeout swallowed, the check after the interaction fails and raises the after-scan
  // message instead.
  EXPECT_EQ(error_of<auth::LoginTimeoutError>([&] { aio::run(platform.qr_login_on_page(page)); }),
            "fakeplat扫码后仍需登录");
  EXPECT_FALSE(fs::exists(account));
}

TEST_F(Automation, QrLoginOnPageDeadlineAndClosedWindow) {
  auto context = std::make_shared<fake::Context>(world, false);
  auto page = std::make_shared<fake::Page>(world, context);
  // A zero deadline has already passed before the first wait.
  pk::detail::timing().qr_deadline = 0s;
  world->log.clear();
  EXPECT_EQ(error_of<auth::LoginTimeoutError>([&] { aio::run(uploader.qr_login_on_page(page)); }),
            "fakeplat扫码登录超时或中断");
  EXPECT_FALSE(world->has("wait")) << "no wait once the deadline has passed";

  pk::detail::timing().qr_deadline = 5s;
  world->before_goto = [](const std::string&) -> awaitable<void> {
    throw vaxo::browser::Error("TargetClosedError", "Page.goto: TARGET PAGE, CONTEXT OR BROWSER HAS BEEN CLOSED");
    co_return;
  };
  // A page that closes during navigation is reported as the same timed-out-or-interrupted error.
  EXPECT_EQ(error_of<auth::LoginTimeoutError>([&] { aio::run(uploader.qr_login_on_page(page)); }),
            "fakeplat扫码登录超时或中断");
}

TEST_F(Automation, QrLoginOnPageWritesTheStateIntoANewFolder) {
  // These folders do not exist yet; the save creates them.
  uploader.account_file = (home.path() / "new" / "dir" / "a.json").string();
  world->scan_after_waits = 1;
  auto context = std::make_shared<fake::Context>(world, false);
  auto page = std::make_shared<fake::Page>(world, context);
  aio::run(uploader.qr_login_on_page(page));
  EXPECT_NE(vaxo::testing::read_file(uploader.account_file).find("\"logged_in\":true"), std::string::npos);
}

// ---- standalone login answers without a browser, and the command-line base ------------------------------

TEST_F(Automation, SetupWithoutAFileAndWithoutHandleOpensNoBrowser) {
  // Without a file, setup answers false, and the other call form gives the cookie_invalid record;
  // neither starts a browser.
  EXPECT_EQ(aio::run(uploader.setup(account.string())), false);
  EXPECT_EQ(aio::run(uploader.setup(account.string(), false, true)).dump(),
            pk::detail::build_login_result(false, "cookie_invalid", "cookie文件不存在或已失效", account).dump());
  EXPECT_TRUE(world->log.empty());
}

TEST_F(Automation, StandaloneQrLoginTakesNoBlankPageForACompletedLogin) {
  pk::detail::timing().poll_limit = 2;
  // Two polls without a scan give the timeout record, and nothing is saved.
  ordered_json result = aio::run(uploader.cookie_gen(account.string()));
  EXPECT_EQ(result["status"], "timeout") << result.dump();
  EXPECT_EQ(result["message"], "fakeplat扫码登录超时");
  EXPECT_TRUE(world->has("goto:https://passport.fake.test/login"));
  EXPECT_FALSE(fs::exists(account));

  // A new page that already stands on a logged-in address is saved and checked at once.
  world->log.clear();
  world->new_page_url = "https://creator.fake.test/upload";
  result = aio::run(uploader.cookie_gen(account.string()));
  EXPECT_FALSE(world->has("goto:https://passport.fake.test/login"));
  EXPECT_EQ(result["status"], "cookie_invalid") << "the fake context held no login to save";
  EXPECT_EQ(result["message"], "fakeplat扫码完成但 cookie 校验失败");
  EXPECT_TRUE(fs::exists(account));
  EXPECT_EQ(world->count("driver.stop"), 2);  // the login's driver and the check's
}

TEST_F(Automation, QrCallbackPlainOrAsync) {
  std::vector<std::string> seen;
  ordered_json payload = {{"qrcode", "data:image/png;base64,AA"}, {"account_file", "a.json"}};
  // A null callback is skipped without error.
  aio::run(pk::detail::emit_qrcode_callback(nullptr, payload));
  aio::run(pk::detail::emit_qrcode_callback(
      pk::QrCallback::Plain([&](const ordered_json& p) { seen.push_back("plain:" + p["qrcode"].get<std::string>()); }),
      payload));
  aio::run(pk::detail::emit_qrcode_callback(pk::QrCallback::Async([&](const ordered_json& p) -> awaitable<void> {
                                              co_await aio::sleep(1ms);
                                              seen.push_back("async:" + p["account_file"].get<std::string>());
                                            }),
                                            payload));
  // The plain callback runs and the async one is awaited before emit returns, so both entries
  // appear in call order.
  EXPECT_EQ(seen, (std::vector<std::string>{"plain:data:image/png;base64,AA", "async:a.json"}));
}

TEST(CliBase, EveryOperationIsLeftToTheSubclass) {
  struct Bilibili : pk::BaseCliUploader {};
  Bilibili uploader;
  auto setup = uploader.setup("a.json");  // calling only makes the awaitable
  // The NotImplementedError carries empty text and is raised only once the awaitable runs.
  EXPECT_EQ(error_of<vaxo::NotImplementedError>([&] { aio::run(std::move(setup)); }), "");
  EXPECT_THROW(aio::run(uploader.cookie_auth("a.json")), vaxo::NotImplementedError);
  EXPECT_THROW(aio::run(uploader.upload()), vaxo::NotImplementedError);
  // validate_base_args needs no browser and answers the same way on the command-line base.
  EXPECT_EQ(uploader.validate_base_args({{"content_type", "note"}})->at("message"), "图文模式需要提供图片");
}

// ---- the account guard inside a session ---------------------------------------------------------------

#include "publish/owner_guard.hpp"

namespace {
namespace og = vaxo::publish::owner_guard;
}  // namespace

TEST_F(Automation, OpenGuardVerifiesTheVisibleLoginAndTheSessionPage) {
  save_login(false);
  world->scan_after_waits = 1;
  int verifications = 0;
  aio::run([&]() -> awaitable<void> {
    // The guard stays alive around the session, and its verifier counts each call.
    auto guard = og::account_guard("fakeplat", [&](const std::optional<std::string>&) { ++verifications; });
    pk::SessionOptions defaults;
    co_await uploader.browser_session(defaults, [](PagePtr) -> awaitable<void> { co_return; });
  }());
  EXPECT_EQ(verifications, 2);  // the visible window's QR login, then the relaunched session's page
}

TEST_F(Automation, RefusingVerifierStopsTheSessionUnclassifiedAndNothingIsSaved) {
  save_login(true);
  bool body_ran = false;
  std::string seen;
  aio::run([&]() -> awaitable<void> {
    // A verifier that throws stops the session with its own runtime_error, not a classified login
    // error.
    auto guard = og::account_guard("fakeplat", [](const std::optional<std::string>&) {
      throw std::runtime_error("这不是任务的账号");
    });
    pk::SessionOptions defaults;
    try {
      co_await uploader.browser_session(defaults, [&](PagePtr) -> awaitable<void> {
        body_ran = true;
        co_return;
      });
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
  }());
  EXPECT_EQ(seen, "这不是任务的账号");
  EXPECT_FALSE(body_ran);
  // The refusal comes before the body and before any save, and the driver is still stopped last.
  EXPECT_FALSE(world->has("save"));
  EXPECT_EQ(world->log.back(), "driver.stop");
}
