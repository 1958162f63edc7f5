#pragma once
// JSON records written for people and programs (the command's --json output): always valid UTF-8,
// whatever bytes the texts inside them carry.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vaxo::common::output_json {

// `text` with each byte that is not part of a valid UTF-8 sequence written as the four characters
// \xHH (upper-case hex digits), so a file name made of such bytes can still be found; valid text
// is unchanged.
std::string escape_broken_bytes(std::string_view text);

// `value` as one line of compact JSON, each text and key passed through escape_broken_bytes
// first. Never throws for the content of a text.
std::string dump_line(const nlohmann::ordered_json& value);

}  // namespace vaxo::common::output_json
