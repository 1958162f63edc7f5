#include "common/output_json.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace vaxo::common::output_json {

namespace {

using Json = nlohmann::ordered_json;

Json readable(const Json& value) {
  if (value.is_string()) return escape_broken_bytes(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(readable(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[escape_broken_bytes(key)] = readable(item);
    return out;
  }
  return value;
}

}  // namespace

std::string escape_broken_bytes(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (std::size_t pos = 0; pos < text.size();) {
    // One sequence is at most four bytes: decode within that window, whatever the text's length.
    const auto window = static_cast<int32_t>(std::min<std::size_t>(4, text.size() - pos));
    int32_t used = 0;
    UChar32 c = 0;
    U8_NEXT(bytes + pos, used, window, c);
    if (c < 0) {
      // Only the first byte is escaped: what follows it may start a valid sequence of its own.
      out += "\\x";
      out += hex[bytes[pos] >> 4];
      out += hex[bytes[pos] & 0x0F];
      ++pos;
    } else {
      out.append(text.substr(pos, static_cast<std::size_t>(used)));
      pos += static_cast<std::size_t>(used);
    }
  }
  return out;
}

std::string dump_line(const Json& value) { return readable(value).dump(); }

}  // namespace vaxo::common::output_json
