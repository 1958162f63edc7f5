#pragma once
// The driver's framing: each message is a 4-byte little-endian length and then that many bytes of
// JSON. The driver may write a length and its body separately, and several frames at once, so the
// reader keeps what it was given until a frame is whole.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo::browser {

class FrameReader {
 public:
  // Adds bytes read from the driver.
  void append(std::string_view bytes);
  // The next whole frame's body, or nullopt until more bytes come. The view holds until the next
  // append().
  std::optional<std::string_view> next();

 private:
  std::string buffer_;
  std::size_t taken_ = 0;  // bytes at the front already handed out
};

// A frame for the driver: the body behind its length.
std::string encode_frame(std::string_view body);

}  // namespace vaxo::browser
