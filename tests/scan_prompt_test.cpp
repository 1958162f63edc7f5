/*
 * Tests for the scan-prompt helpers, which cover building timestamped image paths beside an
 * account file, saving data-URL images, removing them, decoding a QR code from an image, printing
 * a code to a terminal with an ASCII fallback, and the session_qrcode scope that saves an image,
 * refreshes it on each poll and removes the last one at exit. The base64 and qr_png helpers render
 * a real symbol into a data URL, so the decode test runs through save and decode together. The
 * fake stream buffers stand in for a legacy code page and a dead device. InertPage and Saver stand
 * in for a browser page and a login page's save callback, and Saver records each call so the tests
 * can check the previous path the scope passes on.
 */
#include "utils/scan_prompt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace sp = vaxo::utils::scan_prompt;
using vaxo::testing::read_file;
using vaxo::testing::TempDir;
using vaxo::testing::write_file;

namespace {

// Standard base64 with '=' padding, so tests can build data URLs from any binary content. For
// example, "hi" (0x68 0x69) takes the two-byte branch: v = 0x686900, and shifts 18, 12 and 6 give
// 26, 6 and 36, which is "aGk" plus "=", the literal the later tests use.
std::string base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Only whole three-byte groups are taken here (i + 2 < size). The remainder of zero, one or two
  // bytes is handled below.
  for (; i + 2 < bytes.size(); i += 3) {
    // Casting each byte to unsigned char first stops sign extension for bytes at or above 0x80,
    // such as the 0xFF bytes in the JPEG case.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  // One byte left: its 8 bits fill two characters, and two pad characters follow.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int shift : {18, 12, 6}) out += alphabet[(v >> shift) & 63];
    out += "=";
  }
  return out;
}

// The symbol as a PNG with a quiet zone, the way a login page delivers one.
std::string qr_png(const std::string& content) {
  const sp::EncodedSymbol symbol(content);
  // The matrix is square, with n rows of n entries, and true marks a dark module, which is drawn
  // black below.
  const int n = static_cast<int>(symbol.matrix().size());
  // Each module is 8 by 8 pixels, with a 4-module white margin on every side. A 21-module symbol
  // gives (21 + 8) * 8 = 232 pixels square.
  constexpr int scale = 8, quiet = 4;
  cv::Mat image((n + 2 * quiet) * scale, (n + 2 * quiet) * scale, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (symbol.matrix()[y][x]) {
        cv::rectangle(image, cv::Rect((x + quiet) * scale, (y + quiet) * scale, scale, scale), cv::Scalar(0, 0, 0),
                      cv::FILLED);
      }
    }
  }
  std::vector<uchar> png;
  // The encoded PNG bytes become a std::string so that they can go straight to base64.
  cv::imencode(".png", image, png);
  return std::string(png.begin(), png.end());
}

// Splits on '\n' and drops the newline. A trailing newline adds no empty last entry, but a leading
// "\n" gives an empty first entry, which the printing tests check as lines[0].
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A stream in a legacy code page: it takes ASCII and CJK but refuses the block characters (U+2580..).
class LegacyCodePageBuf : public std::stringbuf {
 protected:
  // Looks for the lead bytes 0xE2 0x96 that start the UTF-8 form of U+2580..U+25BF. It stores only
  // the bytes before them and returns that short count, which std::ostream treats as a failed
  // write. CJK text starts with other lead bytes and passes whole.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) {
      if (s[i] == '\xE2' && i + 1 < n && s[i + 1] == '\x96') {
        std::stringbuf::xsputn(s, i);
        return i;
      }
    }
    return std::stringbuf::xsputn(s, n);
  }
};

// A stream whose device has gone away.
class BrokenBuf : public std::streambuf {
 protected:
  // Every single-character and bulk write reports failure, so any output at all puts the stream
  // into a failed state.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

}  // namespace

// --- image paths ------------------------------------------------------------------------------------

