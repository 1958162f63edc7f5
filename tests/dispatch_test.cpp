// Platform dispatch: the tables, the login flows and the publish flows against fake uploader
// modules put in place of the host's through the module loader.
#include "publish/dispatch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aio/aio.hpp"
#include "errors.hpp"
#include "host/module_loader.hpp"
#include "host/publish/auth.hpp"
#include "publish/ledger_faults.hpp"
#include "publish/owner_guard.hpp"
#include "support/temp_home.hpp"
#include "uploader/postkit.hpp"
#include "host/uploader/uploader_class.hpp"

namespace {

namespace fs = std::filesystem;
namespace dispatch = vaxo::publish::dispatch;
using vaxo::publish::List;
using vaxo::publish::Params;
using vaxo::publish::Value;
using Record = nlohmann::ordered_json;
using vaxo::testing::TempHome;
using vaxo::testing::write_file;

// What the fake uploader module saw and how it answers.
struct Fake {
  std::vector<std::string> calls;  // "check:<path>", "setup:<path>:<handle>"
  // Defaults: the check counts as logged in, the setup returns a marker string, and validation
  // accepts.
  Record check_result = true;
  Record setup_result = "setup-done";
  // When set, validate_base_args returns it, and publishing is expected to return it unchanged
  // without constructing the uploader.
  std::optional<Record> refusal;
  std::vector<Params> checked;
  std::vector<std::pair<std::string, Params>> built;  // class name, named arguments
  // Replaced by cases to return other records or to throw from inside upload().
  std::function<Record()> upload = [] { return Record{{"success", true}, {"message", "ok"}, {"result_url", "u"}}; };
  // One entry per upload: whether the owner guard was active for `platform` at that moment.
  std::vector<bool> guard_seen;
  // Set by fake_module; the platform whose guard upload() queries.
  std::string platform;
};
// A function-local static lets module lambdas and coroutines reach the same state without
// capturing it. SetUp resets it by assignment.
Fake& fake() {
  static Fake f;
  return f;
}

class FakeInstance : public vaxo::uploader::UploaderInstance {
 public:
  // Records the guard state, then returns or throws whatever fake().upload does, so exceptions
  // reach the dispatcher from inside the coroutine.
  vaxo::aio::awaitable<Record> upload() override {
    fake().guard_seen.push_back(vaxo::publish::owner_guard::guard_active(fake().platform));
    co_return fake().upload();
  }
};

// validate_base_args records what it was given and returns the refusal, or nullopt to accept.
// construct records the class name and named arguments and builds a FakeInstance.
vaxo::uploader::UploaderClass fake_class(std::string name) {
  vaxo::uploader::UploaderClass cls;
  cls.validate_base_args = [](const Params& p) {
    fake().checked.push_back(p);
    return fake().refusal;
  };
  cls.construct = [name](const Params& kwargs) -> std::unique_ptr<vaxo::uploader::UploaderInstance> {
    fake().built.emplace_back(name, kwargs);
    return std::make_unique<FakeInstance>();
  };
  return cls;
}

// Puts a fake module at `path` with the given classes and the login functions.
std::unique_ptr<vaxo::loader::testing::ModuleOverride> fake_module(const std::string& path, const std::string& platform,
                                                                  std::vector<std::string> classes,
                                                                  const std::string& setup_name) {
  fake().platform = platform;
  return std::make_unique<vaxo::loader::testing::ModuleOverride>(path, [classes, setup_name](vaxo::loader::Module& m) {
    for (const auto& c : classes) m.set(c, fake_class(c));
    // Both login functions log their calls: the check with the path, the setup with the path and
    // its boolean flag.
    m.set("cookie_auth", dispatch::CheckFunction([](std::string file) -> vaxo::aio::awaitable<Record> {
            fake().calls.push_back("check:" + file);
            co_return fake().check_result;
          }));
    m.set(setup_name, dispatch::SetupFunction([](std::string file, bool handle) -> vaxo::aio::awaitable<Record> {
            fake().calls.push_back("setup:" + file + ":" + (handle ? "true" : "false"));
            co_return fake().setup_result;
          }));
  });
}

// Runs an awaitable to completion on aio::run and returns its value, so cases can call coroutines
// directly.
template <class T>
T go(vaxo::aio::awaitable<T> body) {
  return vaxo::aio::run(std::move(body));
}

// Keys come back in insertion order, which is how cases check the order of named arguments.
std::vector<std::string> keys_of(const Params& p) {
  std::vector<std::string> out;
  for (const auto& [k, v] : p.entries()) out.push_back(k);
  return out;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every DispatchTest case starts from a clean Fake with the Douyin module faked.
    fake() = Fake{};
    douyin = fake_module("uploader.douyin_uploader.main", "douyin", {"DouYinVideo", "DouYinNote"}, "douyin_setup");
  }
  fs::path data() const { return home.data_dir(); }
  // A complete video record with relative paths (they lie under the data directory).
  // A copy of `p` without `key`.
  static Params without(const Params& p, const std::string& key) {
    Params out;
    for (const auto& [k, v] : p.entries())
      if (k != key) out.set(k, v);
    return out;
  }
  // Writes the video so it exists under the data directory. publish_time is none, and the title
  // runs past the platform's limit.
  Params video_record() const {
    write_file(data() / "videos" / "a.mp4", "v");
    return Params{{"account_file", "cookies/douyin.json"},
                  {"title", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十超出"},
                  {"content_type", "video"},
                  {"video_file", "videos/a.mp4"},
                  {"tags", List{"t1", "t2"}},
                  {"publish_time", Value()},
                  {"desc", "描述"},
                  {"publish_strategy", "immediate"}};
  }
  // Same record as a note, with two relative image paths that are never created.
  Params note_record() const {
    Params p = video_record();
    p.set("content_type", "note");
    p.set("images", List{"imgs/1.jpg", "imgs/2.jpg"});
    return p;
  }

  TempHome home;
  std::unique_ptr<vaxo::loader::testing::ModuleOverride> douyin;
};

TEST(DispatchTables, RowsInTheirFixedOrder) {
  std::vector<std::string> rows;
  for (const auto& [key, row] : dispatch::detail::PLATFORM_LOGIN())
    rows.push_back(key + " " + row.module_path + " " + row.check_name + " " + row.setup_name);
  // The login table has a fixed row order. The publish table must list the same keys in the same
  // order. Key "tk" pairs with tiktok_setup.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "douyin uploader.douyin_uploader.main cookie_auth douyin_setup",
                      "xiaohongshu uploader.xiaohongshu_uploader.main cookie_auth xiaohongshu_setup",
                      "kuaishou uploader.ks_uploader.main cookie_auth ks_setup",
                      "tencent uploader.tencent_uploader.main cookie_auth tencent_setup",
                      "baijiahao uploader.baijiahao_uploader.main cookie_auth baijiahao_setup",
                      "bilibili uploader.bilibili_uploader.main cookie_auth bilibili_setup",
                      "weibo uploader.weibo_uploader.main cookie_auth weibo_setup",
                      "tk uploader.tk_uploader.main cookie_auth tiktok_setup",
                  }));
  std::vector<std::string> publish_keys;
  for (const auto& [key, op] : dispatch::detail::PUBLISH_DISPATCH()) publish_keys.push_back(key);
  std::vector<std::string> login_keys;
  for (const auto& [key, row] : dispatch::detail::PLATFORM_LOGIN()) login_keys.push_back(key);
  EXPECT_EQ(publish_keys, login_keys);
}

