// Publishing strategy, result records, error kinds, the small module helpers, the media and
// schedule checks of every uploader, and the command-line base.
#include "uploader/postkit.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "conf.hpp"
#include "errors.hpp"
#include "host/publish/constants.hpp"
#include "publish/owner_guard.hpp"
#include "common/path_normal.hpp"
#include "common/path_resolve.hpp"
#include "utils/scan_prompt.hpp"

namespace vaxo::uploader::postkit {

namespace fs = std::filesystem;

// Only the two named strategies' value() texts are accepted; any other text, the empty text
// included, throws std::invalid_argument that quotes it.
PublishStrategy PublishStrategy::from_value(std::string_view value) {
  if (value == IMMEDIATE.value()) return IMMEDIATE;
  if (value == SCHEDULED.value()) return SCHEDULED;
  throw std::invalid_argument("'" + std::string(value) + "' is not a valid PublishStrategy");
}

// The keys land in this order because the record is an ordered_json; safe_to_retry marks an
// expired login as a retryable account problem, not a failed publish.
PlatformResultExtras build_login_expired_result(const std::string& message) {
  ordered_json record;
  record["success"] = false;
  record["message"] = message;
  record["account_issue"] = true;
  record["issue_type"] = "login_expired";
  record["safe_to_retry"] = true;
  return record;
}

namespace detail {

// The overloads let either side be an integer, turned into text by std::to_string: msg(3, "x")
// gives "3 x".
std::string msg(const std::string& emoji, const std::string& text) { return emoji + " " + text; }
std::string msg(std::int64_t emoji, const std::string& text) { return std::to_string(emoji) + " " + text; }
std::string msg(const std::string& emoji, std::int64_t text) { return emoji + " " + std::to_string(text); }

namespace {
// The truth value a setting has as the user wrote it: null, false, 0 and empty texts or lists are unset.
bool truthy(const json& value) {
  // Numbers are compared as double, so 0 and 0.0 are unset while -1 is set; the final return
  // treats any remaining kind, such as binary, as set.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The configured Chrome path is read once, on the first call; later changes to the setting are not
// seen by build_launch_kwargs.
const json& bound_chrome_path() {
  static const json value = conf::LOCAL_CHROME_PATH();
  return value;
}
}  // namespace

// headless is passed through unchanged; a truthy Chrome path gives executable_path, otherwise
// channel "chrome", and the record never holds both.
ordered_json build_launch_kwargs(const json& headless) {
  ordered_json options;
  options["headless"] = headless;
  const json& chrome_path = bound_chrome_path();
  if (truthy(chrome_path)) {
    options["executable_path"] = chrome_path;
  } else {
    options["channel"] = "chrome";
  }
  return options;
}

double BROWSER_CLOSE_TIMEOUT = 15.0;

// A function-local static, so every caller shares one Timing created on first use and sees any
// change made to it.
Timing& timing() {
  static Timing values;
  return values;
}

// Starts as a factory calling browser::async_playwright; because it is returned by reference,
// callers can swap in another factory process-wide.
DriverFactory& driver_factory() {
  static DriverFactory factory = [] { return browser::async_playwright(); };
  return factory;
}

ordered_json build_login_result(bool success, const std::string& status, const std::string& message,
                                const fs::path& account_file, const ordered_json& qrcode,
                                const std::string& current_url) {
  ordered_json record;
  record["success"] = success;
  record["status"] = status;
  record["message"] = message;
  record["account_file"] = account_file.string();
  record["qrcode"] = qrcode;
  record["current_url"] = current_url;
  return record;
}

// An empty callback does nothing; when the async form is set it is awaited and the plain form is
// not called. payload is taken by value so it lives in the coroutine frame across the suspension.
aio::awaitable<void> emit_qrcode_callback(QrCallback qrcode_callback, ordered_json payload) {
  if (!qrcode_callback) co_return;
  if (qrcode_callback.async()) {
    co_await qrcode_callback.async()(payload);
  } else {
    qrcode_callback.plain()(payload);
  }
}

// Each call builds a fresh table of lambdas that forward to utils::scan_prompt, so replacing an
// entry in one copy leaves other callers unaffected.
QrcodeUtils get_qrcode_utils() {
  namespace qr = utils::scan_prompt;
  QrcodeUtils table;
  table.build_scan_prompt_path = [](const fs::path& account_file, std::string_view suffix) {
    return qr::build_scan_prompt_path(account_file, suffix);
  };
  table.decode_qrcode_from_path = [](const fs::path& path) { return qr::decode_qrcode_from_path(path); };
  table.print_terminal_qrcode = [](std::string_view content, const fs::path& path, std::string_view app_name,
                                   bool compact, int border) {
    qr::print_terminal_qrcode(content, path, app_name, compact, border);
  };
  table.remove_qrcode_file = [](const std::optional<fs::path>& path) { return qr::remove_qrcode_file(path); };
  table.save_data_url_image = [](std::string_view data_url, const fs::path& output_path) {
    return qr::save_data_url_image(data_url, output_path);
  };
  return table;
}

std::string lower(std::string_view text) {
  // Lowercasing uses ICU's root locale, so no language-specific rules apply; the length is
  // narrowed to int32_t for ICU.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string address_key(std::string_view address) {
  std::string key(address.substr(0, address.find('?')));
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

// The key is the network location plus the path, as split_url separates them, lowercased, so
// scheme and query do not count. A "[" without "]", or the reverse, is rejected.
std::string address_location(std::string_view address) {
  const auto parts = publish::owner_guard::detail::split_url(address);
  const bool open = parts.netloc.find('[') != std::string::npos;
  const bool close = parts.netloc.find(']') != std::string::npos;
  if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
  return lower(parts.netloc + parts.path);
}

// A bare name such as "a.mp4" has an empty parent; "." is returned instead so the result can still
// be used as a directory.
fs::path parent_dir(const fs::path& file) {
  fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace detail

// ---- media and schedule checks --------------------------------------------------------------------

namespace {

// A leading "~" or "~user" component becomes that home directory; anything else stays.
std::string expand_user(const std::string& text) {
  // A plain "~" uses HOME first and then the passwd entry of the current user; "~name" needs a
  // passwd entry. When no home is found, the text is returned unchanged.
  if (text.empty() || text[0] != '~') return text;
  const auto slash = text.find('/');
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (const char* env = std::getenv("HOME")) {
      home = env;
    } else if (const passwd* pw = ::getpwuid(::getuid())) {
      home = pw->pw_dir;
    } else {
      return text;
    }
  } else {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return text;
    home = pw->pw_dir;
  }
  if (slash == std::string::npos) return home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + text.substr(slash);
}

// Absolute, with links resolved as far as the path exists (a link to a missing file gives its
// target) and dot components removed.
fs::path resolve(const fs::path& file_path) {
  return common::path_resolve::resolve_links(expand_user(file_path.string()));
}

// stat follows links, so a dangling link counts as missing; an empty path is missing without a
// call.
bool exists_following_links(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The text a record value shows in a message.
std::string value_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

PlatformResultExtras failure(const std::string& message) {
  ordered_json record;
  record["success"] = false;
  record["message"] = message;
  return record;
}

}  // namespace

const std::set<std::string>& BasePlatformUploader::SUPPORTED_VIDEO_EXTENSIONS() const {
  return publish::constants::VIDEO_EXTENSIONS();
}
const std::set<std::string>& BasePlatformUploader::SUPPORTED_IMAGE_EXTENSIONS() const {
  return publish::constants::IMAGE_EXTENSIONS();
}
datetime::Micros BasePlatformUploader::MIN_SCHEDULE_LEAD_TIME() const { return std::chrono::hours(2); }

// The resolved path is what gets checked, reported in messages and returned. stat follows links,
// so a link to a regular file passes, while a directory or device fails as not a file.
fs::path BasePlatformUploader::validate_media_file(const fs::path& file_path, const std::set<std::string>& allowed,
                                                   const char* missing, const char* not_file,
                                                   const char* unsupported) const {
  const fs::path path = resolve(file_path);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw FileNotFoundError(missing + path.string());
  if (!S_ISREG(st.st_mode)) throw std::invalid_argument(not_file + path.string());
  const std::string suffix = common::path_normal::suffix_of(path.filename().string());
  // The suffix is lowercased before the lookup, while the message shows it as written, followed by
  // the allowed set joined in sorted order.
  if (allowed.count(detail::lower(suffix)) == 0) {
    throw std::invalid_argument(unsupported + suffix + "，当前支持: " + common::path_normal::join_sorted(allowed, ", "));
  }
  return path;
}

fs::path BasePlatformUploader::validate_video_file(const fs::path& file_path) const {
  return validate_media_file(file_path, SUPPORTED_VIDEO_EXTENSIONS(), "视频文件不存在: ", "视频路径不是文件: ",
                             "不支持的视频格式: ");
}

fs::path BasePlatformUploader::validate_image_file(const fs::path& file_path) const {
  return validate_media_file(file_path, SUPPORTED_IMAGE_EXTENSIONS(), "图片文件不存在: ", "图片路径不是文件: ",
                             "不支持的图片格式: ");
}

// Unset, false, 0 and 0.0 all mean publish now and give no value; true, a nonzero number or any
// other kind throws TypeError.
std::optional<datetime::DateTime> BasePlatformUploader::validate_publish_date(const PublishDate& publish_date) const {
  if (std::holds_alternative<std::monostate>(publish_date)) return std::nullopt;
  if (auto* flag = std::get_if<bool>(&publish_date); flag && !*flag) return std::nullopt;
  if (auto* integer = std::get_if<std::int64_t>(&publish_date); integer && *integer == 0) return std::nullopt;
  if (auto* real = std::get_if<double>(&publish_date); real && *real == 0.0) return std::nullopt;
  const auto* when = std::get_if<datetime::DateTime>(&publish_date);
  if (when == nullptr) throw TypeError("publish_date 必须是 datetime 类型或 0");

  // now uses the value's own UTC offset, so both sides of each comparison share one clock frame.
  const datetime::DateTime now = datetime::now(when->utc_offset_seconds);
  // Aware values compare as instants, naive ones field by field.
  auto ticks = [aware = when->aware()](const datetime::DateTime& t) {
    return aware ? t.instant_micros() : t.field_micros();
  };
  // Both bounds are strict: with now 10:00 and a two-hour lead, 12:00 is rejected and any later
  // instant is accepted.
  if (ticks(*when) <= ticks(now)) throw std::invalid_argument("定时发布时间必须晚于当前时间");
  const datetime::DateTime min_publish_time = now.plus(MIN_SCHEDULE_LEAD_TIME());
  if (ticks(*when) <= ticks(min_publish_time)) throw std::invalid_argument("定时发布时间必须大于当前时间 2 小时");
  return *when;
}

// Returns a failure record for the first problem, or no value. A missing or non-object params, or
// an unknown content_type, passes without checks.
std::optional<PlatformResultExtras> BasePlatformUploader::validate_base_args(const json& params) {
  auto read = [&params](const char* key) -> json {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? json(nullptr) : *it;
  };
  // Unlike truthy, present counts 0 and empty objects as given; only null, false, "" and [] are
  // absent.
  auto present = [](const json& value) {
    return !value.is_null() && !(value.is_string() && value.get<std::string>().empty()) &&
           !(value.is_array() && value.empty()) && !(value.is_boolean() && !value.get<bool>());
  };
  const json content_type = read("content_type");
  if (content_type == "video") {
    const json video_file = read("video_file");
    // The video must be a non-empty string that names an existing file after links are followed; a
    // null value is reported with an empty name.
    if (!present(video_file) || !video_file.is_string() || !exists_following_links(video_file.get<std::string>())) {
      return failure("视频文件不存在: " + (video_file.is_null() ? std::string() : value_text(video_file)));
    }
    return std::nullopt;
  }
  if (content_type == "note") {
    json images = read("images");
    // A missing images value becomes an empty list and a single value is wrapped in one, so
    // "a.png" is checked like ["a.png"].
    if (!present(images)) images = json::array();
    if (!images.is_array()) images = json::array({images});
    if (images.empty()) return failure("图文模式需要提供图片");
    for (const auto& image : images) {
      if (!image.is_string() || !exists_following_links(image.get<std::string>())) {
        // A non-string entry fails as well, and its JSON text is shown in the message.
        return failure("图片文件不存在: " + value_text(image));
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- the command-line base ------------------------------------------------------------------------

aio::awaitable<bool> BaseCliUploader::cookie_auth(std::string) const {
  // The throw comes before any result; the unreachable co_return is what makes the body a
  // coroutine returning the awaitable.
  throw NotImplementedError();
  co_return false;
}

aio::awaitable<ordered_json> BaseCliUploader::setup(std::string, bool, bool, QrCallback, bool) const {
  throw NotImplementedError();
  co_return nullptr;
}

aio::awaitable<PlatformResultExtras> BaseCliUploader::upload() {
  throw NotImplementedError();
  co_return nullptr;
}

}  // namespace vaxo::uploader::postkit