TEST(ScanPromptPath, NameFromStemSuffixAndLocalTime) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // TZ is pinned so that mktime reads this broken-down time as the same instant on any host.
  // tm_mon is zero-based, so 2 is March, and tm_isdst = -1 lets mktime decide on daylight saving.
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 9;
  local.tm_min = 30;
  local.tm_sec = 5;
  local.tm_isdst = -1;
  // The extra 900 ms show that the name truncates to the second rather than rounding: 09:30:05.900
  // still names 093005.
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(900);

  // The directory part is kept as given, including "./". Only the last extension is cut
  // ("a.b.json" keeps "a.b"). A dot-only name such as ".json" or a trailing-dot name such as "a."
  // is kept whole.
  const std::pair<const char*, const char*> cases[] = {
      {"cookies/douyin_a.json", "cookies/douyin_a_scan_prompt_20250307_093005.png"},
      {"douyin_a.json", "douyin_a_scan_prompt_20250307_093005.png"},
      {"/abs/dir/a.b.json", "/abs/dir/a.b_scan_prompt_20250307_093005.png"},
      {"cookies/.json", "cookies/.json_scan_prompt_20250307_093005.png"},
      {"cookies/a.", "cookies/a._scan_prompt_20250307_093005.png"},
      {"cookies/noext", "cookies/noext_scan_prompt_20250307_093005.png"},
      {"./rel/x.json", "./rel/x_scan_prompt_20250307_093005.png"},
  };
  for (const auto& [account, expected] : cases) {
    EXPECT_EQ(sp::build_scan_prompt_path(account, "scan_prompt", at).string(), expected) << account;
  }
  // The suffix is inserted verbatim between stem and timestamp. Spaces and dots in it are
  // accepted.
  EXPECT_EQ(sp::build_scan_prompt_path("cookies/a.json", "retry", at).string(),
            "cookies/a_retry_20250307_093005.png");
  EXPECT_EQ(sp::build_scan_prompt_path("cookies/a.json", "a b.c", at).string(),
            "cookies/a_a b.c_20250307_093005.png");
}

TEST(ScanPromptPath, SameSecondSamePathAndNothingOnDisk) {
  TempDir dir;
  const fs::path account = dir.path() / "sub" / "kuaishou.json";
  const auto now = std::chrono::system_clock::now();
  // The overload without a suffix or a time uses "scan_prompt" and the current time.
  const fs::path a = sp::build_scan_prompt_path(account);
  EXPECT_EQ(a.parent_path(), account.parent_path());
  EXPECT_EQ(a.filename().string().rfind("kuaishou_scan_prompt_", 0), 0u);
  // Only the length is compared because the timestamp is live. The fixed-width yyyymmdd_hhmmss
  // field makes any current name as long as the sample.
  EXPECT_EQ(a.filename().string().size(), std::string("kuaishou_scan_prompt_20250307_093005.png").size());
  // The same account, suffix and instant always give the same path, with no uniqueness counter.
  // The same-second session test relies on this.
  EXPECT_EQ(sp::build_scan_prompt_path(account, "scan_prompt", now), sp::build_scan_prompt_path(account, "scan_prompt", now));
  // Building a path touches no file system state, not even the missing parent directory.
  EXPECT_FALSE(fs::exists(dir.path() / "sub"));
}

TEST(ScanPromptPath, InvalidAccountPathOrSuffix) {
  // None of these has a file name to take a stem from, so each is rejected.
  for (const char* account : {"", "/", "cookies/", "."}) {
    EXPECT_THROW(sp::build_scan_prompt_path(account), std::invalid_argument) << account;
  }
  // A suffix holding a separator would move the image out of the account's directory, so it is
  // rejected.
  EXPECT_THROW(sp::build_scan_prompt_path("cookies/a.json", "x/y"), std::invalid_argument);
}

// --- data URLs --------------------------------------------------------------------------------------

TEST(SaveDataUrlImage, WritesThePayloadBytes) {
  TempDir dir;
  // The 8-byte PNG signature; "iVBORw0KGgo=" in the cases below is its base64 form.
  const std::string signature = "\x89PNG\r\n\x1a\n";
  struct Case {
    std::string url;
    std::string bytes;
  };
  // These cases show that decoding skips whitespace, line breaks and '-' / '_', that extra
  // parameters before ";base64" are allowed, that an empty payload writes an empty file, and that
  // decoding ends at the first pad.
  const Case cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", signature},
      {"data:image/png;base64,iVBORw0K\nGgo=", signature},
      {"data:image/png;base64, iVBO-Rw0_KGgo=\r\n", signature},  // blanks and URL-safe letters are skipped
      {"data:image/png;charset=x;base64,iVBORw0KGgo=", signature},
      {"data:image/png;base64,", ""},
      {"data:image/png;base64,aGk=,aGk=", "hi"},  // decoding stops at the pad; later commas are payload
      {"data:image/jpeg;base64," + base64("\xFF\xD8\xFF\xE0jpeg bytes\xFF\xD9"), "\xFF\xD8\xFF\xE0jpeg bytes\xFF\xD9"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own file under two missing directories, showing that the save creates the
    // parent folders.
    const fs::path out = dir.path() / "nested" / "deeper" / ("img" + std::to_string(i++) + ".png");
    // The return value is the output path exactly as passed in.
    EXPECT_EQ(sp::save_data_url_image(c.url, out), out);
    EXPECT_EQ(read_file(out), c.bytes) << c.url;
  }
  // An existing file is replaced whole.
  const fs::path out = dir.path() / "again.png";
  // A 100-byte file is written first; reading back exactly "hi" shows it is truncated, not
  // overwritten in part.
  write_file(out, std::string(100, 'x'));
  sp::save_data_url_image("data:image/png;base64,aGk=", out);
  EXPECT_EQ(read_file(out), "hi");
}

