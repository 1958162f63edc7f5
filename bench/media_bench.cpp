// Frame extraction and slideshow encoding against ffmpeg alone doing the same work.
//   media_bench [repetitions] [photos]
// Makes its media in a temporary folder and runs each side `repetitions` times (default 3),
// printing median times and ratios:
// - frame extraction: three frames of a 1080p one-minute video, in process;
// - slideshow of ten same-size 1080p images, 5 s each at 24 fps;
// - slideshow of `photos` images (default 6; the measured set is 30): a 1080x1920 picture that
//   sets the frame size, then large photos, 4000x3000 and 3000x4000 in turn, each letterboxed.
// Every slideshow side runs as a process of its own, and its peak memory is that of its whole
// process tree (ffmpeg children included), sampled from /proc, with its wall and CPU time. The peers are ffmpeg alone: the
// looped-input command the conversion used to run (every image an input of its own, all open at
// once), and the streamed form done with ffmpeg programs only (one decoder per image in turn
// feeding raw frames into one encoder).
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "utils/clip_captioner.hpp"
#include "utils/slideshow_maker.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace cc = vaxo::utils::clip_captioner;
namespace sm = vaxo::utils::slideshow_maker;

namespace {

constexpr int FPS = 24;
constexpr int FRAMES_PER_IMAGE = 5 * FPS;

pid_t spawn(const std::vector<std::string>& argv, int stdin_fd = -1, int stdout_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void run(const std::vector<std::string>& argv) {
  if (!succeeded(wait_for(spawn(argv)))) throw std::runtime_error(argv[0] + " failed");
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

// ---- Peak memory of a process tree ----

// Resident bytes of `root` and all its descendants now.
long long tree_resident_bytes(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');  // the command name may hold blanks and parentheses
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2) children.emplace(parent, pid);
    }
    ::closedir(proc);
  }
  static const long page = ::sysconf(_SC_PAGESIZE);
  long long total = 0;
  std::vector<pid_t> pending = {root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long long size = 0, resident = 0;
    if (statm >> size >> resident) total += resident * page;
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
  }
  return total;
}

struct Measured {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the whole tree: steadier than wall time on a busy machine
  double peak_mb = 0;
};

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the program to its end, sampling its tree's memory every 10 ms.
Measured measure_once(const std::vector<std::string>& argv) {
  const double cpu_before = children_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(argv);
  long long peak = 0;
  int status = 0;
  for (;;) {
    peak = std::max(peak, tree_resident_bytes(pid));
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!succeeded(status)) throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          children_cpu_seconds() - cpu_before, static_cast<double>(peak) / (1024.0 * 1024.0)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each figure's median over the runs.
Measured median_of(const std::vector<Measured>& runs) {
  std::vector<double> times, cpu, peaks;
  for (const Measured& m : runs) {
    times.push_back(m.seconds);
    cpu.push_back(m.cpu_seconds);
    peaks.push_back(m.peak_mb);
  }
  return {median(times), median(cpu), median(peaks)};
}

// ---- The slideshow sides, each run as `media_bench --<side> WIDTH HEIGHT OUTPUT IMAGE...` ----

int run_vaxo_side(const std::vector<std::string>& images, const std::string& output) {
  std::cout.setstate(std::ios::failbit);  // keep the "[OK]" line out of the report
  sm::images_to_video(images, output, 5.0, FPS);
  return 0;
}

std::string fit_and_pad(int width, int height) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  // Shrinks only: force_original_aspect_ratio alone would enlarge small images.
  return "scale='min(" + w + ",iw)':'min(" + h + ",ih)':force_original_aspect_ratio=decrease:flags=lanczos,pad=" +
         w + ":" + h + ":(ow-iw)/2:(oh-ih)/2:black";
}

// Every image a looped input of its own, fitted inside the graph, all joined by concat.
int run_looped_inputs_side(int width, int height, const std::vector<std::string>& images, const std::string& output) {
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  std::string graph, joined;
  for (std::size_t i = 0; i < images.size(); ++i) {
    cmd.insert(cmd.end(), {"-loop", "1", "-framerate", std::to_string(FPS), "-i", images[i]});
    const std::string label = "[v" + std::to_string(i) + "]";
    graph += "[" + std::to_string(i) + ":v]trim=end_frame=" + std::to_string(FRAMES_PER_IMAGE) + "," +
             fit_and_pad(width, height) + ",setsar=1" + label + ";";
    joined += label;
  }
  graph += joined + "concat=n=" + std::to_string(images.size()) + ":v=1:a=0,setpts=N/(" + std::to_string(FPS) +
           "*TB),pad=ceil(iw/2)*2:ceil(ih/2)*2:0:0:black,format=yuv420p[out]";
  cmd.insert(cmd.end(), {"-filter_complex", graph, "-map", "[out]", "-an", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                         "-r", std::to_string(FPS), output});
  return succeeded(wait_for(spawn(cmd))) ? 0 : 1;
}

