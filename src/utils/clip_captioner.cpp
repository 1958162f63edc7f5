/*
 * Turns a folder of videos into captions. It lists the video files, grabs a few frames of each
 * into a temporary folder, and sends up to three frames with a prompt to a chat-completions vision
 * service. It then pulls a title/desc JSON object out of the reply text and saves it as a JSON
 * file beside the video. Frame grabbing can run on a pool of up to four threads, and the calling
 * thread alone hands each result to a progress callback. Both frame entry points set the
 * capture-options variable before any capture opens. Error texts leaving the vision request have
 * the API key replaced by asterisks.
 */
#include "utils/clip_captioner.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "aio/aio.hpp"
#include "conf.hpp"
#include "engines/frame_grabber.hpp"
#include "engines/vision_request.hpp"
#include "errors.hpp"
#include "common/fs_probe.hpp"
#include "common/json_file.hpp"
#include "common/path_normal.hpp"
#include "common/strict_json.hpp"
#include "common/unicode_text.hpp"

namespace vaxo::utils::clip_captioner {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Wraps an errno value as a filesystem_error in the generic category, so callers get both the path
// and the code.
[[noreturn]] void fail_os(const char* what, const std::string& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Only ASCII letters change; other bytes, including UTF-8 sequences, pass through, so extension
// matching does not depend on the locale.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// Local wall-clock time in ISO 8601 with microseconds, the fraction left out when it is zero.
std::string local_iso_now() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (tv.tv_usec != 0) {
    char frac[16];
    // The fraction is zero-padded to six digits, so 5000 µs becomes ".005000".
    std::snprintf(frac, sizeof frac, ".%06ld", static_cast<long>(tv.tv_usec));
    out += frac;
  }
  return out;
}

// Loops because write may accept fewer bytes than asked, and retries on EINTR. On any other error
// the descriptor is closed here before the throw, so callers must not close it again.
void write_all(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail_os("cannot write file", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Writes through a temporary file in the same folder renamed into place, so that a failed write
// never leaves a half-written file behind.
void replace_file(const std::string& path, const std::string& data) {
  // For "a/b.json" the folder is "a/", the name is "b.json" and the template is
  // "a/.b.json.XXXXXX"; with no slash the temporary file lands in the working folder. Keeping it
  // in the same folder keeps the rename on one filesystem.
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = folder + "." + name + ".XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) fail_os("cannot create file", path, errno);
  ::fchmod(fd, 0644);
  try {
    write_all(fd, data, path);
  } catch (...) {
    ::unlink(tmpl.c_str());
    throw;
  }
  // close is checked as well, since a write error can surface there. errno is saved before unlink
  // can overwrite it.
  if (::close(fd) != 0 || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    fail_os("cannot write file", path, err);
  }
}

void write_new_file(const std::string& path, const std::vector<unsigned char>& data) {
  // O_TRUNC overwrites a frame of the same name left by an earlier run.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail_os("cannot write file", path, errno);
  write_all(fd, std::string(data.begin(), data.end()), path);
  if (::close(fd) != 0) fail_os("cannot write file", path, errno);
}

// Like `mkdir -p`: an existing folder is fine (also one created meanwhile by another thread),
// anything else in the way is an error.
void make_folders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    fail_os("cannot create directory", path, EEXIST);
  }
  // Finds the last slash before any trailing slashes: "a/b/c/" gives 3, so the parent is "a/b". A
  // slash at 0, as in "/x", stops the recursion at the root.
  const auto slash = path.find_last_not_of('/') == std::string::npos
                         ? std::string::npos
                         : path.rfind('/', path.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) make_folders(path.substr(0, slash));
  // The 0777 mode is reduced by the process umask.
  if (::mkdir(path.c_str(), 0777) == 0) return;
  const int err = errno;
  // mkdir failed, but if a folder now exists, another thread created it first, which counts as
  // success.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  fail_os("cannot create directory", path, err);
}

// Lower-case hex of the MD5 digest, 32 characters; it only names a frame folder.
std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

// OpenCV's FFmpeg backend passes these options to every capture it opens. Set once, before the
// first capture (and before any worker thread exists); a value the user set is left alone.
void limit_capture_to_local_files() {
  static const bool done = [] {
    ::setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", "protocol_whitelist;file", /*overwrite=*/0);
    return true;
  }();
  (void)done;
}

// ---- the vision-model request ----

class ScrubbedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every text that may leave this module passes here, so the key never shows even when a service
// echoes it back.
std::string without_secret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // The search resumes 3 past the match start, just after the inserted "***", so the replacement
  // is never scanned again.
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

using engines::vision_request::HttpReply;

HttpReply post_json(const std::string& url, const std::string& body, const std::string& api_key) {
  return engines::vision_request::api().post_json(url, body, api_key, detail::request_limits().connect_ms,
                                                  detail::request_limits().total_ms);
}

// A short, whole-character excerpt of a reply for an error text.
std::string excerpt(const std::string& text) {
  // The limit counts Unicode characters, not bytes, so the cut never splits a UTF-8 sequence.
  constexpr std::size_t limit = 500;
  if (common::unicode_text::length(text) <= limit) return text;
  return common::unicode_text::prefix(text, limit) + "...";
}

// A service's text read as one JSON value, or null when it is none. Strict, so that a hostile
// reply nested a million deep is refused before anything copies or prints it.
ordered_json parse_or_null(const std::string& text) {
  try {
    return common::strict_json::parse(text, common::strict_json::Duplicates::keep_last);
  } catch (const common::strict_json::Refused&) {
    return nullptr;
  }
}

std::string http_failure_text(const HttpReply& reply) {
  std::string detail = excerpt(reply.body);
  // When the body is an object with a text error.message, that message replaces the raw excerpt of
  // up to 500 characters.
  const ordered_json parsed = parse_or_null(reply.body);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object() &&
      parsed["error"].contains("message") && parsed["error"]["message"].is_string()) {
    detail = parsed["error"]["message"].get<std::string>();
  }
  return "服务返回 HTTP " + std::to_string(reply.status) + ": " + detail;
}

