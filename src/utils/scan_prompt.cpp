/*
 * Turns a login QR code into files and terminal output. Data-URL images are decoded with a local
 * base64 reader and written beside the account file under timestamped names. Text is encoded with
 * libqrencode into a module matrix, drawn in Unicode blocks with a plain-ASCII fallback.
 * session_qrcode ties these to a page through one shared Presentation: save_step records the
 * reported path and a stat stamp, the poll closure saves again after a refresh, and on exit the
 * last image is deleted only while its stamp still matches.
 */
#include "utils/scan_prompt.hpp"

#include <fcntl.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "engines/qr_reader.hpp"
#include "utils/dirutil.hpp"
#include "common/path_normal.hpp"

namespace vaxo::utils::scan_prompt {

namespace fs = std::filesystem;

namespace {

// Wraps a raw errno in generic_category so callers catch a filesystem_error that carries the path.
[[noreturn]] void fail_os(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Uses localtime_r, so the stamp follows the process's time zone without sharing the static buffer
// of localtime.
std::string local_timestamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  // The format yields 15 characters (8 date digits, "_", 6 time digits), so the 32-byte buffer
  // always fits and n is the length to keep.
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return std::string(buf, n);
}

void write_whole_file(const fs::path& path, const std::string& bytes) {
  // O_TRUNC replaces an existing file of that name; the 0666 mode is narrowed by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail_os("cannot open file for writing", path, errno);
  size_t done = 0;
  // write may take only part of the buffer, so the loop resumes at `done` until every byte is out.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      fail_os("cannot write file", path, err);
    }
    done += static_cast<size_t>(n);
  }
  // A close failure is reported too, since a delayed write error can surface only there.
  if (::close(fd) != 0) fail_os("cannot write file", path, errno);
}

// errno values with which a stat means that nothing is at the path.
bool means_absent(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// The stream state is checked after each line, so a broken output throws instead of silently
// dropping the rest of the prompt.
void write_line(std::ostream& out, std::string_view text) {
  out << text << '\n';
  if (!out) throw std::ios_base::failure("cannot write to the terminal");
}

}  // namespace

// --- image files --------------------------------------------------------------------------------

fs::path build_scan_prompt_path(const fs::path& account_file, std::string_view suffix) {
  // Delegates with the current clock reading.
  return build_scan_prompt_path(account_file, suffix, std::chrono::system_clock::now());
}

fs::path build_scan_prompt_path(const fs::path& account_file, std::string_view suffix,
                                std::chrono::system_clock::time_point now) {
  const std::string name = account_file.filename().string();
  // filename() is empty for a path ending in "/", and "." or ".." name no file to derive a stem
  // from.
  if (name.empty() || name == "." || name == "..") {
    throw std::invalid_argument(account_file.string() + " has an empty name");
  }
  if (suffix.find('/') != std::string_view::npos) {
    throw std::invalid_argument("Invalid name: the suffix " + std::string(suffix) + " holds a path separator");
  }
  // The stem: the name without its last extension (".json" and "a." keep their dots).
  std::string image_name = name.substr(0, name.size() - common::path_normal::suffix_of(name).size());
  // For example, "acct.json" with suffix "scan_prompt" becomes "acct_scan_prompt_<stamp>.png".
  image_name.append("_").append(suffix).append("_").append(local_timestamp(now)).append(".png");
  // replace_filename keeps the parent part, so a relative account path gives a relative image
  // path.
  return fs::path(account_file).replace_filename(image_name);
}

fs::path save_data_url_image(std::string_view data_url, const fs::path& output_path) {
  // The URL is checked before any directory is made.
  const std::string_view encoded = detail::data_url_payload(data_url);
  const fs::path folder = output_path.parent_path();
  // A bare file name has an empty parent, which stands for the working directory.
  dirutil::ensure_dir(folder.empty() ? fs::path(".") : folder);
  // The payload is decoded as the argument, before the file is opened, so invalid base64 leaves no
  // file; the folder may already have been created.
  write_whole_file(output_path, detail::decode_base64(encoded));
  return output_path;
}

bool remove_qrcode_file(const std::optional<fs::path>& qrcode_path) {
  if (!qrcode_path) return false;
  struct stat st {};
  // stat first, so that "nothing there" (false) is told apart from a real inspection error
  // (thrown).
  if (::stat(qrcode_path->c_str(), &st) != 0) {
    if (means_absent(errno)) return false;
    fail_os("cannot inspect file", *qrcode_path, errno);
  }
  if (::unlink(qrcode_path->c_str()) != 0) fail_os("cannot remove file", *qrcode_path, errno);
  return true;
}

// Decoding is left entirely to the qr_reader engine.
std::optional<std::string> decode_qrcode_from_path(const fs::path& qrcode_path) {
  return engines::qr_reader::api().decode_file(qrcode_path.string());
}

// --- terminal printing --------------------------------------------------------------------------

