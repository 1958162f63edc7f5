#pragma once
// Reading the small JSON files that sit beside videos and ship with the program.
#include <string>

#include <nlohmann/json.hpp>

namespace vaxo::common::json_file {

// The whole file parsed as one JSON value, strictly: a file that cannot be opened or read, or is not
// a regular file (a FIFO is refused, never waited on), throws std::filesystem::filesystem_error;
// bytes that are not UTF-8 std::invalid_argument; and a text that is not one JSON value (an empty
// file, a leading byte-order mark, a NUL byte and nesting past strict_json::MAX_DEPTH included)
// nlohmann::json::parse_error, whose text names the byte, never the content. A repeated key keeps
// its last value.
nlohmann::ordered_json read(const std::string& path);

// Whether a value counts as true: null, false, zero and an empty text, list or object count as false.
bool is_truthy(const nlohmann::ordered_json& value);

}  // namespace vaxo::common::json_file
