// The slide engine: OpenCV's image reader and resizer behind the slide_stager table.
#include "engines/slide_stager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <system_error>

namespace vaxo::engines::slide_stager {

namespace fs = std::filesystem;

namespace {

std::string indexed_name(const char* stem, std::size_t index, const std::string& suffix) {
  char number[32];
  std::snprintf(number, sizeof number, "%04zu", index);
  return std::string(stem) + number + suffix;
}

// The image format by its first bytes, for the formats ffmpeg reads as single pictures; "" otherwise.
std::string sniffed_suffix(const std::string& path) {
  unsigned char head[12] = {0};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return ".jpg";
  if (n >= 8 && std::equal(head, head + 8, "\x89PNG\r\n\x1a\n")) return ".png";
  if (n >= 12 && std::equal(head, head + 4, "RIFF") && std::equal(head + 8, head + 12, "WEBP")) return ".webp";
  if (n >= 2 && head[0] == 'B' && head[1] == 'M') return ".bmp";
  if (n >= 4 && (std::equal(head, head + 4, "II*\0") || std::equal(head, head + 4, "MM\0*"))) return ".tif";
  return "";
}

// Hands an image that already has the target size to the encoder as its own bytes, under a fixed
// name in the private folder (a hard link, or a copy across file systems).
std::string stage_unchanged(const std::string& source, const cv::Mat& decoded, std::size_t index,
                            const std::string& folder) {
  const std::string suffix = sniffed_suffix(source);
  if (!suffix.empty()) {
    const std::string staged = folder + "/" + indexed_name("image_", index, suffix);
    if (::link(source.c_str(), staged.c_str()) == 0) return staged;
    std::error_code ec;
    if (fs::copy_file(source, staged, ec)) return staged;
  }
  // A format the encoder may not take as a single picture: give it a lossless copy of the pixels.
  const std::string staged = folder + "/" + indexed_name("image_", index, ".png");
  if (!cv::imwrite(staged, decoded)) throw std::runtime_error("无法写入临时图片: " + staged);
  return staged;
}

std::string stage_fitted(const cv::Mat& image, const cv::Size& target, std::size_t index,
                         const std::string& folder, FitWithin fit) {
  const utils::slideshow_maker::detail::Placement place = fit(image.cols, image.rows, target.width, target.height);
  cv::Mat canvas(target, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat shrunk;
  if (place.width == image.cols && place.height == image.rows) {
    shrunk = image;
  } else {
    cv::resize(image, shrunk, cv::Size(place.width, place.height), 0, 0, cv::INTER_LANCZOS4);
  }
  shrunk.copyTo(canvas(cv::Rect(place.x, place.y, place.width, place.height)));
  const std::string staged = folder + "/" + indexed_name("resized_", index, ".jpg");
  if (!cv::imwrite(staged, canvas)) throw std::runtime_error("无法写入临时图片: " + staged);
  return staged;
}

cv::Mat read_image(const std::string& path) {
  // Pixels as stored: the encoder does not turn pictures by their orientation tag either.
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (image.empty()) throw std::runtime_error("无法读取图片: " + path);
  return image;
}

StagedImages stage_images(const std::vector<std::string>& valid_images, const std::string& folder, FitWithin fit) {
  cv::Mat first = read_image(valid_images.front());
  const cv::Size target = first.size();

  StagedImages staged;
  staged.size = {target.width, target.height};
  for (std::size_t i = 0; i < valid_images.size(); ++i) {
    cv::Mat image = i == 0 ? first : read_image(valid_images[i]);
    if (image.size() == target) {
      staged.files.push_back(stage_unchanged(valid_images[i], image, i, folder));
    } else {
      staged.files.push_back(stage_fitted(image, target, i, folder, fit));
    }
    if (i == 0) first.release();
  }
  return staged;
}

const Api engine{{common::engine_module::ENGINE_ABI, ENGINE}, &stage_images};

}  // namespace

}  // namespace vaxo::engines::slide_stager

extern "C" const vaxo::common::engine_module::EngineHeader* vaxo_engine_api() {
  return &vaxo::engines::slide_stager::engine.header;
}
