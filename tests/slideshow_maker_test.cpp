/*
 * Tests a slideshow maker that turns a list of image paths into a silent H.264 video, with each
 * picture scaled down, never up, and centred on black. The first tests check the placement and
 * title-cleaning helpers directly. Most later tests render small generated images, then inspect
 * the result through probe_video and OpenCV decoding: frame counts, canvas size, pixel colours,
 * printed warnings, error messages and files left behind. PrivateTmp, TempDir and TempHome give
 * each test its own temporary, output and data folders, so leftovers and name clashes can be
 * detected.
 */
#include "utils/slideshow_maker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <regex>

#include "conf.hpp"
#include "support/capture.hpp"
#include "support/media_makers.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace sm = vaxo::utils::slideshow_maker;
using vaxo::testing::make_image;
using vaxo::testing::probe_video;
using vaxo::testing::TempDir;
using vaxo::testing::TempHome;

using vaxo::testing::error_of;
using vaxo::testing::stdout_of;

namespace {

const cv::Scalar RED(0, 0, 255), GREEN(0, 255, 0), BLUE(255, 0, 0);

// Seeks by frame index before reading, so each call decodes from a fresh capture and later calls
// do not depend on earlier ones.
cv::Mat frame_at(const std::string& video, int index) {
  cv::VideoCapture capture(video, cv::CAP_FFMPEG);
  capture.set(cv::CAP_PROP_POS_FRAMES, index);
  cv::Mat frame;
  capture.read(frame);
  return frame;
}

// Near the colour, allowing for H.264 and 4:2:0 losses.
bool looks_like(const cv::Mat& frame, int x, int y, cv::Scalar bgr) {
  // at() takes row then column, hence (y, x); a tolerance of 40 per channel absorbs compression
  // drift without confusing any two of RED, GREEN, BLUE and black.
  const cv::Vec3b p = frame.at<cv::Vec3b>(y, x);
  for (int c = 0; c < 3; ++c) {
    if (std::abs(p[c] - bgr[c]) > 40) return false;
  }
  return true;
}

// Points TMPDIR at a folder of the test's own, so leftovers of a conversion can be seen.
struct PrivateTmp {
  // The member is initialised before the constructor body runs, so the folder already exists when
  // TMPDIR is pointed at it.
  TempDir dir{"vaxo-tmpdir-"};
  PrivateTmp() { ::setenv("TMPDIR", dir.path().c_str(), 1); }
  ~PrivateTmp() { ::unsetenv("TMPDIR"); }
  bool empty() const { return fs::is_empty(dir.path()); }
};

// Produces local time as YYYYMMDD_HHMMSS (15 characters), so tests can predict the timestamped
// file names a conversion might choose for a given second.
std::string timestamp_at(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace

TEST(SlideshowMaker, FitsImagesLikeAThumbnailCentredOnBlack) {
  struct Case {
    int w, h, tw, th;
    sm::detail::Placement expected;
  };
  // Each case lists image size, target size, then the expected width, height, x and y. For
  // example, 4000x3000 on 1080x1920 scales by 0.27 to 1080x810, with y = (1920-810)/2 = 555.
  // 500x500 keeps its size because nothing is enlarged, giving x = 290 and y = 710. In 5000x1 the
  // height stays at 1 and y = (100-1)/2 = 49.
  const Case cases[] = {{500, 500, 1080, 1920, {500, 500, 290, 710}},
                        {4000, 3000, 1080, 1920, {1080, 810, 0, 555}},
                        {999, 800, 1000, 800, {999, 800, 0, 0}},
                        {2000, 100, 1000, 800, {1000, 50, 0, 375}},
                        {100, 2000, 1000, 800, {40, 800, 480, 0}},
                        {5000, 1, 100, 100, {100, 1, 0, 49}}};
  for (const auto& c : cases) {
    const auto p = sm::detail::fit_within(c.w, c.h, c.tw, c.th);
    EXPECT_EQ(std::tie(p.width, p.height, p.x, p.y),
              std::tie(c.expected.width, c.expected.height, c.expected.x, c.expected.y))
        << c.w << "x" << c.h << " on " << c.tw << "x" << c.th;
  }
}

TEST(SlideshowMaker, SafeTitleKeepsLettersNumbersBlanksHyphensUnderscores) {
  // Punctuation, slashes, colons and emoji are removed, while full-width digits and numeral
  // letters are kept. The emoji case keeps both surrounding blanks. Titles longer than 50
  // characters are cut to 50.
  const std::pair<std::string, std::string> cases[] = {
      {"我的 旅行！2024", "我的 旅行2024"},
      {"！？。…", ""},
      {"a/b\\c:d", "abcd"},
      {"go-go_ 🚀 ２０ⅻ", "go-go_  ２０ⅻ"},
      {"e\xCC\x81t\xC3\xA9\t", "eté"},  // a combining mark and a tab are dropped
      {std::string(60, 'x'), std::string(50, 'x')},
  };
  for (const auto& [title, safe] : cases) EXPECT_EQ(sm::detail::safe_title(title), safe) << title;
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "字";
  // Sixty three-byte characters are cut to 150 bytes, which shows the limit counts characters
  // rather than bytes.
  EXPECT_EQ(sm::detail::safe_title(chinese).size(), 50u * 3);
}

TEST(SlideshowMaker, WritesSilentH264OnTheFirstExistingImagesSize) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.png").string();
  const std::string first = (dir.path() / "first.jpg").string();
  const std::string small = (dir.path() / "small.png").string();
  const std::string wide = (dir.path() / "wide.jpg").string();
  make_image(first, 64, 48, BLUE);
  make_image(small, 32, 32, RED);
  make_image(wide, 100, 30, GREEN);
  const std::string output = (dir.path() / "out" / "nested" / "show.mp4").string();
  std::string result;
  // The missing image is skipped with a warning and does not set the canvas size, so the 64x48
  // JPEG decides it. The nested output folders do not exist beforehand.
  const std::string printed = stdout_of([&] { result = sm::images_to_video({missing, first, small, wide}, output, 0.5); });
  EXPECT_EQ(result, output);
  EXPECT_EQ(printed, "[WARN] 图片不存在，跳过: " + missing + "\n[OK] 视频已生成: " + output + "\n");

  const auto facts = probe_video(output);
  EXPECT_EQ(facts.codec, "h264");
  EXPECT_EQ(facts.width, 64);
  EXPECT_EQ(facts.height, 48);
  EXPECT_EQ(facts.frame_rate, "24/1");
  // At 0.5 s and 24 fps each image gets 12 frames, so three images give 36 frames and 1.5 s.
  // Frames 0 to 11 show the first image, 12 to 23 the small one and 24 to 35 the wide one.
  EXPECT_EQ(facts.frames, 36);
  EXPECT_NEAR(facts.duration, 1.5, 0.05);
  EXPECT_EQ(facts.audio_streams, 0);
  EXPECT_EQ(facts.pixel_format, "yuv420p");

  EXPECT_TRUE(looks_like(frame_at(output, 6), 32, 24, BLUE));
  const cv::Mat small_frame = frame_at(output, 18);  // 32x32 at (16, 8), not enlarged
  EXPECT_TRUE(looks_like(small_frame, 32, 24, RED));
  EXPECT_TRUE(looks_like(small_frame, 4, 24, cv::Scalar(0, 0, 0)));
  EXPECT_TRUE(looks_like(small_frame, 32, 3, cv::Scalar(0, 0, 0)));
  // 100x30 scaled to width 64 gives a height of 19, and (48-19)/2 rounds down to 14. Rows 6 and 42
  // are therefore outside the picture and must be black.
  const cv::Mat wide_frame = frame_at(output, 30);  // shrunk to 64x19 at (0, 14)
  EXPECT_TRUE(looks_like(wide_frame, 32, 24, GREEN));
  EXPECT_TRUE(looks_like(wide_frame, 2, 24, GREEN));
  EXPECT_TRUE(looks_like(wide_frame, 32, 6, cv::Scalar(0, 0, 0)));
  EXPECT_TRUE(looks_like(wide_frame, 32, 42, cv::Scalar(0, 0, 0)));
}

// Every frame of the video, decoded in order.
std::vector<cv::Mat> all_frames(const std::string& video) {
  cv::VideoCapture capture(video, cv::CAP_FFMPEG);
  std::vector<cv::Mat> frames;
  // Each frame is cloned so the stored Mat keeps its own pixels instead of sharing the buffer that
  // the next read overwrites.
  for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
  return frames;
}

TEST(SlideshowMaker, LetterboxedImagesLandExactlyWhereTheyFit) {
  // White pictures on an odd canvas of 65x49 (encoded as 66x50): every pixel of a frame must be
  // bright inside the fitted rectangle and dark outside it, for every frame of every image.
  TempDir dir;
  struct Shown {
    const char* name;
    int w, h;
    cv::Rect placed;
  };
  // Centring rounds down, so an odd gap leaves the extra pixel on the right and bottom. For
  // example, small.png sits at x = (65-30)/2 = 17 and y = (49-20)/2 = 14. The padding column and
  // row added to reach 66x50 lie outside every rectangle, so they must stay dark.
  const Shown shown[] = {{"first.png", 65, 49, {0, 0, 65, 49}},
                         {"small.png", 30, 20, {17, 14, 30, 20}},  // not enlarged, extra pixel right and below
                         {"wide.jpg", 200, 50, {0, 16, 65, 16}},
                         {"tall.png", 40, 300, {29, 0, 7, 49}},
                         {"first.png", 65, 49, {0, 0, 65, 49}}};
  std::vector<std::string> images;
  for (const auto& s : shown) {
    images.push_back((dir.path() / s.name).string());
    make_image(images.back(), s.w, s.h, cv::Scalar(255, 255, 255));
  }
  const std::string output = (dir.path() / "boxes.mp4").string();
  // 0.125 s at 24 fps is 3 frames, so frame f belongs to image f / 3.
  stdout_of([&] { sm::images_to_video(images, output, 0.125); });  // 3 frames each

  const std::vector<cv::Mat> frames = all_frames(output);
  ASSERT_EQ(frames.size(), 15u);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const cv::Rect placed = shown[f / 3].placed;
    cv::Mat gray;
    cv::cvtColor(frames[f], gray, cv::COLOR_BGR2GRAY);
    ASSERT_EQ(gray.size(), cv::Size(66, 50));
    int wrong = 0;
    for (int y = 0; y < gray.rows; ++y) {
      for (int x = 0; x < gray.cols; ++x) {
        // Counts every pixel whose brightness disagrees with whether it lies inside the expected
        // rectangle; a single misplaced row or column gives a non-zero count.
        if ((gray.at<uchar>(y, x) > 128) != placed.contains({x, y})) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "frame " << f << " of " << shown[f / 3].name;
  }
}

TEST(SlideshowMaker, DefaultsAreFiveSecondsAt24Fps) {
  TempDir dir;
  const std::string image = (dir.path() / "a.png").string();
  make_image(image, 16, 16, RED, /*alpha=*/true);  // transparency is no reason to fail
  const std::string output = (dir.path() / "a.mp4").string();
  stdout_of([&] { sm::images_to_video({image}, output); });
  const auto facts = probe_video(output);
  // With no duration or fps given, one image yields 5 s at 24 fps, which is 120 frames.
  EXPECT_EQ(facts.frames, 120);
  EXPECT_NEAR(facts.duration, 5.0, 0.05);
  EXPECT_EQ(facts.frame_rate, "24/1");
}

TEST(SlideshowMaker, OddSizesGetOneBlackRowOrColumn) {
  TempDir dir;
  const std::string image = (dir.path() / "odd.png").string();
  make_image(image, 33, 17, RED);
  const std::string output = (dir.path() / "odd.mp4").string();
  // 0.25 s at 8 fps gives 2 frames per image, so two images give 4. The 33x17 canvas is padded to
  // the even size 34x18.
  stdout_of([&] { sm::images_to_video({image, image}, output, 0.25, 8); });
  const auto facts = probe_video(output);
  EXPECT_EQ(facts.width, 34);
  EXPECT_EQ(facts.height, 18);
  EXPECT_EQ(facts.frame_rate, "8/1");
  EXPECT_EQ(facts.frames, 4);
}

TEST(SlideshowMaker, FileNamesNeverReachTheEncoderAsOptionsOrPatterns) {
  TempDir dir;
  const std::vector<std::string> names = {"-vf.png", "%03d.png", "concat:a.png", "http:x.png", "a b'\"$.png"};
  for (const auto& n : names) make_image((dir.path() / n).string(), 20, 20, GREEN);
  const fs::path old = fs::current_path();
  // The working directory is changed so the names are passed bare. Their leading hyphens, percent
  // patterns and protocol prefixes would then be misread if they reached the encoder as arguments
  // or patterns. The output name itself also starts with a hyphen.
  fs::current_path(dir.path());
  std::string printed;
  EXPECT_NO_THROW(printed = stdout_of([&] { sm::images_to_video(names, "-y.mp4", 0.25, 4); }));
  fs::current_path(old);
  EXPECT_EQ(printed, "[OK] 视频已生成: -y.mp4\n");
  // Five images at 0.25 s and 4 fps give one frame each.
  EXPECT_EQ(probe_video((dir.path() / "-y.mp4").string()).frames, 5);
}

TEST(SlideshowMaker, RefusesInputsThatGiveNoVideo) {
  TempDir dir;
  PrivateTmp tmp;
  const std::string a = (dir.path() / "a.png").string(), b = (dir.path() / "b.png").string();
  const std::string output = (dir.path() / "out" / "v.mp4").string();
  std::string message;
  // When every image is missing, each one gets a warning and the call then throws. The output
  // folder must not have been created.
  const std::string printed = stdout_of([&] { message = error_of([&] { sm::images_to_video({a, b}, output); }); });
  EXPECT_EQ(message, "没有有效的图片文件");
  EXPECT_EQ(printed, "[WARN] 图片不存在，跳过: " + a + "\n[WARN] 图片不存在，跳过: " + b + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "out"));

  make_image(a, 8, 8, RED);
  // Zero, negative and NaN durations and an fps of 0 are all rejected. 0.02 s at 24 fps is 0.48
  // frames, which is less than one frame, so it is rejected too. Validation must print nothing,
  // create no output and leave TMPDIR empty.
  for (auto [duration, fps] : {std::pair{0.0, 24}, std::pair{0.02, 24}, std::pair{-1.0, 24}, std::pair{std::nan(""), 24}, std::pair{1.0, 0}}) {
    // The structured bindings are copied into named captures because a lambda cannot capture
    // structured bindings directly in C++17.
    EXPECT_EQ(stdout_of([&, duration = duration, fps = fps] {
      EXPECT_THROW(sm::images_to_video({a}, output, duration, fps), std::invalid_argument);
    }), "");
  }
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(tmp.empty());
}

TEST(SlideshowMaker, BrokenImagesFailWithoutLeftovers) {
  TempDir dir;
  PrivateTmp tmp;
  std::vector<std::string> images;
  for (int i = 0; i < 5; ++i) {
    images.push_back((dir.path() / ("i" + std::to_string(i) + ".png")).string());
    make_image(images.back(), 10 + i, 10, BLUE);
  }
  // The third file keeps its .png name but holds text. The error must name that file, and must
  // leave no temporary files, no output and no hidden partial file in the folder.
  vaxo::testing::write_file(images[2], "not an image");
  const std::string output = (dir.path() / "v.mp4").string();
  EXPECT_EQ(error_of([&] { sm::images_to_video(images, output, 0.1); }), "无法读取图片: " + images[2]);
  EXPECT_TRUE(tmp.empty());
  EXPECT_FALSE(fs::exists(output));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "partial output left: " << entry.path();
  }
}

