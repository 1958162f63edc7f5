#include "browser/frame_reader.hpp"

#include <cstdint>

namespace vaxo::browser {

void FrameReader::append(std::string_view bytes) {
  buffer_.erase(0, taken_);
  taken_ = 0;
  buffer_.append(bytes);
}

std::optional<std::string_view> FrameReader::next() {
  if (buffer_.size() - taken_ < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + taken_);
  const std::uint32_t length =
      std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  if (buffer_.size() - taken_ - 4 < length) return std::nullopt;
  const std::string_view body = std::string_view(buffer_).substr(taken_ + 4, length);
  taken_ += 4 + std::size_t(length);
  return body;
}

std::string encode_frame(std::string_view body) {
  std::string frame(4, '\0');
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  frame += body;
  return frame;
}

}  // namespace vaxo::browser