EncodedSymbol::EncodedSymbol(std::string_view content) {
  // Raw bytes, so a NUL inside the text is encoded instead of ending it. libqrencode never raises the
  // error-correction level above the one asked for.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(content.size()), reinterpret_cast<const unsigned char*>(content.data()), 0,
                        QR_ECLEVEL_L),
      &QRcode_free);
  // A null result is an allocation failure only when errno says ENOMEM; otherwise it is taken as
  // unencodable input.
  if (!code) {
    if (errno == ENOMEM) throw std::system_error(errno, std::generic_category(), "QR encoding");
    throw std::invalid_argument("cannot encode " + std::to_string(content.size()) +
                                " bytes as a QR code (empty or too long)");
  }
  const int width = code->width;
  matrix_.assign(static_cast<size_t>(width), std::vector<bool>(static_cast<size_t>(width)));
  for (int y = 0; y < width; ++y) {
    // Bit 0 of each libqrencode module byte marks a dark module; the other bits are ignored.
    for (int x = 0; x < width; ++x) matrix_[y][x] = (code->data[y * width + x] & 1) != 0;
  }
}

void EncodedSymbol::terminal(std::ostream& out, bool compact, int border) const {
  const int n = static_cast<int>(matrix_.size());
  // A negative border draws no margin.
  const int margin = border < 0 ? 0 : border;
  // Coordinates are shifted by the margin; anything outside the symbol counts as light.
  auto dark = [&](int row, int col) {
    row -= margin;
    col -= margin;
    return row >= 0 && row < n && col >= 0 && col < n && matrix_[row][col];
  };
  const int side = n + 2 * margin;
  std::string line;
  if (compact) {
    // Two module rows per text line. With 21 modules and no margin this gives 11 lines, and the
    // last line's missing lower row is light, so it uses only upper half blocks and blanks.
    for (int row = 0; row < side; row += 2) {
      line.clear();
      for (int col = 0; col < side; ++col) {
        const bool top = dark(row, col);
        const bool bottom = row + 1 < side && dark(row + 1, col);
        line += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
      }
      out << line << '\n';
    }
  } else {
    for (int row = 0; row < side; ++row) {
      line.clear();
      // Two characters per module keep cells roughly square in a terminal.
      for (int col = 0; col < side; ++col) line += dark(row, col) ? "██" : "  ";
      out << line << '\n';
    }
  }
}

namespace detail {

// Returns a view into `data_url`, which must outlive the result. ";base64" is searched only in the
// header before the first comma.
std::string_view data_url_payload(std::string_view data_url) {
  if (!data_url.starts_with("data:image/")) throw std::invalid_argument("二维码地址不是 data:image 格式");
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos) throw std::invalid_argument("data URL without a comma before its payload");
  if (data_url.substr(0, comma).find(";base64") == std::string_view::npos) {
    throw std::invalid_argument("二维码图片不是 base64 编码");
  }
  return data_url.substr(comma + 1);
}

std::string decode_base64(std::string_view text) {
  auto sextet = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The ASCII check runs over the whole text first, so a non-ASCII byte throws even when it
  // follows the padding.
  for (unsigned char c : text) {
    if (c >= 0x80) throw std::invalid_argument("string argument should contain only ASCII characters");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  // quad_pos is the position within the current four-character group; `left` holds the bits not
  // yet emitted.
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  size_t data_chars = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // Padding counts only at positions 2 or 3 and ends decoding once the group is full. "QQ=="
      // stops after emitting 'A'; "QUI=" stops after 'A','B'. An '=' at position 0 or 1 is
      // skipped.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = sextet(c);
    if (v < 0) continue;
    pads = 0;
    ++data_chars;
    switch (quad_pos) {
      case 0:
        left = static_cast<unsigned>(v);
        quad_pos = 1;
        break;
      case 1:
        // Six bits from the first character plus the top two of the second make one byte; the low
        // four wait in `left`.
        out.push_back(static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4)));
        left = static_cast<unsigned>(v) & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2)));
        left = static_cast<unsigned>(v) & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | static_cast<unsigned>(v)));
        quad_pos = 0;
        break;
    }
  }
  // A single leftover character holds only six bits, too few for a byte.
  if (quad_pos == 1) {
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" +
                                std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
  }
  // Two or three characters left without a closing pad end here.
  if (quad_pos != 0) throw std::invalid_argument("Incorrect padding");
  return out;
}

void print_ascii_qrcode(const EncodedSymbol& qrcode, std::ostream& out) {
  constexpr int border = 1;
  const auto& rows = qrcode.matrix();
  // The matrix is square, so the first row's length is the side.
  const size_t n = rows.empty() ? 0 : rows.front().size();
  std::string empty_line;
  // Blank line width is (n + 2 × border) modules of two spaces each, matching the framed rows.
  for (size_t i = 0; i < n + 2 * border; ++i) empty_line += "  ";
  const std::string margin(2 * border, ' ');
  write_line(out, empty_line);
  for (const auto& row : rows) {
    std::string line = margin;
    for (bool cell : row) line += cell ? "##" : "  ";
    line += margin;
    write_line(out, line);
  }
  write_line(out, empty_line);
}

}  // namespace detail