TEST(DispatchTables, OnlyBilibiliRequiresAnAccountLogin) {
  // Keys match exactly and by case, and only "bilibili" needs an account login.
  for (const char* key : {"douyin", "tk", "Bilibili", "tiktok", ""}) EXPECT_FALSE(dispatch::platform_requires_account_login(key)) << key;
  EXPECT_TRUE(dispatch::platform_requires_account_login("bilibili"));
}

TEST(DispatchTables, TheRealUploaderModulesOfferWhatDispatchFetches) {
  TempHome home;
  // The real modules are imported under a temporary home. Each must offer the check and setup
  // functions with the signatures dispatch fetches, and the named uploader classes.
  for (const auto& [key, row] : dispatch::detail::PLATFORM_LOGIN()) {
    auto& m = vaxo::loader::import_module(row.module_path);
    EXPECT_NO_THROW(m.get<dispatch::CheckFunction>(row.check_name)) << key;
    EXPECT_NO_THROW(m.get<dispatch::SetupFunction>(row.setup_name)) << key;
  }
  for (const char* name : {"DouYinVideo", "DouYinNote"})
    EXPECT_NO_THROW(vaxo::loader::import_module("uploader.douyin_uploader.main").get<vaxo::uploader::UploaderClass>(name));
  EXPECT_NO_THROW(vaxo::loader::import_module("uploader.bilibili_uploader.main")
                      .get<vaxo::uploader::UploaderClass>("BilibiliUploader"));
}

