/*
 * Checks a publish request before any work starts and throws `ValidationError` at the first
 * problem, carrying a CFG code and a suggested action. `validate_inputs` checks in this order:
 * platforms, content type, note support per platform, schedule, start index, media files, and
 * finally the image display duration. Each media path goes through `validate_file`, which resolves
 * it, requires a regular file with an allowed suffix and reads one byte to prove it is readable.
 */
#include "publish/validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <system_error>

#include "host/publish/constants.hpp"
#include "publish/content.hpp"
#include "common/path_normal.hpp"
#include "common/path_resolve.hpp"

namespace vaxo::publish::validation {

namespace fs = std::filesystem;
using common::path_normal::ascii_lower;
using common::path_normal::join_sorted;
using common::path_normal::suffix_of;
using common::path_resolve::is_dangling_link;
using common::path_resolve::resolve_links;

namespace {

// A scheduled time must lie strictly later than this lead past "now".
constexpr std::chrono::hours kScheduleLead{2};

[[noreturn]] void fail(const std::string& code, const std::string& message, const std::string& action) {
  throw ValidationError(code, message, action);
}

List list_or_empty(const Value& v) { return v.is_list() ? v.as_list() : List{}; }

// What the regular-file test answers; errors other than "there is nothing" pass out unchanged.
bool is_regular_file(const std::string& path) {
  // `stat` follows links, so a link to a regular file passes.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  const int err = errno;
  // These errors mean "no such file" and give false; any other error, such as `EACCES`, throws
  // instead.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return false;
  throw fs::filesystem_error("cannot inspect media file", fs::path(path), std::error_code(err, std::generic_category()));
}

// Opens the file and reads at most one byte; the OS error of a failure, or 0.
int read_one_byte(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The byte itself is discarded, and an empty file reads zero bytes and still counts as readable.
  if (fd < 0) return errno;
  char byte;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

}  // namespace

std::string validate_file(const std::string& value, const std::set<std::string>& extensions, const std::string& code) {
  std::string path = content::resolve_path(value);
  if (path.empty()) path = ".";  // an empty path names the current folder, as path values do
  if (!is_regular_file(path)) {
    // A link to nothing is named by its target: that is the file the person has to put there.
    const std::string shown = is_dangling_link(path) ? resolve_links(path) : path;
    fail(code, "素材不是可用文件: " + shown, "检查素材路径，确保文件存在");
  }
  const std::string suffix = suffix_of(path);
  // The suffix is lowercased before lookup, so an upper-case suffix matches its lower-case entry.
  if (!extensions.count(ascii_lower(suffix))) {
    fail(code, "不支持的素材格式: " + suffix, "使用以下格式: " + join_sorted(extensions, ", "));
  }
  if (const int err = read_one_byte(path); err != 0) {
    try {
      // The error is thrown and caught only so that `throw_with_nested` can attach it as the
      // nested cause of the `ValidationError`.
      throw std::system_error(err, std::generic_category(), path);
    } catch (const std::system_error&) {
      std::throw_with_nested(ValidationError(code, "无法读取素材: " + path, "检查文件权限后重试"));
    }
  }
  return resolve_links(path);
}

void validate_schedule(const Params& params) {
  const Value time = params.get("publish_time");
  // An absent key, none, 0, 0.0 or `false` all mean "publish now"; only the "scheduled" strategy
  // then requires a time.
  if (time.is_none() || time.equals_zero()) {
    const Value strategy = params.get("publish_strategy");
    if (strategy.is_text() && strategy.as_text() == "scheduled") fail("CFG-006", "缺少定时时间", "提供 --schedule");
    return;
  }
  // Only a `DateTime` value is accepted; a text time is rejected even when it is well formed.
  if (!time.is_datetime()) fail("CFG-006", "定时时间格式无效", "使用 YYYY-MM-DD HH:MM 格式");
  for (const Value& p : list_or_empty(params.get("enabled_platforms", List{}))) {
    if (p.is_text() && p.as_text() == "bilibili") {
      fail("CFG-006", "当前 B站上传接口未传递定时时间", "移除 B站或使用立即发布，避免定时任务被立即发出");
    }
  }
  const DateTime& when = time.as_datetime();
  // "now" is read in the zone of the given time, or on the local wall clock for a time without one.
  const DateTime earliest = datetime::now(when.utc_offset_seconds).plus(kScheduleLead);
  // A result of `<= 0` rejects a time exactly two hours ahead as well as any earlier one.
  if (datetime::compare(when, earliest) <= 0) {
    fail("CFG-006", "定时发布时间必须晚于当前时间两小时", "调整 --schedule 后重试");
  }
}

void validate_inputs(const Params& params, const std::optional<std::vector<std::string>>& video_files) {
  // A non-list value counts as empty and therefore fails with CFG-002.
  const List platforms = list_or_empty(params.get("enabled_platforms", List{}));
  if (platforms.empty()) fail("CFG-002", "启用平台为空或包含未知平台", "运行 vaxo --help 检查 --platforms");
  for (const Value& p : platforms) {
    if (!p.is_text() || !constants::PLATFORM_NAMES().count(p.as_text())) {
      fail("CFG-002", "启用平台为空或包含未知平台", "运行 vaxo --help 检查 --platforms");
    }
  }

  const Value content_type = params.get("content_type");
  const bool is_video = content_type.is_text() && content_type.as_text() == "video";
  const bool is_note = content_type.is_text() && content_type.as_text() == "note";
  if (!is_video && !is_note) fail("CFG-001", "内容类型无效", "选择视频或图文发布");

  const bool convert = params.get("convert_to_video").truthy();
  if (is_note && !convert) {
    std::set<std::string> unsupported;
    for (const Value& p : platforms) {
      // `as_text` is safe here because the platform loop above already rejected non-text entries.
      if (!constants::NOTE_PLATFORMS().count(p.as_text())) unsupported.insert(p.as_text());
    }
    if (!unsupported.empty()) {
      fail("CFG-005", "以下平台不支持直接图文发布: " + join_sorted(unsupported, ", "), "使用 --convert-to-video 或调整平台");
    }
  }

  validate_schedule(params);

  // A missing key defaults to 1. A float such as 2.0 or a flag fails, since `is_int` excludes
  // both.
  const Value start_from = params.get("start_from", 1);
  if (!start_from.is_int() || start_from.as_int() < 1) {
    fail("CFG-007", "起始序号必须是正整数", "调整 --start-from，序号从 1 开始");
  }

  if (is_note) {
    if (start_from.as_int() != 1) fail("CFG-007", "图文任务不支持跳过视频序号", "移除 --start-from");
    const Value images = params.get("images");
    if (!images.truthy()) fail("CFG-004", "图文模式需要图片", "提供 --images");
    for (const Value& image : params.at("images").as_list()) {
      // Text items pass through unchanged; other kinds are checked under their `str()` form.
      validate_file(image.str(), constants::IMAGE_EXTENSIONS(), "CFG-004");
    }
  } else {
    if (convert || params.get("images").truthy()) {
      fail("CFG-001", "图文参数不能用于视频模式", "图文使用 --note；视频使用 --video");
    }
    if (!video_files || video_files->empty()) fail("CFG-003", "未找到视频文件", "检查 --video 路径");
    // With 3 videos, a start index of 3 passes and 4 fails.
    if (static_cast<std::size_t>(start_from.as_int()) > video_files->size()) {
      fail("CFG-007", "起始序号超出视频数量", "调整 --start-from");
    }
    // Every video is checked, including those before the start index.
    for (const std::string& video : *video_files) validate_file(video, constants::VIDEO_EXTENSIONS(), "CFG-003");
  }

  // The duration is checked only when converting. `true` counts as 1.0 and passes, while `false`
  // (0), NaN and infinities fail.
  const Value duration = params.get("video_duration", 5);
  if (convert) {
    const bool numeric = duration.is_number() || duration.is_bool();
    if (!numeric || !std::isfinite(duration.as_number()) || !(duration.as_number() > 0)) {
      fail("CFG-008", "图片展示时长必须是有限正数", "调整 --video-duration");
    }
  }
}

}  // namespace vaxo::publish::validation
