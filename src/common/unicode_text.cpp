/*
 * Applies Unicode rules to UTF-8 text with ICU. next_offset steps one code point at a time, and
 * decode, is_valid_utf8, strip, length and prefix all walk the text through it. As a result, each
 * byte of a broken sequence counts as one unit in each of them.
 */
#include "common/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vaxo::common::unicode_text {

namespace {

// Byte offset after the code point at `pos`; a broken sequence advances by one byte.
std::size_t next_offset(std::string_view text, std::size_t pos, UChar32* out) {
  int32_t i = static_cast<int32_t>(pos);
  const int32_t n = static_cast<int32_t>(text.size());
  UChar32 c = 0;
  // U8_NEXT sets c negative on an ill-formed sequence; stepping one byte, instead of to where it
  // stopped, keeps each broken byte a separate unit.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
  if (c < 0) {
    if (out) *out = -1;
    return pos + 1;
  }
  if (out) *out = c;
  return static_cast<std::size_t>(i);
}

}  // namespace

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  // The byte count bounds the count of code points, so this reserve is never short.
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    UChar32 c = 0;
    pos = next_offset(utf8, pos, &c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool error = false;
    // U8_APPEND reports an error for surrogates and values past U+10FFFF; those become the UTF-8
    // bytes of U+FFFD.
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    UChar32 c = 0;
    pos = next_offset(text, pos, &c);
    if (c < 0) return false;
  }
  return true;
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_blank(std::string_view text) {
  for (char32_t c : decode(text)) {
    if (!is_space(c)) return false;
  }
  return true;
}

std::string strip(std::string_view text) {
  // Work on byte offsets so that everything between the first and last non-blank stays as it was.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    UChar32 c = 0;
    std::size_t next = next_offset(text, pos, &c);
    // A broken byte counts as non-blank, so it is kept: "  a b " gives "a b".
    if (c < 0 || !is_space(static_cast<char32_t>(c))) {
      if (begin == text.size()) begin = pos;
      end = next;
    }
    pos = next;
  }
  // When no non-blank is found, begin stays at the size and end at 0, giving an empty result.
  if (begin >= end) return "";
  return std::string(text.substr(begin, end - begin));
}

bool is_letter_or_number(char32_t c) {
  const UChar32 cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
      return true;
    default:
      // Non-letters count when ICU gives them any numeric type, such as fractions and Roman
      // numerals.
      return u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  }
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos = next_offset(text, pos, nullptr);
  return count;
}

std::string prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    pos = next_offset(text, pos, nullptr);
  }
  // A count past the text's length gives the whole text.
  return std::string(text.substr(0, pos));
}

}  // namespace vaxo::common::unicode_text