TEST(SaveDataUrlImage, BareFileNameLandsInTheWorkingDirectory) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // The parent of "qr.png" is empty, so the save must cope with having no directory to create, and
  // it returns the path still relative.
  EXPECT_EQ(sp::save_data_url_image("data:image/png;base64,aGk=", "qr.png"), fs::path("qr.png"));
  // The working directory is process-wide, so it is restored before the test goes on.
  fs::current_path(before);
  EXPECT_EQ(read_file(dir.path() / "qr.png"), "hi");
}

TEST(SaveDataUrlImage, RefusedUrlsCreateNothing) {
  TempDir dir;
  const fs::path out = dir.path() / "made" / "q.png";
  // The prefix check is case-sensitive, needs an image media type, and needs ";base64" right
  // before the first comma. A URL with no comma fails with an invalid_argument of a different
  // message.
  const std::pair<const char*, const char*> cases[] = {
      {"DATA:image/png;base64,aGk=", "二维码地址不是 data:image 格式"},
      {"data:text/plain;base64,aGk=", "二维码地址不是 data:image 格式"},
      {"https://example.com/q.png", "二维码地址不是 data:image 格式"},
      {"data:image/svg+xml,<svg/>", "二维码图片不是 base64 编码"},
      {"data:image/png,;base64aGk=", "二维码图片不是 base64 编码"},
      {"data:image/png;base64", nullptr},  // no comma: a value error that is not one of ours
  };
  for (const auto& [url, message] : cases) {
    try {
      sp::save_data_url_image(url, out);
      // Getting here means nothing was thrown. Any exception other than invalid_argument escapes
      // and fails the test.
      ADD_FAILURE() << url;
    } catch (const std::invalid_argument& e) {
      if (message != nullptr) {
        EXPECT_STREQ(e.what(), message) << url;
      } else {
        EXPECT_STRNE(e.what(), "二维码地址不是 data:image 格式");
        EXPECT_STRNE(e.what(), "二维码图片不是 base64 编码");
      }
    }
    // The "made" directory never appears, so every one of these refusals happens before any file
    // system work.
    EXPECT_FALSE(fs::exists(dir.path() / "made")) << url;
  }
}

TEST(SaveDataUrlImage, BadBase64KeepsTheOldFile) {
  TempDir dir;
  const fs::path out = dir.path() / "made" / "q.png";
  // Unpadded lengths of 3 and 5 characters and a non-ASCII byte in the payload are each rejected.
  for (const char* url : {"data:image/png;base64,aGk", "data:image/png;base64,aGkaG", "data:image/png;base64,aG\xC3\xA9k="}) {
    EXPECT_THROW(sp::save_data_url_image(url, out), std::invalid_argument) << url;
    EXPECT_TRUE(fs::is_directory(dir.path() / "made"));  // the folder was made before decoding
    EXPECT_FALSE(fs::exists(out));
  }
  write_file(out, "old image");
  // A failed decode leaves the existing file's content, so decoding finishes before the target is
  // opened for writing.
  EXPECT_THROW(sp::save_data_url_image("data:image/png;base64,abc", out), std::invalid_argument);
  EXPECT_EQ(read_file(out), "old image");
}

TEST(SaveDataUrlImage, UnwritableTargetIsAnOsError) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  // The parent is a regular file, so creating the directory fails. This surfaces as
  // filesystem_error, which keeps OS failures apart from the invalid_argument of bad input.
  EXPECT_THROW(sp::save_data_url_image("data:image/png;base64,aGk=", dir.path() / "file" / "q.png"),
               std::filesystem::filesystem_error);
  fs::create_directory(dir.path() / "q.png");
  // The target itself is a directory, so opening it for writing fails with the same error type.
  EXPECT_THROW(sp::save_data_url_image("data:image/png;base64,aGk=", dir.path() / "q.png"),
               std::filesystem::filesystem_error);
}

// --- removal ----------------------------------------------------------------------------------------

TEST(RemoveQrcodeFile, DeletesOnlyWhatIsThere) {
  TempDir dir;
  // No path, a missing file and a missing parent each give false without throwing. True comes only
  // when a file was actually deleted.
  EXPECT_FALSE(sp::remove_qrcode_file(std::nullopt));
  EXPECT_FALSE(sp::remove_qrcode_file(dir.path() / "missing.png"));
  EXPECT_FALSE(sp::remove_qrcode_file(dir.path() / "missing" / "below.png"));
  write_file(dir.path() / "q.png", "png");
  EXPECT_TRUE(sp::remove_qrcode_file(dir.path() / "q.png"));
  EXPECT_FALSE(fs::exists(dir.path() / "q.png"));
  fs::create_directory(dir.path() / "d.png");
  // A directory at the path is not silently skipped: it throws, and the directory stays.
  EXPECT_THROW(sp::remove_qrcode_file(dir.path() / "d.png"), std::filesystem::filesystem_error);
  EXPECT_TRUE(fs::is_directory(dir.path() / "d.png"));
}

