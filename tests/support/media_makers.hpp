#pragma once
// Small media that tests make for themselves: videos whose frames carry their own index, still
// images, and what ffprobe reads back from a written video.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vaxo::testing {

// An MJPEG video of `frame_count` frames (every frame a key frame, so seeking is exact) in which
// frame i shows i as a row of black and white blocks; read it back with frame_index_of.
void make_indexed_video(const std::string& path, int frame_count, double fps = 10.0);
// The index drawn by make_indexed_video, read from a decoded frame (or a frame image file).
int frame_index_of(const cv::Mat& frame);
int frame_index_of_file(const std::string& image_path);

// An H.264 video made by ffmpeg's test source.
void make_ffmpeg_video(const std::string& path, int width, int height, int fps, double seconds);

// An image filled with one colour (BGR); the format follows the suffix. With `alpha`, a PNG with
// a transparent left half.
void make_image(const std::string& path, int width, int height, cv::Scalar bgr, bool alpha = false);

// What ffprobe reports of a video's first video stream and container.
struct VideoFacts {
  std::string codec;
  int width = 0;
  int height = 0;
  std::string frame_rate;  // as a fraction, e.g. "24/1"
  long frames = 0;
  double duration = 0;
  int audio_streams = 0;
  std::string pixel_format;
};
VideoFacts probe_video(const std::string& path);

// Runs a program (argument vector) and gives its standard output; throws when it fails.
std::string run_program(const std::vector<std::string>& argv);

}  // namespace vaxo::testing
