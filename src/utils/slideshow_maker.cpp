#include "utils/slideshow_maker.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "conf.hpp"
#include "engines/slide_stager.hpp"
#include "utils/dirutil.hpp"
#include "common/fs_probe.hpp"
#include "common/path_normal.hpp"
#include "common/unicode_text.hpp"

extern char** environ;

namespace vaxo::utils::slideshow_maker {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_os(const char* what, const std::string& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// A private folder for one conversion, removed with all it holds whatever happens.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "vaxo-slideshow-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail_os("cannot create temporary directory", tmpl, errno);
    path_ = tmpl;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the program with both its output streams mirrored to our standard error; gives its exit
// status and the last part of what it wrote, for the error text.
int run_mirrored(const std::vector<std::string>& argv, std::string& tail) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::system_error(rc, std::generic_category(), "无法启动 ffmpeg");
  }
  constexpr std::size_t TAIL_LIMIT = 2000;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(2, buf + done, static_cast<std::size_t>(n - done));
        if (w <= 0) break;  // a closed standard error must not stop the encoding
        done += w;
      }
      tail.append(buf, static_cast<std::size_t>(n));
      if (tail.size() > 2 * TAIL_LIMIT) tail.erase(0, tail.size() - TAIL_LIMIT);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (tail.size() > TAIL_LIMIT) tail.erase(0, tail.size() - TAIL_LIMIT);
  return status;
}

// The output folder's temporary file the encoder writes into; it keeps the output's suffix so the
// container is chosen as the output's name asks.
std::string reserve_partial_output(const std::string& output, std::string& forced_format) {
  std::string suffix = common::path_normal::suffix_of(output);
  const bool plain = suffix.size() > 1 && std::all_of(suffix.begin() + 1, suffix.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                     });
  if (!plain) {
    suffix = ".mp4";
    forced_format = "mp4";
  }
  const std::string folder = output.substr(0, output.rfind('/'));
  std::string tmpl = folder + "/." + common::path_normal::base_name(output) + ".part-XXXXXX" + suffix;
  const int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) fail_os("cannot create file", tmpl, errno);
  ::close(fd);
  return tmpl;
}

void encode(const std::vector<std::string>& staged, const engines::slide_stager::Size& target, long long frames_per_image,
            int fps, const std::string& output) {
  std::string forced_format;
  const std::string partial = reserve_partial_output(output, forced_format);
  std::vector<std::string> argv = {detail::find_program("ffmpeg"), "-hide_banner", "-nostdin", "-nostats",
                                   "-loglevel", "error", "-y"};
  const std::string frame_rate = std::to_string(fps);
  for (const std::string& picture : staged) {
    // Only plain files, each taken as one picture: no protocol, no sequence pattern.
    argv.insert(argv.end(), {"-protocol_whitelist", "file", "-autorotate", "0", "-loop", "1", "-framerate",
                             frame_rate, "-f", "image2", "-pattern_type", "none", "-i", "file:" + picture});
  }
  // Every image gets the same whole number of frames, and the joined frames are renumbered, so the
  // video lasts exactly images x frames / fps whatever the segments' own time stamps say.
  const std::string frames_each = std::to_string(frames_per_image);
  const std::string size = std::to_string(target.width) + ":" + std::to_string(target.height);
  std::string graph;
  std::string joined;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const std::string label = "[v" + std::to_string(i) + "]";
    graph += "[" + std::to_string(i) + ":v]trim=end_frame=" + frames_each + ",scale=" + size +
             ":flags=lanczos,setsar=1" + label + ";";
    joined += label;
  }
  // 4:2:0 needs even sides: an odd side gets one black row or column at the bottom or right.
  graph += joined + "concat=n=" + std::to_string(staged.size()) + ":v=1:a=0,setpts=N/(" + frame_rate +
           "*TB),pad=ceil(iw/2)*2:ceil(ih/2)*2:0:0:black,format=yuv420p[out]";
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[out]", "-an", "-c:v", "libx264", "-pix_fmt",
                           "yuv420p", "-r", frame_rate});
  if (!forced_format.empty()) argv.insert(argv.end(), {"-f", forced_format});
  argv.push_back("file:" + partial);

  std::string tail;
  int status = 0;
  try {
    status = run_mirrored(argv, tail);
  } catch (...) {
    ::unlink(partial.c_str());
    throw;
  }
  struct stat st {};
  const bool written = ::stat(partial.c_str(), &st) == 0 && st.st_size > 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !written) {
    ::unlink(partial.c_str());
    std::string reason = WIFEXITED(status) ? "退出码 " + std::to_string(WEXITSTATUS(status))
                                           : "被信号 " + std::to_string(WTERMSIG(status)) + " 终止";
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    throw std::runtime_error("ffmpeg 编码失败（" + reason + "）" + (tail.empty() ? "" : ": " + tail));
  }
  ::chmod(partial.c_str(), 0644);
  if (::rename(partial.c_str(), output.c_str()) != 0) {
    const int err = errno;
    ::unlink(partial.c_str());
    fail_os("cannot write file", output, err);
  }
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Creates the file exclusively under the first free name and gives that name.
std::string claim_output_name(const std::string& folder, const std::string& stem) {
  for (int attempt = 1;; ++attempt) {
    const std::string name = folder + "/" + stem + (attempt == 1 ? "" : "_" + std::to_string(attempt)) + ".mp4";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) fail_os("cannot create file", name, errno);
  }
}

}  // namespace