TEST_F(DispatchTest, UnknownLoginKeysGiveFalseAndLoadNothing) {
  // Unknown keys, including a capitalized one, return false, load no module and call nothing.
  const auto before = vaxo::loader::loaded_modules();
  for (const char* key : {"tiktok", "Douyin"}) EXPECT_EQ(go(dispatch::ensure_login(key, "x.json")), Record(false));
  EXPECT_EQ(go(dispatch::ensure_account_login("tiktok", "x.json")), Record(false));
  EXPECT_EQ(vaxo::loader::loaded_modules(), before);
  EXPECT_TRUE(fake().calls.empty());
}

TEST_F(DispatchTest, LoginFlowsByFileAndCheck) {
  const std::string file = (data() / "acct.json").string();
  // Nothing there: no check, the setup runs with the same path.
  EXPECT_EQ(go(dispatch::ensure_login("douyin", file)), Record("setup-done"));
  EXPECT_EQ(fake().calls, (std::vector<std::string>{"setup:" + file + ":true"}));
  // A check that counts as true gives the boolean true.
  write_file(file, "{}");
  fake().calls.clear();
  // A truthy check result such as 5 is turned into the boolean true.
  fake().check_result = 5;
  EXPECT_EQ(go(dispatch::ensure_login("douyin", file)), Record(true));
  EXPECT_EQ(fake().calls, (std::vector<std::string>{"check:" + file}));
  // A false check falls through to the setup, whose value comes back unchanged.
  for (Record falsy : {Record(nullptr), Record(""), Record(0), Record::object()}) {
    fake().calls.clear();
    fake().check_result = falsy;
    fake().setup_result = Record{{"any", 1}};
    EXPECT_EQ(go(dispatch::ensure_login("douyin", file)), (Record{{"any", 1}})) << falsy.dump();
    EXPECT_EQ(fake().calls.size(), 2u);
  }
  // force: neither the file test nor the check.
  fake().calls.clear();
  fake().check_result = true;
  fake().setup_result = false;
  EXPECT_EQ(go(dispatch::ensure_login("douyin", file, true)), Record(false));
  EXPECT_EQ(fake().calls, (std::vector<std::string>{"setup:" + file + ":true"}));
  // A directory counts as existing.
  fake().calls.clear();
  EXPECT_EQ(go(dispatch::ensure_login("douyin", data().string())), Record(true));
  EXPECT_EQ(fake().calls, (std::vector<std::string>{"check:" + data().string()}));
}

