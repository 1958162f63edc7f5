#pragma once
// The driver's serialized form of JavaScript values ({"n":1}, {"s":"x"}, {"o":[...]}, ...), to
// and from plain JSON.
#include <nlohmann/json.hpp>

namespace vaxo::browser {

// A plain JSON value as an evaluate argument.
nlohmann::ordered_json serialize_value(const nlohmann::json& value);
// A serialized result as plain JSON: undefined, NaN and the infinities become null (as
// JSON.stringify does), dates, URLs, big integers and regular expressions become text.
nlohmann::json parse_serialized_value(const nlohmann::ordered_json& value);

}  // namespace vaxo::browser
