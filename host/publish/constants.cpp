/*
 * Holds per-platform lookup tables as function-local statics. Each map or set is built once, on
 * its first call, and every later call returns a reference to that same object. Callers index the
 * tables by the lower-case platform key, or by a lower-case file suffix that includes its leading
 * dot.
 */
#include "host/publish/constants.hpp"

namespace vaxo::publish::constants {

const std::map<std::string, std::string>& PLATFORM_NAMES() {
  static const std::map<std::string, std::string> names = {
      {"douyin", "抖音"},     {"kuaishou", "快手"}, {"xiaohongshu", "小红书"}, {"tencent", "视频号"},
      {"baijiahao", "百家号"}, {"bilibili", "B站"},  {"weibo", "微博"},         {"tk", "TikTok"},
  };
  return names;
}

// The title limits use the same eight keys as PLATFORM_NAMES. A key outside them has no entry
// here, so find returns end.
const std::map<std::string, int>& TITLE_LIMITS() {
  static const std::map<std::string, int> limits = {
      {"douyin", 30},   {"kuaishou", 30}, {"xiaohongshu", 20}, {"tencent", 16},
      {"baijiahao", 30}, {"bilibili", 80}, {"weibo", 30},       {"tk", 150},
  };
  return limits;
}

const std::set<std::string>& VIDEO_EXTENSIONS() {
  static const std::set<std::string> exts = {".mp4", ".mov", ".avi", ".mkv", ".flv", ".webm", ".m4v"};
  return exts;
}

const std::set<std::string>& IMAGE_EXTENSIONS() {
  static const std::set<std::string> exts = {".jpg", ".jpeg", ".png", ".webp"};
  return exts;
}

const std::set<std::string>& NOTE_PLATFORMS() {
  static const std::set<std::string> platforms = {"douyin", "xiaohongshu", "kuaishou", "weibo"};
  return platforms;
}

}  // namespace vaxo::publish::constants
