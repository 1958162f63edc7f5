#include "common/json_file.hpp"

#include <stdexcept>

#include "common/fs_probe.hpp"
#include "common/unicode_text.hpp"

namespace vaxo::common::json_file {

nlohmann::ordered_json read(const std::string& path) {
  const std::string text = fs_probe::read_all(path);
  if (!unicode_text::is_valid_utf8(text)) {
    throw std::invalid_argument("文件不是有效的 UTF-8 文本: " + path);
  }
  // The parser would skip a byte-order mark without a word; these files must not carry one.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    throw nlohmann::ordered_json::parse_error::create(
        101, 1, "syntax error while parsing value - unexpected UTF-8 byte-order mark", nullptr);
  }
  return nlohmann::ordered_json::parse(text);
}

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
