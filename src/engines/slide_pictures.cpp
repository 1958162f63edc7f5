// The slide engine: OpenCV's image reader and resizer behind the slide_pictures table.
#include "engines/slide_pictures.hpp"

#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace vaxo::engines::slide_pictures {

namespace {

// Packs the pixels row after row with no padding. A Mat that is not continuous has gaps between
// rows, so its rows are copied one at a time, each cols × elemSize bytes (1920 for a 640-pixel BGR
// row).
Picture copied(const cv::Mat& image) {
  Picture picture{image.cols, image.rows, {}};
  picture.bgr.resize(image.total() * image.elemSize());
  if (image.isContinuous()) {
    std::memcpy(picture.bgr.data(), image.data, picture.bgr.size());
  } else {
    const std::size_t row = static_cast<std::size_t>(image.cols) * image.elemSize();
    for (int y = 0; y < image.rows; ++y) std::memcpy(picture.bgr.data() + row * y, image.ptr(y), row);
  }
  return picture;
}

Picture decode(const std::string& path) {
  // IMREAD_COLOR yields 8-bit three-channel BGR, the CV_8UC3 layout that letterbox assumes when it
  // wraps the buffer.
  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (image.empty()) throw std::runtime_error("无法读取图片: " + path);
  return copied(image);
}

Picture letterbox(Picture picture, int target_width, int target_height, FitWithin fit) {
  // A picture of the target size is returned as is, without calling fit.
  if (picture.width == target_width && picture.height == target_height) return picture;
  const auto place = fit(picture.width, picture.height, target_width, target_height);
  // The frame is written in place: the canvas wraps the returned buffer, so no second copy is made.
  Picture frame{target_width, target_height,
                std::vector<unsigned char>(static_cast<std::size_t>(target_width) * target_height * 3, 0)};
  cv::Mat canvas(target_height, target_width, CV_8UC3, frame.bgr.data());
  // Wraps the buffer of the by-value picture without copying; that buffer lives until the function
  // returns.
  const cv::Mat source(picture.height, picture.width, CV_8UC3, picture.bgr.data());
  // The placement must lie inside the target frame, or OpenCV's region check throws.
  cv::Mat target_area = canvas(cv::Rect(place.x, place.y, place.width, place.height));
  if (place.width == picture.width && place.height == picture.height) {
    source.copyTo(target_area);
  } else {
    // target_area already has the output size and type, so resize writes straight into the canvas
    // rows.
    cv::resize(source, target_area, target_area.size(), 0, 0, cv::INTER_LANCZOS4);
  }
  return frame;
}

const Api engine{{common::engine_module::ENGINE_ABI, ENGINE}, &decode, &letterbox};

}  // namespace

}  // namespace vaxo::engines::slide_pictures

extern "C" const vaxo::common::engine_module::EngineHeader* vaxo_engine_api() {
  return &vaxo::engines::slide_pictures::engine.header;
}
