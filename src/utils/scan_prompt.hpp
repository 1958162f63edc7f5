#pragma once
// Login QR codes: the image files kept beside an account file, decoding them, printing a code in the
// terminal, and the presentation scope that keeps a page's QR image saved while a login waits.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "aio/aio.hpp"
#include "browser/api.hpp"

namespace vaxo::utils::scan_prompt {

// --- image files --------------------------------------------------------------------------------

// The QR image path beside `account_file`: its stem, "_", `suffix`, "_", the local time as
// "%Y%m%d_%H%M%S" and ".png", in the account file's directory (a relative path stays relative).
// Nothing on disk is created or tested. Two calls in the same second give the same path.
// Throws std::invalid_argument for a path without a final component or a suffix that holds a "/".
std::filesystem::path build_scan_prompt_path(const std::filesystem::path& account_file,
                                             std::string_view suffix = "scan_prompt");
// The same at a given moment (tests fix the clock through it).
std::filesystem::path build_scan_prompt_path(const std::filesystem::path& account_file, std::string_view suffix,
                                             std::chrono::system_clock::time_point now);

// Writes the base64 payload of a "data:image/...;base64,..." URL to `output_path` byte for byte
// (creating its directory) and returns `output_path`. Throws std::invalid_argument for a text that is
// not such a URL or whose payload is not valid base64 (then no file is written); OS errors as
// std::filesystem::filesystem_error.
std::filesystem::path save_data_url_image(std::string_view data_url, const std::filesystem::path& output_path);

// Deletes the file; true when one was deleted, false when the path is absent or nothing is there.
// A deletion that fails (no permission, a directory there) throws std::filesystem::filesystem_error.
bool remove_qrcode_file(const std::optional<std::filesystem::path>& qrcode_path);

// The text of the QR code in the image (the first one found), or nothing for a file that cannot be read
// as an image or holds no decodable code.
std::optional<std::string> decode_qrcode_from_path(const std::filesystem::path& qrcode_path);

// --- terminal printing --------------------------------------------------------------------------

// A text encoded as a QR symbol (error correction L, never raised).
class EncodedSymbol {
 public:
  // Throws std::invalid_argument when the text fits in no QR symbol.
  explicit EncodedSymbol(std::string_view content);
  // Rows from top to bottom, cells from left to right; true is a dark module.
  const std::vector<std::vector<bool>>& matrix() const { return matrix_; }
  // Draws the symbol with Unicode block characters, dark modules inked, inside a light margin of
  // `border` modules. Compact packs two module rows into one line with half blocks; otherwise each
  // module is two full blocks wide. Sets `out`'s failbit/badbit when the output cannot take it.
  void terminal(std::ostream& out, bool compact, int border) const;

 private:
  std::vector<std::vector<bool>> matrix_;
};

// Prints the prompts and the code: an empty line, "请使用<app_name>扫描下方二维码登录：", the code in
// Unicode blocks (or, where `out` refuses them, the notice and the code in ASCII), the Windows Terminal
// hint, "否则请打开 <qrcode_path> 扫码" and an empty line. `compact` and `border` reach only the
// Unicode rendering. Write failures outside the guarded rendering throw std::ios_base::failure.
void print_terminal_qrcode(std::string_view qrcode_content, const std::filesystem::path& qrcode_path,
                           std::string_view app_name, bool compact = true, int border = 0,
                           std::ostream& out = std::cout);

namespace detail {
// The base64 payload of a "data:image/...;base64,..." URL: everything after its first comma.
// Throws std::invalid_argument for a text that is not such a URL.
std::string_view data_url_payload(std::string_view data_url);
// Standard-alphabet base64, lenient the way common decoders are: characters outside the alphabet
// (line breaks, blanks, URL-safe "-" and "_") are skipped, decoding stops at a complete pad
// sequence; an incomplete last group or a byte outside ASCII throws std::invalid_argument.
std::string decode_base64(std::string_view text);
// The plain-ASCII rendering: "##" per dark module, two blanks per light one, a blank margin of one
// module on every side.
void print_ascii_qrcode(const EncodedSymbol& qrcode, std::ostream& out);
}  // namespace detail

// --- QR presentation scope -----------------------------------------------------------------------

// What a save reported: the path of the image it just saved, or nothing (an empty path counts as
// nothing).
struct SavedQrcode {
  std::optional<std::filesystem::path> image_path;
};

// Saves the page's current QR image. `previous_qrcode_path` is the image reported by the save before
// (nothing on the first call); disposing of it is the callback's business. It may equal the path just
// written, since two saves in the same second share a name: delete it only when it differs.
using SaveQrcode = std::function<aio::awaitable<SavedQrcode>(
    browser::Page& page, const std::filesystem::path& account_file,
    const std::optional<std::filesystem::path>& previous_qrcode_path)>;
// True when the page now shows a new QR code.
using RefreshQrcode = std::function<aio::awaitable<bool>(browser::Page& page)>;
// Saves again when the refresh callback reports a new code; tells nothing of whether it did.
using PollQrcode = std::function<aio::awaitable<void>()>;

// Runs `body` inside a QR presentation: first has `save_qrcode` save the page's QR image, then gives
// `body` the poll operation (which returns at once without `refresh_qrcode`). On every exit, a failed
// first save and cancellation included, deletes the image last reported, unless another save has
// replaced the file at that path since (that image is still shown to someone); OS errors of the deletion
// are ignored, and the error that ended the scope goes on unchanged.
aio::awaitable<void> session_qrcode(browser::Page& page, std::filesystem::path account_file,
                                    SaveQrcode save_qrcode, RefreshQrcode refresh_qrcode,
                                    std::function<aio::awaitable<void>(const PollQrcode& poll)> body);

// The same, giving back the body's value.
template <class T>
aio::awaitable<T> session_qrcode(browser::Page& page, std::filesystem::path account_file, SaveQrcode save_qrcode,
                                 RefreshQrcode refresh_qrcode,
                                 std::function<aio::awaitable<T>(const PollQrcode& poll)> body) {
  std::optional<T> result;
  // Named first: GCC 12 may destroy a temporary made inside a co_await expression twice.
  std::function<aio::awaitable<void>(const PollQrcode&)> keep_result =
      [&](const PollQrcode& poll) -> aio::awaitable<void> { result.emplace(co_await body(poll)); };
  auto session = session_qrcode(page, std::move(account_file), std::move(save_qrcode), std::move(refresh_qrcode),
                                std::move(keep_result));
  co_await std::move(session);
  co_return std::move(*result);
}

}  // namespace vaxo::utils::scan_prompt
