// What biliup prints into the login terminal: the UTF-8 decoding gives valid UTF-8 that decodes to
// itself, and the menu reader answers any capture with a count that is never negative, or none.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode_text.hpp"
#include "uploader/bilibili_uploader/signin_terminal.hpp"

namespace st = vaxo::uploader::bilibili_uploader::signin_terminal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = st::detail::decode_utf8(bytes);
  if (!vaxo::common::unicode_text::is_valid_utf8(text) || st::detail::decode_utf8(text) != text) std::abort();
  const auto presses = st::count_menu_down_presses(text);
  if (presses && *presses < 0) std::abort();
  return 0;
}
