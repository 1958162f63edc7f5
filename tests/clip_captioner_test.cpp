// Each case runs in a process of its own (ctest), so a case's TempHome and config.json are what the
// configuration module reads.
#include "utils/clip_captioner.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "conf.hpp"
#include "support/capture.hpp"
#include "support/media_makers.hpp"
#include "support/temp_home.hpp"
#include "support/vision_service.hpp"
#include "common/unicode_text.hpp"

namespace fs = std::filesystem;
namespace cc = vaxo::utils::clip_captioner;
using nlohmann::ordered_json;
using vaxo::testing::FakeVisionService;
using vaxo::testing::TempDir;
using vaxo::testing::TempHome;
using vaxo::testing::read_file;
using vaxo::testing::write_file;

using vaxo::testing::error_of;

namespace {

// This key is written into the settings below. Later cases check that it never appears in an error
// message and that it shows as *** where the service echoes it.
const std::string SECRET = "sk-test-7f3a9c1e5b2d4f60";

void touch(const fs::path& p) { write_file(p, ""); }

// Runs `body` with the working directory at `dir`.
template <typename F>
void in_directory(const fs::path& dir, F body) {
  // The old folder is restored on both a normal return and an exception, and the exception is then
  // rethrown. Without this, a throwing body would leave later code resolving relative paths
  // against the wrong folder.
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  try {
    body();
  } catch (...) {
    fs::current_path(old);
    throw;
  }
  fs::current_path(old);
}

// Takes the first four MD5 bytes of the path text as eight lowercase hex digits, which is the name
// extract_frames gives a video's folder under temp_frames. The path is hashed as written, so
// "clip.mp4" and its absolute form get different folders. Each snprintf writes two digits plus the
// terminating NUL, which is why hex holds three chars.
std::string md5_prefix(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  char hex[3];
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

std::vector<int> indices_in(const std::vector<std::string>& frame_files) {
  std::vector<int> out;
  // frame_index_of_file tells which source frame a saved image shows, so both the choice and the
  // order of frames can be checked.
  for (const auto& f : frame_files) out.push_back(vaxo::testing::frame_index_of_file(f));
  return out;
}

std::vector<std::string> names_of(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  // Keeps only the file names, so lists can be compared without the temporary folder's prefix.
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

void write_settings(const TempHome& home, const ordered_json& settings) {
  // Writes the settings as compact JSON into config.json in the data folder, where the
  // configuration module reads them.
  write_file(home.data_dir() / "config.json", settings.dump());
}

}  // namespace

// ---- folder listing ----

TEST(ClipCaptionerListing, KeepsVideoNamesOfOneLevelInCodePointOrder) {
  TempDir dir;
  // Extensions match regardless of case (MP4, MPEG, Rmvb, WMV), while m4v, ts, 3gp and .part names
  // are left out. ".webm", a name that is only a dot and an extension, still counts. The folder
  // old.avi is listed like a file, and sub/inner.mp4 is not, since only one level is read. Order
  // is by byte: '.' (0x2E) comes before 'M' and 'M' before 'a'; "clip.MP4" precedes "clip10"
  // because '.' < '1'; "clip10" precedes "clip2" because '1' < '2'.
  for (const char* name : {"clip.MP4", "a.mov", "notes.txt", "Movie.mkv", ".webm", "clip10.mp4", "clip2.mp4",
                           "x.MPEG", "y.Rmvb", "z.WMV", "m.m4v", "t.ts", "p.3gp", "q.mp4.part"}) {
    touch(dir.path() / name);
  }
  fs::create_directory(dir.path() / "old.avi");
  touch(dir.path() / "sub" / "inner.mp4");
  const std::string d = dir.path().string();
  const std::vector<std::string> expected = {d + "/.webm",      d + "/Movie.mkv", d + "/a.mov",  d + "/clip.MP4",
                                             d + "/clip10.mp4", d + "/clip2.mp4", d + "/old.avi", d + "/x.MPEG",
                                             d + "/y.Rmvb",     d + "/z.WMV"};
  EXPECT_EQ(cc::get_video_files(d), expected);
  EXPECT_EQ(cc::get_video_files(d + "/"), expected);  // no doubled separator
}

TEST(ClipCaptionerListing, NonFoldersGiveEmptyListsAndRelativeFoldersRelativePaths) {
  TempDir dir;
  touch(dir.path() / "file.mp4");
  touch(dir.path() / "videos" / "a.mp4");
  // A file, a missing path and the empty string all give an empty list instead of an error.
  EXPECT_TRUE(cc::get_video_files((dir.path() / "file.mp4").string()).empty());
  EXPECT_TRUE(cc::get_video_files((dir.path() / "missing").string()).empty());
  EXPECT_TRUE(cc::get_video_files("").empty());
  // A relative folder gives paths joined onto the folder text as it was passed, not made absolute.
  in_directory(dir.path(), [] { EXPECT_EQ(cc::get_video_files("videos"), std::vector<std::string>{"videos/a.mp4"}); });
  fs::create_directory(dir.path() / "empty");
  EXPECT_TRUE(cc::get_video_files((dir.path() / "empty").string()).empty());
}

TEST(ClipCaptionerListing, UnreadableFolderThrows) {
  // Unlike a missing folder, a folder that exists but cannot be read throws. The case is skipped
  // for root because permission bits do not stop it.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  fs::create_directory(dir.path() / "locked");
  ::chmod((dir.path() / "locked").c_str(), 0);
  EXPECT_THROW(cc::get_video_files((dir.path() / "locked").string()), fs::filesystem_error);
}

// ---- video config file ----

TEST(ClipCaptionerConfig, PathRule) {
  // The last extension of the file name is swapped for .json, or .json is appended when there is
  // none. A dot in a folder name such as "/my.videos" is ignored and a trailing dot is dropped.
  // The stem keeps its case, and a name that is only ".mp4" becomes ".json".
  const std::pair<const char*, const char*> cases[] = {
      {"/videos/clip.mp4", "/videos/clip.json"},   {"/videos/clip.tar.mp4", "/videos/clip.tar.json"},
      {"/videos/CLIP.MP4", "/videos/CLIP.json"},   {"/videos/clip", "/videos/clip.json"},
      {"/my.videos/clip", "/my.videos/clip.json"}, {"/videos/.mp4", "/videos/.json"},
      {"/videos/clip.", "/videos/clip.json"},      {"clip.MOV", "clip.json"},
      {"clip", "clip.json"}};
  for (const auto& [video, config] : cases) EXPECT_EQ(cc::get_config_file_path(video), config) << video;
}

TEST(ClipCaptionerConfig, SaveWritesTheExactLayoutAndReplacesTheFile) {
  TempDir dir;
  const std::string video = (dir.path() / "clip.mp4").string();  // the video need not exist
  // Saving returns the config path, and the second save replaces the first file's content
  // entirely.
  EXPECT_EQ(cc::save_video_config(video, "旧", "旧的"), (dir.path() / "clip.json").string());
  EXPECT_EQ(cc::save_video_config(video, "标题", "描述 \"引号\"\n"), (dir.path() / "clip.json").string());
  const std::string text = read_file(dir.path() / "clip.json");
  // The layout fixes several things: two-space indents and the key order title, desc,
  // generated_at, video_file. Quotes and newlines get standard escaping. The timestamp has seconds
  // precision, optional microseconds and no zone, and the video is named by its file name without
  // its folder.
  const std::regex layout(
      "\\{\n  \"title\": \"标题\",\n  \"desc\": \"描述 \\\\\"引号\\\\\"\\\\n\",\n"
      "  \"generated_at\": \"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{6})?\",\n"
      "  \"video_file\": \"clip.mp4\"\n\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  const ordered_json loaded = cc::load_video_config(video);
  EXPECT_EQ(loaded["title"], "标题");
  EXPECT_EQ(loaded["desc"], "描述 \"引号\"\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
}

TEST(ClipCaptionerConfig, SaveRefusesMissingFolderAndFolderInTheWay) {
  TempDir dir;
  const fs::path missing = dir.path() / "nowhere" / "clip.mp4";
  // Saving into a missing folder throws and does not create that folder.
  EXPECT_THROW(cc::save_video_config(missing.string(), "t", "d"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  fs::create_directory(dir.path() / "clip.json");
  const std::string video = (dir.path() / "clip.mp4").string();
  // A folder named clip.json counts as an existing config, yet loading and saving both throw and
  // leave the folder in place.
  EXPECT_TRUE(cc::config_exists(video));
  EXPECT_THROW(cc::load_video_config(video), fs::filesystem_error);
  EXPECT_THROW(cc::save_video_config(video, "t", "d"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(dir.path() / "clip.json"));
}

TEST(ClipCaptionerConfig, LoadGivesWhatTheFileHolds) {
  TempDir dir;
  const std::string video = (dir.path() / "v.mp4").string();
  const fs::path config = dir.path() / "v.json";
  // A missing config gives a null value, not an error.
  EXPECT_TRUE(cc::load_video_config(video).is_null());
  EXPECT_FALSE(cc::config_exists(video));
  // Any JSON value is returned as it stands: null, an array, or an object with empty texts or
  // extra keys.
  const std::pair<std::string, ordered_json> cases[] = {
      {"null", nullptr},
      {"[]", ordered_json::array()},
      {"{\"title\": \"\", \"desc\": \"\"}", {{"title", ""}, {"desc", ""}}},
      {"{\"desc\": \"d\", \"extra\": 1, \"title\": \"t\"}", {{"desc", "d"}, {"extra", 1}, {"title", "t"}}},
  };
  for (const auto& [content, expected] : cases) {
    write_file(config, content);
    EXPECT_EQ(cc::load_video_config(video), expected) << content;
    // Comparing the dumps pins the member order as written in the file, which ordered_json keeps.
    EXPECT_EQ(cc::load_video_config(video).dump(), expected.dump()) << "member order of " << content;
  }
}

TEST(ClipCaptionerConfig, LoadRefusesBrokenFiles) {
  TempDir dir;
  const std::string video = (dir.path() / "v.mp4").string();
  // An empty file, a leading byte order mark and truncated text each throw parse_error.
  for (const std::string& content : {std::string(""), std::string("\xEF\xBB\xBF{}"), std::string("{\"title\": ")}) {
    write_file(dir.path() / "v.json", content);
    EXPECT_THROW(cc::load_video_config(video), ordered_json::parse_error) << content;
  }
  write_file(dir.path() / "v.json", "{\"title\": \"\xFF\"}");
  // Invalid UTF-8 inside a string throws std::invalid_argument, a different type from the syntax
  // errors above.
  EXPECT_THROW(cc::load_video_config(video), std::invalid_argument);
  // What the library alone would accept, or overflow the stack on when copying.
  for (const std::string& content : {std::string("{\"title\": \"t\"}\0junk", 19),
                                     "{\"title\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
    // The first content is 19 bytes: the 14-byte object, a NUL, then "junk", so the NUL counts as
    // text after the value. The second nests 100000 arrays. Both end in parse_error rather than a
    // partial value or a crash.
    write_file(dir.path() / "v.json", content);
    EXPECT_THROW(cc::load_video_config(video), ordered_json::parse_error) << content.substr(0, 20);
  }
  // The error names the place, not the text it stopped at.
  write_file(dir.path() / "v.json", "{\"title\": \"私密标题");
  const std::string message = error_of<ordered_json::parse_error>([&] { cc::load_video_config(video); });
  EXPECT_EQ(message.find("私密标题"), std::string::npos) << message;
  EXPECT_NE(message.find("at byte"), std::string::npos) << message;
}

TEST(ClipCaptionerConfig, LoadRefusesAFifoWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "v.json").c_str(), 0600), 0);
  // A FIFO counts as an existing config, but loading it throws at once instead of waiting for a
  // writer.
  EXPECT_TRUE(cc::config_exists((dir.path() / "v.mp4").string()));
  EXPECT_THROW(cc::load_video_config((dir.path() / "v.mp4").string()), fs::filesystem_error);
}

TEST(ClipCaptionerConfig, DanglingLinkCountsAsAbsent) {
  TempDir dir;
  fs::create_symlink(dir.path() / "gone.json", dir.path() / "v.json");
  const std::string video = (dir.path() / "v.mp4").string();
  // Existence follows the link, so a link to nothing is the same as having no config and loads as
  // null.
  EXPECT_FALSE(cc::config_exists(video));
  EXPECT_TRUE(cc::load_video_config(video).is_null());
}

// ---- frames ----

TEST(ClipCaptionerFrames, PositionRule) {
  struct Case {
    long count;
    int n;
    std::vector<long> positions;
  };
  // In these cases, three frames means first, count/2 and count−1: 100 → 0, 50, 99; 101 → 0, 50,
  // 100; 4 → 0, 2, 3. Other counts step by count/n from 0: 10 frames with 4 asked gives step 2 and
  // 0, 2, 4, 6; 9 frames with 2 asked gives step 4 and 0, 4. A video with fewer frames than asked
  // gives every frame (2 → 0, 1), and asking for none gives none.
  const Case cases[] = {{2, 3, {0, 1}},        {1, 3, {0}},          {100, 3, {0, 50, 99}}, {101, 3, {0, 50, 100}},
                        {4, 3, {0, 2, 3}},     {3, 3, {0, 1, 2}},    {10, 4, {0, 2, 4, 6}}, {7, 5, {0, 1, 2, 3, 4}},
                        {9, 2, {0, 4}},        {9, 1, {0}},          {9, 0, {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(cc::detail::frame_positions(c.count, c.n), c.positions) << c.count << " frames, count " << c.n;
  }
}

TEST(ClipCaptionerFrames, SavesTheChosenFramesInTheVideosFolder) {
  TempHome home;
  TempDir media;
  const std::string video = (media.path() / "hundred.avi").string();
  vaxo::testing::make_indexed_video(video, 100);
  // The folder is BASE_DIR/temp_frames/ plus the path's hash prefix. Three frames are saved by
  // default, at 0, 50 and 99 of the hundred.
  const std::string folder = cc::extract_frames(video);
  EXPECT_EQ(folder, vaxo::conf::BASE_DIR().string() + "/temp_frames/" + md5_prefix(video));
  const auto files = cc::get_frame_files(folder);
  EXPECT_EQ(names_of(files), (std::vector<std::string>{"frame_0.jpg", "frame_1.jpg", "frame_2.jpg"}));
  EXPECT_EQ(indices_in(files), (std::vector<int>{0, 50, 99}));
  EXPECT_EQ(cv::imread(files[0]).size(), cv::Size(160, 16));  // the decoded size, unchanged

  // A later extraction with fewer frames replaces its own files and leaves the others.
  EXPECT_EQ(cc::extract_frames(video, 5), folder);
  EXPECT_EQ(indices_in(cc::get_frame_files(folder)), (std::vector<int>{0, 20, 40, 60, 80}));
  EXPECT_EQ(cc::extract_frames(video, 2), folder);
  EXPECT_EQ(indices_in(cc::get_frame_files(folder)), (std::vector<int>{0, 50, 40, 60, 80}));
}

TEST(ClipCaptionerFrames, ShortVideosAndZeroCount) {
  TempHome home;
  TempDir media;
  const std::string two = (media.path() / "two.avi").string();
  vaxo::testing::make_indexed_video(two, 2);
  // A two-frame video gives both of its frames, although three are asked for by default.
  EXPECT_EQ(indices_in(cc::get_frame_files(cc::extract_frames(two))), (std::vector<int>{0, 1}));
  const std::string ten = (media.path() / "ten.avi").string();
  vaxo::testing::make_indexed_video(ten, 10);
  // Asking for none saves nothing and leaves the new folder empty.
  EXPECT_TRUE(cc::get_frame_files(cc::extract_frames(ten, 0)).empty());
  EXPECT_EQ(indices_in(cc::get_frame_files(cc::extract_frames(ten, 4))), (std::vector<int>{0, 2, 4, 6}));
}

TEST(ClipCaptionerFrames, RelativeAndH264Videos) {
  TempHome home;
  TempDir media;
  vaxo::testing::make_ffmpeg_video((media.path() / "clip.mp4").string(), 64, 48, 10, 2.0);
  in_directory(media.path(), [] {
    // The folder name hashes the relative path text. An H.264 video in an mp4 container decodes to
    // the default three frames.
    const std::string folder = cc::extract_frames("clip.mp4");
    EXPECT_EQ(fs::path(folder).filename(), md5_prefix("clip.mp4"));
    EXPECT_EQ(cc::get_frame_files(folder).size(), 3u);
  });
}

TEST(ClipCaptionerFrames, UnopenableVideoLeavesItsEmptyFolder) {
  TempHome home;
  TempDir media;
  const std::string missing = (media.path() / "none.mp4").string();
  // The folder is made before the video is opened, so a failed open leaves it behind, empty. The
  // error text ends with the path as given.
  EXPECT_EQ(error_of([&] { cc::extract_frames(missing); }), "无法打开视频文件: " + missing);
  const fs::path folder = vaxo::conf::BASE_DIR() / "temp_frames" / md5_prefix(missing);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));

  const std::string text = (media.path() / "notes.mp4").string();
  write_file(text, "not a video");
  // A file with a video extension but other content fails the same way.
  EXPECT_EQ(error_of([&] { cc::extract_frames(text); }), "无法打开视频文件: " + text);

  // Names that look like network addresses or sequence patterns stay plain files.
  for (const char* name : {"http://127.0.0.1:1/x.mp4", "img%03d.jpg"}) {
    // Both fail with the plain open error, with the name shown as given.
    EXPECT_EQ(error_of([&] { cc::extract_frames(name); }), "无法打开视频文件: " + std::string(name));
  }
}

TEST(ClipCaptionerFrames, APlaylistPosingAsAVideoFetchesNothing) {
  TempHome home;
  FakeVisionService server;
  TempDir media;
  const std::string video = (media.path() / "clip.mp4").string();
  // The file is a playlist naming a segment on the local server. Extraction throws and the server
  // records no request, so the listed segment is never fetched.
  write_file(video, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + server.origin() + "/seg.ts\n#EXT-X-ENDLIST\n");
  EXPECT_THROW(cc::extract_frames(video), std::runtime_error);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClipCaptionerFrames, FileInTheWayOfTheFrameRootThrows) {
  TempHome home;
  write_file(home.data_dir() / "temp_frames", "");
  // Making the frame root fails before the video is opened, so the filesystem error comes out
  // instead of the open error.
  EXPECT_THROW(cc::extract_frames("/nowhere.mp4"), fs::filesystem_error);
}

TEST(ClipCaptionerFrames, ListingAndCleanup) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) touch(dir.path() / ("frame_" + std::to_string(i) + ".jpg"));
  touch(dir.path() / "FRAME_1.JPG");
  touch(dir.path() / "frame_1.jpeg");
  touch(dir.path() / "frame_1.png");
  fs::create_directory(dir.path() / "frame_x.png");
  // Only names that start with lower-case "frame_" and end in .jpg or .png are kept, including a
  // folder named frame_x.png. Order is by byte, so frame_10 comes before frame_2.
  EXPECT_EQ(names_of(cc::get_frame_files(dir.path().string())),
            (std::vector<std::string>{"frame_0.jpg", "frame_1.jpg", "frame_1.png", "frame_10.jpg", "frame_11.jpg",
                                      "frame_2.jpg", "frame_3.jpg", "frame_4.jpg", "frame_5.jpg", "frame_6.jpg",
                                      "frame_7.jpg", "frame_8.jpg", "frame_9.jpg", "frame_x.png"}));
  // A missing folder lists as empty.
  EXPECT_TRUE(cc::get_frame_files((dir.path() / "missing").string()).empty());

  // Cleanup ignores an empty path and a missing folder, and removes an existing folder with
  // everything below it.
  cc::cleanup_frames_dir("");
  cc::cleanup_frames_dir((dir.path() / "missing").string());
  const fs::path tree = dir.path() / "frames";
  touch(tree / "deep" / "frame_0.jpg");
  cc::cleanup_frames_dir(tree.string());
  EXPECT_FALSE(fs::exists(tree));
}

// ---- parallel extraction ----

struct Call {
  std::string video, folder;
  std::optional<std::string> error;
  // Records which thread made each callback, so the case can show that all of them run on the
  // calling thread.
  std::thread::id thread;
};

TEST(ClipCaptionerParallel, ReportsEveryVideoOnTheCallingThread) {
  TempHome home;
  TempDir media;
  std::vector<std::string> videos;
  for (int i = 0; i < 3; ++i) {
    videos.push_back((media.path() / ("v" + std::to_string(i) + ".avi")).string());
    vaxo::testing::make_indexed_video(videos.back(), 5 + i);
  }
  const std::string bad = (media.path() / "missing.mp4").string();
  videos.push_back(bad);
  std::vector<Call> calls;
  // extract_all_frames_parallel calls back once per video, passing the video, its folder and an
  // optional error.
  const auto results = cc::extract_all_frames_parallel(videos, [&](const auto& v, const auto& f, const auto& e) {
    calls.push_back({v, f, e, std::this_thread::get_id()});
  });
  ASSERT_EQ(results.size(), 4u);
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
    // The result keeps its entries in the order the videos finished, which is also the callback
    // order, and maps each video to its folder.
    EXPECT_EQ(results.begin()[i].first, calls[i].video) << "results follow completion order";
    EXPECT_EQ(results.at(calls[i].video), calls[i].folder);
  }
  // A failed video maps to an empty folder, and its callback carries the open error text.
  EXPECT_EQ(results.at(bad), "");
  for (const auto& c : calls) {
    if (c.video == bad) {
      EXPECT_EQ(c.error, "无法打开视频文件: " + bad);
    } else {
      EXPECT_EQ(c.error, std::nullopt);
      EXPECT_EQ(cc::get_frame_files(c.folder).size(), 3u);
    }
  }
  // An empty list gives an empty result and no callback.
  EXPECT_TRUE(cc::extract_all_frames_parallel({}, [&](auto&&...) { ADD_FAILURE(); }).empty());
}

TEST(ClipCaptionerParallel, DuplicatesShareOneEntry) {
  TempHome home;
  TempDir media;
  const std::string video = (media.path() / "v.avi").string();
  vaxo::testing::make_indexed_video(video, 4);
  int calls = 0;
  // The same video listed twice is called back twice but leaves a single entry in the result.
  const auto results = cc::extract_all_frames_parallel({video, video}, [&](auto&&...) { ++calls; });
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results.at(video).empty());
}

TEST(ClipCaptionerParallel, FailingCallbackEndsTheBatchAfterItsTasks) {
  TempHome home;
  TempDir media;
  std::vector<std::string> videos;
  for (int i = 0; i < 6; ++i) {
    videos.push_back((media.path() / ("v" + std::to_string(i) + ".avi")).string());
    vaxo::testing::make_indexed_video(videos.back(), 4);
  }
  std::vector<Call> calls;
  // The thrown text is what leaves the batch, and no callback for the other five videos is
  // recorded.
  EXPECT_EQ(error_of([&] {
              cc::extract_all_frames_parallel(videos, [&](const auto& v, const auto& f, const auto& e) {
                calls.push_back({v, f, e, {}});
                throw std::runtime_error("回调失败");
              });
            }),
            "回调失败");
  ASSERT_EQ(calls.size(), 2u);  // success, then the failure call with its own error
  EXPECT_EQ(calls[0].video, calls[1].video);
  EXPECT_EQ(calls[0].error, std::nullopt);
  EXPECT_EQ(calls[1].folder, "");
  EXPECT_EQ(calls[1].error, "回调失败");
  // Every submitted extraction ran to its end before the error left.
  for (const auto& v : videos) {
    EXPECT_EQ(cc::get_frame_files((vaxo::conf::BASE_DIR() / "temp_frames" / md5_prefix(v)).string()).size(), 3u);
  }
}

// ---- captioning ----

TEST(ClipCaptionerCaption, Base64OfTheWholeFile) {
  TempDir dir;
  write_file(dir.path() / "a.bin", std::string("\x00\xFFhello", 7));
  // The whole file is encoded, NUL and 0xFF bytes included: 00 FF 68 → "AP9o", 65 6C 6C → "ZWxs",
  // and the lone 6F pads to "bw==".
  EXPECT_EQ(cc::encode_image_to_base64((dir.path() / "a.bin").string()), "AP9oZWxsbw==");
  // A missing file throws rather than giving an empty text.
  EXPECT_THROW(cc::encode_image_to_base64((dir.path() / "none").string()), fs::filesystem_error);
}

TEST(ClipCaptionerCaption, PromptHasItsLinesAndTheVideoName) {
  const std::string prompt = cc::detail::build_prompt("");
  // The length counts code points, not bytes, and the prompt has 32 line breaks.
  EXPECT_EQ(vaxo::common::unicode_text::length(prompt), 436u);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 32);
  const std::string named = cc::detail::build_prompt("新品.mp4");
  // The file name sits in a paragraph of its own just before the output-format section.
  EXPECT_NE(named.find("\n\n视频文件名：新品.mp4\n\n【输出格式】\n返回JSON：{\"title\": \"标题\", \"desc\": \"描述\"}\n"),
            std::string::npos);
  // The last line is 22 characters, or 66 bytes in UTF-8, and it sits exactly at the end, so the
  // prompt has no trailing line break.
  EXPECT_EQ(named.rfind("每次换一种表达方式，不要照搬示例！不要重复！"), named.size() - 66);
}

