#include "utils/launch_options.hpp"

#include "conf.hpp"

namespace vaxo::utils::launch_options {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Settings are used unconverted, so "non-empty" is judged the way the settings file's users mean
// it: null, false, zero and empty texts, lists and objects all count as empty.
bool is_set(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return value.get<double>() != 0.0;
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary: return !value.empty();
    case json::value_t::discarded: return false;
  }
  return false;
}

}  // namespace

ordered_json get_browser_options() {
  ordered_json options = ordered_json::object();
  options["headless"] = conf::LOCAL_CHROME_HEADLESS();
  options["args"] = ordered_json::array({
      "--disable-blink-features=AutomationControlled",
      "--lang=zh-CN",
      "--disable-infobars",
      "--start-maximized",
      "--no-sandbox",
      "--disable-web-security",
  });
  if (const json& chrome_path = conf::LOCAL_CHROME_PATH(); is_set(chrome_path)) {
    options["executable_path"] = chrome_path;
  }
  return options;
}

}  // namespace vaxo::utils::launch_options