// Only the first choice's message.content is read, and it must be text; any other shape throws.
std::string reply_content(const ordered_json& response) {
  if (response.is_object()) {
    auto choices = response.find("choices");
    if (choices != response.end() && choices->is_array() && !choices->empty()) {
      const ordered_json& first = (*choices)[0];
      if (first.is_object() && first.contains("message") && first["message"].is_object()) {
        auto content = first["message"].find("content");
        if (content != first["message"].end() && content->is_string()) return content->get<std::string>();
      }
    }
  }
  throw std::runtime_error("API 返回结果中没有 choices[0].message.content");
}

// ---- finding the caption object in a reply ----

using U32 = std::u32string;

bool is_space(char32_t c) { return common::unicode_text::is_space(c); }

ordered_json parse_or_null(const U32& text) { return parse_or_null(common::unicode_text::encode(text)); }

// A falsy value by json_file::is_truthy, such as an empty object, counts as not found, so
// find_caption_json moves on to its next strategy.
ordered_json found_or_null(ordered_json value) {
  if (!common::json_file::is_truthy(value)) return nullptr;
  return value;
}

bool has_fence_at(const U32& t, std::size_t i) { return t.compare(i, 3, U"```") == 0 && i + 3 <= t.size(); }

// First match of ```(?:json)?\s*(\{.*?\})\s*``` (dot matching line breaks): the group's text.
std::optional<U32> first_fenced_object(const U32& t) {
  // At each fence, "```json" is tried before a bare "```". The object runs from the first "{"
  // after optional spaces to the nearest "}" that is followed by optional spaces and a fence. In
  // "```json\n{"a":{"b":1}}\n```" the inner "}" is followed by "}", not a fence, so the outer one
  // closes it.
  for (std::size_t start = 0; start + 3 <= t.size(); ++start) {
    if (!has_fence_at(t, start)) continue;
    for (bool with_word : {true, false}) {
      std::size_t p = start + 3;
      if (with_word) {
        if (t.compare(p, 4, U"json") != 0) continue;
        p += 4;
      }
      while (p < t.size() && is_space(t[p])) ++p;
      if (p >= t.size() || t[p] != U'{') continue;
      for (std::size_t close = p; close < t.size(); ++close) {
        if (t[close] != U'}') continue;
        std::size_t q = close + 1;
        while (q < t.size() && is_space(t[q])) ++q;
        if (q + 3 <= t.size() && has_fence_at(t, q)) return t.substr(p, close - p + 1);
      }
    }
  }
  return std::nullopt;
}

