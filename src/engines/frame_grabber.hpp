#pragma once
// The frame engine (vaxo_frames.so, OpenCV's video reader): chosen still frames of a video as JPEG.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/engine_module.hpp"

namespace vaxo::engines::frame_grabber {

inline constexpr const char* ENGINE = "vaxo_frames";

// The frame positions to read, given the video's frame count.
using PositionsFor = std::function<std::vector<long>(long frame_count)>;
// Takes the frame at the index'th position, encoded as JPEG.
using SaveFrame = std::function<void(std::size_t index, const std::vector<unsigned char>& jpeg)>;

struct Api {
  common::engine_module::EngineHeader header;
  // Opens the video at `capture_path` with the FFmpeg backend and hands each frame it can read at
  // the chosen positions to `save` (JPEG quality 85), in position order; a frame that cannot be read
  // is skipped. Throws std::runtime_error "无法打开视频文件: <video_file>", "视频文件无有效帧:
  // <video_file>" or "无法编码视频帧: <video_file>"; errors of the callbacks pass through.
  void (*grab_frames)(const std::string& capture_path, const std::string& video_file,
                      const PositionsFor& positions_for, const SaveFrame& save);
};

// The engine, opened at the first call.
inline const Api& api() {
  static const Api& engine = common::engine_module::load<Api>(ENGINE);
  return engine;
}

}  // namespace vaxo::engines::frame_grabber
