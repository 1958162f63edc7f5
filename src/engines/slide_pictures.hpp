#pragma once
// The slide engine (vaxo_slides.so, OpenCV's image reader and resizer): each picture of a slideshow
// decoded and placed on a frame of the video's size, one at a time, for the encoder's raw input.
#include <cstddef>
#include <string>
#include <vector>

#include "common/engine_module.hpp"
#include "utils/slideshow_maker.hpp"

namespace vaxo::engines::slide_pictures {

inline constexpr const char* ENGINE = "vaxo_slides";

// A picture as 8-bit BGR, rows without gaps: the frame format the encoder is told to read.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bgr;
};

using FitWithin = utils::slideshow_maker::detail::Placement (*)(int width, int height, int target_width,
                                                                  int target_height);

struct Api {
  common::engine_module::EngineHeader header;
  // The pixels as stored (the orientation tag is not applied; transparency is dropped, not used
  // as a mask). Throws std::runtime_error "无法读取图片: <path>".
  Picture (*decode)(const std::string& path);
  // The picture as a frame of the target size: unchanged when it has that size already, otherwise
  // shrunk (Lanczos) to fit and placed on black where `fit` says.
  Picture (*letterbox)(Picture picture, int target_width, int target_height, FitWithin fit);
};

// The engine, opened at the first call.
inline const Api& api() {
  static const Api& engine = common::engine_module::load<Api>(ENGINE);
  return engine;
}

}  // namespace vaxo::engines::slide_pictures
