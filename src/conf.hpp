#pragma once
// The data directory and the user's settings. Everything is computed once, on first use of any
// accessor, and fixed for the life of the process: an edit of config.json counts from the next start.
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vaxo::conf {

// ~/.vaxo, absolute, with symbolic links along its existing part resolved. Initialising creates it
// and its `cookies` folder when missing (failures of that creation are ignored) and reads config.json.
// Throws std::runtime_error when the home directory cannot be determined.
const std::filesystem::path& BASE_DIR();

// The settings hold what config.json has under their key, unconverted (null included), and the
// default only when the key is absent.
const nlohmann::json& LOCAL_CHROME_HEADLESS();  // "chrome_headless", default false
const nlohmann::json& LOCAL_CHROME_PATH();      // "chrome_path", default ""
const nlohmann::json& DEBUG_MODE();             // "debug", default false
const nlohmann::json& ZHIPU_API_KEY();          // "zhipu_api_key", default ""
const nlohmann::json& ZHIPU_VISION_MODEL();     // "zhipu_vision_model", default "glm-4v-plus"

namespace detail {
// The location BASE_DIR takes; it detects nothing and always gives this one place.
std::filesystem::path detect_mode();
// The settings object a settings file's text gives: the parsed object, or an empty object for text
// that is not UTF-8, is not one strict JSON value (common::strict_json; a repeated key keeps its last
// value) or whose top-level value is not an object.
nlohmann::json parse_config(std::string_view text);
// The settings object of BASE_DIR/config.json, or an empty object for a file that is missing,
// unreadable or not a regular file (a FIFO is never waited on), and as parse_config.
nlohmann::json load_config();
// The object load_config gave at initialisation.
const nlohmann::json& config();
}  // namespace detail

}  // namespace vaxo::conf
