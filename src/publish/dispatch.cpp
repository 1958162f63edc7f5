/*
 * Routes each publish item through one PlatformSpec row into publish_with. That function loads the
 * uploader module, resolves the account, video and image paths, and truncates the title. It then
 * checks the base arguments on the video class and builds and awaits an uploader instance.
 * publish_to_platform looks the key up in PUBLISH_DISPATCH, runs inside the account guard when a
 * verifier is given, and turns login errors into their own result records. ensure_login looks up
 * PLATFORM_LOGIN to run the stored-cookie check or the setup function. Ordinary upload errors
 * become the failure record; cancellations and login errors propagate.
 */
#include "publish/dispatch.hpp"

#include <sys/stat.h>

#include <exception>
#include <functional>
#include <optional>

#include "errors.hpp"
#include "host/publish/auth.hpp"
#include "publish/content.hpp"
#include "publish/owner_guard.hpp"
#include "host/uploader/uploader_class.hpp"

namespace vaxo::publish::dispatch {

namespace {

using uploader::UploaderClass;

// Null, false, zero, "", [] and {} count as false; every other value counts as true. A cookie
// check that returns a non-empty object such as {"ok": false} therefore counts as valid.
bool truthy(const Record& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // json::empty() is false for every text, so texts are measured themselves.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// A path as the caller wrote it: a text unchanged, any other value in its text form.
std::string path_text(const Value& value) { return value.is_text() ? value.as_text() : value.str(); }

// Something exists there (links followed; a dangling link or an unreadable path counts as missing).
bool entry_exists(const std::string& path) {
  struct stat st;
  // stat follows links. Any path where stat fails, whether missing, dangling or unreadable, sends
  // ensure_login straight to the setup function.
  return ::stat(path.c_str(), &st) == 0;
}

// How a platform's per-platform operation differs from Douyin's.
enum class VideoArgs { full, without_desc, bilibili };

// The rows below are aggregate-initialized by position, so each initializer must follow the field
// order. XIAOHONGSHU spells out all eight fields just to set note_gets_desc.
struct PlatformSpec {
  const char* key;
  const char* module_path;
  const char* video_class;
  const char* note_class;      // nullptr: video only
  const char* note_refusal;    // the failure message of an image post on a video-only platform
  VideoArgs video_args = VideoArgs::full;
  bool desc_optional = false;  // TikTok reads desc with the empty text as default
  bool note_gets_desc = false; // Xiaohongshu's note class also takes desc
};

// Four rows (DOUYIN, XIAOHONGSHU, KUAISHOU, WEIBO) name a note class. The other four are video
// only and carry note_refusal, which becomes the result for any item that is not a video.
const PlatformSpec DOUYIN{"douyin", "uploader.douyin_uploader.main", "DouYinVideo", "DouYinNote", nullptr};
const PlatformSpec XIAOHONGSHU{"xiaohongshu", "uploader.xiaohongshu_uploader.main", "XiaoHongShuVideo",
                               "XiaoHongShuNote", nullptr, VideoArgs::full, false, true};
const PlatformSpec KUAISHOU{"kuaishou", "uploader.ks_uploader.main", "KSVideo", "KSNote", nullptr};
const PlatformSpec WEIBO{"weibo", "uploader.weibo_uploader.main", "WeiboVideo", "WeiboNote", nullptr};
const PlatformSpec TENCENT{"tencent", "uploader.tencent_uploader.main", "TencentVideo", nullptr,
                           "微信视频号不支持图文发布，请使用 convert_to_video=true 转为视频发布"};
const PlatformSpec BAIJIAHAO{"baijiahao", "uploader.baijiahao_uploader.main", "BaiJiaHaoVideo", nullptr,
                             "百家号不支持图文发布，请使用 convert_to_video=true 转为视频发布", VideoArgs::without_desc};
const PlatformSpec BILIBILI{"bilibili", "uploader.bilibili_uploader.main", "BilibiliUploader", nullptr,
                            "B站暂只支持视频发布", VideoArgs::bilibili};
const PlatformSpec TK{"tk", "uploader.tk_uploader.main", "TiktokVideo", nullptr, "TikTok 暂只支持视频发布",
                      VideoArgs::full, true};

// The Bilibili uploader takes no publish date, so a scheduled item would go out at once.
const char* BILIBILI_SCHEDULE_REFUSAL = "当前 B站上传接口未传递定时时间，已拒绝定时任务以免被立即发出；请移除 B站或使用立即发布";

Value publish_date_of(const Params& work) {
  const Value& time = work.at("publish_time");
  // A falsy publish_time, such as null, 0 or "", is passed to the uploader as 0.
  return time.truthy() ? time : Value(0);
}

Params video_kwargs(const PlatformSpec& spec, const Params& work, const std::string& title,
                    const std::string& account_file) {
  Params kw;
  kw.set("title", title);
  kw.set("file_path", work.at("video_file"));
  kw.set("tags", work.at("tags"));
  // The bilibili branch returns before publish_date and headless are set, so that uploader
  // receives neither. Scheduled items never reach it, because publish_with refuses them first.
  if (spec.video_args == VideoArgs::bilibili) {
    kw.set("account_file", account_file);
    kw.set("desc", work.at("desc"));
    kw.set("publish_strategy", work.at("publish_strategy"));
    return kw;
  }
  kw.set("publish_date", publish_date_of(work));
  kw.set("account_file", account_file);
  if (spec.video_args != VideoArgs::without_desc)
    kw.set("desc", spec.desc_optional ? work.get("desc", Value("")) : work.at("desc"));
  kw.set("publish_strategy", work.at("publish_strategy"));
  // headless defaults to true when the item does not set it.
  kw.set("headless", work.get("headless", Value(true)));
  return kw;
}

Params note_kwargs(const PlatformSpec& spec, const Params& work, const std::string& title,
                   const std::string& account_file) {
  Params kw;
  kw.set("image_paths", work.at("images"));
  // The note text is the item's desc, passed under the key "note". Only a spec with note_gets_desc
  // also sends it as "desc".
  kw.set("note", work.at("desc"));
  kw.set("tags", work.at("tags"));
  kw.set("publish_date", publish_date_of(work));
  kw.set("account_file", account_file);
  kw.set("title", title);
  if (spec.note_gets_desc) kw.set("desc", work.at("desc"));
  kw.set("publish_strategy", work.at("publish_strategy"));
  kw.set("headless", work.get("headless", Value(true)));
  return kw;
}

// Params is taken by value, so the coroutine owns its own copy across suspensions, and the
// caller's record is never modified.
aio::awaitable<Record> publish_with(const PlatformSpec& spec, Params params) {
  // 1. The classes, fetched at every call (the module itself is loaded once).
  loader::Module& module = loader::import_module(spec.module_path);
  const UploaderClass& video_class = module.get<UploaderClass>(spec.video_class);
  // note_class stays null for video-only specs. Step 4 returns note_refusal for non-video items
  // before note_class could be dereferenced.
  const UploaderClass* note_class = spec.note_class ? &module.get<UploaderClass>(spec.note_class) : nullptr;

  // 2, 3. Account path and title.
  const std::string account_file = content::resolve_path(path_text(params.at("account_file")));
  // spec.key is the platform passed to truncate_title, so TITLE_LIMITS is looked up with these
  // same keys.
  const std::string title = content::truncate_title(path_text(params.at("title")), spec.key);

  // 4. The working record; the caller's record is never changed.
  const Value& content_type = params.at("content_type");
  // Only the exact text "video" makes a video item. Any other content_type is handled as a note.
  const bool is_video = content_type.is_text() && content_type.as_text() == "video";
  if (!is_video && !note_class) co_return detail::failure(spec.note_refusal);
  // publish_time is read with get here, so its absence is simply falsy. This refusal comes before
  // any path is resolved.
  if (spec.video_args == VideoArgs::bilibili && params.get("publish_time").truthy())
    co_return detail::failure(BILIBILI_SCHEDULE_REFUSAL);
  // A copy is made only when a path must be rewritten. A note with no images, or empty images,
  // runs on params itself.
  std::optional<Params> copy;
  if (is_video) {
    copy.emplace(params);
    copy->set("video_file", content::resolve_path(path_text(params.at("video_file"))));
  } else if (Value images = params.get("images"); images.truthy()) {
    // This TypeError is raised outside the try below. It therefore propagates out of publish_with,
    // and out of publish_to_platform, instead of becoming a failure record.
    if (!images.is_list()) throw TypeError("images must be a list of paths");
    List resolved;
    for (const Value& image : images.as_list()) resolved.emplace_back(content::resolve_path(path_text(image)));
    copy.emplace(params);
    copy->set("images", Value(std::move(resolved)));
  }
  const Params& work = copy ? *copy : params;

  // 5. The class check, always on the video class.
  if (auto refusal = video_class.validate_base_args(work); refusal && truthy(*refusal)) co_return *refusal;

  // 6-8. Build and upload; ordinary errors become the failure record, login errors go on.
  std::exception_ptr error;
  // The exception is captured into error and classified after the handler, so cancellation can be
  // tested on the exception_ptr before anything else.
  try {
    const Value& kind = work.at("content_type");
    // This matches is_video: the copy only replaces video_file or images, never content_type.
    const bool video_item = kind.is_text() && kind.as_text() == "video";
    Params kwargs = video_item ? video_kwargs(spec, work, title, account_file) : note_kwargs(spec, work, title, account_file);
    std::unique_ptr<uploader::UploaderInstance> instance =
        (video_item ? video_class : *note_class).construct(kwargs);
    Record result = co_await instance->upload();
    co_return result;
  } catch (...) {
    error = std::current_exception();
  }
  // A cancellation is rethrown untouched, so it can never be turned into a failure record.
  if (aio::is_cancellation(error)) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const auth::LoginCheckError&) {
    // Login errors travel up to publish_to_platform, which answers with their own to_result
    // record.
    throw;
  } catch (const auth::LoginTimeoutError&) {
    throw;
  } catch (const std::exception& e) {
    // Any other std::exception becomes {success false, message what()}.
    co_return detail::failure(e.what());
  }
}

// A verifier value that is no callable still opens the guard; calling it then fails as such a call would.
AccountVerifier as_verifier(const Value& value) {
  if (value.is_verifier()) return value.as_verifier();
  std::string shown = value.str();
  // The text is captured by value, so the error message still works after value is gone.
  return [shown](const std::optional<std::string>&) {
    throw TypeError("account verifier " + shown + " is not callable");
  };
}

}  // namespace

namespace detail {

Record failure(const std::string& message) {
  Record record;
  // ordered_json keeps insertion order, so the record always serializes with success first and
  // message second.
  record["success"] = false;
  record["message"] = message;
  return record;
}

const std::vector<std::pair<std::string, LoginRow>>& PLATFORM_LOGIN() {
  // The static is built once. Lookups scan the vector from front to back, and every row uses the
  // same check name, cookie_auth.
  static const std::vector<std::pair<std::string, LoginRow>> table = {
      {"douyin", {"uploader.douyin_uploader.main", "cookie_auth", "douyin_setup"}},
      {"xiaohongshu", {"uploader.xiaohongshu_uploader.main", "cookie_auth", "xiaohongshu_setup"}},
      {"kuaishou", {"uploader.ks_uploader.main", "cookie_auth", "ks_setup"}},
      {"tencent", {"uploader.tencent_uploader.main", "cookie_auth", "tencent_setup"}},
      {"baijiahao", {"uploader.baijiahao_uploader.main", "cookie_auth", "baijiahao_setup"}},
      {"bilibili", {"uploader.bilibili_uploader.main", "cookie_auth", "bilibili_setup"}},
      {"weibo", {"uploader.weibo_uploader.main", "cookie_auth", "weibo_setup"}},
      {"tk", {"uploader.tk_uploader.main", "cookie_auth", "tiktok_setup"}},
  };
  return table;
}

const std::vector<std::pair<std::string, PublishOperation>>& PUBLISH_DISPATCH() {
  // load_module exports "publish_to_" + key for each row, so these keys are also the exported
  // function names.
  static const std::vector<std::pair<std::string, PublishOperation>> table = {
      {"douyin", &publish_to_douyin},     {"xiaohongshu", &publish_to_xiaohongshu},
      {"kuaishou", &publish_to_kuaishou}, {"tencent", &publish_to_tencent},
      {"baijiahao", &publish_to_baijiahao}, {"bilibili", &publish_to_bilibili},
      {"weibo", &publish_to_weibo},       {"tk", &publish_to_tk},
  };
  return table;
}

}  // namespace detail

aio::awaitable<Record> ensure_login(std::string platform, std::string account_file, bool force) {
  const detail::LoginRow* row = nullptr;
  // The scan does not stop at a match, so a repeated key would resolve to its last row.
  for (const auto& [key, value] : detail::PLATFORM_LOGIN())
    if (key == platform) row = &value;
  // An unknown platform yields the JSON boolean false, not the failure record, and loads no
  // module.
  if (!row) co_return Record(false);
  loader::Module& module = loader::import_module(row->module_path);
  // The stored-cookie check runs only when not forced and something exists at account_file. A
  // falsy check result falls through to setup.
  if (!force && entry_exists(account_file)) {
    const CheckFunction& check = module.get<CheckFunction>(row->check_name);
    Record valid = co_await check(account_file);
    if (truthy(valid)) co_return Record(true);
  }
  auth::warn_qr_login_pending(platform);
  const SetupFunction& setup = module.get<SetupFunction>(row->setup_name);
  // The setup function is always called with handle set to true, and its result is returned
  // unchanged.
  Record result = co_await setup(account_file, true);
  co_return result;
}

aio::awaitable<Record> ensure_account_login(std::string platform, std::string account_file, bool force) {
  // Unlike ensure_login, this wrapper resolves the path under BASE_DIR first, so "a.json" means
  // <base>/a.json.
  std::string resolved_account = content::resolve_path(account_file);
  Record result = co_await ensure_login(std::move(platform), std::move(resolved_account), force);
  co_return result;
}

bool platform_requires_account_login(const std::string& platform) { return platform == "bilibili"; }

aio::awaitable<Record> publish_to_platform(std::string platform, Params params) {
  PublishOperation operation = nullptr;
  for (const auto& [key, op] : detail::PUBLISH_DISPATCH())
    if (key == platform) operation = op;
  // An unknown key is answered before any module is loaded or any guard is opened.
  if (!operation) co_return detail::failure("未知平台: " + platform);

  std::exception_ptr error;
  try {
    Value verifier = params.get("_account_verifier");
    // is_none separates an absent or none verifier from merely falsy ones. A false verifier still
    // opens the guard, and calling it then throws TypeError through as_verifier.
    if (!verifier.is_none()) {
      // The guard lives until the co_return, so it spans the whole awaited operation.
      auto guard = owner_guard::account_guard(platform, as_verifier(verifier));
      Record result = co_await operation(params);
      co_return result;
    }
    Record result = co_await operation(params);
    co_return result;
  } catch (...) {
    error = std::current_exception();
  }
  // A login error answers with its own record; to_result may itself raise (a history failure).
  Record answer;
  try {
    // Only the two login errors are caught here. Any other exception, cancellation included,
    // propagates to the caller from this rethrow.
    std::rethrow_exception(error);
  } catch (const auth::LoginCheckError& e) {
    answer = e.to_result();
  } catch (const auth::LoginTimeoutError& e) {
    answer = e.to_result();
  }
  co_return answer;
}

// Each wrapper fixes its spec and hands back the awaitable from publish_with without awaiting it
// itself.
aio::awaitable<Record> publish_to_douyin(Params params) { return publish_with(DOUYIN, std::move(params)); }
aio::awaitable<Record> publish_to_xiaohongshu(Params params) { return publish_with(XIAOHONGSHU, std::move(params)); }
aio::awaitable<Record> publish_to_kuaishou(Params params) { return publish_with(KUAISHOU, std::move(params)); }
aio::awaitable<Record> publish_to_tencent(Params params) { return publish_with(TENCENT, std::move(params)); }
aio::awaitable<Record> publish_to_baijiahao(Params params) { return publish_with(BAIJIAHAO, std::move(params)); }
aio::awaitable<Record> publish_to_bilibili(Params params) { return publish_with(BILIBILI, std::move(params)); }
aio::awaitable<Record> publish_to_weibo(Params params) { return publish_with(WEIBO, std::move(params)); }
aio::awaitable<Record> publish_to_tk(Params params) { return publish_with(TK, std::move(params)); }

void load_module(loader::Module& module) {
  // The neighbouring modules are imported before any name is set, so they are loaded by the time
  // an exported function runs.
  loader::import_module("publish.constants");
  loader::import_module("publish.auth");
  loader::import_module("publish.content");
  loader::import_module("publish.owner_guard");
  module.set("__doc__", std::string("平台分发:登录校验与各平台发布实现"));
  using Login = std::function<aio::awaitable<Record>(std::string, std::string, bool)>;
  using Publish = std::function<aio::awaitable<Record>(Params)>;
  module.set("ensure_login", Login(&ensure_login));
  module.set("ensure_account_login", Login(&ensure_account_login));
  module.set("platform_requires_account_login", std::function<bool(const std::string&)>(&platform_requires_account_login));
  // One export is made per PUBLISH_DISPATCH row, named "publish_to_" followed by the key.
  for (const auto& [key, op] : detail::PUBLISH_DISPATCH()) module.set("publish_to_" + key, Publish(op));
  module.set("publish_to_platform", std::function<aio::awaitable<Record>(std::string, Params)>(&publish_to_platform));
}

}  // namespace vaxo::publish::dispatch
