#pragma once
// Host stand-in: what a publish job asks for beyond the defaults, and the params record made from it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/module_loader.hpp"
#include "publish/params.hpp"

namespace vaxo::publish::config {

struct PublishOverrides {
  std::vector<std::string> platforms;
  std::string content_type = "video";  // "video" or "note"
  std::string video;                   // a video file or a folder of videos
  std::vector<std::string> images;
  std::string title;
  std::string desc;
  std::vector<std::string> tags;
  Value publish_time;                  // none: at once; a date-time, or the text the user gave
  Value start_from = Value(1);
  Value video_duration = Value(5);
  bool convert_to_video = false;
  bool headless = true;
  // Platform key -> account file; a platform without one uses cookies/<platform>.json.
  std::map<std::string, std::string> accounts;
};

// The account file of `platform` (relative texts lie under the data directory).
std::string account_file_for(const PublishOverrides& overrides, const std::string& platform);

// The job's params record: enabled_platforms, content_type, title, desc, tags, publish_time,
// publish_strategy, start_from, video_duration, convert_to_video, images, headless.
Params default_params_from_overrides(const PublishOverrides& overrides);

void load_module(loader::Module& module);

}  // namespace vaxo::publish::config
