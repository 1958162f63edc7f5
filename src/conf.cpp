#include "conf.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "utils/dirutil.hpp"
#include "common/fs_probe.hpp"
#include "common/homedir.hpp"
#include "common/path_resolve.hpp"
#include "common/strict_json.hpp"

namespace vaxo::conf {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json load_config_in(const fs::path& base_dir) {
  const fs::path path = base_dir / "config.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return json::object();  // nothing there, or not searchable
  std::string text;
  try {
    // A FIFO or a folder in its place counts as unreadable: the defaults, without waiting.
    text = common::fs_probe::read_regular_file(path.string());
  } catch (const fs::filesystem_error&) {
    return json::object();
  }
  return detail::parse_config(text);
}

struct State {
  fs::path base_dir;
  json config;
  json chrome_headless, chrome_path, debug, zhipu_api_key, zhipu_vision_model;
};

json setting(const json& config, const char* key, json fallback) {
  auto it = config.find(key);
  return it != config.end() ? *it : std::move(fallback);
}

const State& state() {
  static const State s = [] {
    State st;
    st.base_dir = detail::detect_mode();
    try {
      utils::dirutil::ensure_dir(st.base_dir);
      utils::dirutil::ensure_dir(st.base_dir / "cookies");
    } catch (const std::system_error&) {
      // A read-only home or a file in the way must not stop the tool from starting.
    }
    st.config = load_config_in(st.base_dir);
    st.chrome_headless = setting(st.config, "chrome_headless", false);
    st.chrome_path = setting(st.config, "chrome_path", "");
    st.debug = setting(st.config, "debug", false);
    st.zhipu_api_key = setting(st.config, "zhipu_api_key", "");
    st.zhipu_vision_model = setting(st.config, "zhipu_vision_model", "glm-4v-plus");
    return st;
  }();
  return s;
}

}  // namespace

namespace detail {

// A link to a folder not made yet names that folder, so the load below creates the real place.
fs::path detect_mode() {
  return common::path_resolve::resolve_links((common::homedir::home_directory() / ".vaxo").string());
}

json parse_config(std::string_view text) {
  // Invalid UTF-8 inside a text is refused too, so the result is either an object or discarded. A
  // repeated key keeps its last value, as the settings have always been read.
  try {
    json parsed = common::strict_json::parse(text, common::strict_json::Duplicates::keep_last);
    if (parsed.is_object()) return parsed;
  } catch (const common::strict_json::Refused&) {
  }
  return json::object();
}

json load_config() { return load_config_in(BASE_DIR()); }

const json& config() { return state().config; }

}  // namespace detail

const fs::path& BASE_DIR() { return state().base_dir; }
const json& LOCAL_CHROME_HEADLESS() { return state().chrome_headless; }
const json& LOCAL_CHROME_PATH() { return state().chrome_path; }
const json& DEBUG_MODE() { return state().debug; }
const json& ZHIPU_API_KEY() { return state().zhipu_api_key; }
const json& ZHIPU_VISION_MODEL() { return state().zhipu_vision_model; }

}  // namespace vaxo::conf