TEST(ClipCaptionerCaption, SendsTheRequestTheServiceExpects) {
  TempHome home;
  write_settings(home, {{"zhipu_api_key", SECRET}, {"zhipu_vision_model", "glm-test-model"}});
  FakeVisionService service;
  service.install();
  service.reply_with_content("```json\n{\"title\": \"画质绝了\", \"desc\": \"细节清楚\"}\n```");
  TempDir dir;
  std::vector<std::string> frames;
  for (int i = 0; i < 4; ++i) frames.push_back((dir.path() / ("frame_" + std::to_string(i) + ".jpg")).string());
  write_file(frames[1], "second");
  write_file(frames[2], "third");
  // frames[0] is never written, so reading it would fail. Of the four paths, only the second and
  // third are read and sent, and the fenced JSON in the reply is parsed.
  write_file(frames[3], "fourth");  // beyond the first three: never read
  EXPECT_EQ(cc::analyze_frames_with_glm4v(frames, "clip.mp4"), std::make_pair(std::string("画质绝了"), std::string("细节清楚")));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/paas/v4/chat/completions");
  EXPECT_EQ(requests[0].authorization, "Bearer " + SECRET);
  EXPECT_EQ(requests[0].content_type, "application/json");
  ordered_json expected = {
      {"model", "glm-test-model"},
      {"messages",
       {{{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", cc::detail::build_prompt("clip.mp4")}},
           {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,c2Vjb25k"}}}},
           {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,dGhpcmQ="}}}}}}}}},
      {"temperature", 0.7},
      {"max_tokens", 400}};
  // The body is compared byte for byte, which pins the key order and the prompt holding the video
  // name. Each image is a data URL labelled image/png whatever the file is, with "second" →
  // c2Vjb25k and "third" → dGhpcmQ=. It also pins temperature 0.7 and max_tokens 400.
  EXPECT_EQ(requests[0].body, expected.dump());
}

TEST(ClipCaptionerCaption, NoFramesStillSendsTheTextPart) {
  TempHome home;
  write_settings(home, {{"zhipu_api_key", SECRET}});
  FakeVisionService service;
  service.install();
  service.reply_with_content("{\"desc\": \"描述\", \"title\": \"  \"}");
  // A title of spaces is returned as is, and the key order of the reply does not matter. With no
  // frames, the content holds only the text part.
  EXPECT_EQ(cc::analyze_frames_with_glm4v({}, "v.mp4"), std::make_pair(std::string("  "), std::string("描述")));
  const auto body = ordered_json::parse(service.requests().at(0).body);
  // Without a model in the settings, the default model name is sent.
  EXPECT_EQ(body["model"], "glm-4v-plus");
  EXPECT_EQ(body["messages"][0]["content"].size(), 1u);
}

TEST(ClipCaptionerCaption, MissingKeyStopsBeforeAnythingIsRead) {
  TempHome home;
  FakeVisionService service;
  service.install();
  TempDir dir;  // a folder as a frame would fail to read, so reaching it would show
  // A missing key fails before any frame is read and before any request is sent.
  EXPECT_EQ(error_of([&] { cc::analyze_frames_with_glm4v({dir.path().string()}, "v.mp4"); }),
            "未配置 ZHIPU_API_KEY，请在 conf 中设置智谱 AI API Key");
  EXPECT_TRUE(service.requests().empty());
}

TEST(ClipCaptionerCaption, FindsTheCaptionObjectInAReply) {
  // In these cases a fenced block is taken first, with or without the json tag. A broken fenced
  // block falls back to an object later in the text that begins with the title key. A reply that
  // is JSON as a whole is taken as it is, even an array.
  const std::pair<std::string, ordered_json> found[] = {
      {"好的：\n```json\n{\"title\": \"t\", \"desc\": \"d\"}\n```\n希望喜欢", {{"title", "t"}, {"desc", "d"}}},
      {"```\n{\"title\": \"a\", \"desc\": \"b\"}```", {{"title", "a"}, {"desc", "b"}}},
      {"```json\n{坏的}\n``` 另见 {\"title\": \"flat\", \"x\": 1, \"desc\": \"d\"}",
       {{"title", "flat"}, {"x", 1}, {"desc", "d"}}},
      {"{\"desc\": \"d\", \"title\": \"t\"}", {{"desc", "d"}, {"title", "t"}}},
      {"[1]", {1}},
  };
  for (const auto& [reply, expected] : found) EXPECT_EQ(cc::detail::find_caption_json(reply), expected) << reply;
  // These give null: an object in prose that starts with desc, an empty object, text with no JSON,
  // and a broken title-first object even when a valid one follows it.
  for (const char* reply : {"前言 {\"desc\": \"d\", \"title\": \"t\"} 后记", "{}", "没有 JSON",
                                  "{\"title\": \"a\" \"desc\": 1} {\"title\": \"b\", \"desc\": \"c\"}"}) {
    EXPECT_TRUE(cc::detail::find_caption_json(reply).is_null()) << reply;
  }
}

TEST(ClipCaptionerCaption, ReplyFailuresAreWrapped) {
  TempHome home;
  write_settings(home, {{"zhipu_api_key", SECRET}});
  FakeVisionService service;
  service.install();
  // Every failure carries the same prefix. When no caption object is found, the reply is trimmed
  // and shown. An empty desc counts as missing, a non-text title has its own message, and an array
  // is printed compactly as [1,2].
  const std::pair<std::string, std::string> cases[] = {
      {"  {}\n", "调用智谱 AI API 失败: 无法解析 API 返回的 JSON: {}"},
      {" 看图 {\"desc\": \"d\", \"title\": \"t\"} 完 ", "调用智谱 AI API 失败: 无法解析 API 返回的 JSON: 看图 {\"desc\": \"d\", \"title\": \"t\"} 完"},
      {"{\"title\": \"t\", \"desc\": \"\"}", "调用智谱 AI API 失败: API 返回结果缺少 title 或 desc 字段"},
      {"{\"title\": \"t\"}", "调用智谱 AI API 失败: API 返回结果缺少 title 或 desc 字段"},
      {"{\"title\": 5, \"desc\": \"d\"}", "调用智谱 AI API 失败: API 返回的 title 和 desc 必须是文本"},
      {"[1, 2]", "调用智谱 AI API 失败: API 返回的 JSON 不是对象: [1,2]"},
  };
  for (const auto& [content, message] : cases) {
    service.reply_with_content(content);
    EXPECT_EQ(error_of([] { cc::analyze_frames_with_glm4v({}, "v.mp4"); }), message) << content;
  }
  // A reply nested a million deep would overflow the stack when printed into the error.
  service.reply_with_content(std::string(1000000, '[') + std::string(1000000, ']'));
  // Only the prefix and the start of the reply are checked; the full message is not compared.
  EXPECT_EQ(error_of([] { cc::analyze_frames_with_glm4v({}, "v.mp4"); }).rfind("调用智谱 AI API 失败: 无法解析 API 返回的 JSON: [[[", 0),
            0u);
  // A well-formed body without choices gets its own message.
  service.reply_raw(200, "{\"choices\": []}");
  EXPECT_EQ(error_of([] { cc::analyze_frames_with_glm4v({}, "v.mp4"); }),
            "调用智谱 AI API 失败: API 返回结果中没有 choices[0].message.content");
  service.reply_raw(200, "<html>");
  // A body that is not JSON fails with a different prefix, outside the usual wrapping.
  EXPECT_EQ(error_of([] { cc::analyze_frames_with_glm4v({}, "v.mp4"); }).rfind("解析 API 返回结果失败: ", 0), 0u);
}

TEST(ClipCaptionerCaption, TheKeyNeverShowsInAnError) {
  TempHome home;
  write_settings(home, {{"zhipu_api_key", SECRET}});
  FakeVisionService service;
  service.install();
  // The service's own message is shown with the key replaced by ***.
  service.reply_raw(401, "{\"error\": {\"code\": \"1002\", \"message\": \"令牌无效: Bearer " + SECRET + "\"}}");
  std::string message = error_of([] { cc::analyze_frames_with_glm4v({}, "v.mp4"); });
  EXPECT_EQ(message, "调用智谱 AI API 失败: 服务返回 HTTP 401: 令牌无效: Bearer ***");
  service.reply_with_content("echo " + SECRET);
  message = error_of([] { cc::analyze_frames_with_glm4v({}, "v.mp4"); });
  // Neither echoed content nor a raw non-JSON body lets the key into the message.
  EXPECT_EQ(message.find(SECRET), std::string::npos) << message;
  service.reply_raw(200, "not json " + SECRET);
  message = error_of([] { cc::analyze_frames_with_glm4v({}, "v.mp4"); });
  EXPECT_EQ(message.find(SECRET), std::string::npos) << message;
}

TEST(ClipCaptionerCaption, TransportFailuresAreWrappedAndBounded) {
  TempHome home;
  write_settings(home, {{"zhipu_api_key", SECRET}});
  FakeVisionService service;
  service.install();
  service.reply_with_content("{\"title\": \"t\", \"desc\": \"d\"}");
  service.delay(std::chrono::milliseconds(1500));
  // request_limits is shared state, and this change lasts for the rest of the process. Cutting the
  // total to 200 ms against a 1500 ms delay makes the call give up well within 1200 ms, as a
  // wrapped request failure.
  cc::detail::request_limits().total_ms = 200;
  const auto started = std::chrono::steady_clock::now();
  std::string message = error_of([] { cc::analyze_frames_with_glm4v({}, "v.mp4"); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
  EXPECT_EQ(message.rfind("调用智谱 AI API 失败: 请求失败: ", 0), 0u) << message;

  // Plain http leaves this machine for no one: refused before any connection.
  ::setenv("ZHIPUAI_BASE_URL", "http://open.bigmodel.example/api", 1);
  // The refused address is shown in full, as the base followed by /chat/completions.
  EXPECT_EQ(error_of([] { cc::analyze_frames_with_glm4v({}, "v.mp4"); }),
            "调用智谱 AI API 失败: 服务地址必须使用 https: http://open.bigmodel.example/api/chat/completions");
  ::setenv("ZHIPUAI_BASE_URL", "http://127.0.0.1:1/api", 1);  // nothing listens there
  // Plain http to the loopback address passes that check. With nothing listening, the connection
  // fails, again without the key in the text.
  message = error_of([] { cc::analyze_frames_with_glm4v({}, "v.mp4"); });
  EXPECT_EQ(message.rfind("调用智谱 AI API 失败: 请求失败: ", 0), 0u) << message;
  EXPECT_EQ(message.find(SECRET), std::string::npos);
}

TEST(ClipCaptionerCaption, DefaultServiceAddress) {
  ::unsetenv("ZHIPUAI_BASE_URL");
  // With ZHIPUAI_BASE_URL unset, the built-in https address is used.
  EXPECT_EQ(cc::detail::service_base_url(), "https://open.bigmodel.cn/api/paas/v4");
}
