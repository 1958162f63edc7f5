/*
 * Picks a publish item's title and description by falling through a fixed chain: the texts given
 * by the caller, the stored per-video config, captions generated from extracted frames, then a
 * random template entry. It also supplies the path, title-limit and video-listing helpers that the
 * dispatcher relies on. The template file's location is held in one function-local static.
 * find_templates_file fills it on first use, and detail::override_templates_file replaces it for
 * every later reader. Every title or description read from JSON passes through text_member, so a
 * value that is not text raises TypeError instead of reaching an uploader.
 */
#include "publish/content.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <random>

#include "aio/aio.hpp"
#include "conf.hpp"
#include "errors.hpp"
#include "host/publish/constants.hpp"
#include "utils/clip_captioner.hpp"
#include "common/fs_probe.hpp"
#include "common/json_file.hpp"
#include "common/path_normal.hpp"
#include "common/program_location.hpp"
#include "common/unicode_text.hpp"

namespace vaxo::publish::content {

namespace fs = std::filesystem;
namespace captioner = utils::clip_captioner;
using nlohmann::ordered_json;

namespace {

// std::endl flushes after each line, so each "[AUTO]" choice shows up at once, even when standard
// output is a pipe.
void say(const std::string& line) { std::cout << line << std::endl; }

// C++ runs the static's initializer once, on the first call. Returning a reference lets
// override_templates_file assign through the same slot that CONTENT_TEMPLATES_FILE reads.
fs::path& templates_file_slot() {
  static fs::path file = detail::find_templates_file(common::program_location::program_path(), VAXO_SOURCE_DIR);
  return file;
}

// A text member of a config file or template entry: absent and null read as empty text; any other
// kind is refused here, before it can reach a platform as a title.
std::string text_member(const ordered_json& record, const char* key, const std::string& where) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (!it->is_string()) throw TypeError(where + " 中的 \"" + key + "\" 不是文本: " + it->dump());
  return it->get<std::string>();
}

// Callers check is_truthy on the list first. With an empty array, size() - 1 would wrap around.
// The generator is thread_local, so each thread seeds once and no two threads share generator
// state. For a list of 3 entries, pick draws an index from 0 to 2.
const ordered_json& random_template(const ordered_json& templates) {
  if (!templates.is_array()) throw TypeError("内容模板文件中的 \"templates\" 不是列表");
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, templates.size() - 1);
  const ordered_json& entry = templates[pick(generator)];
  if (!entry.is_object()) throw TypeError("内容模板条目不是 JSON 对象: " + entry.dump());
  return entry;
}

// The text is built anew on each call, so an error names the current, possibly overridden,
// template file.
std::string template_where() { return "内容模板文件 " + CONTENT_TEMPLATES_FILE().string(); }

// The config file's name as the user sees it: the video's file name without its last suffix.
std::string config_name(const std::string& video_file) {
  std::string name = common::path_normal::base_name(video_file);
  // Only the last suffix goes: "clip.v2.mp4" gives "clip.v2", and a name with no dot is kept
  // whole. A name such as ".hidden" has its dot at index 0, so it becomes empty text.
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  return name;
}

// Frames, captions and the stored config file; nullopt when no frame came out. Errors propagate.
std::optional<std::pair<std::string, std::string>> generate_captions(const std::string& video_file) {
  // The frames folder is removed on the empty path and on the success path. When an exception
  // leaves this function, no cleanup runs and the folder stays.
  const std::string frames_dir = captioner::extract_frames(video_file, /*num_frames=*/3);
  const std::vector<std::string> frame_files = captioner::get_frame_files(frames_dir);
  if (frame_files.empty()) {
    say("[AUTO] 帧提取失败，使用模板填充");
    captioner::cleanup_frames_dir(frames_dir);
    return std::nullopt;
  }
  auto [title, desc] =
      captioner::analyze_frames_with_glm4v(frame_files, common::path_normal::base_name(video_file));
  // The config is saved before cleanup. After that, config_exists holds for this video, so a later
  // call without force reads the stored texts rather than captioning again.
  captioner::save_video_config(video_file, title, desc);
  say("[AUTO] 配置已生成: " + title);
  captioner::cleanup_frames_dir(frames_dir);
  return std::make_pair(std::move(title), std::move(desc));
}

}  // namespace