// First match of \{[^{}]*"title"[^{}]*"desc"[^{}]*\}.
std::optional<U32> first_flat_object(const U32& t) {
  // Each "{" is paired with the next brace, and only a "}" qualifies, so a candidate never
  // contains nested braces. Inside it, "title" must appear and "desc" must come after it.
  for (std::size_t open = 0; open < t.size(); ++open) {
    if (t[open] != U'{') continue;
    std::size_t close = open + 1;
    while (close < t.size() && t[close] != U'{' && t[close] != U'}') ++close;
    if (close >= t.size() || t[close] != U'}') continue;
    const U32 inside = t.substr(open + 1, close - open - 1);
    const std::size_t title = inside.find(U"\"title\"");
    if (title == U32::npos) continue;
    if (inside.find(U"\"desc\"", title + 7) == U32::npos) continue;
    return t.substr(open, close - open + 1);
  }
  return std::nullopt;
}

}  // namespace

// Lower-case with the dot, because names are lowered before they are compared.
const std::vector<std::string>& VIDEO_EXTENSIONS() {
  static const std::vector<std::string> extensions = {".mp4", ".mov", ".mkv",  ".avi", ".flv", ".mpeg",
                                                      ".ogg", ".vob", ".webm", ".wmv", ".rmvb"};
  return extensions;
}