// One ffmpeg decoder per image in turn writes one fitted raw frame into a single encoder, which
// stretches each frame over its five seconds (the last image is sent twice to close its run).
int run_streamed_side(int width, int height, const std::vector<std::string>& images, const std::string& output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  const std::string total = std::to_string(FRAMES_PER_IMAGE * static_cast<long long>(images.size()));
  const pid_t encoder = spawn(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "rawvideo", "-pixel_format", "bgr24",
       "-video_size", std::to_string(width) + "x" + std::to_string(height), "-framerate", std::to_string(FPS), "-i",
       "pipe:0", "-vf",
       "setpts=N*" + std::to_string(FRAMES_PER_IMAGE) +
           ",pad=ceil(iw/2)*2:ceil(ih/2)*2:0:0:black,setsar=1,format=yuv420p,fps=" + std::to_string(FPS),
       "-frames:v", total, "-an", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-r", std::to_string(FPS), output},
      fds[0]);
  ::close(fds[0]);
  std::vector<std::string> sequence = images;
  sequence.push_back(images.back());
  for (const std::string& image : sequence) {
    wait_for(spawn({"ffmpeg", "-hide_banner", "-loglevel", "quiet", "-nostdin", "-i", image, "-vf",
                    fit_and_pad(width, height), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"},
                   -1, fds[1]));
  }
  ::close(fds[1]);
  return succeeded(wait_for(encoder)) ? 0 : 1;
}

int run_side(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string side = argv[1];
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const std::string output = argv[4];
  const std::vector<std::string> images(argv + 5, argv + argc);
  if (side == "--vaxo") return run_vaxo_side(images, output);
  if (side == "--looped-inputs") return run_looped_inputs_side(width, height, images, output);
  if (side == "--streamed") return run_streamed_side(width, height, images, output);
  return 2;
}

// ---- Media ----

// A photo-like picture: smooth colour fields with some fine grain, so JPEG sizes are realistic.
void write_photo(const std::string& path, int width, int height, int seed) {
  cv::theRNG().state = static_cast<std::uint64_t>(seed) + 1;
  cv::Mat coarse(height / 50 + 2, width / 50 + 2, CV_8UC3);
  cv::randu(coarse, 0, 255);
  cv::Mat image;
  cv::resize(coarse, image, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
  cv::Mat grain(height, width, CV_8UC3);
  cv::randn(grain, 0, 6);
  image += grain;
  cv::imwrite(path, image);
}

struct ShowResult {
  Measured vaxo, looped, streamed;
};

ShowResult measure_show(int repetitions, const std::string& self, const fs::path& dir, int width, int height,
                        const std::vector<std::string>& images) {
  auto command = [&](const std::string& side, const std::string& name) {
    std::vector<std::string> argv = {self, side, std::to_string(width), std::to_string(height), (dir / name).string()};
    argv.insert(argv.end(), images.begin(), images.end());
    return argv;
  };
  // The sides take turns, so a change in the machine's load falls on all of them alike.
  std::vector<Measured> vaxo, looped, streamed;
  for (int i = 0; i < repetitions; ++i) {
    vaxo.push_back(measure_once(command("--vaxo", "vaxo.mp4")));
    looped.push_back(measure_once(command("--looped-inputs", "looped.mp4")));
    streamed.push_back(measure_once(command("--streamed", "streamed.mp4")));
  }
  return {median_of(vaxo), median_of(looped), median_of(streamed)};
}

void print_side(const char* name, const Measured& side, const Measured* vaxo) {
  std::printf("  %-28s %8.2f s %8.2f s CPU %8.0f MB", name, side.seconds, side.cpu_seconds, side.peak_mb);
  if (vaxo != nullptr) {
    std::printf("   vaxo/peer: time %.2f, CPU %.2f, memory %.2f", vaxo->seconds / side.seconds,
                vaxo->cpu_seconds / side.cpu_seconds, vaxo->peak_mb / side.peak_mb);
  }
  std::printf("\n");
}

void print_show(const std::string& title, const ShowResult& r) {
  std::printf("%s\n", title.c_str());
  print_side("vaxo", r.vaxo, nullptr);
  print_side("ffmpeg, looped inputs (old)", r.looped, &r.vaxo);
  print_side("ffmpeg, streamed (new form)", r.streamed, &r.vaxo);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]).rfind("--", 0) == 0) return run_side(argc, argv);
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int photos = argc > 2 ? std::max(2, std::atoi(argv[2])) : 6;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  char tmpl[] = "/tmp/vaxo-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  ::setenv("HOME", tmpl, 1);  // frame folders go to this run's own ~/.vaxo

  const std::string video = (dir / "minute.mp4").string();
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=1920x1080:rate=30", "-t", "60", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
       "yuv420p", video});
  std::vector<std::string> same_size;
  for (int i = 0; i < 10; ++i) {
    same_size.push_back((dir / ("image" + std::to_string(i) + ".jpg")).string());
    write_photo(same_size.back(), 1920, 1080, i);
  }
  std::vector<std::string> mixed = {(dir / "frame.jpg").string()};
  write_photo(mixed.back(), 1080, 1920, 100);
  for (int i = 1; i < photos; ++i) {
    mixed.push_back((dir / ("photo" + std::to_string(i) + ".jpg")).string());
    const bool landscape = i % 2 == 1;
    write_photo(mixed.back(), landscape ? 4000 : 3000, landscape ? 3000 : 4000, 100 + i);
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
  std::printf("frame extraction, 3 frames of a 1080p minute: vaxo %.3f s, ffmpeg fast seek %.3f s, ratio %.2f\n",
              ours_frames, ffmpeg_frames, ours_frames / ffmpeg_frames);
  std::fflush(stdout);

  print_show("slideshow, 10 images of 1920x1080, 5 s each at 24 fps (time, peak memory of the process tree):",
             measure_show(repetitions, self, dir, 1920, 1080, same_size));
  std::fflush(stdout);
  print_show("slideshow, 1080x1920 then " + std::to_string(photos - 1) +
                 " photos of 4000x3000 / 3000x4000 letterboxed, 5 s each at 24 fps:",
             measure_show(repetitions, self, dir, 1080, 1920, mixed));
  std::printf("target: time within 1.2 of the streamed form and at most 0.5 of the looped inputs; memory not\n"
              "growing with the number of images\n");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
