#include "utils/dirutil.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace vaxo::utils::dirutil {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// errno values with which an existence test means "nothing there" rather than failing.
bool means_absent(int err) {
  return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP;
}

bool is_existing_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_real_parent(const fs::path& path) {
  return path.has_parent_path() && path.parent_path() != path;
}

// An ancestor: an existing directory is fine, anything else that fails is an error.
void make_ancestor(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT && has_real_parent(path)) {
    make_ancestor(path.parent_path());
    if (::mkdir(path.c_str(), 0777) == 0) return;
    err = errno;
  }
  if (is_existing_directory(path)) return;
  fail("cannot create directory", path, err);
}

}  // namespace

void ensure_dir(const fs::path& path, bool parents) {
  // Test first instead of asking the creation to tolerate an existing entry: some sandboxed file
  // systems mishandle that request.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  if (!means_absent(errno)) fail("cannot inspect path", path, errno);

  if (::mkdir(path.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT && parents && has_real_parent(path)) {
    make_ancestor(path.parent_path());
    if (::mkdir(path.c_str(), 0777) == 0) return;
    err = errno;
  }
  // Someone else created it meanwhile: the single-process tool accepts that.
  if (err == EEXIST) return;
  fail("cannot create directory", path, err);
}

}  // namespace vaxo::utils::dirutil