// A missing path or a non-folder gives an empty list. Full paths are sorted by byte order.
std::vector<std::string> get_video_files(const std::string& directory) {
  if (!common::fs_probe::is_directory(directory)) return {};
  std::vector<std::string> paths;
  for (const std::string& name : common::fs_probe::entry_names(directory)) {
    const std::string lower = ascii_lower(name);
    const bool is_video = std::any_of(VIDEO_EXTENSIONS().begin(), VIDEO_EXTENSIONS().end(),
                                      [&](const std::string& ext) { return ends_with(lower, ext); });
    if (is_video) paths.push_back(common::path_normal::join_name(directory, name));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Only a dot inside the file name counts: "dir.v1/clip" gives "dir.v1/clip.json", and "a/clip.mp4"
// gives "a/clip.json". A leading dot counts too, so "a/.clip" gives "a/.json".
std::string get_config_file_path(const std::string& video_file) {
  const auto slash = video_file.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = video_file.rfind('.');
  if (dot == std::string::npos || dot < name_start) return video_file + ".json";
  return video_file.substr(0, dot) + ".json";
}

std::string save_video_config(const std::string& video_file, const std::string& title,
                              const std::string& desc) {
  const std::string config_path = get_config_file_path(video_file);
  ordered_json record;
  record["title"] = title;
  record["desc"] = desc;
  record["generated_at"] = local_iso_now();
  // Only the base name is stored, so the record does not depend on where the folder sits.
  record["video_file"] = common::path_normal::base_name(video_file);
  // Two-space indent, with non-ASCII text kept as UTF-8 rather than escaped.
  replace_file(config_path, record.dump(2, ' ', /*ensure_ascii=*/false));
  return config_path;
}

ordered_json load_video_config(const std::string& video_file) {
  const std::string config_path = get_config_file_path(video_file);
  // Null means there is no file; errors from reading or parsing an existing file propagate.
  if (!common::fs_probe::exists(config_path)) return nullptr;
  return common::json_file::read(config_path);
}

bool config_exists(const std::string& video_file) { return common::fs_probe::exists(get_config_file_path(video_file)); }

std::string extract_frames(const std::string& video_file, int num_frames) {
  const std::string frame_root = conf::BASE_DIR().string() + "/temp_frames";
  make_folders(frame_root);
  // The folder name is the first 8 hex characters of the MD5 of the path string as given. The same
  // string always reuses its folder, while two spellings of one file get two folders.
  const std::string frames_dir = frame_root + "/" + md5_hex(video_file).substr(0, 8);
  make_folders(frames_dir);

  // The FFmpeg backend on an absolute path: a video name can then never be taken for a network
  // address or an image-sequence pattern; and a file that is really a playlist cannot make the
  // decoder fetch anything but local files.
  limit_capture_to_local_files();
  // The capture opens the absolute form of the path. The first callback turns the video's frame
  // count into the positions to keep, and the second writes each encoded frame as
  // frame_<index>.jpg using the index the grabber passes.
  engines::frame_grabber::api().grab_frames(
      common::path_normal::absolute_form(video_file), video_file,
      [num_frames](long frame_count) { return detail::frame_positions(frame_count, num_frames); },
      [&frames_dir](std::size_t index, const std::vector<unsigned char>& encoded) {
        write_new_file(frames_dir + "/frame_" + std::to_string(index) + ".jpg", encoded);
      });
  return frames_dir;
}

FrameFolders extract_all_frames_parallel(const std::vector<std::string>& video_files,
                                         const ProgressCallback& progress_callback) {
  limit_capture_to_local_files();
  // The outcome carries its index, so each result is filed under the right video even though
  // workers finish out of order.
  struct Outcome {
    std::size_t index;
    std::string frames_dir;
    std::optional<std::string> error;
  };
  std::mutex mutex;
  std::condition_variable finished;
  std::deque<Outcome> outcomes;
  std::size_t next = 0;

  // A worker claims the next index under the mutex, grabs frames outside the lock, then queues the
  // outcome. Exceptions become error text, so no exception escapes a thread.
  auto work = [&] {
    for (;;) {
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        if (next >= video_files.size()) return;
        index = next++;
      }
      Outcome outcome{index, {}, std::nullopt};
      try {
        outcome.frames_dir = extract_frames(video_files[index]);
      } catch (const std::exception& e) {
        outcome.error = e.what();
      } catch (...) {
        outcome.error = "未知错误";
      }
      {
        std::lock_guard lock(mutex);
        outcomes.push_back(std::move(outcome));
      }
      finished.notify_one();
    }
  };

  constexpr std::size_t POOL_SIZE = 4;
  std::vector<std::thread> workers;
  // At most four threads, and none for an empty list, in which case the loop below also runs zero
  // times.
  for (std::size_t i = 0; i < std::min(POOL_SIZE, video_files.size()); ++i) workers.emplace_back(work);

  FrameFolders results;
  std::exception_ptr callback_failure;
  // Exactly one outcome is taken per video, so every callback runs on this thread, in completion
  // order rather than list order.
  for (std::size_t handled = 0; handled < video_files.size(); ++handled) {
    Outcome outcome;
    {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return !outcomes.empty(); });
      outcome = std::move(outcomes.front());
      outcomes.pop_front();
    }
    // After the callback failed, the batch only runs to its end before the error leaves.
    if (callback_failure) continue;
    const std::string& video = video_files[outcome.index];
    try {
      std::optional<std::string> error = outcome.error;
      if (!error) {
        // The folder is recorded first; if the success callback throws, the entry is reset to ""
        // below and the callback is called again with that error text.
        results[video] = outcome.frames_dir;
        try {
          if (progress_callback) progress_callback(video, outcome.frames_dir, std::nullopt);
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      if (error) {
        results[video] = "";
        if (progress_callback) progress_callback(video, "", error);
      }
    } catch (...) {
      // Remaining outcomes are still drained, so every worker reaches its end and can be joined.
      callback_failure = std::current_exception();
    }
  }
  // Workers are joined before the rethrow, since destroying a joinable std::thread calls
  // std::terminate.
  for (std::thread& worker : workers) worker.join();
  if (callback_failure) std::rethrow_exception(callback_failure);
  return results;
}

std::vector<std::string> get_frame_files(const std::string& frames_dir) {
  if (!common::fs_probe::is_directory(frames_dir)) return {};
  std::vector<std::string> paths;
  for (const std::string& name : common::fs_probe::entry_names(frames_dir)) {
    // Sorting is by byte order, so frame_10 comes before frame_2.
    if (starts_with(name, "frame_") && (ends_with(name, ".jpg") || ends_with(name, ".png"))) {
      paths.push_back(common::path_normal::join_name(frames_dir, name));
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

void cleanup_frames_dir(const std::string& frames_dir) {
  if (frames_dir.empty() || !common::fs_probe::exists(frames_dir)) return;
  struct stat st {};
  // lstat inspects the link itself, not its target.
  if (::lstat(frames_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;  // never follow a link out
  std::error_code ignored;
  // Errors are ignored, so a folder that cannot be removed is left in place without a report.
  fs::remove_all(frames_dir, ignored);
}

std::string encode_image_to_base64(const std::string& image_path) {
  const std::string bytes = common::fs_probe::read_all(image_path);
  // Four output bytes per three input bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes; the resize drops the NUL. For 10 bytes: 17 allocated, n is 16.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::pair<std::string, std::string> analyze_frames_with_glm4v(const std::vector<std::string>& frame_paths,
                                                              const std::string& video_name) {
  const ordered_json& key_setting = conf::ZHIPU_API_KEY();
  const ordered_json model = conf::ZHIPU_VISION_MODEL();
  // The key must be truthy and text. The model value is sent as whatever JSON the setting holds.
  if (!common::json_file::is_truthy(key_setting)) {
    throw std::runtime_error("未配置 ZHIPU_API_KEY，请在 conf 中设置智谱 AI API Key");
  }
  if (!key_setting.is_string()) throw std::runtime_error("配置项 zhipu_api_key 必须是文本");
  const std::string api_key = key_setting.get<std::string>();

  ordered_json content = ordered_json::array();
  content.push_back({{"type", "text"}, {"text", detail::build_prompt(video_name)}});
  // Only the first three paths are considered; a missing one is skipped, not replaced by a later
  // frame.
  for (std::size_t i = 0; i < frame_paths.size() && i < 3; ++i) {
    if (!common::fs_probe::exists(frame_paths[i])) continue;
    ordered_json image_url;
    image_url["url"] = "data:image/png;base64," + encode_image_to_base64(frame_paths[i]);
    content.push_back({{"type", "image_url"}, {"image_url", image_url}});
  }
  ordered_json request;
  request["model"] = model;
  ordered_json message;
  message["role"] = "user";
  message["content"] = std::move(content);
  request["messages"] = ordered_json::array({message});
  request["temperature"] = 0.7;
  request["max_tokens"] = 400;

  std::string base = detail::service_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();

  try {
    std::string reply_text;
    ordered_json response;
    {
      const HttpReply reply = post_json(base + "/chat/completions", request.dump(), api_key);
      if (reply.status != 200) throw std::runtime_error(http_failure_text(reply));
      try {
        response = common::strict_json::parse(reply.body, common::strict_json::Duplicates::keep_last);
      } catch (const common::strict_json::Refused& e) {
        // This message is already scrubbed, and the ScrubbedError handler below rethrows it
        // unchanged, so it is not prefixed twice.
        throw ScrubbedError(without_secret(std::string("解析 API 返回结果失败: ") + e.what() +
                                               "\n原始响应: " + excerpt(reply.body),
                                           api_key));
      }
    }
    reply_text = common::unicode_text::strip(reply_content(response));
    // The caption may be any truthy JSON value, so the object and field checks below still apply.
    const ordered_json caption = detail::find_caption_json(reply_text);
    if (caption.is_null()) throw std::runtime_error("无法解析 API 返回的 JSON: " + reply_text);
    if (!caption.is_object()) throw TypeError("API 返回的 JSON 不是对象: " + caption.dump());
    const auto title_it = caption.find("title");
    const auto desc_it = caption.find("desc");
    const bool title_given = title_it != caption.end() && common::json_file::is_truthy(*title_it);
    const bool desc_given = desc_it != caption.end() && common::json_file::is_truthy(*desc_it);
    // Truthiness is checked before type: a missing field or an empty string gives the first error,
    // while a non-text truthy value gives the second.
    if (!title_given || !desc_given) throw std::invalid_argument("API 返回结果缺少 title 或 desc 字段");
    if (!title_it->is_string() || !desc_it->is_string()) {
      throw std::invalid_argument("API 返回的 title 和 desc 必须是文本");
    }
    return {title_it->get<std::string>(), desc_it->get<std::string>()};
  } catch (const ScrubbedError&) {
    throw;
  } catch (const std::exception& e) {
    // Cancellation passes through unchanged so callers can still recognize it. Every other
    // std::exception is prefixed and has the key scrubbed.
    if (aio::is_cancellation(e)) throw;
    throw std::runtime_error(without_secret(std::string("调用智谱 AI API 失败: ") + e.what(), api_key));
  }
}

namespace detail {

// One shared mutable object; post_json reads its connect_ms and total_ms on every request, so
// changes apply to later calls.
RequestLimits& request_limits() {
  static RequestLimits limits;
  return limits;
}

std::string service_base_url() {
  const char* configured = std::getenv(SERVICE_BASE_URL_VARIABLE);
  // An empty variable counts as unset and falls back to the default.
  return configured != nullptr && *configured != '\0' ? configured : DEFAULT_SERVICE_BASE_URL;
}

std::string build_prompt(const std::string& video_name) {
  // The nullptr entry becomes "视频文件名：" followed by the name. Lines are joined with "\n", with no
  // trailing newline.
  static const char* const lines[] = {
      "你是一位高级的电视营销运营专家，请看图写文案，用于社交媒体发布。",
      "",
      nullptr,  // the video name line
      "",
      "【输出格式】",
      "返回JSON：{\"title\": \"标题\", \"desc\": \"描述\"}",
      "",
      "【标题要求】",
      "- 15字以内，突出画面亮点",
      "- 可以是感叹句、陈述句、问句，风格多变，形象生动",
      "",
      "【描述要求】",
      "- 30-60字，口语化表达",
      "- 描述画面内容或产品特点",
      "- 句式要多样，不要每条都一样的开头",
      "- 示例只是给几个符合的样例，不要照搬，要有创作力",
      "",
      "【绝对禁止】",
      "❌ 时间词：最近、今天、刚、终于",
      "❌ 购买词：入手、买了、购入、下单",
      "❌ 营销词：强烈推荐、赶紧收藏、值得一看",
      "❌ 官方腔：本视频展示了、这款产品",
      "❌ 固定开头：这台电视、这个电视、这电视",
      "",
      "【多样化开头示例】",
      "- \"画质真的绝了...\"",
      "- \"大屏看球赛太爽了\"",
      "- \"语音控制挺方便的\"",
      "- \"色彩很鲜艳，看着舒服\"",
      "- \"游戏模式延迟很低\"",
      "- \"边框很窄，颜值在线\"",
      "",
      "每次换一种表达方式，不要照搬示例！不要重复！",
  };
  std::string prompt;
  bool first = true;
  for (const char* line : lines) {
    if (!first) prompt += '\n';
    first = false;
    prompt += line != nullptr ? std::string(line) : "视频文件名：" + video_name;
  }
  return prompt;
}

std::vector<long> frame_positions(long frame_count, int num_frames) {
  const long c = frame_count;
  // A negative request counts as 0 and yields no positions.
  const long n = std::max(num_frames, 0);
  std::vector<long> positions;
  // With no more frames than requested, every frame is kept: 3 frames and 5 requested give 0, 1,
  // 2.
  if (c <= n) {
    for (long i = 0; i < c; ++i) positions.push_back(i);
  } else if (n > 3) {
    // Even steps from the start: 100 frames and 5 requested give step 20 and positions 0, 20, 40,
    // 60, 80.
    const long step = c / n;
    for (long k = 0; k < n; ++k) positions.push_back(k * step);
  } else {
    // One to three positions taken in order from first, middle and last: 100 frames give 0, 50, 99
    // for 3, 0, 50 for 2, and 0 for 1.
    const long spread[] = {0, c / 2, c - 1};
    for (long k = 0; k < n; ++k) positions.push_back(spread[k]);
  }
  return positions;
}

// Three strategies in order: a fenced object, then a flat object holding title and desc, then the
// whole text. Each result must parse and be truthy, otherwise the next strategy is tried. Null
// means none matched, and the result need not be an object.
ordered_json find_caption_json(const std::string& reply_text) {
  const U32 text = common::unicode_text::decode(reply_text);
  ordered_json found = nullptr;
  if (auto fenced = first_fenced_object(text)) found = found_or_null(parse_or_null(*fenced));
  if (found.is_null()) {
    if (auto flat = first_flat_object(text)) found = found_or_null(parse_or_null(*flat));
  }
  if (found.is_null()) found = found_or_null(parse_or_null(text));
  return found;
}

}  // namespace detail

}  // namespace vaxo::utils::clip_captioner
