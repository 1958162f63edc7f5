// The frame engine: OpenCV's video reader behind the frame_grabber table.
#include "engines/frame_grabber.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>

namespace vaxo::engines::frame_grabber {

namespace {

void grab_frames(const std::string& capture_path, const std::string& video_file, const PositionsFor& positions_for,
                 const SaveFrame& save) {
  cv::VideoCapture capture(capture_path, cv::CAP_FFMPEG);
  if (!capture.isOpened()) throw std::runtime_error("无法打开视频文件: " + video_file);
  const double reported = capture.get(cv::CAP_PROP_FRAME_COUNT);
  // The container's count may be missing, zero or fractional; anything under 1 counts as no frames
  // and is refused below.
  const long frame_count = reported >= 1.0 ? static_cast<long>(reported) : 0;
  if (frame_count <= 0) throw std::runtime_error("视频文件无有效帧: " + video_file);

  const std::vector<long> positions = positions_for(frame_count);
  const std::vector<int> jpeg_options = {cv::IMWRITE_JPEG_QUALITY, 85};
  cv::Mat frame;
  for (std::size_t index = 0; index < positions.size(); ++index) {
    // Seeks to each position before reading it, so the positions need not be sorted or
    // consecutive.
    capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(positions[index]));
    if (!capture.read(frame) || frame.empty()) continue;  // a gap in the numbering, not an error
    std::vector<uchar> encoded;
    if (!cv::imencode(".jpg", frame, encoded, jpeg_options)) {
      throw std::runtime_error("无法编码视频帧: " + video_file);
    }
    // The index is the frame's place in the positions list, so a skipped frame leaves a gap in the
    // indices save sees.
    save(index, encoded);
  }
  capture.release();
}

// The table this module exports; vaxo_engine_api below hands out its header.
const Api engine{{common::engine_module::ENGINE_ABI, ENGINE}, &grab_frames};

}  // namespace

}  // namespace vaxo::engines::frame_grabber

// Unmangled entry point that returns the address of the static table's header, which lives as long
// as the loaded module.
extern "C" const vaxo::common::engine_module::EngineHeader* vaxo_engine_api() {
  return &vaxo::engines::frame_grabber::engine.header;
}
