// Validation of a stored runs row: its identifier, version, snapshot items and fingerprints.
#include <exception>
#include <set>

#include "errors.hpp"
#include "host/publish/constants.hpp"
#include "publish/ledger_reader.hpp"

namespace vaxo::publish::ledger_reader::detail {

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

namespace {

bool empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();  // Json::empty() is false for any text
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// The version as an integer when it is numerically 1 or 2 (INTEGER or REAL), else 0.
int version_of(const SqlValue& v) {
  if (v.kind == SqlValue::Kind::Integer && (v.integer == 1 || v.integer == 2)) return static_cast<int>(v.integer);
  if (v.kind == SqlValue::Kind::Real && (v.real == 1.0 || v.real == 2.0)) return static_cast<int>(v.real);
  return 0;
}

void check_item(const Json& item, std::set<std::string>& all_paths) {
  const auto& names = constants::PLATFORM_NAMES();
  // a. kind
  const Json* content_type = item.is_object() ? member(item, "content_type") : nullptr;
  if (!content_type || !content_type->is_string() || (*content_type != "video" && *content_type != "note")) {
    throw invalid("发布记录中的素材格式无效");
  }
  // b. platforms
  const Json* enabled = member(item, "enabled_platforms");
  const Json* platforms = member(item, "platforms");
  bool platforms_ok = enabled && enabled->is_array() && !enabled->empty();
  if (platforms_ok) {
    for (const auto& p : *enabled) {
      if (!p.is_string() || !names.count(p.get_ref<const std::string&>())) {
        platforms_ok = false;
        break;
      }
    }
  }
  // Every element is a key by now, so more elements than keys means a repeat; fewer are compared
  // pairwise.
  if (platforms_ok && enabled->size() > names.size()) platforms_ok = false;
  for (std::size_t i = 0; platforms_ok && i < enabled->size(); ++i) {
    for (std::size_t j = 0; platforms_ok && j < i; ++j) platforms_ok = (*enabled)[i] != (*enabled)[j];
  }
  if (!platforms_ok || (platforms && !platforms->is_object())) {
    throw invalid("发布记录中的平台无效");
  }
  // c. account paths of the enabled platforms only
  if (platforms) {
    for (const auto& p : *enabled) {
      const Json* account = member(*platforms, (p.get<std::string>() + "_account").c_str());
      if (account && !account->is_null() && !absolute_path(*account)) throw invalid("发布记录中的原账号路径无效");
    }
  }
  // d. texts
  for (const char* key : {"title", "desc"}) {
    const Json* text = member(item, key);
    if (text && !text->is_string()) throw invalid("发布记录中的文案无效");
  }
  // e. tags
  if (const Json* tags = member(item, "tags")) {
    bool ok = tags->is_array();
    for (const auto& t : ok ? *tags : Json::array()) ok = ok && t.is_string();
    if (!ok) throw invalid("发布记录中的标签无效");
  }
  // f. scheduled time
  if (const Json* when = member(item, "publish_time"); when && !when->is_null()) {
    try {
      if (!when->is_string()) throw TypeError("the scheduled time is not text");
      parse_iso8601(when->get_ref<const std::string&>());
    } catch (const std::exception&) {
      std::throw_with_nested(invalid("发布记录中的计划时间无效"));
    }
  }
  // g, h. media paths
  const Json* images = member(item, "images");
  if (images) {
    bool ok = images->is_array();
    for (const auto& p : ok ? *images : Json::array()) ok = ok && absolute_path(p);
    if (!ok) throw invalid("发布记录中的素材路径无效");
  }
  const Json* video = member(item, "video_file");
  const bool has_video = video && !empty_value(*video);
  if (has_video && !absolute_path(*video)) throw invalid("发布记录中的素材路径无效");
  // i. the item's own kind of media must be there
  if ((*content_type == "video" && !has_video) || (*content_type == "note" && (!images || images->empty()))) {
    throw invalid("发布记录缺少原始素材路径");
  }
  // j.
  if (has_video) all_paths.insert(video->get<std::string>());
  if (images) {
    for (const auto& p : *images) all_paths.insert(p.get<std::string>());
  }
}

}  // namespace

std::pair<Json, Json> snapshot(const Row& row) {
  const SqlValue& run_id = row["run_id"];
  if (!run_id.is_text() || !is_uuid(run_id.bytes) || version_of(row["version"]) == 0) {
    throw invalid("发布记录编号或版本不受支持");
  }
  Json items = strict_json(row["snapshot"]);
  Json fingerprints = strict_json(row["fingerprints"]);
  if (!items.is_array() || items.empty() || !fingerprints.is_object() || fingerprints.empty()) throw invalid();
  for (const auto& [path, digest] : fingerprints.items()) {
    if (!absolute_path_text(path) || !digest.is_string() || !is_sha256_hex(digest.get_ref<const std::string&>())) {
      throw invalid("发布记录中的素材指纹已损坏");
    }
  }
  std::set<std::string> all_paths;
  for (const auto& item : items) check_item(item, all_paths);
  // The fingerprint keys are distinct (the reading refuses repeats): the sets are equal when they
  // are as many and every media path has a key.
  bool same = all_paths.size() == fingerprints.size();
  for (auto it = all_paths.begin(); same && it != all_paths.end(); ++it) same = fingerprints.contains(*it);
  if (!same) throw invalid("素材快照与保存的指纹不一致");
  return {std::move(items), std::move(fingerprints)};
}

}  // namespace vaxo::publish::ledger_reader::detail