const fs::path& CONTENT_TEMPLATES_FILE() { return templates_file_slot(); }

ordered_json load_content_templates() {
  const std::string path = CONTENT_TEMPLATES_FILE().string();
  // A missing file means no templates rather than an error. The "templates" value is returned
  // without checks here; random_template enforces that it is an array.
  if (!common::fs_probe::exists(path)) return ordered_json::array();
  const ordered_json data = common::json_file::read(path);
  if (!data.is_object()) throw TypeError(template_where() + " 的顶层不是 JSON 对象");
  const auto it = data.find("templates");
  return it == data.end() ? ordered_json::array() : *it;
}

// Only the blank fields are replaced. For example, title "" with desc "x" gives the template's
// title and "x". When the template list is missing or empty, both inputs come back unchanged,
// blank ones included.
std::pair<std::string, std::string> fill_empty_content(const std::string& title, const std::string& desc) {
  const bool title_empty = common::unicode_text::is_blank(title);
  const bool desc_empty = common::unicode_text::is_blank(desc);
  if (!title_empty && !desc_empty) return {title, desc};
  const ordered_json templates = load_content_templates();
  if (!common::json_file::is_truthy(templates)) return {title, desc};
  const ordered_json& entry = random_template(templates);
  std::string new_title = title_empty ? text_member(entry, "title", template_where()) : title;
  std::string new_desc = desc_empty ? text_member(entry, "desc", template_where()) : desc;
  say("[AUTO] 标题/描述为空，已自动填充: " + new_title);
  return {std::move(new_title), std::move(new_desc)};
}

std::pair<std::string, std::string> get_video_content(const std::string& video_file,
                                                      const std::string& default_title,
                                                      const std::string& default_desc, bool auto_generate,
                                                      bool force) {
  using common::unicode_text::is_blank;
  // One non-blank text is enough to return both as given, with no template fill. Title "A" with
  // desc "" returns ("A", "").
  if (!is_blank(default_title) || !is_blank(default_desc)) {
    say("[AUTO] 使用命令行指定的标题: " + default_title);
    return {default_title, default_desc};
  }

  const ordered_json config = captioner::load_video_config(video_file);
  // force skips the stored config. A config whose title and desc are both empty falls through.
  // Because config_exists then still holds, the step below does not generate again unless force is
  // set, and the templates are used.
  if (common::json_file::is_truthy(config) && !force) {
    const std::string where = "视频配置文件 " + captioner::get_config_file_path(video_file);
    if (!config.is_object()) throw TypeError(where + " 的内容不是 JSON 对象");
    std::string title = text_member(config, "title", where);
    std::string desc = text_member(config, "desc", where);
    if (!title.empty() || !desc.empty()) {
      say("[AUTO] 使用视频配置文件: " + config_name(video_file) + ".json");
      return {std::move(title), std::move(desc)};
    }
  }

  if (auto_generate && (force || !captioner::config_exists(video_file))) {
    say("[AUTO] 视频无配置文件，正在自动生成...");
    // Every ordinary error is a failed generation that falls back to the templates; the frame
    // folder stays for a later attempt. A cancellation is no failure and goes on.
    try {
      // A nullopt result (no frames) falls through to the templates, just as a caught error does.
      if (auto generated = generate_captions(video_file)) return *std::move(generated);
    } catch (const std::exception& e) {
      // A cancellation is rethrown, so stopping the job is never treated as a generation failure.
      if (aio::is_cancellation(e)) throw;
      say(std::string("[AUTO] 自动生成失败: ") + e.what() + "，使用模板填充");
    }
  }

  const ordered_json templates = load_content_templates();
  if (common::json_file::is_truthy(templates)) {
    const ordered_json& entry = random_template(templates);
    std::string title = text_member(entry, "title", template_where());
    std::string desc = text_member(entry, "desc", template_where());
    say("[AUTO] 使用模板填充标题和描述: " + title);
    return {std::move(title), std::move(desc)};
  }
  // When this line is reached, both defaults are blank, so the caller gets back blank texts.
  return {default_title, default_desc};
}

