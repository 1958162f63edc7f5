#include "uploader/bilibili_uploader/staging.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/logger.hpp"
#include "utils/dirutil.hpp"
#include "common/homedir.hpp"

namespace vaxo::uploader::bilibili_uploader::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ATTEMPT_PREFIX = "publish-";
constexpr std::string_view CLEANUP_WARNING =
    "B站临时素材清理受限；已隔离，不影响发布结果或下一次发布";

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// The last component of a path as written: trailing slashes and "." components do not count.
std::string last_component(const std::string& path) {
  std::string last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return last;
}

fs::path resolve_strictly(const fs::path& file_path) {
  char* resolved = ::realpath(file_path.c_str(), nullptr);
  if (resolved == nullptr) fail("cannot resolve", file_path, errno);
  fs::path source(resolved);
  std::free(resolved);
  return source;
}

// A new folder, created atomically with mode 0700.
fs::path make_attempt_directory(const fs::path& root) {
  std::string pattern = (root / (std::string(ATTEMPT_PREFIX) + "XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) fail("cannot create staging directory", root, errno);
  return fs::path(buf.data());
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Copies the content only; the copy is created owner-only and then set to exactly 0600.
void copy_content(const fs::path& source, const fs::path& staged) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("cannot open", source, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) fail("cannot inspect", source, errno);
  if (S_ISDIR(st.st_mode)) fail("cannot copy", source, EISDIR);
  Descriptor out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) fail("cannot create", staged, errno);
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", source, errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("cannot write", staged, errno);
      }
      done += w;
    }
  }
  if (::fchmod(out.get(), 0600) != 0) fail("cannot set permissions", staged, errno);
  // A failing close can mean lost data on some file systems.
  if (::close(out.release()) != 0) fail("cannot write", staged, errno);
}

// Whether `staged` names an entry directly inside a real "publish-" folder directly under the
// staging root: the only places the clean-up may delete from.
bool is_staged_path(const fs::path& staged) {
  const fs::path name = staged.filename();
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path directory = staged.parent_path();
  const std::string folder = directory.filename().string();
  if (folder.size() <= ATTEMPT_PREFIX.size() || folder.compare(0, ATTEMPT_PREFIX.size(), ATTEMPT_PREFIX) != 0) {
    return false;
  }
  fs::path root;
  try {
    root = detail::staging_root();
  } catch (const std::exception&) {
    return false;
  }
  if (directory.parent_path() != root) return false;
  struct stat st {};
  // A folder that is already gone is still ours to report on; a link standing in its place is not.
  if (::lstat(directory.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return false;
  return true;
}

}  // namespace

namespace detail {
fs::path staging_root() { return common::homedir::home_directory() / ".vaxo" / "tmp" / "bilibili-upload"; }
}  // namespace detail

fs::path prepare_upload_video(const fs::path& file_path) {
  const fs::path source = resolve_strictly(file_path);
  const std::string name = last_component(file_path.native());
  // Only a directory (".", "..", "/") ends in such a name, and a directory can be neither linked
  // nor copied; refusing here keeps the staged path inside its folder.
  if (name.empty() || name == "..") fail("cannot stage a directory", file_path, EISDIR);
  const fs::path root = detail::staging_root();
  utils::dirutil::ensure_dir(root);
  const fs::path directory = make_attempt_directory(root);
  const fs::path staged = directory / name;
  try {
    if (::link(source.c_str(), staged.c_str()) != 0) {
      copy_content(source, staged);
    }
  } catch (...) {
    cleanup_upload_video(staged);
    throw;
  }
  return staged;
}

void cleanup_upload_video(const fs::path& staged) {
  const utils::log::Logger& logger = utils::log::bilibili_logger();
  if (!is_staged_path(staged)) {
    logger.warning(CLEANUP_WARNING);
    return;
  }
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) {
    logger.warning(CLEANUP_WARNING);
    return;
  }
  if (::rmdir(staged.parent_path().c_str()) != 0) logger.warning(CLEANUP_WARNING);
}

}  // namespace vaxo::uploader::bilibili_uploader::staging