TEST_F(DispatchTest, AccountLoginResolvesUnderTheDataDirectory) {
  // A relative account file is resolved under the data directory before the check. An empty one
  // goes to the setup as an empty path, hence "setup::true".
  write_file(data() / "cookies" / "d.json", "{}");
  EXPECT_EQ(go(dispatch::ensure_account_login("douyin", "cookies/d.json")), Record(true));
  EXPECT_EQ(fake().calls, (std::vector<std::string>{"check:" + (data() / "cookies" / "d.json").string()}));
  fake().calls.clear();
  EXPECT_EQ(go(dispatch::ensure_account_login("douyin", "")), Record("setup-done"));
  EXPECT_EQ(fake().calls, (std::vector<std::string>{"setup::true"}));
}

TEST_F(DispatchTest, MissingSetupFunctionIsReportedAfterTheCheck) {
  // A module without the setup function raises AttributeError. A module that fails to load passes
  // its stored exception through. The failure is cleared so later cases can load it.
  vaxo::loader::testing::ModuleOverride bare("uploader.weibo_uploader.main", [](vaxo::loader::Module&) {});
  EXPECT_THROW(go(dispatch::ensure_login("weibo", "/nonexistent/x")), vaxo::loader::AttributeError);
  vaxo::loader::testing::fail_loading("uploader.ks_uploader.main", std::make_exception_ptr(std::runtime_error("gone")));
  EXPECT_THROW(go(dispatch::ensure_login("kuaishou", "x")), std::runtime_error);
  vaxo::loader::testing::clear_failure("uploader.ks_uploader.main");
}

TEST_F(DispatchTest, UnknownPlatformIsAFailureRecordWithoutReadingTheRecord) {
  for (const char* key : {"tiktok", "Douyin"}) {
    // An empty record raises no KeyError, which shows the key is tested before any field is read.
    Record r = go(dispatch::publish_to_platform(key, Params{}));
    EXPECT_EQ(r.dump(), Record({{"success", false}, {"message", std::string("未知平台: ") + key}}).dump());
  }
}

TEST_F(DispatchTest, VideoUploaderGetsResolvedNamedArgumentsAndTheCallerRecordStays) {
  const Params caller = video_record();
  // The caller's record stays unchanged. The validator and the uploader see resolved absolute
  // paths, and the guard stays closed without a verifier.
  Record r = go(dispatch::publish_to_platform("douyin", caller));
  EXPECT_EQ(r, (Record{{"success", true}, {"message", "ok"}, {"result_url", "u"}}));
  ASSERT_EQ(fake().built.size(), 1u);
  const auto& [cls, kw] = fake().built[0];
  EXPECT_EQ(cls, "DouYinVideo");
  EXPECT_EQ(keys_of(kw), (std::vector<std::string>{"title", "file_path", "tags", "publish_date", "account_file", "desc",
                                                   "publish_strategy", "headless"}));
  // The 32-character title is cut to its first 30 characters.
  EXPECT_EQ(kw.at("title").as_text(), "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
  EXPECT_EQ(kw.at("file_path").as_text(), (data() / "videos" / "a.mp4").string());
  EXPECT_EQ(kw.at("account_file").as_text(), (data() / "cookies" / "douyin.json").string());
  EXPECT_TRUE(kw.at("publish_date").is_int());
  // A none publish_time becomes the integer 0, and a missing headless defaults to true.
  EXPECT_EQ(kw.at("publish_date").as_int(), 0);
  EXPECT_TRUE(kw.at("headless").as_bool());
  EXPECT_EQ(caller.at("video_file").as_text(), "videos/a.mp4");
  EXPECT_EQ(fake().checked.at(0).at("video_file").as_text(), (data() / "videos" / "a.mp4").string());
  EXPECT_EQ(fake().guard_seen, std::vector<bool>{false});

  // headless present as false or none passes unchanged; a date-time passes unchanged.
  Params p = video_record();
  // A none headless and a DateTime publish_time both pass through unchanged.
  p.set("headless", Value());
  vaxo::publish::DateTime t;
  t.year = 2030;
  p.set("publish_time", t);
  go(dispatch::publish_to_platform("douyin", p));
  EXPECT_TRUE(fake().built.at(1).second.at("headless").is_none());
  EXPECT_EQ(fake().built.at(1).second.at("publish_date").as_datetime(), t);
}

TEST_F(DispatchTest, MissingKeysInsideTheGuardedBlockBecomeFailureRecords) {
  // These keys are read inside the block that turns a KeyError into a failure record whose message
  // is the quoted key. No uploader is built.
  for (const char* key : {"tags", "desc", "publish_time", "publish_strategy"}) {
    Params p = without(video_record(), key);
    Record r = go(dispatch::publish_to_platform("douyin", p));
    EXPECT_EQ(r.dump(), Record({{"success", false}, {"message", std::string("'") + key + "'"}}).dump());
  }
  EXPECT_TRUE(fake().built.empty());
  // Several missing: the first in the order of the named arguments names the message.
  Params q = without(without(video_record(), "desc"), "tags");
  EXPECT_EQ(go(dispatch::publish_to_platform("douyin", q))["message"], "'tags'");
}

TEST_F(DispatchTest, MissingKeysBeforeTheGuardedBlockLeaveAsKeyErrors) {
  // These keys are read outside that block, so KeyError escapes with the quoted key and validation
  // never runs.
  for (const char* key : {"account_file", "title", "content_type", "video_file"}) {
    Params p = without(video_record(), key);
    try {
      go(dispatch::publish_to_platform("douyin", p));
      ADD_FAILURE() << key;
    } catch (const vaxo::KeyError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + key + "'");
    }
  }
  EXPECT_TRUE(fake().checked.empty());
  EXPECT_TRUE(vaxo::loader::is_loaded("uploader.douyin_uploader.main"));
}

