#pragma once
// Error kinds shared by every module. Operating-system errors are std::system_error (or
// std::filesystem::filesystem_error), value errors std::invalid_argument, runtime errors
// std::runtime_error; cancellation is Boost.Asio's operation_aborted (see aio::is_cancellation).
//
// Every error type of the system and of the host stand-in (host/): its base; who throws it; who
// catches it; what reaches the user. "dispatch" is publish/dispatch: around the building and the
// upload of an item it turns ordinary errors into the failure record {success false, message} and
// login errors into their to_result() record; what escapes it reaches the host's command line (host
// publish/cli), which prints "vaxo: <text>" on standard error and exits 1.
//
// ValidationError (publish/validation) : std::invalid_argument
//   thrown by publish/validation (CFG-001..CFG-008); caught by host cli: "[code] message" and
//   "建议: action" on standard error (with --json the record on standard output), exit 2.
// HistoryError (publish/ledger_faults) : std::exception, so no runtime-error handler swallows it
//   thrown by publish/ledger_reader (RUN-003..RUN-006) and host publish/history (RUN-001, RUN-002);
//   caught by host history_command: "[vaxo] code message" and "[vaxo] 处理建议：action", exit 1; by
//   host cli during a publish: as ValidationError but exit 1; publish/owner_guard wraps a
//   verifier's one in IdentityStorageError.
// LoginCheckError (host publish/auth) : std::runtime_error
//   thrown by uploader/postkit_session (login check failed on the page) and auth's
//   classify_login_exception (any other error of a login flow: "登录检查失败: ..."); caught by
//   dispatch: its to_result(), {success false, message}.
// ClassifiedLoginError (host publish/auth) : LoginCheckError
//   thrown by classify_login_exception for a browser that would not launch (ENV-006); caught by
//   dispatch: {success false, message, error_code, action}.
// OwnerProofError (publish/owner_proof) : LoginCheckError
//   thrown by publish/owner_guard (a guard of another platform) and the host orchestrator's
//   verifier (the account changed within a run); caught by dispatch: AUTH-003 record with
//   account_issue, issue_type, action and safe_to_retry.
// IdentityStorageError (publish/owner_guard) : LoginCheckError
//   thrown by publish/owner_guard when the verifier raised HistoryError; caught by dispatch, whose
//   to_result() raises that HistoryError again: the user sees it as HistoryError (host cli).
// LoginTimeoutError (host publish/auth) : std::runtime_error
//   thrown by uploader/postkit_session (a QR login not completed); caught by dispatch:
//   {success false, message, safe_to_retry true}.
// AccountRestrictedError, LoginExpiredError (uploader/postkit) : std::exception, std::runtime_error
//   for the host's page-filling uploaders, which this program does not have: nobody here throws
//   or catches them.
// FileNotFoundError (uploader/postkit) : std::system_error (ENOENT)
//   thrown by the uploader base's media checks; caught by dispatch: the failure record.
// CommandTimeoutError (uploader/bilibili_uploader/signin_terminal) : TimeoutError
//   thrown when biliup outlives its time limit; caught by dispatch: the failure record.
// browser::Error (browser/api) : std::runtime_error, named by the driver (TargetClosedError, ...)
//   thrown by the driver client; in a login flow it becomes LoginCheckError or
//   ClassifiedLoginError (above); during an upload dispatch gives the failure record.
// TypeError : std::runtime_error
//   thrown by datetime, publish/content (template and config files), publish/owner_proof, dispatch
//   (images not a list), uploader/postkit (publish date), ledger_reader, browser launch options;
//   ledger_reader nests its own in a HistoryError; publish/owner_guard ignores a reply it cannot
//   read; else dispatch's failure record or host cli's "vaxo: <text>".
// TimeoutError : std::runtime_error
//   thrown by aio::wait_for; caught by uploader/postkit_session (a browser close given up after
//   15 s: nothing reaches the user).
// NotImplementedError : std::runtime_error
//   thrown by the uploader base's operations a platform class must provide; caught by dispatch:
//   the failure record.
// KeyError : std::out_of_range, text the key in single quotes
//   thrown by publish/params (a required key), ledger_reader (a column), ledger_printer (a label),
//   utils/constant (a name); dispatch's failure record inside an upload, else host cli's
//   "vaxo: 'key'".
// ModuleNotFoundError, AttributeError (host module_loader) : std::runtime_error
//   thrown by the module loader and the entry facade (cli_gateway) for an unknown module or name;
//   nobody catches them: host cli's "vaxo: <text>".
// UsageError (host publish/cli) : std::invalid_argument
//   thrown and caught by host cli: "vaxo: <text>" and the usage on standard error, exit 2.
// detail::EngineError (ledger_reader), ScrubbedError (utils/clip_captioner): internal; the reader
//   turns the first into RUN-005, the captioner passes the second on with the API key removed.
#include <stdexcept>
#include <string>

namespace vaxo {

// A value of the wrong kind was given.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A time limit passed.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("") {}
  using std::runtime_error::runtime_error;
};

// An operation that a derived class must provide.
class NotImplementedError : public std::runtime_error {
 public:
  NotImplementedError() : std::runtime_error("") {}
  using std::runtime_error::runtime_error;
};

// A required key is missing from a keyed record; the text is the key between single quotes.
class KeyError : public std::out_of_range {
 public:
  explicit KeyError(const std::string& key) : std::out_of_range("'" + key + "'"), key_(key) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

}  // namespace vaxo
