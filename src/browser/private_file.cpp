#include "browser/private_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs_probe.hpp"
#include "common/strict_json.hpp"

namespace vaxo::browser {

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

std::string folder_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void write_private_file(const std::string& path, const std::string& content) {
  std::string pattern = folder_of(path) + "/." + name_of(path) + ".tmp-XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  // mkstemp creates the file with mode 0600 already; fchmod makes sure whatever the umask.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot create a temporary file beside", path);
  const std::string temp_path(temp.data());
  auto abandon = [&](int error, const std::string& what) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    fail(error, what, path);
  };
  if (::fchmod(fd, 0600) != 0) abandon(errno, "cannot restrict the permissions of");
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno, "cannot write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon(errno, "cannot flush");
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp_path.c_str());
    fail(error, "cannot write", path);
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp_path.c_str());
    fail(error, "cannot replace", path);
  }
}

nlohmann::ordered_json parse_storage_state(std::string_view text, const std::string& path) {
  try {
    return common::strict_json::parse(text, common::strict_json::Duplicates::keep_last);
  } catch (const common::strict_json::Refused& e) {
    throw std::invalid_argument("storage state file " + path + " is not valid JSON: " + e.what());
  }
}

nlohmann::ordered_json read_storage_state(const std::string& path) {
  return parse_storage_state(common::fs_probe::read_regular_file(path), path);
}

}  // namespace vaxo::browser
