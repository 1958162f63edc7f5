/*
 * Converts between plain JSON and a tagged object form in which each value is one object keyed by
 * its kind ("n", "s", "b", "v", "a", "o", and more on the way back). serialize_value starts a
 * counter that the recursive serialize shares, so that each array and object gets its own "id".
 * parse_serialized_value reverses the mapping by checking the tags in a fixed order. Kinds that
 * JSON cannot hold become null or text.
 */
#include "browser/serialized_value.hpp"

#include <string>

namespace vaxo::browser {

namespace {

using Json = nlohmann::ordered_json;

// The container takes its id before its children are visited, so ids run in pre-order: [[1],{}]
// gives the outer array 1, the inner array 2 and the object 3.
Json serialize(const nlohmann::json& value, int& next_id) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return {{"v", "null"}};
    case nlohmann::json::value_t::boolean:
      return {{"b", value.get<bool>()}};
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // The number is copied as it stands, so integer, unsigned and float keep their kind.
      return {{"n", value}};
    case nlohmann::json::value_t::string:
      return {{"s", value.get<std::string>()}};
    case nlohmann::json::value_t::array: {
      Json items = Json::array();
      int id = ++next_id;
      for (const auto& item : value) items.push_back(serialize(item, next_id));
      return {{"a", std::move(items)}, {"id", id}};
    }
    case nlohmann::json::value_t::object: {
      Json entries = Json::array();
      int id = ++next_id;
      for (const auto& [key, item] : value.items()) entries.push_back({{"k", key}, {"v", serialize(item, next_id)}});
      return {{"o", std::move(entries)}, {"id", id}};
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  // Binary values fall out of the switch and arrive here.
  return {{"v", "undefined"}};
}

}  // namespace

// Each call numbers from zero, so the first container of every call gets id 1.
Json serialize_value(const nlohmann::json& value) {
  int next_id = 0;
  return serialize(value, next_id);
}

nlohmann::json parse_serialized_value(const Json& value) {
  if (!value.is_object()) return nullptr;
  // The tags are tried in this order: an object holding both "n" and "s" yields its "n".
  if (auto it = value.find("n"); it != value.end()) return *it;
  if (auto it = value.find("s"); it != value.end()) return *it;
  if (auto it = value.find("b"); it != value.end()) return *it;
  if (auto it = value.find("v"); it != value.end()) {
    // Only "-0" keeps a value, as a negative-zero double; every other "v" text maps to null.
    if (*it == "-0") return -0.0;
    return nullptr;  // null, undefined, NaN, Infinity, -Infinity
  }
  if (auto it = value.find("a"); it != value.end()) {
    nlohmann::json out = nlohmann::json::array();
    // An item that is not an object turns into null through the first check.
    for (const auto& item : *it) out.push_back(parse_serialized_value(item));
    return out;
  }
  if (auto it = value.find("o"); it != value.end()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& entry : *it) {
      // Entries without a string "k" are dropped. A missing "v" parses as {}, which gives null. A
      // repeated key keeps its last value. The output object sorts its keys, so entry order is
      // lost.
      if (entry.contains("k") && entry["k"].is_string()) {
        out[entry["k"].get<std::string>()] = parse_serialized_value(entry.value("v", Json::object()));
      }
    }
    return out;
  }
  // These tagged values are returned unchanged, whatever JSON kind they hold.
  for (const char* textual : {"d", "u", "bi"}) {
    if (auto it = value.find(textual); it != value.end()) return *it;
  }
  if (auto it = value.find("r"); it != value.end() && it->is_object()) {
    // The pattern and flags are rebuilt as literal text: {"r":{"p":"a+","f":"g"}} gives "/a+/g".
    return "/" + it->value("p", "") + "/" + it->value("f", "");
  }
  if (auto it = value.find("e"); it != value.end() && it->is_object()) {
    // Error parts missing from the object come out as empty texts.
    return {{"name", it->value("n", "")}, {"message", it->value("m", "")}, {"stack", it->value("s", "")}};
  }
  return nullptr;  // cycles ({"ref"}) and handles ({"h"}) have no JSON form
}

}  // namespace vaxo::browser