bool check_moviepy_installed() { return !detail::find_program("ffmpeg").empty(); }

std::string images_to_video(const std::vector<std::string>& image_paths, const std::string& output_path,
                            double duration, int fps) {
  if (!check_moviepy_installed()) {
    throw std::runtime_error("moviepy 未安装，请运行: vaxo --repair-env --with-video\n同时需要安装 ffmpeg");
  }
  // A duration or frame rate that gives no frame at all would be an empty video, not a slideshow.
  if (fps <= 0) throw std::invalid_argument("帧率必须大于 0: " + std::to_string(fps));
  const double frames_exact = duration * fps;
  if (!std::isfinite(frames_exact) || frames_exact < 0.5 || frames_exact > 1e9) {
    throw std::invalid_argument("每张图片的显示时长无效: " + std::to_string(duration) + " 秒（帧率 " +
                                std::to_string(fps) + "）");
  }
  const long long frames_per_image = std::llround(frames_exact);

  std::vector<std::string> valid_images;
  for (const std::string& path : image_paths) {
    if (common::fs_probe::exists(path)) {
      valid_images.push_back(common::path_normal::absolute_form(path));
    } else {
      std::cout << "[WARN] 图片不存在，跳过: " << path << std::endl;
    }
  }
  if (valid_images.empty()) throw std::invalid_argument("没有有效的图片文件");

  const std::string output = common::path_normal::absolute_form(output_path);
  dirutil::ensure_dir(output.substr(0, std::max<std::size_t>(output.rfind('/'), 1)));

  ScratchFolder scratch;
  const engines::slide_stager::StagedImages staged =
      engines::slide_stager::api().stage_images(valid_images, scratch.path(), &detail::fit_within);
  encode(staged.files, staged.size, frames_per_image, fps, output);
  const std::string result = common::path_normal::normal_form(output_path);
  std::cout << "[OK] 视频已生成: " << result << std::endl;
  return result;
}

std::string convert_images_to_video_for_publish(const std::vector<std::string>& image_paths,
                                                const std::string& title, double duration) {
  const std::string base_dir = conf::BASE_DIR().string();
  std::vector<std::string> resolved_paths;
  for (const std::string& path : image_paths) {
    resolved_paths.push_back(!path.empty() && path[0] == '/'
                                 ? common::path_normal::normal_form(path)
                                 : common::path_normal::normal_form(base_dir + "/" + path));
  }
  const std::string output_dir = base_dir + "/videos/converted";
  dirutil::ensure_dir(output_dir);
  const std::string output = claim_output_name(output_dir, detail::safe_title(title) + "_" + local_timestamp());
  try {
    return images_to_video(resolved_paths, output, duration);
  } catch (...) {
    // Only the empty placeholder is ours to remove; a finished video has replaced it on success.
    struct stat st {};
    if (::stat(output.c_str(), &st) == 0 && st.st_size == 0) ::unlink(output.c_str());
    throw;
  }
}

namespace detail {

std::string find_program(const std::string& name) {
  const char* path_variable = std::getenv("PATH");
  const std::string search = path_variable != nullptr ? path_variable : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string folder = search.substr(start, end - start);
    if (!folder.empty() && folder[0] == '/') {  // a relative PATH entry would depend on the working directory
      const std::string candidate = folder + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return "";
}

Placement fit_within(int width, int height, int target_width, int target_height) {
  int w = width, h = height;
  if (width > target_width || height > target_height) {
    const double aspect = static_cast<double>(width) / height;
    // Of the two whole sizes next to the exact one, take the one whose aspect ratio is closer.
    auto nearest = [](double exact, auto error) {
      const double lo = std::floor(exact), hi = std::ceil(exact);
      return static_cast<int>(std::max(error(lo) <= error(hi) ? lo : hi, 1.0));
    };
    if (static_cast<double>(target_width) / target_height >= aspect) {
      w = nearest(target_height * aspect, [&](double n) { return std::abs(aspect - n / target_height); });
      h = target_height;
    } else {
      h = nearest(target_width / aspect, [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - target_width / n); });
      w = target_width;
    }
  }
  return {w, h, (target_width - w) / 2, (target_height - h) / 2};
}

std::string safe_title(const std::string& title) {
  std::u32string kept;
  for (char32_t c : common::unicode_text::decode(title)) {
    if (common::unicode_text::is_letter_or_number(c) || c == U' ' || c == U'-' || c == U'_') kept.push_back(c);
    if (kept.size() == 50) break;
  }
  return common::unicode_text::encode(kept);
}

}  // namespace detail

}  // namespace vaxo::utils::slideshow_maker