TEST(SlideshowMaker, FoldersAndTheEmptyEntryExistButAreNoImages) {
  TempDir dir;
  const std::string output = (dir.path() / "v.mp4").string();
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // The empty entry names the working directory, as a folder entry names itself.
  for (const std::string& entry : {dir.path().string(), std::string()}) {
    std::string message;
    const std::string printed = stdout_of([&] { message = error_of([&] { sm::images_to_video({entry}, output); }); });
    EXPECT_EQ(message, "无法读取图片: " + dir.path().string()) << "entry '" << entry << "'";
    EXPECT_EQ(printed, "");
  }
  fs::current_path(old);
  EXPECT_FALSE(fs::exists(output));

  TempHome home;
  const std::string base = vaxo::conf::BASE_DIR().string();
  // In the publish path, an empty entry resolves against the data directory, so the error names
  // BASE_DIR itself.
  EXPECT_EQ(error_of([&] { stdout_of([&] { sm::convert_images_to_video_for_publish({""}); }); }), "无法读取图片: " + base);
}

TEST(SlideshowMaker, EncoderFailureKeepsStdoutCleanAndTheOldVideo) {
  TempDir dir;
  const std::string image = (dir.path() / "a.png").string();
  make_image(image, 8, 8, RED);
  const std::string output = (dir.path() / "v.mp4").string();
  stdout_of([&] { sm::images_to_video({image}, output, 0.25); });
  const auto before = fs::file_size(output);
  // A container that cannot hold H.264 video: the encoder refuses it.
  const std::string bad = (dir.path() / "v.srt").string();
  std::string message;
  testing::internal::CaptureStderr();
  const std::string printed = stdout_of([&] { message = error_of([&] { sm::images_to_video({image}, bad, 0.25); }); });
  const std::string mirrored = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "");
  // Only the message prefix is fixed, because the exit code that follows depends on the encoder.
  // The encoder's own stderr output must be forwarded, not printed to stdout.
  EXPECT_EQ(message.rfind("ffmpeg 编码失败（退出码 ", 0), 0u) << message;
  EXPECT_FALSE(mirrored.empty());
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(fs::file_size(output), before);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "partial output left: " << entry.path();
  }
}

