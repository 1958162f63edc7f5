/*
 * Reads a JSON file: the bytes come from read_regular_file, are checked as UTF-8, then parsed
 * strictly with repeated keys keeping their last value. The parser's refusals are rethrown as
 * nlohmann parse_error. is_truthy gives a value's truth.
 */
#include "common/json_file.hpp"

#include <stdexcept>

#include "common/fs_probe.hpp"
#include "common/strict_json.hpp"
#include "common/unicode_text.hpp"

namespace vaxo::common::json_file {

nlohmann::ordered_json read(const std::string& path) {
  const std::string text = fs_probe::read_regular_file(path);
  if (!unicode_text::is_valid_utf8(text)) {
    throw std::invalid_argument("文件不是有效的 UTF-8 文本: " + path);
  }
  try {
    return strict_json::parse(text, strict_json::Duplicates::keep_last);
  } catch (const strict_json::Refused& e) {
    // Callers tell a syntax error by the library's own kind.
    const std::size_t byte = e.byte() == strict_json::Refused::UNKNOWN_BYTE ? 0 : e.byte() + 1;
    // Id 101 is the library's id for a syntax error, so callers catch it like any nlohmann parse
    // failure.
    throw nlohmann::ordered_json::parse_error::create(101, byte, e.reason(), nullptr);
  }
}

// -0.0 counts as false, since it equals 0.0. The text "0" and the list [0] count as true, as do
// binary and discarded values.
bool is_truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return false;
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_float: return value.get<double>() != 0.0;
    case nlohmann::ordered_json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object: return !value.empty();
    default: return true;
  }
}

}  // namespace vaxo::common::json_file
