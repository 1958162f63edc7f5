// Opening the engines: found beside an installed program or in the build tree, and a clear error
// naming the file and the way to install it when one is missing, broken or of another kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/engine_module.hpp"
#include "engines/frame_grabber.hpp"
#include "support/capture.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace em = vaxo::common::engine_module;
using vaxo::testing::error_of;
using vaxo::testing::TempDir;
using vaxo::testing::write_file;
using ::testing::HasSubstr;

namespace {

// VAXO_BUILD_DIR is fixed at compile time. The tests open, and copy, real engines from this
// folder.
const fs::path kBuiltEngines = fs::path(VAXO_BUILD_DIR) / "engines";

TEST(EngineModule, InstalledFolderComesBeforeTheBuildTree) {
  // For a program at /opt/vaxo/bin/vaxo, the installed folder expected is lib/vaxo under
  // /opt/vaxo, with the build tree second.
  const auto folders = em::search_folders("/opt/vaxo/bin/vaxo");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], fs::path("/opt/vaxo/lib/vaxo"));
  EXPECT_EQ(folders[1], kBuiltEngines);
  EXPECT_EQ(em::search_folders("").size(), 1u) << "an unknown program has only the build tree";
}

TEST(EngineModule, OpensTheFirstFolderThatHoldsTheEngine) {
  TempDir empty;
  // The empty folder listed first checks that a folder without the file is passed over, not
  // reported. After the open, the frame grabber's api table must hold its function.
  const em::EngineHeader& header = em::open_engine("vaxo_frames", {empty.path(), kBuiltEngines});
  EXPECT_EQ(header.abi, em::ENGINE_ABI);
  EXPECT_STREQ(header.name, "vaxo_frames");
  EXPECT_NE(vaxo::engines::frame_grabber::api().grab_frames, nullptr);
}

TEST(EngineModule, FailuresNameTheFileAndHowToInstallIt) {
  TempDir dir;
  write_file(dir.path() / "vaxo_slides.so", "not an ELF file");
  // A real engine under another engine's file name loads, but its header names the wrong engine.
  fs::copy_file(kBuiltEngines / "vaxo_frames.so", dir.path() / "vaxo_qr_reader.so");
  const std::string folder = dir.path().string();
  const struct {
    const char* engine;
    const char* expected;
  } cases[] = {
      {"vaxo_vision_client", "engine module vaxo_vision_client.so not found (looked in "},
      {"vaxo_slides", "cannot load engine module "},
      {"vaxo_qr_reader", "is not the vaxo_qr_reader engine of this vaxo build"},
  };
  for (const auto& c : cases) {
    // Every failure kind must carry its own wording, the folder searched and the install command.
    const std::string error = error_of<std::runtime_error>([&] { em::open_engine(c.engine, {dir.path()}); });
    EXPECT_THAT(error, HasSubstr(c.expected)) << c.engine;
    EXPECT_THAT(error, HasSubstr(folder)) << c.engine;
    EXPECT_THAT(error, HasSubstr("cmake --install")) << c.engine;
  }
}

}  // namespace