// --- decoding ---------------------------------------------------------------------------------------

TEST(DecodeQrcode, RoundTripThroughADataUrl) {
  TempDir dir;
  const std::string login = "https://open.douyin.com/platform/oauth/connect/?token=abc123&scene=login";
  // The image goes to the path built for the account, which creates the "cookies" folder on
  // saving, and decoding it must give back the original text.
  const fs::path saved = sp::save_data_url_image("data:image/png;base64," + base64(qr_png(login)),
                                                 sp::build_scan_prompt_path(dir.path() / "cookies" / "douyin_a.json"));
  EXPECT_EQ(sp::decode_qrcode_from_path(saved), login);
}

TEST(DecodeQrcode, NoCodeGivesNothing) {
  TempDir dir;
  // A file with a .png name but text content, which no image reader can open.
  write_file(dir.path() / "text.png", "not an image at all");
  cv::Mat photo(120, 160, CV_8UC3);
  // Blurred random noise gives a valid image that holds no code.
  cv::randu(photo, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(photo, photo, cv::Size(9, 9), 3);
  cv::imwrite((dir.path() / "photo.png").string(), photo);
  // Standard output is captured to show that the decoder prints nothing on any of its failures.
  testing::internal::CaptureStdout();
  EXPECT_EQ(sp::decode_qrcode_from_path(dir.path() / "text.png"), std::nullopt);
  EXPECT_EQ(sp::decode_qrcode_from_path(dir.path() / "photo.png"), std::nullopt);
  EXPECT_EQ(sp::decode_qrcode_from_path(dir.path() / "missing.png"), std::nullopt);
  // A directory path also yields nothing rather than an exception.
  EXPECT_EQ(sp::decode_qrcode_from_path(dir.path()), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// --- terminal printing ------------------------------------------------------------------------------

TEST(PrintTerminalQrcode, PromptsAroundTheUnicodeCodeOnStandardOutput) {
  testing::internal::CaptureStdout();
  // This overload writes to standard output in compact mode with no border.
  sp::print_terminal_qrcode("https://example.com/login?x=1", "cookies/a_scan_prompt_20250307_093005.png", "抖音");
  const auto lines = lines_of(testing::internal::GetCapturedStdout());
  const sp::EncodedSymbol symbol("https://example.com/login?x=1");
  const size_t n = symbol.matrix().size();
  // For example, a 25-module symbol takes 13 lines, and the last line pairs row 24 with an empty
  // bottom half.
  const size_t code_lines = (n + 1) / 2;  // compact: two module rows per line, no margin
  // Two header lines (a blank and the scan prompt), the code, then three trailer lines (the
  // terminal hint, the image path, a blank).
  ASSERT_EQ(lines.size(), 2 + code_lines + 3);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "请使用抖音扫描下方二维码登录：");
  EXPECT_EQ(lines[2 + code_lines], "在 Windows 下建议使用 Windows Terminal（支持 UTF-8，可完整显示二维码）");
  EXPECT_EQ(lines[3 + code_lines], "否则请打开 cookies/a_scan_prompt_20250307_093005.png 扫码");
  EXPECT_EQ(lines[4 + code_lines], "");

  // Each half block shows the two module rows it covers, dark modules inked.
  for (size_t line = 0; line < code_lines; ++line) {
    std::string expected;
    for (size_t col = 0; col < n; ++col) {
      const bool top = symbol.matrix()[2 * line][col];
      // For an odd n the last line has no lower row; the short-circuit reads it as light and never
      // indexes past the matrix.
      const bool bottom = 2 * line + 1 < n && symbol.matrix()[2 * line + 1][col];
      // The four cases map each (top, bottom) pair to the full block, upper half, lower half or
      // space.
      expected += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
    }
    EXPECT_EQ(lines[2 + line], expected) << line;
  }
}

TEST(PrintTerminalQrcode, LayoutOptionsChangeOnlyTheUnicodeDrawing) {
  const sp::EncodedSymbol symbol("vaxo");
  const size_t n = symbol.matrix().size();
  std::ostringstream out;
  // Non-compact mode draws one line per module row with two characters per module, and border 4
  // adds four light modules on every side.
  sp::print_terminal_qrcode("vaxo", "q.png", "快手", /*compact=*/false, /*border=*/4, out);
  const auto lines = lines_of(out.str());
  // For example, a 21-module symbol gives 21 + 8 = 29 lines of 58 characters.
  const size_t side = n + 8;
  ASSERT_EQ(lines.size(), 2 + side + 3);
  EXPECT_EQ(lines[1], "请使用快手扫描下方二维码登录：");
  std::string blank_row;
  for (size_t i = 0; i < side; ++i) blank_row += "  ";
  // The first and last drawn rows lie fully in the border, so they are all blanks.
  EXPECT_EQ(lines[2], blank_row);
  EXPECT_EQ(lines[1 + side], blank_row);
  // Row 4 is the first module row, the top of a finder pattern. That is 8 spaces of border, then 7
  // dark modules as 14 full blocks of 3 UTF-8 bytes each, which gives 8 + 6 * 7 = 50 bytes.
  EXPECT_EQ(lines[2 + 4].substr(0, 8 + 6 * 7), "        " + std::string("██████████████"));
  EXPECT_EQ(lines[3 + side], "否则请打开 q.png 扫码");
}

TEST(PrintTerminalQrcode, LegacyOutputFallsBackToAscii) {
  LegacyCodePageBuf buf;
  std::ostream out(&buf);
  sp::print_terminal_qrcode("hello", "cookies/a.png", "抖音", /*compact=*/false, /*border=*/3, out);
  const auto lines = lines_of(buf.str());
  const sp::EncodedSymbol symbol("hello");
  // 21 modules is the smallest symbol size, which fixes every count below.
  ASSERT_EQ(symbol.matrix().size(), 21u);
  // What the refused drawing wrote before its first block character stays: the three margin rows and
  // the blanks that open the fourth, which the notice then continues.
  ASSERT_EQ(lines.size(), 2 + 4 + 23 + 3);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "请使用抖音扫描下方二维码登录：");
  // Border rows are 2 * (21 + 2 * 3) = 54 spaces, all written before any block character.
  for (int i = 2; i < 5; ++i) EXPECT_EQ(lines[i], std::string(2 * (21 + 6), ' '));
  // The 6 spaces are 3 border modules. Later lines still arrive, so after the refusal the stream
  // is usable again for the notice and the ASCII drawing.
  EXPECT_EQ(lines[5], "      当前终端不支持 Unicode 二维码字符，已切换为 ASCII 打印：");
  const std::vector<std::string> ascii(lines.begin() + 6, lines.begin() + 6 + 23);
  // Each ASCII row is 2 * (21 + 2) = 46 characters, and the margin rows are blank.
  EXPECT_EQ(ascii.front(), std::string(46, ' '));
  EXPECT_EQ(ascii.back(), std::string(46, ' '));
  // The fallback ignores compact and border: a margin of one module, each module two characters.
  // The top row crosses two finder patterns, each seven dark modules and a light separator.
  EXPECT_EQ(ascii[1].substr(0, 18), "  ##############  ");
  EXPECT_EQ(ascii[1].substr(28), "  ##############  ");
  for (size_t row = 0; row < 21; ++row) {
    const std::string& line = ascii[row + 1];
    ASSERT_EQ(line.size(), 46u);
    for (size_t col = 0; col < 21; ++col) {
      EXPECT_EQ(line.substr(2 + 2 * col, 2), symbol.matrix()[row][col] ? "##" : "  ") << row << "," << col;
    }
  }
  // The trailer follows right after the ASCII block: 6 + 23 = 29.
  EXPECT_EQ(lines[29], "在 Windows 下建议使用 Windows Terminal（支持 UTF-8，可完整显示二维码）");
  EXPECT_EQ(lines[30], "否则请打开 cookies/a.png 扫码");
  EXPECT_EQ(lines[31], "");
}

TEST(PrintTerminalQrcode, ErrorsOutsideTheDrawingReachTheCaller) {
  BrokenBuf broken;
  std::ostream out(&broken);
  // A write failure outside the fallback path, here already on the header, reaches the caller as
  // ios_base::failure.
  EXPECT_THROW(sp::print_terminal_qrcode("hello", "q.png", "抖音", true, 0, out), std::ios_base::failure);
  std::ostringstream fine;
  // 8000 characters exceed what a symbol can hold, so encoding throws invalid_argument.
  EXPECT_THROW(sp::print_terminal_qrcode(std::string(8000, 'x'), "q.png", "抖音", true, 0, fine),
               std::invalid_argument);
  // The header is already written when encoding fails, so the text is encoded after the prompt is
  // printed.
  EXPECT_EQ(fine.str(), "\n请使用抖音扫描下方二维码登录：\n");
}

// --- QR presentation scope --------------------------------------------------------------------------

namespace {

using vaxo::aio::awaitable;

// The scope never looks at the page; this one only has to exist.
class InertPage : public vaxo::browser::Page {
 public:
  // Every member is an empty stub; the scope only hands this page to its callbacks.
  awaitable<void> goto_(const std::string&, vaxo::browser::GotoOptions) override { co_return; }
  awaitable<void> wait_for_timeout(double) override { co_return; }
  std::optional<std::string> url() const override { return std::nullopt; }
  std::shared_ptr<vaxo::browser::BrowserContext> context() const override { return nullptr; }
  std::shared_ptr<vaxo::browser::Locator> locator(const std::string&) override { return nullptr; }
  bool is_closed() const override { return false; }
  ListenerId on_response(ResponseListener) override { return 0; }
  void remove_response_listener(ListenerId) override {}
  awaitable<nlohmann::json> evaluate(const std::string&, const nlohmann::json&, bool) override { co_return nullptr; }
  awaitable<void> close() override { co_return; }
};

// One record per save call, kept so tests can check which page, account file and previous image
// the scope passed.
struct SaveCall {
  const vaxo::browser::Page* page;
  fs::path account_file;
  std::optional<fs::path> previous;
};

// A login page's save callback: writes image number N to the path it is told and reports it.
struct Saver {
  std::vector<SaveCall> calls;
  // Indexed by call count, so paths.at throws out_of_range if the scope saves more times than
  // there are entries.
  std::vector<fs::path> paths;  // where save N writes; an empty entry reports no image
  // When set, each call records itself and then rethrows this instead of saving.
  std::exception_ptr fail_at_first;

  // The lambda captures this, so the Saver must outlive the session that holds the callback.
  sp::SaveQrcode callback() {
    return [this](vaxo::browser::Page& page, const fs::path& account_file,
                  const std::optional<fs::path>& previous) -> awaitable<sp::SavedQrcode> {
      calls.push_back({&page, account_file, previous});
      if (fail_at_first) std::rethrow_exception(fail_at_first);
      const fs::path& target = paths.at(calls.size() - 1);
      // An empty entry reports no image at all, which is how the scope is shown a save that found
      // no code.
      if (target.empty()) co_return sp::SavedQrcode{};
      // The content holds the call number, so a test can tell which save last wrote a shared path.
      write_file(target, "image " + std::to_string(calls.size()));
      // Same-second saves share a path: the earlier image goes only when it is another file.
      if (previous && *previous != target) sp::remove_qrcode_file(previous);
      co_return sp::SavedQrcode{target};
    };
  }
};

sp::RefreshQrcode refresh_always() {
  // Reports a new code on every poll, so each poll leads to one more save.
  return [](vaxo::browser::Page&) -> awaitable<bool> { co_return true; };
}

}  // namespace

TEST(SessionQrcode, WithoutRefreshSavesOnceAndRemovesAtExit) {
  TempDir dir;
  InertPage page;
  Saver saver;
  saver.paths = {dir.path() / "a_scan_prompt_1.png"};
  // The body returns awaitable<int>, and the scope passes its result through as the run result.
  const int result = vaxo::aio::run(sp::session_qrcode<int>(
      page, dir.path() / "a.json", saver.callback(), nullptr, [&](const sp::PollQrcode& poll) -> awaitable<int> {
        // The first save has finished before the body starts.
        EXPECT_TRUE(fs::exists(saver.paths[0]));
        // With a null refresh callback a poll neither refreshes nor saves, so two polls still
        // leave a single save.
        co_await poll();
        co_await poll();
        EXPECT_TRUE(fs::exists(saver.paths[0]));
        co_return 7;
      }));
  EXPECT_EQ(result, 7);
  ASSERT_EQ(saver.calls.size(), 1u);
  EXPECT_EQ(saver.calls[0].page, &page);
  EXPECT_EQ(saver.calls[0].account_file, dir.path() / "a.json");
  EXPECT_EQ(saver.calls[0].previous, std::nullopt);
  // After the body returns, the one image saved is removed.
  EXPECT_FALSE(fs::exists(saver.paths[0]));
}

TEST(SessionQrcode, RefreshesPassThePreviousPathAndOnlyTheLastImageIsRemoved) {
  TempDir dir;
  InertPage page;
  Saver saver;
  saver.paths = {dir.path() / "q1.png", dir.path() / "q2.png", dir.path() / "q3.png"};
  // This saver keeps earlier images, so what the scope deletes is plain to see.
  auto keep_earlier = [&](vaxo::browser::Page& p, const fs::path& account,
                          const std::optional<fs::path>& previous) -> awaitable<sp::SavedQrcode> {
    saver.calls.push_back({&p, account, previous});
    write_file(saver.paths.at(saver.calls.size() - 1), "png");
    co_return sp::SavedQrcode{saver.paths.at(saver.calls.size() - 1)};
  };
  // A relative account path that is never touched is fine, because only the callbacks use it.
  vaxo::aio::run(sp::session_qrcode(page, "cookies/a.json", keep_earlier, refresh_always(),
                                    [&](const sp::PollQrcode& poll) -> awaitable<void> {
                                      co_await poll();
                                      co_await poll();
                                    }));
  ASSERT_EQ(saver.calls.size(), 3u);
  EXPECT_EQ(saver.calls[0].previous, std::nullopt);
  // Each refresh's save gets the path the previous save reported.
  EXPECT_EQ(saver.calls[1].previous, saver.paths[0]);
  EXPECT_EQ(saver.calls[2].previous, saver.paths[1]);
  // The scope removes only the last reported image, so earlier ones are left to the save callback.
  EXPECT_TRUE(fs::exists(saver.paths[0]));
  EXPECT_TRUE(fs::exists(saver.paths[1]));
  EXPECT_FALSE(fs::exists(saver.paths[2]));
}

TEST(SessionQrcode, RefreshWithoutANewCodeSavesNothing) {
  TempDir dir;
  InertPage page;
  Saver saver;
  saver.paths = {dir.path() / "q1.png"};
  int refreshes = 0;
  // Reports no new code, so the poll that calls it triggers no save.
  auto refresh_never = [&](vaxo::browser::Page&) -> awaitable<bool> {
    ++refreshes;
    co_return false;
  };
  vaxo::aio::run(sp::session_qrcode(page, "a.json", saver.callback(), refresh_never,
                                    [&](const sp::PollQrcode& poll) -> awaitable<void> { co_await poll(); }));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(saver.calls.size(), 1u);
  // Even with no refresh save, the first image is removed at exit.
  EXPECT_FALSE(fs::exists(saver.paths[0]));
}

TEST(SessionQrcode, SavesInTheSameSecondKeepTheShownImageUntilExit) {
  TempDir dir;
  InertPage page;
  Saver saver;
  const auto now = std::chrono::system_clock::now();
  const fs::path same = sp::build_scan_prompt_path(dir.path() / "douyin.json", "scan_prompt", now);
  saver.paths = {same, sp::build_scan_prompt_path(dir.path() / "douyin.json", "scan_prompt", now)};
  // Both saves fall in the same second, so they share one file name.
  ASSERT_EQ(saver.paths[0], saver.paths[1]);
  vaxo::aio::run(sp::session_qrcode(page, dir.path() / "douyin.json", saver.callback(), refresh_always(),
                                    [&](const sp::PollQrcode& poll) -> awaitable<void> {
                                      co_await poll();
                                      // The Saver keeps the shared file because previous equals
                                      // target, so it now holds the second save's image.
                                      EXPECT_EQ(vaxo::testing::read_file(same), "image 2");
                                    }));
  EXPECT_EQ(saver.calls[1].previous, same);
  // The shared path is still the last reported one, so it is removed at exit.
  EXPECT_FALSE(fs::exists(same));
}

TEST(SessionQrcode, ImageRewrittenByAnotherSaveIsLeftToIt) {
  TempDir dir;
  InertPage page;
  Saver saver;
  saver.paths = {dir.path() / "a_scan_prompt_same.png"};
  vaxo::aio::run(sp::session_qrcode(page, "a.json", saver.callback(), nullptr,
                                    [&](const sp::PollQrcode&) -> awaitable<void> {
                                      // Another login of the same account saved its code under the same
                                      // name within the same second.
                                      fs::remove(saver.paths[0]);
                                      write_file(saver.paths[0], "the other login's image");
                                      co_return;
                                    }));
  // The scope leaves a file that has replaced its saved image under that name.
  EXPECT_EQ(vaxo::testing::read_file(saver.paths[0]), "the other login's image");
}

TEST(SessionQrcode, NoReportedImageMeansNothingIsRemoved) {
  TempDir dir;
  InertPage page;
  // An empty report, and a report of an empty path.
  for (const std::optional<fs::path>& reported : {std::optional<fs::path>(), std::optional<fs::path>(fs::path())}) {
    write_file(dir.path() / "kept.png", "png");
    auto save = [&](vaxo::browser::Page&, const fs::path&, const std::optional<fs::path>&) -> awaitable<sp::SavedQrcode> {
      co_return sp::SavedQrcode{reported};
    };
    vaxo::aio::run(sp::session_qrcode(page, "a.json", save, nullptr,
                                      [](const sp::PollQrcode&) -> awaitable<void> { co_return; }));
    EXPECT_TRUE(fs::exists(dir.path() / "kept.png"));
  }
  // A save that reports no image after one that did makes the scope forget the first.
  Saver saver;
  // The second, empty entry makes the refresh save report no image.
  saver.paths = {dir.path() / "first.png", fs::path()};
  vaxo::aio::run(sp::session_qrcode(page, "a.json", saver.callback(), refresh_always(),
                                    [](const sp::PollQrcode& poll) -> awaitable<void> { co_await poll(); }));
  // After an empty report the scope no longer tracks first.png, so it survives exit.
  EXPECT_TRUE(fs::exists(dir.path() / "first.png"));
}

namespace {
// A type of its own, so each EXPECT_THROW proves the original exception arrives unwrapped.
struct BodyFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace

TEST(SessionQrcode, ErrorsPassUnchangedAfterTheCleanUp) {
  TempDir dir;
  InertPage page;
  {  // the body's error
    Saver saver;
    saver.paths = {dir.path() / "q.png"};
    EXPECT_THROW(vaxo::aio::run(sp::session_qrcode(page, "a.json", saver.callback(), nullptr,
                                                   [](const sp::PollQrcode&) -> awaitable<void> {
                                                     throw BodyFailure("body failed");
                                                     // The co_return makes the lambda a coroutine, so the
                                                     // throw happens when the scope awaits the body, not
                                                     // when the lambda is called.
                                                     co_return;
                                                   })),
                 BodyFailure);
    // The image is removed before the body's error passes on.
    EXPECT_FALSE(fs::exists(saver.paths[0]));
  }
  {  // the first save's error: the body never runs
    Saver saver;
    // The first save throws before any image exists, so there is neither a body run nor any
    // removal.
    saver.fail_at_first = std::make_exception_ptr(BodyFailure("save failed"));
    bool body_ran = false;
    EXPECT_THROW(vaxo::aio::run(sp::session_qrcode(page, "a.json", saver.callback(), nullptr,
                                                   [&](const sp::PollQrcode&) -> awaitable<void> {
                                                     body_ran = true;
                                                     co_return;
                                                   })),
                 BodyFailure);
    EXPECT_FALSE(body_ran);
  }
  {  // the refresh's error reaches poll's caller; the image already shown is still removed at exit
    Saver saver;
    saver.paths = {dir.path() / "r.png"};
    auto refresh_fails = [](vaxo::browser::Page&) -> awaitable<bool> {
      throw BodyFailure("refresh failed");
      co_return true;
    };
    bool caught = false;
    vaxo::aio::run(sp::session_qrcode(page, "a.json", saver.callback(), refresh_fails,
                                      [&](const sp::PollQrcode& poll) -> awaitable<void> {
                                        try {
                                          // The refresh error comes out of poll inside the body,
                                          // so the body can catch it and finish normally.
                                          co_await poll();
                                        } catch (const BodyFailure&) {
                                          caught = true;
                                        }
                                      }));
    EXPECT_TRUE(caught);
    // The failed refresh led to no further save.
    EXPECT_EQ(saver.calls.size(), 1u);
    EXPECT_FALSE(fs::exists(saver.paths[0]));
  }
}

TEST(SessionQrcode, FailedRemovalIsIgnored) {
  TempDir dir;
  InertPage page;
  // A directory under the reported name makes the removal at exit fail.
  fs::create_directory(dir.path() / "dir.png");
  auto save = [&](vaxo::browser::Page&, const fs::path&, const std::optional<fs::path>&) -> awaitable<sp::SavedQrcode> {
    co_return sp::SavedQrcode{dir.path() / "dir.png"};
  };
  // The removal failure at exit is swallowed, and the directory stays.
  EXPECT_NO_THROW(vaxo::aio::run(
      sp::session_qrcode(page, "a.json", save, nullptr, [](const sp::PollQrcode&) -> awaitable<void> { co_return; })));
  EXPECT_TRUE(fs::is_directory(dir.path() / "dir.png"));

  // The image is already gone at exit.
  Saver saver;
  saver.paths = {dir.path() / "gone.png"};
  EXPECT_NO_THROW(vaxo::aio::run(sp::session_qrcode(page, "a.json", saver.callback(), nullptr,
                                                    [&](const sp::PollQrcode&) -> awaitable<void> {
                                                      // Removing the image first leaves nothing to delete
                                                      // at exit, and that too raises no error.
                                                      fs::remove(saver.paths[0]);
                                                      co_return;
                                                    })));
}

TEST(SessionQrcode, CancellationRemovesTheImageAndPassesOn) {
  TempDir dir;
  InertPage page;
  Saver saver;
  saver.paths = {dir.path() / "q.png"};
  bool cancelled = false;
  vaxo::aio::run([&]() -> awaitable<void> {
    auto session = sp::session_qrcode(page, "a.json", saver.callback(), nullptr,
                                      [](const sp::PollQrcode&) -> awaitable<void> {
                                        // The body waits far longer than the test, so only
                                        // cancellation can end it.
                                        co_await vaxo::aio::sleep(std::chrono::seconds(30));
                                      });
    auto task = co_await vaxo::aio::spawn(std::move(session));
    co_await vaxo::aio::sleep(std::chrono::milliseconds(20));
    // The image is saved before the body starts, so it is on disk while the task is suspended.
    EXPECT_TRUE(fs::exists(saver.paths[0]));
    // Cancelling the task must still run the scope's cleanup.
    task.cancel();
    try {
      co_await vaxo::aio::wait(task);
    } catch (...) {
      // The waiter sees the cancellation itself, not another error from the cleanup.
      cancelled = vaxo::aio::is_cancellation(std::current_exception());
    }
  }());
  EXPECT_TRUE(cancelled);
  // The image is gone once the cancelled task has finished.
  EXPECT_FALSE(fs::exists(saver.paths[0]));
}
