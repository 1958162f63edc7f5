// Stored JSON texts: the encoding of a BLOB detected, then the one strict reading of
// common/strict_json with every number literal taken; every refusal becomes RUN-003.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <exception>
#include <stdexcept>
#include <vector>

#include "common/strict_json.hpp"
#include "publish/ledger_reader.hpp"

namespace vaxo::publish::ledger_reader::detail {

namespace {

namespace sj = common::strict_json;

[[noreturn]] void throw_json_failure(const std::string& why) {
  try {
    throw std::invalid_argument(why);
  } catch (...) {
    std::throw_with_nested(invalid());
  }
}

// The cause of a refusal in the reader's own words: a repeated key is a "duplicate record field"
// and a refused constant names itself; anything else keeps strict_json's fixed words.
std::string cause_of(const sj::Refused& refused, std::string_view text) {
  if (refused.fault() == sj::Fault::repeated_key) return "duplicate record field";
  const std::size_t at = refused.byte();
  if (refused.fault() == sj::Fault::syntax && at != sj::Refused::UNKNOWN_BYTE && at >= 1 && at <= text.size()) {
    const std::string_view rest = text.substr(at - 1);
    if (rest.substr(0, 3) == "NaN") return "NaN";
    if (rest.substr(0, 8) == "Infinity") return at >= 2 && text[at - 2] == '-' ? "-Infinity" : "Infinity";
  }
  return refused.what();
}

// Decodes a stored BLOB the way a JSON reader detects the encoding of bytes.
std::string decode_json_bytes(const std::string& b) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  auto starts = [&](std::string_view p) { return b.compare(0, p.size(), p) == 0; };
  const char* encoding = "UTF-8";
  if (starts(std::string_view("\x00\x00\xFE\xFF", 4)) || starts(std::string_view("\xFF\xFE\x00\x00", 4))) {
    encoding = "UTF-32";
  } else if (starts("\xFE\xFF") || starts("\xFF\xFE")) {
    encoding = "UTF-16";
  } else if (starts("\xEF\xBB\xBF")) {
    return b.substr(3);  // the signature of UTF-8 bytes is not part of the text
  } else if (b.size() >= 4) {
    if (u(0) == 0) encoding = u(1) ? "UTF-16BE" : "UTF-32BE";
    else if (u(1) == 0) encoding = (u(2) || u(3)) ? "UTF-16LE" : "UTF-32LE";
  } else if (b.size() == 2) {
    if (u(0) == 0) encoding = "UTF-16BE";
    else if (u(1) == 0) encoding = "UTF-16LE";
  }
  if (std::string_view(encoding) == "UTF-8") return b;

  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(encoding, &status);
  if (U_FAILURE(status)) throw_json_failure("cannot decode stored bytes");
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  std::vector<UChar> wide(b.size() + 1);
  const int32_t n = ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()), b.data(),
                                  static_cast<int32_t>(b.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) throw_json_failure("stored bytes are not valid " + std::string(encoding));
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t written = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), n, &status);
  if (U_FAILURE(status)) throw_json_failure("stored bytes are not valid " + std::string(encoding));
  out.resize(static_cast<std::size_t>(written));
  return out;
}


}  // namespace

Json strict_json(std::string_view text) {
  try {
    return sj::parse(text, sj::Duplicates::refuse, sj::Numbers::any_literal);
  } catch (const sj::Refused& refused) {
    throw_json_failure(cause_of(refused, text));
  }
}

Json strict_json(const SqlValue& value) {
  if (value.kind == SqlValue::Kind::Text) return strict_json(std::string_view(value.bytes));
  if (value.kind == SqlValue::Kind::Blob) {
    const std::string text = decode_json_bytes(value.bytes);
    return strict_json(std::string_view(text));
  }
  throw_json_failure("the stored value is not text");
}

}  // namespace vaxo::publish::ledger_reader::detail