TEST(SlideshowMaker, MissingEncoderIsReported) {
  TempDir dir;
  TempDir empty_bin;
  const std::string image = (dir.path() / "a.png").string();
  make_image(image, 8, 8, RED);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", empty_bin.path().c_str(), 1);
  EXPECT_FALSE(sm::check_moviepy_installed());
  const std::string message = error_of([&] { sm::images_to_video({image}, (dir.path() / "v.mp4").string()); });
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(message, "moviepy 未安装，请运行: vaxo --repair-env --with-video\n同时需要安装 ffmpeg");
  EXPECT_TRUE(sm::check_moviepy_installed());
}

TEST(SlideshowMaker, ConversionForPublishingResolvesUnderTheDataDirectory) {
  TempHome home;
  const std::string base = vaxo::conf::BASE_DIR().string();
  fs::create_directories(base + "/images");
  make_image(base + "/images/a.png", 16, 12, RED);
  TempDir outside;
  make_image((outside.path() / "b.jpg").string(), 16, 12, GREEN);
  std::string result;
  const std::string printed = stdout_of([&] {
    // Relative entries resolve under BASE_DIR, and the missing one is warned about under its
    // resolved path. The absolute path outside the data directory is used as given. Two images at
    // the default 5 s give 240 frames and 10 s.
    result = sm::convert_images_to_video_for_publish({"images/./a.png", "images/none.png", (outside.path() / "b.jpg").string()});
  });
  EXPECT_TRUE(std::regex_match(result, std::regex(base + "/videos/converted/converted_\\d{8}_\\d{6}\\.mp4"))) << result;
  EXPECT_EQ(printed, "[WARN] 图片不存在，跳过: " + base + "/images/none.png\n[OK] 视频已生成: " + result + "\n");
  const auto facts = probe_video(result);
  EXPECT_EQ(facts.frames, 240);
  EXPECT_NEAR(facts.duration, 10.0, 0.05);
}

