/*
 * Makes and inspects test media. make_indexed_video writes each frame's index in binary as a row
 * of 16-pixel blocks through OpenCV's FFmpeg writer, and frame_index_of reads the index back by
 * thresholding the centre of each block. run_program spawns a command with its standard output on
 * a pipe and returns everything the command wrote. make_ffmpeg_video and probe_video build on
 * run_program to call ffmpeg and ffprobe.
 */
#include "support/media_makers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace vaxo::testing {

namespace {
// Ten blocks side by side, each 16 pixels square, give a 160x16 frame and indexes 0..1023. Bits
// above 9 are not drawn, so frame 1024 reads back as 0.
constexpr int BITS = 10;
constexpr int BLOCK = 16;
}  // namespace

void make_indexed_video(const std::string& path, int frame_count, double fps) {
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                         cv::Size(BITS * BLOCK, BLOCK));
  if (!writer.isOpened()) throw std::runtime_error("cannot write video " + path);
  for (int i = 0; i < frame_count; ++i) {
    cv::Mat frame(BLOCK, BITS * BLOCK, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int bit = 0; bit < BITS; ++bit) {
      // For example, i = 5 (binary 101) whitens blocks 0 and 2, which are columns 0..15 and
      // 32..47.
      if ((i >> bit) & 1) frame(cv::Rect(bit * BLOCK, 0, BLOCK, BLOCK)).setTo(cv::Scalar(255, 255, 255));
    }
    writer.write(frame);
  }
  writer.release();
}

int frame_index_of(const cv::Mat& frame) {
  cv::Mat gray;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  int index = 0;
  for (int bit = 0; bit < BITS; ++bit) {
    // Only the inner 8x8 of each block, inside a 4-pixel margin, is averaged. JPEG bleed at the
    // block edges then cannot push the mean across 128.
    const cv::Rect inner(bit * BLOCK + 4, 4, BLOCK - 8, BLOCK - 8);
    if (cv::mean(gray(inner))[0] > 128) index |= 1 << bit;
  }
  return index;
}

int frame_index_of_file(const std::string& image_path) {
  cv::Mat image = cv::imread(image_path, cv::IMREAD_COLOR);
  if (image.empty()) throw std::runtime_error("cannot read " + image_path);
  return frame_index_of(image);
}

std::string run_program(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the write end becomes standard output and the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number directly rather than setting errno.
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::system_error(rc, std::generic_category(), "spawn " + argv[0]);
  }
  std::string out;
  char buf[4096];
  // The whole output is read before waitpid, so a child that writes more than the pipe buffer
  // holds cannot block forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Both a death by signal and a non-zero exit throw, and the output read so far is discarded.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return out;
}

void make_ffmpeg_video(const std::string& path, int width, int height, int fps, double seconds) {
  // std::to_string(seconds) gives six decimals, e.g. "2.000000", as the -t value.
  run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
               "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                   ":rate=" + std::to_string(fps),
               "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
               "yuv420p", path});
}

void make_image(const std::string& path, int width, int height, cv::Scalar bgr, bool alpha) {
  cv::Mat image;
  if (alpha) {
    image = cv::Mat(height, width, CV_8UC4, cv::Scalar(bgr[0], bgr[1], bgr[2], 255));
    // The first width/2 columns get alpha 0; with width 5, that is columns 0 and 1.
    image(cv::Rect(0, 0, width / 2, height)).setTo(cv::Scalar(bgr[0], bgr[1], bgr[2], 0));
  } else {
    image = cv::Mat(height, width, CV_8UC3, bgr);
  }
  if (!cv::imwrite(path, image)) throw std::runtime_error("cannot write " + path);
}

VideoFacts probe_video(const std::string& path) {
  // -count_frames makes ffprobe decode the whole stream so that nb_read_frames holds an actual
  // count.
  const auto info = nlohmann::json::parse(run_program(
      {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
       "stream=codec_type,codec_name,width,height,r_frame_rate,nb_read_frames,pix_fmt:format=duration",
       "-of", "json", path}));
  VideoFacts facts;
  for (const auto& stream : info["streams"]) {
    if (stream.value("codec_type", "") == "audio") ++facts.audio_streams;
    // Audio is counted across all streams, but only the first video stream fills the other facts.
    if (stream.value("codec_type", "") != "video" || !facts.codec.empty()) continue;
    facts.codec = stream.value("codec_name", "");
    facts.width = stream.value("width", 0);
    facts.height = stream.value("height", 0);
    facts.frame_rate = stream.value("r_frame_rate", "");
    facts.pixel_format = stream.value("pix_fmt", "");
    // ffprobe's JSON gives nb_read_frames and duration as strings, hence stol and stod. A missing
    // value falls back to "0".
    facts.frames = std::stol(stream.value("nb_read_frames", "0"));
  }
  facts.duration = std::stod(info["format"].value("duration", "0"));
  return facts;
}

}  // namespace vaxo::testing
