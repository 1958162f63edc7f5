#pragma once
// Bilibili login through biliup in a pseudo-terminal.
//
// biliup's login needs a terminal: without one it fails at once ("IO error: not a terminal"), and
// with one it first shows a login-method menu whose cursor stands on the SMS login "短信登录".
// The driver gives biliup a pseudo-terminal, answers the menu by itself so that the QR-code login
// "扫码登录" starts, mirrors everything biliup prints to standard error as it arrives (the person
// at the terminal sees the QR code; standard output stays clean for the host's JSON output) and
// removes the QR image "qrcode.png" that biliup saves into its working directory once the login
// is over. POSIX only.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "aio/aio.hpp"
#include "errors.hpp"

namespace vaxo::uploader::bilibili_uploader::signin_terminal {

inline constexpr std::string_view MENU_TITLE = "选择一种登录方式";
inline constexpr std::string_view QRCODE_OPTION = "扫码登录";

// Largest single read from the pseudo-terminal.
inline constexpr std::size_t READ_CHUNK = 65536;

// The driver's pauses and waits. Process-wide; tests shrink them before a run.
struct Timing {
  std::chrono::milliseconds output_wait{500};  // longest wait for output in one pass
  std::chrono::milliseconds drain_wait{200};   // drain: longest wait for output in one pass
  std::chrono::milliseconds menu_pause{800};   // before the first key of the menu answer
  std::chrono::milliseconds down_pause{150};   // after each Down-arrow key
  std::chrono::milliseconds enter_pause{300};  // before the Enter key
  // How often the final wait for the exit status looks at the child, the stop event and the
  // deadline when the loop ended without the child's exit (after a read error).
  std::chrono::milliseconds exit_poll{50};
};
Timing& timing();

// A thread-safe one-way flag: the event-loop thread sets it, the driver reads it once per pass.
class StopEvent {
 public:
  void set() { flag_.store(true); }
  bool is_set() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};

// The deadline ended the run. Carries the command line, the time limit and the whole captured
// output; the message names only the command and the limit, since the output can hold a login
// grant.
class CommandTimeoutError : public vaxo::TimeoutError {
 public:
  CommandTimeoutError(std::vector<std::string> cmd, double timeout, std::string output);
  const std::vector<std::string>& cmd() const { return cmd_; }
  double timeout() const { return timeout_; }
  const std::string& output() const { return output_; }

 private:
  std::vector<std::string> cmd_;
  double timeout_;
  std::string output_;
};

// How many Down-arrow presses move the cursor of the latest draw of the login-method menu in
// `buffered` (the decoded capture so far) onto the QR-code option; no value when the menu cannot
// be read. Pure.
std::optional<int> count_menu_down_presses(std::string_view buffered);

// Runs biliup with `arguments` in `cwd` inside a pseudo-terminal until it exits, a stop is
// requested through `stop_event` or `timeout` seconds pass. Returns the completed-process record
// {"args": [...], "returncode": n, "stdout": text, "stderr": null}; a child ended by a signal has
// the negated signal number (a stopped run: -9). Throws CommandTimeoutError at the deadline.
nlohmann::ordered_json run_biliup_signin_terminal(const std::vector<std::string>& arguments,
                                                  const std::string& cwd, double timeout,
                                                  const StopEvent* stop_event = nullptr);

// The awaitable form: the driver runs on a worker thread with the effective time limit of the
// host's runtime rule. Cancelling the awaitable stops biliup; the cancellation (like every error)
// reaches the caller only after the worker has killed the child and cleaned up.
aio::awaitable<nlohmann::ordered_json> run_biliup_signin_terminal_async(
    std::vector<std::string> arguments, std::string cwd,
    std::optional<double> timeout = std::nullopt);

namespace detail {

inline constexpr std::string_view QRCODE_IMAGE_NAME = "qrcode.png";

// Decodes UTF-8, replacing each invalid sequence (maximal subpart) by U+FFFD.
std::string decode_utf8(std::string_view bytes);

// Writes `data` raw to standard error's descriptor. A closed or failing standard error is ignored.
void mirror_to_stderr(std::string_view data);

// Reads what is still pending on `master` into the end of `captured`, mirroring each chunk, until
// no output arrives for Timing::drain_wait, end of file or a read error. A failure of the
// readiness wait itself throws std::system_error.
void drain(int master, std::string& captured);

}  // namespace detail

}  // namespace vaxo::uploader::bilibili_uploader::signin_terminal
