/*
 * Wraps POSIX calls for file tests, folder listing and whole-file reads. The tests return false on
 * any stat failure. Listing and reading throw std::filesystem::filesystem_error carrying the saved
 * errno in the generic category. Both read functions share read_to_end, which closes the
 * descriptor it is given.
 */
#include "common/fs_probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vaxo::common::fs_probe {

namespace {

// An empty path is false without any system call; stat follows links.
bool stat_of(const std::string& path, struct stat& st) {
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

[[noreturn]] void fail(const char* what, const std::string& path, int err) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

}  // namespace

bool exists(const std::string& path) {
  struct stat st {};
  return stat_of(path, st);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat_of(path, st) && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return stat_of(path, st) && S_ISREG(st.st_mode);
}

std::vector<std::string> entry_names(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) fail("cannot list directory", directory, errno);
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared first so that a null from readdir can be told apart: end of listing when
    // errno stays 0, an error otherwise.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      // The folder is closed before the throw, on both the error and the end path.
      if (err != 0) fail("cannot list directory", directory, err);
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

namespace {

// Reads `fd` to its end and closes it on every way out.
std::string read_to_end(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    // A read interrupted by a signal (EINTR) loops and tries again; a read of 0 bytes means end of
    // file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved before close, which may change it.
      const int err = errno;
      ::close(fd);
      fail("cannot read file", path, err);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string read_all(const std::string& path) {
  // Opening a folder can succeed here; the read then fails and throws "cannot read file".
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open file", path, errno);
  return read_to_end(fd, path);
}

std::string read_regular_file(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer; with it, the open returns at once and
  // the check below refuses the FIFO. A regular file ignores the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail("cannot open file", path, errno);
  struct stat st {};
  // fstat examines the file that was actually opened, not the path again.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fail("cannot examine file", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder gives EISDIR; a FIFO, socket or device gives EINVAL.
    fail("not a regular file", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  return read_to_end(fd, path);
}

}  // namespace vaxo::common::fs_probe
