#include "conf.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "utils/dirutil.hpp"
#include "common/homedir.hpp"
#include "common/path_resolve.hpp"

namespace vaxo::conf {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Plain descriptors: a stream library reading a directory throws from deep inside instead of failing.
bool read_whole_file(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

bool starts_with_bom(const std::string& text) { return text.rfind("\xEF\xBB\xBF", 0) == 0; }

json load_config_in(const fs::path& base_dir) {
  const fs::path path = base_dir / "config.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return json::object();  // nothing there, or not searchable
  std::string text;
  if (!read_whole_file(path, text)) return json::object();
  // The parser would skip a byte-order mark silently; a settings file must not start with one.
  if (starts_with_bom(text)) return json::object();
  // Invalid UTF-8 inside a text is a parse error too, so the result is either an object or discarded.
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return json::object();
  return parsed;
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
