/*
 * Builds lookup tables for the two zone enumerations from the declaration lists in the header and
 * answers name, value, member and name-table queries from them. Each table is a function-local
 * static built on first use. Every templated entry point and every name or label query first calls
 * load(), which builds both tables in a fixed order, then asks the table of the requested type. A
 * repeated value makes an alias that resolves to the member first declared with it. The zone-tree
 * text is built separately from the raw declaration rows.
 */
#include "utils/constant.hpp"

#include <map>
#include <stdexcept>

#include "errors.hpp"

namespace vaxo::utils::constant {

namespace {

// One declaration row; name and value view string literals from the macro lists, so they stay
// valid for the whole program.
template <class Zone>
struct Declared {
  std::string_view name;
  Zone member;
  zone_value_t<Zone> value;
};

// Members, names and lookups of one enumeration, built from its declarations in order. A declaration
// whose value was seen before binds its name to the earlier member instead of making a new one.
template <class Zone>
class ZoneTable {
 public:
  // Trace for VLOG (id 19): try_emplace finds GAME_MUGEN already under 19, so members_, names_ and
  // values_ are untouched, while name_table_ and by_name_ still gain "VLOG" bound to GAME_MUGEN.
  ZoneTable(std::string_view type_name, const std::vector<Declared<Zone>>& declared) : type_name_(type_name) {
    for (const auto& d : declared) {
      auto [it, is_new] = by_value_.try_emplace(d.value, d.member);
      if (is_new) {
        members_.push_back(d.member);
        names_.emplace(d.member, d.name);
        values_.emplace(d.member, d.value);
      }
      name_table_.emplace_back(d.name, it->second);
      by_name_.emplace(d.name, it->second);
    }
  }

  // map::at throws std::out_of_range for a value not among the declared members, such as an
  // arbitrary integer cast to the enum.
  std::string_view name(Zone zone) const { return names_.at(zone); }
  zone_value_t<Zone> value(Zone zone) const { return values_.at(zone); }

  // Message example: from_value<VideoZoneTypes>(999) throws "999 is not a valid VideoZoneTypes"; a
  // label is quoted, as in "'x' is not a valid TencentZoneTypes".
  Zone from_value(zone_value_t<Zone> value) const {
    auto it = by_value_.find(value);
    if (it == by_value_.end()) throw std::invalid_argument(describe(value) + " is not a valid " + std::string(type_name_));
    return it->second;
  }

  Zone from_name(std::string_view name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) throw KeyError(std::string(name));
    return it->second;
  }

  const std::vector<Zone>& members() const { return members_; }
  const std::vector<std::pair<std::string_view, Zone>>& name_table() const { return name_table_; }

 private:
  static std::string describe(std::string_view label) { return "'" + std::string(label) + "'"; }
  static std::string describe(int id) { return std::to_string(id); }

  std::string_view type_name_;
  std::vector<Zone> members_;
  std::vector<std::pair<std::string_view, Zone>> name_table_;
  std::map<zone_value_t<Zone>, Zone, std::less<>> by_value_;
  std::map<std::string_view, Zone, std::less<>> by_name_;
  std::map<Zone, std::string_view> names_;
  std::map<Zone, zone_value_t<Zone>> values_;
};

template <class Zone>
const ZoneTable<Zone>& table();

template <>
const ZoneTable<TencentZoneTypes>& table<TencentZoneTypes>() {
  // Built once on the first call; later calls return the same table.
  static const ZoneTable<TencentZoneTypes> zones("TencentZoneTypes", {
#define VAXO_ZONE_DECLARED(name, label) {#name, TencentZoneTypes::name, label},
      VAXO_TENCENT_ZONE_TYPES(VAXO_ZONE_DECLARED)
#undef VAXO_ZONE_DECLARED
  });
  return zones;
}

struct VideoZoneLabel {
  std::string_view name;
  std::string_view label;
};

// Keeps every declared row, the VLOG alias included, because the zone-tree text lists declared
// names, not members.
const std::vector<VideoZoneLabel>& video_zone_labels() {
  static const std::vector<VideoZoneLabel> labels = {
#define VAXO_ZONE_LABEL(name, id, label) {#name, label},
      VAXO_VIDEO_ZONE_TYPES(VAXO_ZONE_LABEL)
#undef VAXO_ZONE_LABEL
  };
  return labels;
}

template <>
const ZoneTable<VideoZoneTypes>& table<VideoZoneTypes>() {
  static const ZoneTable<VideoZoneTypes> zones("VideoZoneTypes", {
#define VAXO_ZONE_DECLARED(name, id, label) {#name, VideoZoneTypes::name, id},
      VAXO_VIDEO_ZONE_TYPES(VAXO_ZONE_DECLARED)
#undef VAXO_ZONE_DECLARED
  });
  return zones;
}

// Both enumerations are built together, WeChat Channels first, like a module loaded once.
void load() {
  static const bool loaded = (table<TencentZoneTypes>(), table<VideoZoneTypes>(), true);
  (void)loaded;
}

}  // namespace

std::string_view name(TencentZoneTypes zone) { return load(), table<TencentZoneTypes>().name(zone); }
std::string_view name(VideoZoneTypes zone) { return load(), table<VideoZoneTypes>().name(zone); }
std::string_view value(TencentZoneTypes zone) { return load(), table<TencentZoneTypes>().value(zone); }
// The enum's own integer is the zone id, so no table is needed and load() is not called.
int value(VideoZoneTypes zone) { return static_cast<int>(zone); }

template <class Zone>
Zone from_value(zone_value_t<Zone> value) {
  load();
  return table<Zone>().from_value(value);
}

template <class Zone>
Zone from_name(std::string_view name) {
  load();
  return table<Zone>().from_name(name);
}

template <class Zone>
const std::vector<Zone>& members() {
  load();
  return table<Zone>().members();
}

template <class Zone>
const std::vector<std::pair<std::string_view, Zone>>& name_table() {
  load();
  return table<Zone>().name_table();
}

// The template definitions live only in this file, so these explicit instantiations are the only
// ones callers can link against.
template TencentZoneTypes from_value<TencentZoneTypes>(std::string_view);
template VideoZoneTypes from_value<VideoZoneTypes>(int);
template TencentZoneTypes from_name<TencentZoneTypes>(std::string_view);
template VideoZoneTypes from_name<VideoZoneTypes>(std::string_view);
template const std::vector<TencentZoneTypes>& members<TencentZoneTypes>();
template const std::vector<VideoZoneTypes>& members<VideoZoneTypes>();
template const std::vector<std::pair<std::string_view, TencentZoneTypes>>& name_table<TencentZoneTypes>();
template const std::vector<std::pair<std::string_view, VideoZoneTypes>>& name_table<VideoZoneTypes>();

const std::string& video_zone_types_doc() {
  static const std::string doc = [] {
    std::string text = "\n    所有分区枚举\n\n";
    for (const auto& [zone_name, label] : video_zone_labels()) {
      // A name without an underscore is a top zone: "ANIME" gives "    - ANIME: 番剧",
      // "ANIME_SERIAL" gives "        - ANIME_SERIAL: 连载中番剧", and VLOG also prints as a top zone.
      const bool top_zone = zone_name.find('_') == std::string_view::npos;
      text += top_zone ? "    - " : "        - ";
      text.append(zone_name).append(": ").append(label).append("\n");
    }
    return text + "    ";
  }();
  return doc;
}

}  // namespace vaxo::utils::constant
