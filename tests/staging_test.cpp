/*
 * Checks the staging step that puts a video into its own owner-only folder before upload, and the
 * cleanup that takes it out again. The tests expect prepare_upload_video to hard-link the file
 * into a new "publish-" folder under the data directory, or to copy it when it sits on another
 * file system. They expect cleanup_upload_video to remove only a file staged that way, and then
 * its folder if that folder is empty. Cleanup must never throw; each refused or partial cleanup
 * logs one warning. The fixture gives each test a temporary home with one 0644 video and captures
 * log records without echoing them.
 */
#include "uploader/bilibili_uploader/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "host/logger.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace staging = vaxo::uploader::bilibili_uploader::staging;
namespace vlog = vaxo::utils::log;
using vaxo::testing::mode_of;
using vaxo::testing::read_file;
using vaxo::testing::TempDir;
using vaxo::testing::TempHome;
using vaxo::testing::write_file;

namespace {

// The one warning text the tests expect from every refused or incomplete cleanup; they compare
// whole messages against it.
const std::string WARNING = "B站临时素材清理受限；已隔离，不影响发布结果或下一次发布";

// A failing stat records a test failure without aborting the test, and the zero-filled struct is
// returned, so later comparisons fail instead of crashing.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Besides collecting the texts, this checks that each captured record is a warning, so a record at
// any other level fails the test.
std::vector<std::string> messages(const vlog::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.level, vlog::Level::warning);
    out.push_back(r.message);
  }
  return out;
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    videos_ = home_.path() / "videos";
    fs::create_directories(videos_);
    video_ = videos_ / "clip.mp4";
    write_file(video_, "video bytes");
    ::chmod(video_.c_str(), 0644);
  }
  // The staging root the tests expect. Every attempt's folder must be a direct child of it.
  fs::path root() const { return home_.data_dir() / "tmp" / "bilibili-upload"; }

  TempHome home_;
  fs::path videos_, video_;
  // Captures records for the fixture's whole life, so every test sees all warnings logged since
  // SetUp.
  vlog::Capture logs_{/*echo=*/false};
};

