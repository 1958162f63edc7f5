/*
 * Formats the console lines around a publish run. print_header lists the enabled platforms by
 * display name, and print_results writes one status line per item and platform. A platform key
 * without a display name prints as the key itself.
 */
#include "host/publish/reporter.hpp"

#include <functional>

#include "host/publish/constants.hpp"

namespace vaxo::publish::reporter {

namespace {
std::string display_name(const std::string& key) {
  const auto& names = constants::PLATFORM_NAMES();
  auto it = names.find(key);
  return it != names.end() ? it->second : key;
}
}  // namespace

void print_header(const Params& params, std::size_t items, std::ostream& out) {
  std::string names;
  // Joins names with a separator that is left off before the first. A non-list enabled_platforms
  // prints an empty name list.
  Value platforms = params.get("enabled_platforms", Value(List{}));
  if (platforms.is_list())
    for (const auto& p : platforms.as_list()) names += (names.empty() ? "" : "、") + display_name(p.str());
  out << "[vaxo] 发布 " << items << " 个内容到: " << names << "\n";
}

void print_results(const nlohmann::ordered_json& results, std::ostream& out) {
  std::size_t index = 0;
  for (const auto& item : results) {
    ++index;
    // index counts items from 1, so both platforms of the first item print [1]. A record that is
    // not an object prints as failed with no message.
    for (const auto& [platform, record] : item.items()) {
      const bool ok = record.is_object() && record.value("success", false);
      std::string message = record.is_object() && record.contains("message") && record["message"].is_string()
                                ? record["message"].get<std::string>()
                                : "";
      out << (ok ? "✅ " : "❌ ") << "[" << index << "] " << display_name(platform) << ": " << message << "\n";
    }
  }
}

void load_module(loader::Module& module) {
  module.set("print_header", std::function<void(const Params&, std::size_t, std::ostream&)>(&print_header));
  module.set("print_results", std::function<void(const nlohmann::ordered_json&, std::ostream&)>(&print_results));
}

}  // namespace vaxo::publish::reporter
