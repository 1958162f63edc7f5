#pragma once
// The slide engine (vaxo_slides.so, OpenCV's image reader and resizer): the pictures of a slideshow,
// each fitted onto the size of the first, staged as files for the encoder.
#include <string>
#include <vector>

#include "common/engine_module.hpp"
#include "utils/slideshow_maker.hpp"

namespace vaxo::engines::slide_stager {

inline constexpr const char* ENGINE = "vaxo_slides";

struct Size {
  int width = 0;
  int height = 0;
};

struct StagedImages {
  std::vector<std::string> files;  // one per image, in order
  Size size;                       // the first image's size, the video's
};

using FitWithin = utils::slideshow_maker::detail::Placement (*)(int width, int height, int target_width,
                                                                  int target_height);

struct Api {
  common::engine_module::EngineHeader header;
  // Reads every image (pixels as stored) and stages it in `folder`: an image of the first one's size
  // as its own bytes (or a lossless copy), any other placed by `fit` on black and written as JPEG.
  // Throws std::runtime_error "无法读取图片: <path>" or "无法写入临时图片: <path>".
  StagedImages (*stage_images)(const std::vector<std::string>& images, const std::string& folder, FitWithin fit);
};

// The engine, opened at the first call.
inline const Api& api() {
  static const Api& engine = common::engine_module::load<Api>(ENGINE);
  return engine;
}

}  // namespace vaxo::engines::slide_stager
