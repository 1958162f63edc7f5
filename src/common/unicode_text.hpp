#pragma once
// Unicode rules on UTF-8 text that titles, descriptions and model replies share.
#include <cstddef>
#include <string>
#include <string_view>

namespace vaxo::common::unicode_text {

// The code points of `utf8`; a byte that starts no valid sequence becomes U+FFFD.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
bool is_valid_utf8(std::string_view text);

// White space as Unicode defines it: ASCII blanks and line breaks, the separators 0x1C-0x1F, NEL,
// no-break space, the Zs spaces (U+3000 included) and the line and paragraph separators.
bool is_space(char32_t c);
// Empty, or made only of white space.
bool is_blank(std::string_view text);
// Without leading and trailing white space.
std::string strip(std::string_view text);

// A letter (Lu, Ll, Lt, Lm, Lo) or a character with a numeric type (decimal, digit, numeric).
bool is_letter_or_number(char32_t c);

// The number of code points; each byte of a broken sequence counts as one.
std::size_t length(std::string_view text);
// The first `count` code points, bytes unchanged (a broken sequence counts as one per byte).
std::string prefix(std::string_view text, std::size_t count);

}  // namespace vaxo::common::unicode_text
