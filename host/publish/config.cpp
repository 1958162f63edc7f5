/*
 * Maps the command line's PublishOverrides onto the Params record that a publish run reads, and
 * gives each platform's account file, falling back to a default path.
 */
#include "host/publish/config.hpp"

namespace vaxo::publish::config {

namespace {
List texts(const std::vector<std::string>& items) { return List(items.begin(), items.end()); }
}  // namespace

std::string account_file_for(const PublishOverrides& overrides, const std::string& platform) {
  auto it = overrides.accounts.find(platform);
  // A platform without an entry gets cookies/<platform>.json; for platform "xyz" that is
  // cookies/xyz.json.
  return it != overrides.accounts.end() ? it->second : "cookies/" + platform + ".json";
}

Params default_params_from_overrides(const PublishOverrides& o) {
  Params p;
  p.set("enabled_platforms", texts(o.platforms));
  p.set("content_type", o.content_type);
  p.set("title", o.title);
  p.set("desc", o.desc);
  p.set("tags", texts(o.tags));
  p.set("publish_time", o.publish_time);
  // The strategy follows the truthiness of publish_time, so "scheduled" appears only when a
  // publish time was given.
  p.set("publish_strategy", o.publish_time.truthy() ? "scheduled" : "immediate");
  p.set("start_from", o.start_from);
  p.set("video_duration", o.video_duration);
  p.set("convert_to_video", o.convert_to_video);
  // With no images the field is an empty Value, not an empty list.
  p.set("images", o.images.empty() ? Value() : Value(texts(o.images)));
  p.set("headless", o.headless);
  return p;
}

void load_module(loader::Module& module) {
  // Exports a default-constructed PublishOverrides as the value stored under the type's name.
  module.set("PublishOverrides", PublishOverrides{});
  module.set("default_params_from_overrides", std::function<Params(const PublishOverrides&)>(&default_params_from_overrides));
}

}  // namespace vaxo::publish::config
