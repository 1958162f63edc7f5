/*
 * Builds the JSON view that an uploader class's base check reads from a params record, keeping
 * only three keys.
 */
#include "host/uploader/uploader_class.hpp"

namespace vaxo::uploader {

namespace {

// Lists convert item by item through recursion; kinds with no JSON case here, such as dates,
// become their printed text.
nlohmann::json as_json(const publish::Value& value) {
  if (value.is_none()) return nullptr;
  if (value.is_bool()) return value.as_bool();
  if (value.is_int()) return value.as_int();
  if (value.is_float()) return value.as_float();
  if (value.is_text()) return value.as_text();
  if (value.is_list()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : value.as_list()) list.push_back(as_json(item));
    return list;
  }
  return value.str();
}

}  // namespace

nlohmann::json base_check_view(const publish::Params& params) {
  nlohmann::json view = nlohmann::json::object();
  for (const char* key : {"content_type", "video_file", "images"})
    if (params.contains(key)) view[key] = as_json(params.at(key));
  return view;
}

}  // namespace vaxo::uploader
