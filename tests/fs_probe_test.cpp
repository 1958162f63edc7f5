/*
 * Tests read_regular_file, which returns a file's whole contents as bytes. It reports failure as
 * std::filesystem::filesystem_error carrying an errno value. failure_of turns each outcome into
 * that number, so one table can check FIFOs, devices, folders and missing paths.
 */
#include "common/fs_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace probe = vaxo::common::fs_probe;

namespace {

// The error number read_regular_file fails with, or 0 when it reads.
int failure_of(const std::string& path) {
  try {
    probe::read_regular_file(path);
  } catch (const fs::filesystem_error& e) {
    return e.code().value();
  }
  return 0;
}

}  // namespace

TEST(ReadRegularFile, ReadsRegularFilesAndLinksToThem) {
  vaxo::testing::TempDir dir;
  // The length 12 keeps the NUL byte and the tail after it, so the whole buffer must come back.
  const std::string bytes("{\"a\":1}\0tail", 12);
  vaxo::testing::write_file(dir.path() / "f.json", bytes);
  fs::create_symlink(dir.path() / "f.json", dir.path() / "link.json");
  EXPECT_EQ(probe::read_regular_file((dir.path() / "f.json").string()), bytes);
  EXPECT_EQ(probe::read_regular_file((dir.path() / "link.json").string()), bytes);
}

// A FIFO without a writer would block a plain open() forever; it is refused at once instead.
TEST(ReadRegularFile, RefusesEverythingButARegularFileWithoutWaiting) {
  vaxo::testing::TempDir dir;
  const std::string fifo = (dir.path() / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir.path() / "folder.json");
  // /dev/null is a character device, so it fails like the FIFO with EINVAL. A folder gets EISDIR.
  const std::pair<std::string, int> cases[] = {
      {fifo, EINVAL},
      {"/dev/null", EINVAL},
      {(dir.path() / "folder.json").string(), EISDIR},
      {(dir.path() / "missing.json").string(), ENOENT},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(failure_of(path), error) << path;
}