TEST(SlideshowMaker, ConversionsNeverOverwriteEachOther) {
  TempHome home;
  const std::string base = vaxo::conf::BASE_DIR().string();
  make_image(base + "/a.png", 8, 8, RED);
  const std::string folder = base + "/videos/converted/";
  fs::create_directories(folder);
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> taken;
  // Occupies the names for this second and the next two, covering a call that might cross a second
  // boundary. The conversion must then pick a name with an added _2 rather than overwrite these.
  for (std::time_t t = now; t <= now + 2; ++t) {
    taken.push_back(folder + "我的 旅行2024_" + timestamp_at(t) + ".mp4");
    vaxo::testing::write_file(taken.back(), "earlier video");
  }
  std::string result;
  stdout_of([&] { result = sm::convert_images_to_video_for_publish({"a.png"}, "我的 旅行！2024", 0.25); });
  EXPECT_TRUE(std::regex_match(result, std::regex(folder + "我的 旅行2024_\\d{8}_\\d{6}_2\\.mp4"))) << result;
  for (const auto& t : taken) EXPECT_EQ(vaxo::testing::read_file(t), "earlier video");
  // 0.25 s at 24 fps is 6 frames.
  EXPECT_EQ(probe_video(result).frames, 6);

  // A failed conversion leaves no empty placeholder behind.
  stdout_of([&] { EXPECT_THROW(sm::convert_images_to_video_for_publish({"none.png"}, "x"), std::invalid_argument); });
  // Every file in the folder must have content, so a failed conversion must not leave a zero-size
  // reserved name behind.
  for (const auto& entry : fs::directory_iterator(folder)) EXPECT_GT(fs::file_size(entry.path()), 0u) << entry.path();
}
