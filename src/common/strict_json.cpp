#include "common/strict_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace vaxo::common::strict_json {

namespace {

using Json = nlohmann::ordered_json;

// Tag of the byte strings that hold wide integers; text never parses into a byte string.
constexpr std::uint64_t WIDE_INTEGER_SUBTYPE = 0x77696465;  // "wide"

// The library's own words for a syntax error, without the text it last read.
std::string reason_of(const nlohmann::json::exception& e) {
  if (e.id == 406) return "number out of range";
  std::string what = e.what();
  if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
  if (auto quote = what.find("; last read"); quote != std::string::npos) what.erase(quote);
  return what.empty() ? "syntax error" : what;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool integer_form(std::string_view literal) { return literal.find_first_of(".eE") == std::string_view::npos; }

bool fits_64_bits(std::string_view literal) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (literal.front() == '-') {
    std::int64_t v = 0;
    return std::from_chars(first, last, v).ec == std::errc();
  }
  std::uint64_t v = 0;
  return std::from_chars(first, last, v).ec == std::errc();
}

double read_double(std::string_view literal) { return std::strtod(std::string(literal).c_str(), nullptr); }


// A number literal the library cannot hold as written, by its place among the text's literals.
struct Special {
  std::size_t ordinal;
  Json value;
};

// The end of the JSON number literal at `i`, or `i` when none starts there.
std::size_t number_end(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  if (j < s.size() && s[j] == '0') {
    ++j;
  } else if (j < s.size() && is_digit(s[j])) {
    while (j < s.size() && is_digit(s[j])) ++j;
  } else {
    return i;
  }
  if (j + 1 < s.size() && s[j] == '.' && is_digit(s[j + 1])) {
    j += 2;
    while (j < s.size() && is_digit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && is_digit(s[k])) {
      while (k < s.size() && is_digit(s[k])) ++k;
      j = k;
    }
  }
  return j;
}

// Finds, outside strings and in document order, the literals that the library refuses because a
// double cannot hold them, and overwrites each in the returned copy of `s` by a zero of the same
// length, so every offset stays; the value comes from `specials`. Only a text the library refused
// for a number out of range is scanned.
std::string patch_out_of_range(std::string_view s, std::vector<Special>& specials) {
  std::string patched(s);
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    const std::size_t end = (c == '-' || is_digit(c)) ? number_end(s, i) : i;
    if (end == i) {
      ++i;
      continue;
    }
    const std::string_view literal = s.substr(i, end - i);
    const bool integer = integer_form(literal);
    if (!integer || !fits_64_bits(literal)) {
      const double real = read_double(literal);
      if (!std::isfinite(real)) {
        specials.push_back({ordinal, integer ? wide_integer(literal) : Json(real)});
        const std::size_t sign = literal.front() == '-' ? 1 : 0;
        patched.replace(i + sign, literal.size() - sign, "0e" + std::string(literal.size() - sign - 2, '0'));
      }
    }
    ++ordinal;
    i = end;
  }
  return patched;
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

  Builder(Duplicates duplicates, Numbers numbers, std::vector<Special> specials)
      : duplicates_(duplicates), numbers_(numbers), specials_(std::move(specials)) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return number(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return number(Json(v)); }
  bool number_float(number_float_t v, const string_t& literal) {
    // The library hands an integer past 64 bits over as a rounded real, with its literal.
    if (integer_form(literal)) {
      if (numbers_ == Numbers::within_range) {
        return fail(Refused::UNKNOWN_BYTE, "integer wider than 64 bits", Fault::number_out_of_range);
      }
      return number(wide_integer(literal));
    }
    return number(Json(v));
  }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail(Refused::UNKNOWN_BYTE, "binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (duplicates_ == Duplicates::refuse && stack_.back()->contains(k)) {
      return fail(Refused::UNKNOWN_BYTE, "repeated key in a record", Fault::repeated_key);
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    return fail(position, reason_of(e), e.id == 406 ? Fault::number_out_of_range : Fault::syntax);
  }

  Json root;
  bool failed = false;
  std::size_t error_byte = 0;
  std::string error;
  Fault fault = Fault::syntax;

 private:
  bool fail(std::size_t byte, std::string why, Fault kind = Fault::syntax) {
    if (!failed) {
      failed = true;
      error_byte = byte;
      error = std::move(why);
      fault = kind;
    }
    return false;
  }
  bool number(Json v) {
    const std::size_t ordinal = numbers_seen_++;
    if (next_special_ < specials_.size() && specials_[next_special_].ordinal == ordinal) {
      return put(std::move(specials_[next_special_++].value));
    }
    return put(std::move(v));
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
    if (duplicates_ == Duplicates::refuse) {
      // key() has made sure the record lacks this key: append without searching again.
      auto& members = static_cast<Json::object_t::Container&>(top.get_ref<Json::object_t&>());
      members.emplace_back(std::move(pending_key_), std::move(v));
      return &members.back().second;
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
    if (stack_.size() >= MAX_DEPTH) {
      return fail(Refused::UNKNOWN_BYTE, "nested deeper than " + std::to_string(MAX_DEPTH), Fault::too_deep);
    }
    stack_.push_back(slot_for(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Duplicates duplicates_;
  Numbers numbers_;
  std::vector<Special> specials_;
  std::size_t next_special_ = 0;
  std::size_t numbers_seen_ = 0;
  std::vector<Json*> stack_;
  std::string pending_key_;
};

}  // namespace

Refused::Refused(std::size_t byte, const std::string& reason, Fault fault)
    : std::invalid_argument((byte == UNKNOWN_BYTE ? std::string("invalid JSON: ")
                                                  : "invalid JSON at byte " + std::to_string(byte) + ": ") +
                            reason),
      byte_(byte),
      reason_(reason),
      fault_(fault) {}

Json parse(std::string_view text, Duplicates duplicates, Numbers numbers) {
  // The library takes a NUL byte for the end of the input and ignores what follows it.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    throw Refused(static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()), "NUL byte",
                  Fault::nul_byte);
  }
  // ... and skips a leading byte-order mark without a word.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw Refused(0, "byte-order mark before the value", Fault::byte_order_mark);
  std::vector<Special> specials;
  std::string patched;
  for (;;) {
    Builder builder(duplicates, numbers, std::move(specials));
    bool ok = false;
    try {
      ok = Json::sax_parse(patched.empty() ? text : std::string_view(patched), &builder, Json::input_format_t::json,
                           /*strict=*/true);
    } catch (const nlohmann::json::exception& e) {
      builder.parse_error(Refused::UNKNOWN_BYTE, {}, e);
    }
    if (ok && !builder.failed) return std::move(builder.root);
    // A literal past the double range stops the library; where every literal is a number, read
    // the text once more with those literals patched out.
    if (numbers == Numbers::any_literal && builder.fault == Fault::number_out_of_range && patched.empty()) {
      specials.clear();
      patched = patch_out_of_range(text, specials);
      continue;
    }
    throw Refused(builder.failed ? builder.error_byte : Refused::UNKNOWN_BYTE,
                  builder.failed ? builder.error : "syntax error", builder.fault);
  }
}

Json wide_integer(std::string_view literal) {
  return Json::binary(Json::binary_t::container_type(literal.begin(), literal.end()), WIDE_INTEGER_SUBTYPE);
}

bool is_wide_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == WIDE_INTEGER_SUBTYPE;
}

std::optional<std::string> integer_literal(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (is_wide_integer(value)) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  return std::nullopt;
}

}  // namespace vaxo::common::strict_json
