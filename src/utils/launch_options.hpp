#pragma once
// The browser launch options offered to the host, built from the settings.
#include <nlohmann/json.hpp>

namespace vaxo::utils::launch_options {

// {"headless": chrome_headless unconverted, "args": the six switches[, "executable_path": chrome_path]}:
// keys in this order, named as the automation library's launch options. `executable_path` is present
// only when "chrome_path" holds a non-empty value (an empty text, null or false adds nothing).
// A new record on every call.
nlohmann::ordered_json get_browser_options();

}  // namespace vaxo::utils::launch_options