TEST_F(DispatchTest, ClassCheckRefusalComesBackUnchanged) {
  // The validator's refusal is the result as is, and construction is skipped.
  fake().refusal = Record{{"success", false}, {"message", "视频文件不存在: x"}};
  EXPECT_EQ(go(dispatch::publish_to_platform("douyin", video_record())), *fake().refusal);
  EXPECT_TRUE(fake().built.empty());
}

TEST_F(DispatchTest, UploadErrorsByKind) {
  // An ordinary exception becomes a failure record carrying its what() text.
  fake().upload = []() -> Record { throw std::runtime_error("页面异常"); };
  EXPECT_EQ(go(dispatch::publish_to_platform("douyin", video_record())).dump(),
            Record({{"success", false}, {"message", "页面异常"}}).dump());

  fake().upload = []() -> Record { throw vaxo::publish::auth::LoginTimeoutError("douyin 扫码超时"); };
  Record r = go(dispatch::publish_to_platform("douyin", video_record()));
  EXPECT_EQ(r, vaxo::publish::auth::LoginTimeoutError("douyin 扫码超时").to_result());
  // publish_to_platform turns a LoginTimeoutError into its to_result record, but publish_to_douyin
  // lets the error escape.
  EXPECT_THROW(go(dispatch::publish_to_douyin(video_record())), vaxo::publish::auth::LoginTimeoutError);

  fake().upload = []() -> Record { throw vaxo::publish::auth::LoginCheckError("登录失效"); };
  EXPECT_EQ(go(dispatch::publish_to_platform("douyin", video_record())),
            vaxo::publish::auth::LoginCheckError("登录失效").to_result());

  // A history failure carried through the login-error path leaves as that HistoryError.
  fake().upload = []() -> Record {
    // An IdentityStorageError that wraps a HistoryError is unwrapped, and the HistoryError escapes
    // with its code.
    throw vaxo::publish::owner_guard::detail::IdentityStorageError(std::make_exception_ptr(
        vaxo::publish::ledger_faults::HistoryError("RUN-005", "历史库不可用", "修复后重试")));
  };
  try {
    go(dispatch::publish_to_platform("douyin", video_record()));
    ADD_FAILURE() << "no error";
  } catch (const vaxo::publish::ledger_faults::HistoryError& e) {
    EXPECT_EQ(e.code, "RUN-005");
  }
}

