#pragma once
// 内容处理:模板加载、标题/描述填充、视频内容解析、路径解析
//
// Titles and descriptions of publish items, the path rule every media and account path follows,
// title limits per platform and a job's list of videos. Choices are reported on standard output
// as lines beginning with "[AUTO]". An absent title or description is passed as empty text.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vaxo::publish::content {

// templates/content_templates.json, looked up once, in this order: beside the installed program
// (<prefix>/share/vaxo/templates, the program being <prefix>/bin/vaxo), then the source tree the
// program was built from. When neither holds the file, the installed location (so: no templates).
const std::filesystem::path& CONTENT_TEMPLATES_FILE();

// 加载内容模板: whatever the file's "templates" key holds, or an empty list when the file or the key
// is missing. Read, UTF-8 and JSON errors, and a top level that is not an object, are thrown.
nlohmann::ordered_json load_content_templates();

// 如果标题或描述为空，从模板随机填充
std::pair<std::string, std::string> fill_empty_content(const std::string& title, const std::string& desc);

// 获取视频的标题和描述. In order of precedence: the command-line texts, the video config file beside
// the video, captions the vision model writes from three frames (stored as the config file), one
// random template entry, and last the given texts unchanged.
std::pair<std::string, std::string> get_video_content(const std::string& video_file,
                                                      const std::string& default_title,
                                                      const std::string& default_desc,
                                                      bool auto_generate = true, bool force = false);

// 解析相对路径为绝对路径: "" for an empty text, an absolute text in normal form, a relative one
// placed under ~/.vaxo (never under the working directory) in normal form.
std::string resolve_path(const std::string& file_path);
std::string resolve_path(const char* file_path);
std::string resolve_path(const std::filesystem::path& file_path);

// 根据平台限制截断标题: the first TITLE_LIMITS[platform] code points (50 for an unknown platform).
std::string truncate_title(const std::string& title, const std::string& platform);

// 获取视频文件列表，支持文件夹或单个文件: a file (resolved as resolve_path does) gives itself; a folder
// gives its entries whose lower-cased suffix is an accepted video suffix, in code-point order;
// anything else gives an empty list. A folder that cannot be listed throws filesystem_error.
std::vector<std::string> get_video_files(const std::string& video_path);

namespace detail {
// The lookup order of CONTENT_TEMPLATES_FILE for a program at `program_path` built from `source_dir`.
std::filesystem::path find_templates_file(const std::filesystem::path& program_path,
                                          const std::filesystem::path& source_dir);
// Points CONTENT_TEMPLATES_FILE elsewhere (tests).
void override_templates_file(const std::filesystem::path& path);
}  // namespace detail

}  // namespace vaxo::publish::content
