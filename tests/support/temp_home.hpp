#pragma once
// Temporary folders for tests, and a temporary HOME so no test ever touches the real ~/.vaxo.
#include <filesystem>
#include <string>

namespace vaxo::testing {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vaxo-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME at a fresh folder for the life of the object and restores it afterwards.
// The configuration module initialises once per process, so create this before anything
// reads the data directory (ctest runs each test case in a process of its own).
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / ".vaxo"; }

 private:
  TempDir dir_;
  bool had_home_ = false;
  std::string old_home_;
};

// Writes `content` to `path` byte for byte, creating missing parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
// Reads a whole file; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The permission bits of `path` (with set-user, set-group and sticky); a path that cannot be
// examined fails the case and gives 0.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace vaxo::testing
