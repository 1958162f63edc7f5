#pragma once
// One strict reading of JSON texts from files and peers. The JSON library alone would stop at an
// embedded NUL, skip a byte-order mark, keep the last of repeated keys, recurse without a bound
// and quote the text it last read in its errors; the files read here hold login cookies, so an
// error says where the text went wrong and never what it says.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vaxo::common::strict_json {

// Past this many nested lists and records a text is refused (copying or printing a value
// recurses once a level).
inline constexpr std::size_t MAX_DEPTH = 512;

enum class Duplicates { refuse, keep_last };

// A refused text: what() is "invalid JSON at byte N: <reason>" (or "invalid JSON: <reason>" where
// the library does not tell the place), the reason in fixed words.
class Refused : public std::invalid_argument {
 public:
  static constexpr std::size_t UNKNOWN_BYTE = static_cast<std::size_t>(-1);
  Refused(std::size_t byte, const std::string& reason);
  // The offset of the offending byte, or UNKNOWN_BYTE.
  std::size_t byte() const noexcept { return byte_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::size_t byte_;
  std::string reason_;
};

// Gives the value that stands for an integer literal too wide for 64 bits (its text as written);
// without one, such an integer becomes the library's floating-point value.
using WideInteger = nlohmann::ordered_json (*)(std::string_view literal);

// The one JSON value `text` holds, with white space around it; anything else throws Refused: a
// NUL byte, a leading byte-order mark, nesting deeper than MAX_DEPTH, a repeated key (unless
// `duplicates` keeps the last), trailing text. The text is taken as UTF-8.
nlohmann::ordered_json parse(std::string_view text, Duplicates duplicates = Duplicates::refuse,
                             WideInteger wide_integer = nullptr);

}  // namespace vaxo::common::strict_json