void print_terminal_qrcode(std::string_view qrcode_content, const fs::path& qrcode_path, std::string_view app_name,
                           bool compact, int border, std::ostream& out) {
  write_line(out, "");
  write_line(out, "请使用" + std::string(app_name) + "扫描下方二维码登录：");
  // Encoding happens after the first prompt lines, so an unencodable text throws with only those
  // lines written.
  const EncodedSymbol symbol(qrcode_content);
  // The bytes go out as UTF-8 whatever the locale says. An output that refuses them (a stream that
  // takes only a legacy code page, a broken pipe) fails, and the code is drawn in plain ASCII instead;
  // what the Unicode drawing wrote before the failure stays.
  bool shown = false;
  // terminal() signals failure through the stream state; a stream with an exception mask throws
  // instead, and both paths end in the fallback.
  try {
    symbol.terminal(out, compact, border);
    out.flush();
    shown = static_cast<bool>(out);
  } catch (const std::ios_base::failure&) {
    shown = false;
  }
  if (!shown) {
    // The failure state is cleared, or every later write would be dropped.
    out.clear();
    write_line(out, "当前终端不支持 Unicode 二维码字符，已切换为 ASCII 打印：");
    detail::print_ascii_qrcode(symbol, out);
  }
  write_line(out, "在 Windows 下建议使用 Windows Terminal（支持 UTF-8，可完整显示二维码）");
  write_line(out, "否则请打开 " + qrcode_path.string() + " 扫码");
  write_line(out, "");
  out.flush();
  // A final flush check catches output that failed only on flushing.
  if (!out) throw std::ios_base::failure("cannot write to the terminal");
}

// --- QR presentation scope -----------------------------------------------------------------------

namespace {

// What a saved image file looked like when its save was reported, to tell it from a later image
// written to the same path (two saves in the same second share a name).
struct FileStamp {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;

  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

// Any stat failure gives nothing, and an image with no stamp is never deleted later.
std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

struct Presentation {
  explicit Presentation(browser::Page& shown_on) : page(shown_on) {}
  browser::Page& page;
  fs::path account_file;
  SaveQrcode save_qrcode;
  RefreshQrcode refresh_qrcode;
  std::optional<fs::path> qrcode_path;
  std::optional<FileStamp> qrcode_stamp;
};

// The previous path is passed before it is overwritten, so the callback can dispose of the old
// image.
aio::awaitable<void> save_step(Presentation& p) {
  SavedQrcode saved = co_await p.save_qrcode(p.page, p.account_file, p.qrcode_path);
  if (saved.image_path && !saved.image_path->empty()) {
    p.qrcode_path = std::move(saved.image_path);
    // The stamp is taken right after the save, before any later save can reuse the same name.
    p.qrcode_stamp = stamp_of(*p.qrcode_path);
  } else {
    p.qrcode_path.reset();
    p.qrcode_stamp.reset();
  }
}

// Takes the shared_ptr by value, so a poll that the body keeps still finds the Presentation alive.
aio::awaitable<void> poll_step(std::shared_ptr<Presentation> p) {
  if (!p->refresh_qrcode) co_return;
  // Awaited in a statement of its own: GCC 12 mishandles a co_await inside an if condition.
  const bool renewed = co_await p->refresh_qrcode(p->page);
  if (renewed) co_await save_step(*p);
}

// Deletes the image last reported, unless the file at its path is no longer that image. OS errors are
// ignored; anything else takes the place of the error that ended the scope.
void remove_reported_image(const Presentation& p) {
  if (!p.qrcode_path || !p.qrcode_stamp) return;
  // A missing file or one replaced by a later save yields a different stamp, and the file is left
  // alone.
  if (stamp_of(*p.qrcode_path) != p.qrcode_stamp) return;
  try {
    remove_qrcode_file(p.qrcode_path);
  } catch (const std::system_error&) {
  }
}

}  // namespace

aio::awaitable<void> session_qrcode(browser::Page& page, fs::path account_file, SaveQrcode save_qrcode,
                                    RefreshQrcode refresh_qrcode,
                                    std::function<aio::awaitable<void>(const PollQrcode& poll)> body) {
  // Shared between this frame and the poll closure, so both see the latest path and stamp.
  auto p = std::make_shared<Presentation>(page);
  p->account_file = std::move(account_file);
  p->save_qrcode = std::move(save_qrcode);
  p->refresh_qrcode = std::move(refresh_qrcode);
  // The exception is kept rather than handled in place, so one cleanup path serves both success
  // and failure and the original error is rethrown after it.
  std::exception_ptr failure;
  try {
    co_await save_step(*p);
    const PollQrcode poll = [p]() { return poll_step(p); };
    co_await body(poll);
  } catch (...) {
    failure = std::current_exception();
  }
  remove_reported_image(*p);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vaxo::utils::scan_prompt
