// Frame extraction and slideshow encoding against ffmpeg alone doing the same work.
//   media_bench [repetitions]
// Makes its media in a temporary folder (a 1080p one-minute video, ten 1080p images), runs each
// side `repetitions` times (default 3), and prints the median times and their ratios.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "utils/clip_captioner.hpp"
#include "utils/slideshow_maker.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace cc = vaxo::utils::clip_captioner;
namespace sm = vaxo::utils::slideshow_maker;

namespace {

void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

double median_seconds(int repetitions, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char tmpl[] = "/tmp/vaxo-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  ::setenv("HOME", tmpl, 1);  // frame folders go to this run's own ~/.vaxo

  const std::string video = (dir / "minute.mp4").string();
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=1920x1080:rate=30", "-t", "60", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
       "yuv420p", video});
  std::vector<std::string> images;
  for (int i = 0; i < 10; ++i) {
    images.push_back((dir / ("image" + std::to_string(i) + ".jpg")).string());
    cv::Mat image(1080, 1920, CV_8UC3);
    cv::randu(image, 0, 255);
    cv::GaussianBlur(image, image, cv::Size(31, 31), 0);
    cv::imwrite(images.back(), image);
  }

  // Frames: ours (first, middle, last of 1800 frames) against three fast seeks of ffmpeg.
  const double ours_frames = median_seconds(repetitions, [&] { cc::extract_frames(video); });
  const double ffmpeg_frames = median_seconds(repetitions, [&] {
    const char* at[] = {"0", "30", "59.96"};
    for (int i = 0; i < 3; ++i) {
      run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss", at[i], "-i", video,
           "-frames:v", "1", "-q:v", "4", (dir / ("ff_" + std::to_string(i) + ".jpg")).string()});
    }
  });

  // Slideshow: ours against the single ffmpeg command with the same graph on the original files.
  const std::string ours_out = (dir / "ours.mp4").string();
  const double ours_show = median_seconds(repetitions, [&] {
    std::cout.setstate(std::ios::failbit);  // keep the "[OK]" lines out of the report
    sm::images_to_video(images, ours_out, 5.0, 24);
    std::cout.clear();
  });
  const double ffmpeg_show = median_seconds(repetitions, [&] {
    std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    std::string graph, joined;
    for (std::size_t i = 0; i < images.size(); ++i) {
      cmd.insert(cmd.end(), {"-loop", "1", "-framerate", "24", "-i", images[i]});
      graph += "[" + std::to_string(i) + ":v]trim=end_frame=120,setsar=1[v" + std::to_string(i) + "];";
      joined += "[v" + std::to_string(i) + "]";
    }
    graph += joined + "concat=n=10:v=1:a=0,setpts=N/(24*TB),format=yuv420p[out]";
    cmd.insert(cmd.end(), {"-filter_complex", graph, "-map", "[out]", "-an", "-c:v", "libx264", "-r", "24",
                           (dir / "ffmpeg.mp4").string()});
    run(cmd);
  });

  std::printf("frame extraction, 3 frames of a 1080p minute: vaxo %.3f s, ffmpeg fast seek %.3f s, ratio %.2f\n",
              ours_frames, ffmpeg_frames, ours_frames / ffmpeg_frames);
  std::printf("slideshow, 10 images of 1080p, 5 s each:     vaxo %.3f s, ffmpeg alone %.3f s, ratio %.2f\n",
              ours_show, ffmpeg_show, ours_show / ffmpeg_show);
  std::printf("target: each ratio within 1.2\n");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
