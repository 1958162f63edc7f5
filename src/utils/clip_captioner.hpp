#pragma once
// The media side of content preparation: video folder listing, the video config file beside each
// video, still frames of a video, and titles and descriptions written by the vision-model service.
// Every operation is a blocking call on the caller's thread; only the parallel extraction starts
// worker threads, and it reports back on the calling thread.
//
// The service's address is https://open.bigmodel.cn/api/paas/v4 unless the environment variable
// ZHIPUAI_BASE_URL names another base address (read at each request); plain http is accepted only
// for a loopback host. The API key travels as a bearer token and never appears in any error text.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vaxo::utils::clip_captioner {

// This module's own video suffixes (lower case, leading dot), used only by its get_video_files.
const std::vector<std::string>& VIDEO_EXTENSIONS();

// The paths of the entries directly inside `directory` whose lower-cased names end with one of
// VIDEO_EXTENSIONS, in code-point order; empty when `directory` is not an existing folder. Paths are
// taken as given (nothing is resolved). A folder that cannot be listed throws filesystem_error.
std::vector<std::string> get_video_files(const std::string& directory);

// The video path up to the last "." of its file name, followed by ".json" (".json" appended when
// the file name holds no "."). Pure text work.
std::string get_config_file_path(const std::string& video_file);
// Writes {"title", "desc", "generated_at", "video_file"} beside the video, replacing the file whole,
// and returns its path. No folder is created; operating-system errors reach the caller.
std::string save_video_config(const std::string& video_file, const std::string& title,
                              const std::string& desc);
// The parsed content of the video's config file, unchecked; null when no file exists (or the file
// holds null). Read, UTF-8 and JSON errors reach the caller.
nlohmann::ordered_json load_video_config(const std::string& video_file);
// Whether anything exists at the config path (links followed).
bool config_exists(const std::string& video_file);

// Saves the chosen frames of the video as frame_<index>.jpg (JPEG quality 85) in its frame folder,
// ~/.vaxo/temp_frames/<first 8 hex digits of the MD5 of the path text>, and returns that folder.
// Throws std::runtime_error "无法打开视频文件: <path>" or "视频文件无有效帧: <path>".
std::string extract_frames(const std::string& video_file, int num_frames = 3);

// Video path -> frame folder, or empty text for a failed extraction; in order of completion.
using FrameFolders = nlohmann::ordered_map<std::string, std::string>;
// Called on the calling thread with (video, frame folder or "", error text or none).
using ProgressCallback = std::function<void(const std::string& video, const std::string& frames_dir,
                                            const std::optional<std::string>& error)>;
// extract_frames with the default count for every entry, on at most 4 worker threads.
FrameFolders extract_all_frames_parallel(const std::vector<std::string>& video_files,
                                         const ProgressCallback& progress_callback = {});

// The frame_*.jpg / frame_*.png entries of the folder, joined to it and sorted as text; empty when
// `frames_dir` is not a folder.
std::vector<std::string> get_frame_files(const std::string& frames_dir);
// Removes the folder and everything in it; never reports a failure.
void cleanup_frames_dir(const std::string& frames_dir);

// The file's bytes in standard Base64 without line breaks.
std::string encode_image_to_base64(const std::string& image_path);

// Asks the vision model for (title, description) from up to the first three existing frames.
// Throws std::runtime_error: "未配置 ZHIPU_API_KEY..." before anything is read when no key is set;
// "调用智谱 AI API 失败: <cause>" for every failure of the request and of the reply, except a
// response that is not JSON ("解析 API 返回结果失败: ..."). Unreadable frames give their OS error.
std::pair<std::string, std::string> analyze_frames_with_glm4v(const std::vector<std::string>& frame_paths,
                                                              const std::string& video_name);

namespace detail {
inline constexpr const char* DEFAULT_SERVICE_BASE_URL = "https://open.bigmodel.cn/api/paas/v4";
inline constexpr const char* SERVICE_BASE_URL_VARIABLE = "ZHIPUAI_BASE_URL";

// Time limits of one request, in milliseconds; tests shrink them.
struct RequestLimits {
  long connect_ms = 15000;
  long total_ms = 120000;
};
RequestLimits& request_limits();

std::string service_base_url();
// The text prompt with the video name in it.
std::string build_prompt(const std::string& video_name);
// The frame positions chosen for a video of `frame_count` frames.
std::vector<long> frame_positions(long frame_count, int num_frames);
// The caption object found in a reply text (fenced block, flat object, whole text), or null.
nlohmann::ordered_json find_caption_json(const std::string& reply_text);
}  // namespace detail

}  // namespace vaxo::utils::clip_captioner
