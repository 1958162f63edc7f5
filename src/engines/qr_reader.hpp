#pragma once
// The QR engine (vaxo_qr_reader.so, OpenCV's image reader and WeChat QR decoder).
#include <optional>
#include <string>

#include "common/engine_module.hpp"

namespace vaxo::engines::qr_reader {

inline constexpr const char* ENGINE = "vaxo_qr_reader";

struct Api {
  common::engine_module::EngineHeader header;
  // The text of the first QR code found in the image file, or nothing for a file that cannot be
  // read as an image or holds no decodable code.
  std::optional<std::string> (*decode_file)(const std::string& path);
};

// The engine, opened at the first call.
inline const Api& api() {
  static const Api& engine = common::engine_module::load<Api>(ENGINE);
  return engine;
}

}  // namespace vaxo::engines::qr_reader