// Restores the working directory that a test changes.
class InDirectory {
 public:
  // Changes the working directory of the whole process. The destructor puts it back even when the
  // body throws.
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace

// A relative name must be resolved against the working directory at the time of the call. The
// scope therefore ends right after prepare, and the rest of the test runs in the old directory.
TEST_F(Staging, HardLinksARelativePathIntoAnOwnerOnlyFolder) {
  fs::path staged;
  {
    InDirectory here(videos_);
    staged = staging::prepare_upload_video("clip.mp4");
  }
  EXPECT_EQ(staged.filename(), "clip.mp4");
  EXPECT_EQ(staged.parent_path().parent_path(), root());
  // rfind with position 0 can only match at the start, so a result of 0 means the folder name
  // starts with "publish-".
  EXPECT_EQ(staged.parent_path().filename().string().rfind("publish-", 0), 0u);
  EXPECT_EQ(mode_of(staged.parent_path()), 0700u);
  // An equal inode number on the same device means a hard link, not a copy.
  EXPECT_EQ(stat_of(staged).st_ino, stat_of(video_).st_ino);
  EXPECT_EQ(mode_of(staged), 0644u);  // a link shares the user's permissions

  // Cleanup must remove the attempt's folder but keep the shared root for later attempts.
  staging::cleanup_upload_video(staged);
  EXPECT_FALSE(fs::exists(staged.parent_path()));
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(read_file(video_), "video bytes");
  EXPECT_TRUE(messages(logs_).empty());
}

TEST_F(Staging, ASymbolicLinkIsStagedUnderItsOwnName) {
  // The link is followed: the staged file is expected to be a hard link to the target, yet to
  // carry the link's own name.
  fs::create_symlink(video_, videos_ / "alias.mp4");
  const fs::path staged = staging::prepare_upload_video(videos_ / "alias.mp4");
  EXPECT_EQ(staged.filename(), "alias.mp4");
  EXPECT_EQ(stat_of(staged).st_ino, stat_of(video_).st_ino);
  EXPECT_FALSE(fs::is_symlink(staged));
  staging::cleanup_upload_video(staged);
}

TEST_F(Staging, AMissingFileCreatesNothing) {
  // Preparing a missing file must fail before anything is created; not even the data directory may
  // appear.
  EXPECT_THROW(staging::prepare_upload_video(videos_ / "missing.mp4"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(home_.data_dir()));
}

TEST_F(Staging, AVideoOnAnotherFileSystemIsCopiedOwnerOnly) {
  std::error_code ec;
  // The copy path can only be reached from a second device. When /dev/shm is missing or shares the
  // home's device, a hard link would succeed, so the test skips.
  if (!fs::is_directory("/dev/shm", ec) || stat_of("/dev/shm").st_dev == stat_of(home_.path()).st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process id in the folder name keeps concurrent runs of this test from sharing files.
  fs::path dir = fs::path("/dev/shm") / ("vaxo-staging-" + std::to_string(::getpid()));
  fs::create_directory(dir);
  const fs::path other = dir / "far.mp4";
  write_file(other, std::string(100000, 'v'));
  ::chmod(other.c_str(), 0644);

  const fs::path staged = staging::prepare_upload_video(other);
  EXPECT_NE(stat_of(staged).st_ino, stat_of(other).st_ino);
  // The copy is owner-only at 0600, while the source keeps its 0644.
  EXPECT_EQ(mode_of(staged), 0600u);
  EXPECT_EQ(mode_of(other), 0644u);
  EXPECT_EQ(read_file(staged), read_file(other));
  staging::cleanup_upload_video(staged);
  EXPECT_FALSE(fs::exists(staged.parent_path()));
  EXPECT_TRUE(fs::exists(other));
  fs::remove_all(dir);
}

TEST_F(Staging, ADirectoryFailsAndLeavesNoFolderBehind) {
  // Four ways of naming a directory, including the file-system root; each one must throw a
  // filesystem_error.
  for (const fs::path& given : {videos_, videos_ / ".", videos_ / "..", fs::path("/")}) {
    EXPECT_THROW(staging::prepare_upload_video(given), fs::filesystem_error) << given;
  }
  // Whether the root gets created on failure is left open, but if it exists it must hold no
  // leftover folder.
  if (fs::exists(root())) {
    EXPECT_TRUE(fs::is_empty(root()));
  }
}

TEST_F(Staging, EveryAttemptGetsItsOwnFolder) {
  std::vector<fs::path> staged(8);
  std::vector<std::thread> threads;
  // Eight threads stage the same video at once. Each lambda writes only its own slot, and the
  // vector is never resized, so the references stay valid.
  for (auto& slot : staged) threads.emplace_back([&] { slot = staging::prepare_upload_video(video_); });
  for (auto& t : threads) t.join();
  std::set<fs::path> folders;
  for (const auto& path : staged) folders.insert(path.parent_path());
  // Eight distinct parent folders: no two concurrent attempts may share a folder.
  EXPECT_EQ(folders.size(), staged.size());
  for (const auto& path : staged) staging::cleanup_upload_video(path);
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(Staging, CleanupLeavesForeignFilesAndNeverThrows) {
  const fs::path staged = staging::prepare_upload_video(video_);
  // A file that cleanup did not stage keeps the folder non-empty. Cleanup then removes only the
  // staged file, keeps the folder and logs one warning.
  write_file(staged.parent_path() / "other.part", "someone else's");
  EXPECT_NO_THROW(staging::cleanup_upload_video(staged));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(read_file(staged.parent_path() / "other.part"), "someone else's");
  EXPECT_EQ(messages(logs_), std::vector<std::string>{WARNING});

  fs::remove(staged.parent_path() / "other.part");
  // This call logs nothing: the staged file is already gone and the now-empty folder is removed.
  // That is why only two warnings are expected after the third call.
  staging::cleanup_upload_video(staged);  // the folder is empty now and goes
  EXPECT_FALSE(fs::exists(staged.parent_path()));
  // Again: the file and its folder are already gone.
  EXPECT_NO_THROW(staging::cleanup_upload_video(staged));
  EXPECT_EQ(messages(logs_), (std::vector<std::string>{WARNING, WARNING}));
  EXPECT_EQ(read_file(video_), "video bytes");
}

TEST_F(Staging, CleanupRefusesPathsOutsideAStagingFolder) {
  const fs::path staged = staging::prepare_upload_video(video_);
  fs::create_directories(root() / "other");
  fs::create_directories(staged.parent_path() / "sub");
  TempDir outside;
  fs::create_directory_symlink(outside.path(), root() / "publish-link");
  // Paths that cleanup must refuse: outside the root, directly in it, in a folder without the
  // "publish-" form, nested deeper, reached through a symlink, or a look-alike beside the root.
  const std::vector<fs::path> victims = {
      video_,                                   // the user's own file
      root() / "loose.mp4",                     // directly in the staging root
      root() / "other" / "clip.mp4",            // a folder that is not an attempt's
      staged.parent_path() / "sub" / "clip.mp4",  // below an attempt's folder
      root() / "publish-link" / "clip.mp4",     // a link posing as an attempt's folder
      home_.path() / "publish-x" / "clip.mp4",  // a look-alike outside the root
  };
  for (const fs::path& victim : victims) write_file(victim, "keep");
  // Names the staging root by way of an attempt's folder, so the root must be refused in this form
  // too.
  const fs::path dotdot = staged.parent_path() / "..";

  for (const fs::path& victim : victims) {
    staging::cleanup_upload_video(victim);
    EXPECT_EQ(read_file(victim), "keep") << victim;
  }
  staging::cleanup_upload_video(dotdot);
  staging::cleanup_upload_video(root());
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_TRUE(fs::exists(staged));
  // One warning per refused call: six victims plus the ".." form and the root, eight in all.
  EXPECT_EQ(messages(logs_).size(), victims.size() + 2);
  for (const std::string& m : messages(logs_)) EXPECT_EQ(m, WARNING);
}
