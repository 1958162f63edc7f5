#include "utils/slideshow_maker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "engines/slide_pictures.hpp"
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

// ---- Image decoding and letterboxing: the slide engine, opened at the first conversion ----

using engines::slide_pictures::Picture;

Picture decode_picture(const std::string& path) { return engines::slide_pictures::api().decode(path); }

Picture letterboxed(Picture picture, int target_width, int target_height) {
  return engines::slide_pictures::api().letterbox(std::move(picture), target_width, target_height,
                                                  &detail::fit_within);
}

// ---- The encoder process ----

// An ffmpeg process that reads raw frames on its standard input; both its output streams are
// mirrored to our standard error, and the last part of what it wrote is kept for the error text.
// Input and output are served by one poll loop, so a chatty encoder can never block our writes.
class EncoderProcess {
 public:
  explicit EncoderProcess(const std::vector<std::string>& argv) {
    // A socket rather than a pipe for the frames: a send with MSG_NOSIGNAL reports an encoder that
    // has stopped reading as EPIPE instead of raising SIGPIPE in the caller's process.
    int frame_fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, frame_fds) != 0) {
      throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    int output_fds[2];
    if (::pipe2(output_fds, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(frame_fds[0]);
      ::close(frame_fds[1]);
      throw std::system_error(err, std::generic_category(), "pipe");
    }
    ::shutdown(frame_fds[0], SHUT_RD);  // frames flow one way only
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, frame_fds[1], 0);
    posix_spawn_file_actions_adddup2(&actions, output_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output_fds[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(frame_fds[1]);
    ::close(output_fds[1]);
    frames_fd_ = frame_fds[0];
    output_fd_ = output_fds[0];
    if (rc != 0) {
      pid_ = -1;
      close_fd(frames_fd_);
      close_fd(output_fd_);
      throw std::system_error(rc, std::generic_category(), "无法启动 ffmpeg");
    }
    ::fcntl(frames_fd_, F_SETFL, ::fcntl(frames_fd_, F_GETFL) | O_NONBLOCK);
  }
  ~EncoderProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      close_fd(frames_fd_);
      wait_for_exit();
    }
    close_fd(frames_fd_);
    close_fd(output_fd_);
  }
  EncoderProcess(const EncoderProcess&) = delete;
  EncoderProcess& operator=(const EncoderProcess&) = delete;

  // Hands the bytes to the encoder; false once it has stopped reading (its exit status says why).
  bool send(const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0 && frames_fd_ >= 0) {
      pollfd fds[2] = {{frames_fd_, POLLOUT, 0}, {output_fd_, POLLIN, 0}};
      const nfds_t count = output_fd_ >= 0 ? 2 : 1;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) drain_output_once();
      if ((fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::send(frames_fd_, next, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        next += n;
        size -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        close_fd(frames_fd_);  // EPIPE and the like: the encoder is gone or done
      }
    }
    return size == 0;
  }

  // Ends the input, reads the encoder's output to its end and gives its exit status.
  int finish() {
    close_fd(frames_fd_);
    while (output_fd_ >= 0) drain_output_once();
    return wait_for_exit();
  }

  std::string tail() const {
    std::string text = tail_.size() > TAIL_LIMIT ? tail_.substr(tail_.size() - TAIL_LIMIT) : tail_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

 private:
  static constexpr std::size_t TAIL_LIMIT = 2000;

  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void drain_output_once() {
    char buf[4096];
    const ssize_t n = ::read(output_fd_, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(2, buf + done, static_cast<std::size_t>(n - done));
        if (w <= 0) break;  // a closed standard error must not stop the encoding
        done += w;
      }
      tail_.append(buf, static_cast<std::size_t>(n));
      if (tail_.size() > 2 * TAIL_LIMIT) tail_.erase(0, tail_.size() - TAIL_LIMIT);
    } else if (n == 0 || errno != EINTR) {
      close_fd(output_fd_);
    }
  }

  int wait_for_exit() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int frames_fd_ = -1;
  int output_fd_ = -1;
  std::string tail_;
};

// The output folder's temporary file the encoder writes into; it keeps the output's suffix so the
// container is chosen as the output's name asks. Removed again unless it has been renamed into place.
class PartialOutput {
 public:
  explicit PartialOutput(const std::string& output) : output_(output) {
    std::string suffix = common::path_normal::suffix_of(output);
    const bool plain = suffix.size() > 1 && std::all_of(suffix.begin() + 1, suffix.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                       });
    if (!plain) {
      suffix = ".mp4";
      forced_format_ = "mp4";
    }
    const std::string folder = output.substr(0, output.rfind('/'));
    path_ = folder + "/." + common::path_normal::base_name(output) + ".part-XXXXXX" + suffix;
    const int fd = ::mkstemps(path_.data(), static_cast<int>(suffix.size()));
    if (fd < 0) fail_os("cannot create file", path_, errno);
    ::close(fd);
  }
  ~PartialOutput() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartialOutput(const PartialOutput&) = delete;
  PartialOutput& operator=(const PartialOutput&) = delete;

  const std::string& path() const { return path_; }
  // The muxer to name when the output's suffix cannot choose one; "" otherwise.
  const std::string& forced_format() const { return forced_format_; }
  bool written() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && st.st_size > 0;
  }
  // Replaces the output whole with the finished video.
  void commit() {
    ::chmod(path_.c_str(), 0644);
    if (::rename(path_.c_str(), output_.c_str()) != 0) fail_os("cannot write file", output_, errno);
    path_.clear();
  }

 private:
  std::string output_;
  std::string path_;
  std::string forced_format_;
};

