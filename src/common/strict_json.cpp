#include "common/strict_json.hpp"

#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace vaxo::common::strict_json {

namespace {

using Json = nlohmann::ordered_json;

// The library's own words for a syntax error, without the text it last read.
std::string reason_of(const nlohmann::json::exception& e) {
  if (e.id == 406) return "number out of range";
  std::string what = e.what();
  if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
  if (auto quote = what.find("; last read"); quote != std::string::npos) what.erase(quote);
  return what.empty() ? "syntax error" : what;
}

// Builds the value through the SAX interface so that a repeated key is seen and nesting is bounded
// before any value is copied.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Builder(Duplicates duplicates, WideInteger wide_integer) : duplicates_(duplicates), wide_integer_(wide_integer) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& literal) {
    // The library hands on an integer that overflowed 64 bits as floating point, with its text.
    if (wide_integer_ != nullptr && is_integer_literal(literal)) return put(wide_integer_(literal));
    return put(Json(v));
  }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail(Refused::UNKNOWN_BYTE, "binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (duplicates_ == Duplicates::refuse && !keys_.back().insert(k).second) {
      return fail(Refused::UNKNOWN_BYTE, "repeated key in a record");
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    return fail(position, reason_of(e));
  }

  Json root;
  bool failed = false;
  std::size_t error_byte = 0;
  std::string error;

 private:
  bool fail(std::size_t byte, std::string why) {
    if (!failed) {
      failed = true;
      error_byte = byte;
      error = std::move(why);
    }
    return false;
  }
  Json* slot_for(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[pending_key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    slot_for(std::move(v));
    return true;
  }
  bool open(Json container) {
    if (stack_.size() >= MAX_DEPTH) return fail(Refused::UNKNOWN_BYTE, "nested deeper than " + std::to_string(MAX_DEPTH));
    const bool object = container.is_object();
    stack_.push_back(slot_for(std::move(container)));
    if (object) keys_.emplace_back();
    return true;
  }
  bool close() {
    if (stack_.back()->is_object()) keys_.pop_back();
    stack_.pop_back();
    return true;
  }

  static bool is_integer_literal(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  }

  Duplicates duplicates_;
  WideInteger wide_integer_;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
};

}  // namespace

Refused::Refused(std::size_t byte, const std::string& reason)
    : std::invalid_argument((byte == UNKNOWN_BYTE ? std::string("invalid JSON: ")
                                                  : "invalid JSON at byte " + std::to_string(byte) + ": ") +
                            reason),
      byte_(byte),
      reason_(reason) {}

Json parse(std::string_view text, Duplicates duplicates, WideInteger wide_integer) {
  // The library takes a NUL byte for the end of the input and ignores what follows it.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    throw Refused(static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()), "NUL byte");
  }
  // ... and skips a leading byte-order mark without a word.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw Refused(0, "byte-order mark before the value");
  Builder builder(duplicates, wide_integer);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    builder.parse_error(Refused::UNKNOWN_BYTE, {}, e);
  }
  if (!ok || builder.failed) throw Refused(builder.failed ? builder.error_byte : Refused::UNKNOWN_BYTE,
                  builder.failed ? builder.error : "syntax error");
  return std::move(builder.root);
}

}  // namespace vaxo::common::strict_json
