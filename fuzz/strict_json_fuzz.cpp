// The strict JSON reading used for account files, storage states, config.json and stored texts:
// any byte string either gives a value that prints, or a refusal that quotes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto value = vaxo::common::strict_json::parse(text);
    (void)value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const vaxo::common::strict_json::Refused&) {
  }
  return 0;
}
