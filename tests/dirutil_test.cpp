/*
 * Tests ensure_dir. It leaves an existing path alone even when that path is a regular file,
 * creates missing parents unless told not to, lets filesystem errors reach the caller, and lets
 * several threads create the same path at once.
 */
#include "utils/dirutil.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using vaxo::testing::TempDir;
using vaxo::utils::dirutil::ensure_dir;

TEST(EnsureDir, ExistingEntriesAreLeftAlone) {
  TempDir dir;
  vaxo::testing::write_file(dir.path() / "file", "x");
  EXPECT_NO_THROW(ensure_dir(dir.path()));
  // An existing regular file is neither an error nor replaced by a directory.
  EXPECT_NO_THROW(ensure_dir(dir.path() / "file"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "file"));
}

TEST(EnsureDir, CreatesMissingParentsOutermostFirst) {
  TempDir dir;
  ensure_dir(dir.path() / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "c"));
}

TEST(EnsureDir, FailuresReachTheCaller) {
  TempDir dir;
  // With parents=false, a missing parent is an error rather than created.
  EXPECT_THROW(ensure_dir(dir.path() / "missing" / "child", /*parents=*/false), fs::filesystem_error);
  vaxo::testing::write_file(dir.path() / "file", "x");
  // An ancestor that is a regular file.
  EXPECT_THROW(ensure_dir(dir.path() / "file" / "a" / "b"), fs::filesystem_error);
  if (::geteuid() != 0) {
    fs::create_directory(dir.path() / "locked");
    // Read and execute only, so nothing can be created inside. Root would bypass this check, so
    // the case is skipped for root.
    fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(ensure_dir(dir.path() / "locked" / "x"), fs::filesystem_error);
  }
}

TEST(EnsureDir, ConcurrentCreatorsAllSucceed) {
  TempDir dir;
  const fs::path target = dir.path() / "x" / "y" / "z";
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  // Eight threads race to create the same three-level path. Each writes only its own failure slot,
  // so the vector needs no lock.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      try {
        ensure_dir(target);
      } catch (...) {
        failures[i] = 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_TRUE(fs::is_directory(target));
}
