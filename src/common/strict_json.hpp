#pragma once
// One strict reading of JSON texts from files and peers. The JSON library alone would stop at an
// embedded NUL, skip a byte-order mark, keep the last of repeated keys, recurse without a bound,
// round an integer wider than 64 bits to a double (and refuse one too wide for a double) and quote
// the text it last read in its errors; the files read here hold login cookies, so an error says
// where the text went wrong and never what it says.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vaxo::common::strict_json {

// Past this many nested lists and records a text is refused (copying or printing a value
// recurses once a level).
inline constexpr std::size_t MAX_DEPTH = 512;

enum class Duplicates { refuse, keep_last };

// What a number literal may be.
//   within_range: integers of 64 bits and reals a double holds; a wider integer or a real beyond
//     the double range is refused, never rounded.
//   any_literal: every number literal is a number. An integer of any width is exact (one wider
//     than 64 bits becomes a wide integer, below); a real beyond the double range is the infinity
//     of its sign and one below it the nearest double, as strtod reads it.
enum class Numbers { within_range, any_literal };

// Why a text was refused.
enum class Fault { syntax, nul_byte, byte_order_mark, too_deep, repeated_key, number_out_of_range };

// A refused text: what() is "invalid JSON at byte N: <reason>" (or "invalid JSON: <reason>" where
// the library does not tell the place), the reason in fixed words.
class Refused : public std::invalid_argument {
 public:
  static constexpr std::size_t UNKNOWN_BYTE = static_cast<std::size_t>(-1);
  Refused(std::size_t byte, const std::string& reason, Fault fault = Fault::syntax);
  // The offset of the offending byte, or UNKNOWN_BYTE.
  std::size_t byte() const noexcept { return byte_; }
  const std::string& reason() const noexcept { return reason_; }
  Fault fault() const noexcept { return fault_; }

 private:
  std::size_t byte_;
  std::string reason_;
  Fault fault_;
};

// The one JSON value `text` holds, with white space around it; anything else throws Refused: a
// NUL byte, a leading byte-order mark, nesting deeper than MAX_DEPTH, a repeated key (unless
// `duplicates` keeps the last), trailing text, a number `numbers` does not take. The text is taken
// as UTF-8.
nlohmann::ordered_json parse(std::string_view text, Duplicates duplicates = Duplicates::refuse,
                             Numbers numbers = Numbers::within_range);

// Wide integers (Numbers::any_literal only): the library has no integer wider than 64 bits, so
// such a value is held as a tagged byte string of its decimal literal ("-" and digits). It is no
// number to the library (is_number() is false); ask these instead.
bool is_wide_integer(const nlohmann::ordered_json& value);
// The value that stands for the integer literal `literal` ("-" and digits) of any width.
nlohmann::ordered_json wide_integer(std::string_view literal);
// The decimal literal of an integer value of any width; no value for anything else (booleans and
// reals included).
std::optional<std::string> integer_literal(const nlohmann::ordered_json& value);

}  // namespace vaxo::common::strict_json
