// config.json's text as the settings reader takes it: always an object (empty for anything that is
// not one strict JSON object) whose values can be copied and printed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json config = vaxo::conf::detail::parse_config(text);
  if (!config.is_object()) std::abort();
  for (const char* key : {"chrome_headless", "chrome_path", "debug", "zhipu_api_key", "zhipu_vision_model"}) {
    if (const auto it = config.find(key); it != config.end()) {
      const nlohmann::json setting = *it;
      (void)setting.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return 0;
}