// The encoder's command: raw BGR frames of the target size on standard input, one per image plus
// the last image once more, each stretched over `frames_per_image` frames inside the graph, so
// every image is decoded and colour-converted once whatever its duration.
std::vector<std::string> encoder_command(int width, int height, long long frames_per_image, int fps,
                                         long long total_frames, const PartialOutput& partial) {
  const std::string frame_rate = std::to_string(fps);
  // Image i starts at frame i x frames_per_image; the fps filter repeats each frame up to the next
  // one's start. The extra last frame only closes the final image's run and is cut off by the
  // frame limit, so the video holds exactly images x frames_per_image frames.
  // 4:2:0 needs even sides: an odd side gets one black row or column at the bottom or right.
  const std::string graph = "setpts=N*" + std::to_string(frames_per_image) +
                            ",pad=ceil(iw/2)*2:ceil(ih/2)*2:0:0:black,setsar=1,format=yuv420p,fps=" + frame_rate;
  std::vector<std::string> argv = {detail::find_program("ffmpeg"), "-hide_banner", "-nostdin", "-nostats",
                                   "-loglevel", "error", "-y", "-f", "rawvideo", "-pixel_format", "bgr24",
                                   "-video_size", std::to_string(width) + "x" + std::to_string(height),
                                   "-framerate", frame_rate, "-i", "pipe:0", "-vf", graph, "-frames:v",
                                   std::to_string(total_frames), "-an", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                   "-r", frame_rate};
  if (!partial.forced_format().empty()) argv.insert(argv.end(), {"-f", partial.forced_format()});
  argv.push_back("file:" + partial.path());
  return argv;
}

[[noreturn]] void fail_encoding(int status, const std::string& tail) {
  const std::string reason = WIFEXITED(status) ? "退出码 " + std::to_string(WEXITSTATUS(status))
                                               : "被信号 " + std::to_string(WTERMSIG(status)) + " 终止";
  throw std::runtime_error("ffmpeg 编码失败（" + reason + "）" + (tail.empty() ? "" : ": " + tail));
}

// Decodes the images one at a time and streams each as one frame into a single encoder, so that
// memory holds one decoded image and one frame however many images there are.
void encode(const std::vector<std::string>& images, Picture first, long long frames_per_image, int fps,
            const std::string& output) {
  const int width = first.width, height = first.height;
  PartialOutput partial(output);
  const long long total_frames = frames_per_image * static_cast<long long>(images.size());
  EncoderProcess encoder(encoder_command(width, height, frames_per_image, fps, total_frames, partial));
  Picture frame = std::move(first);
  bool accepted = encoder.send(frame.bgr.data(), frame.bgr.size());
  for (std::size_t i = 1; i < images.size() && accepted; ++i) {
    frame = Picture{};  // the previous frame goes before the next image is decoded
    frame = letterboxed(decode_picture(images[i]), width, height);
    accepted = encoder.send(frame.bgr.data(), frame.bgr.size());
  }
  // The closing frame may find the encoder done already; an image it never took is a failure even
  // when it exits cleanly, since the video would be short.
  if (accepted) encoder.send(frame.bgr.data(), frame.bgr.size());
  frame = Picture{};
  const int status = encoder.finish();
  if (!accepted || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !partial.written()) {
    fail_encoding(status, encoder.tail());
  }
  partial.commit();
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
    // An empty entry names the working directory: it exists, and then fails to open as an image.
    if (common::fs_probe::exists(path.empty() ? "." : path)) {
      valid_images.push_back(common::path_normal::absolute_form(path));
    } else {
      std::cout << "[WARN] 图片不存在，跳过: " << path << std::endl;
    }
  }
  if (valid_images.empty()) throw std::invalid_argument("没有有效的图片文件");

  const std::string output = common::path_normal::absolute_form(output_path);
  dirutil::ensure_dir(output.substr(0, std::max<std::size_t>(output.rfind('/'), 1)));

  // The first existing image decides the frame size of the whole video.
  encode(valid_images, decode_picture(valid_images.front()), frames_per_image, fps, output);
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
