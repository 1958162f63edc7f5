#pragma once
// Reading the small JSON files that sit beside videos and ship with the program.
#include <string>

#include <nlohmann/json.hpp>

namespace vaxo::common::json_file {

// The whole file parsed as one JSON value, strictly: a file that cannot be opened or read throws
// std::filesystem::filesystem_error, bytes that are not UTF-8 std::invalid_argument, and a text
// that is not JSON (an empty file and a leading byte-order mark included) nlohmann::json::parse_error.
nlohmann::ordered_json read(const std::string& path);

// Whether a value counts as true: null, false, zero and an empty text, list or object count as false.
bool is_truthy(const nlohmann::ordered_json& value);

}  // namespace vaxo::common::json_file