TEST_F(DispatchTest, GuardOpensForAnyVerifierValueButNone) {
  // Any verifier value except none, even false, opens the guard for the upload. The guard is
  // closed again afterwards.
  Params p = video_record();
  p.set("_account_verifier", Value(vaxo::publish::AccountVerifier([](const std::optional<std::string>&) {})));
  go(dispatch::publish_to_platform("douyin", p));
  p.set("_account_verifier", Value(false));
  go(dispatch::publish_to_platform("douyin", p));
  p.set("_account_verifier", Value());
  go(dispatch::publish_to_platform("douyin", p));
  EXPECT_EQ(fake().guard_seen, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(vaxo::publish::owner_guard::guard_active("douyin"));
}

TEST_F(DispatchTest, NoteUploaderGetsResolvedImagesInACopy) {
  // A note builds DouYinNote with the description passed as note. Images are resolved in a copy,
  // so the caller's relative paths survive.
  const Params caller = note_record();
  go(dispatch::publish_to_platform("douyin", caller));
  ASSERT_EQ(fake().built.size(), 1u);
  const auto& [cls, kw] = fake().built[0];
  EXPECT_EQ(cls, "DouYinNote");
  EXPECT_EQ(keys_of(kw), (std::vector<std::string>{"image_paths", "note", "tags", "publish_date", "account_file", "title",
                                                   "publish_strategy", "headless"}));
  EXPECT_EQ(kw.at("image_paths").as_list().at(1).as_text(), (data() / "imgs" / "2.jpg").string());
  EXPECT_EQ(kw.at("note").as_text(), "描述");
  EXPECT_EQ(caller.at("images").as_list().at(0).as_text(), "imgs/1.jpg");

  // Another content type is an image post; without images the key is missing inside the block.
  Params other = video_record();
  // content_type is compared exactly, so "Video" is handled as an image post. Without images, the
  // result is the "'images'" failure record.
  other.set("content_type", "Video");
  EXPECT_EQ(go(dispatch::publish_to_platform("douyin", other))["message"], "'images'");
}

TEST_F(DispatchTest, XiaohongshuNoteAlsoGetsDesc) {
  // Xiaohongshu notes get desc after title as well.
  auto xhs = fake_module("uploader.xiaohongshu_uploader.main", "xiaohongshu", {"XiaoHongShuVideo", "XiaoHongShuNote"},
                         "xiaohongshu_setup");
  go(dispatch::publish_to_platform("xiaohongshu", note_record()));
  EXPECT_EQ(keys_of(fake().built.at(0).second),
            (std::vector<std::string>{"image_paths", "note", "tags", "publish_date", "account_file", "title", "desc",
                                      "publish_strategy", "headless"}));
}

TEST_F(DispatchTest, ModuleWithoutTheNoteClassFailsAVideoPublish) {
  // The note class is fetched even for a video post, so a module offering only KSVideo raises
  // AttributeError.
  auto ks = fake_module("uploader.ks_uploader.main", "kuaishou", {"KSVideo"}, "ks_setup");
  EXPECT_THROW(go(dispatch::publish_to_platform("kuaishou", video_record())), vaxo::loader::AttributeError);
}

TEST_F(DispatchTest, VideoOnlyPlatformsRefuseImagePosts) {
  struct Row {
    const char* key;
    const char* module;
    const char* cls;
    const char* setup;
    const char* message;
  };
  const Row rows[] = {
      {"tencent", "uploader.tencent_uploader.main", "TencentVideo", "tencent_setup",
       "微信视频号不支持图文发布，请使用 convert_to_video=true 转为视频发布"},
      {"baijiahao", "uploader.baijiahao_uploader.main", "BaiJiaHaoVideo", "baijiahao_setup",
       "百家号不支持图文发布，请使用 convert_to_video=true 转为视频发布"},
      {"bilibili", "uploader.bilibili_uploader.main", "BilibiliUploader", "bilibili_setup", "B站暂只支持视频发布"},
      {"tk", "uploader.tk_uploader.main", "TiktokVideo", "tiktok_setup", "TikTok 暂只支持视频发布"},
  };
  // Each video-only platform refuses a note with its fixed message before validating or building
  // anything. title is still read first, so an untitled note raises KeyError.
  for (const auto& row : rows) {
    auto m = fake_module(row.module, row.key, {row.cls}, row.setup);
    EXPECT_EQ(go(dispatch::publish_to_platform(row.key, note_record())).dump(),
              Record({{"success", false}, {"message", row.message}}).dump());
    Params untitled = without(note_record(), "title");
    EXPECT_THROW(go(dispatch::publish_to_platform(row.key, untitled)), vaxo::KeyError) << row.key;
  }
  EXPECT_TRUE(fake().checked.empty());
  EXPECT_TRUE(fake().built.empty());
}

// The named arguments differ by platform. Bilibili has no publish_date or headless and requires
// desc, Baijiahao omits desc, and tk passes an empty desc when none is given.
TEST_F(DispatchTest, PerPlatformNamedArgumentSets) {
  auto bili = fake_module("uploader.bilibili_uploader.main", "bilibili", {"BilibiliUploader"}, "bilibili_setup");
  auto bjh = fake_module("uploader.baijiahao_uploader.main", "baijiahao", {"BaiJiaHaoVideo"}, "baijiahao_setup");
  auto tk = fake_module("uploader.tk_uploader.main", "tk", {"TiktokVideo"}, "tiktok_setup");
  Params no_desc = without(video_record(), "desc");
  go(dispatch::publish_to_platform("bilibili", video_record()));
  go(dispatch::publish_to_platform("baijiahao", no_desc));
  go(dispatch::publish_to_platform("tk", no_desc));
  ASSERT_EQ(fake().built.size(), 3u);
  EXPECT_EQ(keys_of(fake().built[0].second),
            (std::vector<std::string>{"title", "file_path", "tags", "account_file", "desc", "publish_strategy"}));
  EXPECT_EQ(keys_of(fake().built[1].second), (std::vector<std::string>{"title", "file_path", "tags", "publish_date",
                                                                       "account_file", "publish_strategy", "headless"}));
  EXPECT_EQ(fake().built[2].second.at("desc").as_text(), "");
  EXPECT_EQ(go(dispatch::publish_to_platform("bilibili", no_desc))["message"], "'desc'");
}

TEST_F(DispatchTest, ScheduledBilibiliItemIsRefusedNotPublishedAtOnce) {
  auto bili = fake_module("uploader.bilibili_uploader.main", "bilibili", {"BilibiliUploader"}, "bilibili_setup");
  Params p = video_record();
  vaxo::publish::DateTime t;
  t.year = 2030;
  p.set("publish_time", t);
  // A scheduled Bilibili item gives a two-key failure record, and no uploader is constructed.
  Record r = go(dispatch::publish_to_platform("bilibili", p));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_TRUE(fake().built.empty());
}

TEST_F(DispatchTest, RealUploaderRefusesAMissingVideoBeforeAnyBrowser) {
  // With the fake removed, the real Douyin module refuses a missing video in validation and names
  // its resolved path.
  douyin.reset();  // the host's own Douyin module
  Params p = video_record();
  p.set("video_file", "videos/absent.mp4");
  Record r = go(dispatch::publish_to_platform("douyin", p));
  EXPECT_EQ(r.dump(), Record({{"success", false}, {"message", "视频文件不存在: " + (data() / "videos" / "absent.mp4").string()}}).dump());
}

}  // namespace