std::string resolve_path(const std::string& file_path) {
  if (file_path.empty()) return "";
  // Only a leading '/' counts as absolute. Any other text, one starting with "~" included, is
  // joined under BASE_DIR.
  if (file_path[0] == '/') return common::path_normal::normal_form(file_path);
  const std::string relative = common::path_normal::normal_form(file_path);
  const std::string base = conf::BASE_DIR().string();
  // "." maps to BASE_DIR itself rather than "base/.". For "videos/../a.mp4" the relative part
  // normalizes to "a.mp4", and the result is "<base>/a.mp4".
  return relative == "." ? base : common::path_normal::normal_form(base + "/" + relative);
}

std::string resolve_path(const char* file_path) {
  // A null pointer is read as empty text and so resolves to "".
  return resolve_path(file_path == nullptr ? std::string() : std::string(file_path));
}

std::string resolve_path(const fs::path& file_path) { return resolve_path(file_path.string()); }

std::string truncate_title(const std::string& title, const std::string& platform) {
  const auto& limits = constants::TITLE_LIMITS();
  const auto it = limits.find(platform);
  // A negative limit in the table yields an empty title. A limit of 0 shortens any non-empty title
  // to "". A 40-code-point title with a limit of 30 keeps its first 30 code points.
  const long limit = it == limits.end() ? 50 : it->second;
  if (limit < 0) return "";
  const auto count = static_cast<std::size_t>(limit);
  if (common::unicode_text::length(title) > count) return common::unicode_text::prefix(title, count);
  return title;
}

std::vector<std::string> get_video_files(const std::string& video_path) {
  if (video_path.empty()) return {};
  const std::string path = resolve_path(video_path);
  // A regular file is returned even when its suffix is not a video suffix.
  if (common::fs_probe::is_regular_file(path)) return {path};
  if (!common::fs_probe::is_directory(path)) return {};
  const auto& accepted = constants::VIDEO_EXTENSIONS();
  std::vector<std::string> videos;
  for (const std::string& name : common::fs_probe::entry_names(path)) {
    // The suffix is lower-cased before lookup, so "a.MP4" is accepted when "mp4" is listed.
    if (accepted.count(common::path_normal::ascii_lower(common::path_normal::suffix_of(name))) != 0) {
      videos.push_back(common::path_normal::join_name(path, name));
    }
  }
  // std::sort on std::string compares bytes, which puts UTF-8 names in code-point order and makes
  // the list independent of the folder's listing order.
  std::sort(videos.begin(), videos.end());
  return videos;
}

namespace detail {

fs::path find_templates_file(const fs::path& program_path, const fs::path& source_dir) {
  const fs::path relative = fs::path("templates") / "content_templates.json";
  // For a program at /opt/x/bin/vaxo, this gives
  // /opt/x/share/vaxo/templates/content_templates.json.
  const fs::path installed = program_path.parent_path().parent_path() / "share" / "vaxo" / relative;
  const fs::path candidates[] = {installed, source_dir / relative};
  for (const fs::path& candidate : candidates) {
    if (!candidate.empty() && common::fs_probe::exists(candidate.string())) return candidate;
  }
  // When neither candidate exists, the installed path is returned. load_content_templates then
  // finds no file and yields an empty list.
  return installed;
}

// After this assignment, CONTENT_TEMPLATES_FILE, load_content_templates and every template error
// text use the new path.
void override_templates_file(const fs::path& path) { templates_file_slot() = path; }

}  // namespace detail

}  // namespace vaxo::publish::content
