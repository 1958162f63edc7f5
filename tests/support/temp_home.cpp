/*
 * Temporary folders, a temporary HOME and small file helpers for tests. TempHome's TempDir member
 * is built first, and then HOME is pointed at it. On destruction, HOME is restored before the
 * member's destructor removes the folder. TempDir's destructor calls make_removable before
 * remove_all, so folders that a test made unreadable can still be deleted.
 */
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vaxo::testing {

namespace {
// Restores permissions a test may have taken away, so removal cannot fail halfway.
void make_removable(const std::filesystem::path& root) {
  std::error_code ec;
  ::chmod(root.c_str(), 0700);
  // The walk takes an error_code and stops quietly on the first error instead of throwing, because
  // it runs from a destructor.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each directory is opened up before increment descends into it, so its children become
    // reachable. Symlinked directories are left alone, so nothing outside `root` is changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
}
}  // namespace

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the trailing six X's and creates the folder with mode 0700. Example:
  // "vaxo-test-" becomes something like /tmp/vaxo-test-a1B2c3.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp rewrites the template in place, so it needs a writable buffer ending in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  make_removable(path_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() : dir_("vaxo-home-") {
  // An unset HOME is recorded as unset, so the destructor unsets it instead of setting an empty
  // value.
  if (const char* old = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = old;
  }
  ::setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() {
  if (had_home_) {
    ::setenv("HOME", old_home_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // trunc replaces any earlier content, and binary writes the bytes unchanged.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ADD_FAILURE marks the test failed but lets it carry on, and 0 is returned as the header
    // documents.
    ADD_FAILURE() << "cannot examine " << path;
    return 0;
  }
  // The mask drops the file-type bits and keeps the permission, set-user, set-group and sticky
  // bits. Example: st_mode 0100644 gives 0644.
  return st.st_mode & 07777;
}

}  // namespace vaxo::testing
