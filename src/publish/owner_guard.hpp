#pragma once
// The per-publish account guard: stops an upload whose page or account file belongs to another
// account than the job's. The platform dispatch opens `account_guard` around one platform call when
// the host supplies an account verifier; while it is open, the checks below hand the identity digest
// of the account really in use to that verifier, which refuses by throwing. Without an open guard
// every check here does nothing.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "aio/aio.hpp"
#include "browser/api.hpp"
#include "host/publish/auth.hpp"
#include "publish/ledger_faults.hpp"
#include "publish/owner_proof.hpp"

namespace vaxo::publish::owner_guard {

// The host's check of the account in use: receives its identity digest, or nullopt when none was
// obtained; its return is ignored and it refuses by throwing (OwnerProofError or HistoryError).
using AccountVerifier = std::function<void(const std::optional<std::string>& identity)>;

// --- the task-local guard ------------------------------------------------------------------------

namespace detail {
struct Guard {
  std::string platform;
  AccountVerifier verifier;
};
// The guard of the running task (task-local; empty: no guard open).
aio::ContextVar<Guard>& guard_var();
}  // namespace detail

// Opens the guard for the current task; its destruction puts back what it replaced (nothing, or an
// enclosing guard), whichever way the guarded block is left. Enter and leave it in the same task.
class AccountGuard {
 public:
  AccountGuard(std::string platform, AccountVerifier verifier);
  ~AccountGuard();
  AccountGuard(const AccountGuard&) = delete;
  AccountGuard& operator=(const AccountGuard&) = delete;

 private:
  aio::ContextVar<detail::Guard>::Token token_;
};

[[nodiscard]] AccountGuard account_guard(std::string platform, AccountVerifier verifier);

// Whether a guard for exactly `platform` is open in the current task.
bool guard_active(const std::string& platform);

// Checks a parsed saved login state (an account file's content) under the open guard.
void verify_file_account(const std::string& platform, const nlohmann::json& state);

namespace detail {

// Carry fatal history failures through existing uploader login-error handlers.
// Its text is the history error's; to_result rethrows that very error object instead of giving a
// record, so a history failure inside the verifier leaves the publish call as that HistoryError.
class IdentityStorageError : public auth::LoginCheckError {
 public:
  // `error` must hold a ledger_faults::HistoryError (std::invalid_argument otherwise).
  explicit IdentityStorageError(std::exception_ptr error);
  const ledger_faults::HistoryError& error() const { return *history_error_; }
  const std::exception_ptr& error_ptr() const { return error_; }
  [[noreturn]] nlohmann::ordered_json to_result() const override;

 private:
  IdentityStorageError(std::exception_ptr error, const ledger_faults::HistoryError* history_error);
  std::exception_ptr error_;
  const ledger_faults::HistoryError* history_error_;  // inside error_, which keeps it alive
};

// Hands `identity` of an account on `platform` to the open guard's verifier. A guard for another
// platform refuses at once (OwnerProofError, mismatch false); a HistoryError of the verifier becomes
// IdentityStorageError; anything else it throws passes unchanged.
void verify(const std::string& platform, const std::optional<std::string>& identity);

// The history writer's load-time work, run once at the first verification under an open guard
// (never before): a failure fails that verification and is retried at the next. Empty by default;
// tests put a hook here to observe or fail it.
std::function<void()>& history_module_initialiser();

}  // namespace detail

// --- self-info endpoints ---------------------------------------------------------------------------

namespace detail {
struct SelfApi {
  std::string host;    // exact network location, reached over https
  std::string path;    // exact path, a trailing "/" included
  std::string method;  // what the platform's own page sends
  std::string status;  // top-level member holding the status code
  std::int64_t success;
  std::vector<std::string> owner_path;  // members leading to the owner identifier
};
// Per platform key; Bilibili and TikTok have none.
const std::map<std::string, SelfApi>& SELF_APIS();
const SelfApi* self_api(const std::string& platform);

// Generic URI syntax split: scheme, network location, path, query, fragment.
struct UrlParts {
  std::string scheme;  // lower-cased
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;
};
UrlParts split_url(std::string_view url);
// Whether the query, decoded as form data, has a non-empty parameter naming a user.
bool query_names_user(std::string_view query);
// Whether a reply at `url` to a `method` request is one of `api`'s self-info replies.
bool is_self_info_reply(const SelfApi& api, std::string_view url, std::string_view method);
}  // namespace detail

// The identity of the account in one parsed self-info reply of `platform`, or nullopt when the reply
// is not a successful, well-formed one.
std::optional<std::string> identity_from_response(const std::string& platform, const nlohmann::json& payload);

// --- the per-page account reader ---------------------------------------------------------------------

namespace detail {

// Longest wait for the page's capture tasks (tests shrink it).
extern std::chrono::steady_clock::duration drain_limit;

// Watches every response of one page, captures the identities of its platform's self-info replies,
// and tells the account logged in on the page when asked (nullopt when it cannot be told for sure).
class AccountReader : public std::enable_shared_from_this<AccountReader> {
 public:
  // Makes the reader and registers its listener on the page at once.
  static std::shared_ptr<AccountReader> create(const std::shared_ptr<browser::Page>& page, std::string platform);
  AccountReader(const AccountReader&) = delete;
  AccountReader& operator=(const AccountReader&) = delete;

  // The listener: starts one capture task per matching reply, never waits.
  void on_response(const std::shared_ptr<browser::Response>& response);
  aio::awaitable<void> capture(std::shared_ptr<browser::Response> response);
  // Cancels the running captures, waits for them, then forgets every identity.
  aio::awaitable<void> clear();
  // Waits (at most drain_limit) for the captures running now; with `cancel`, cancels them first.
  aio::awaitable<void> drain(bool cancel = false);
  // The page's single captured identity, else one fetched in the page, else nullopt.
  aio::awaitable<std::optional<std::string>> get();
  // Stops listening and cancels the running captures.
  aio::awaitable<void> close();

  const std::string& platform() const { return platform_; }
  const std::set<std::string>& identities() const { return identities_; }
  std::size_t running_captures() const { return tasks_.size(); }

 private:
  AccountReader(const std::shared_ptr<browser::Page>& page, std::string platform);
  static aio::awaitable<void> run_capture(std::shared_ptr<AccountReader> self,
                                          std::shared_ptr<browser::Response> response);
  void forget_task(const aio::AnyTask& task);

  std::weak_ptr<browser::Page> page_;  // the page owns the reader, not the other way round
  std::string platform_;
  std::optional<aio::Executor> executor_;  // where captures run; the creating task's loop
  std::optional<browser::Page::ListenerId> listener_;
  std::vector<aio::AnyTask> tasks_;
  std::set<std::string> identities_;
};

// The in-page request of the self-info endpoint: the page's own cookies, no redirects, 10 s limit.
extern const char* const SELF_INFO_FETCH_SCRIPT;

}  // namespace detail

// The page attribute that holds a page's reader.
inline constexpr const char* READER_ATTRIBUTE = "_vaxo_owner_proof_reader";
// The reader stored on `page`, or null.
std::shared_ptr<detail::AccountReader> page_reader(const browser::Page& page);

// --- browser account checks ----------------------------------------------------------------------------

// Attaches a reader to a new page when a guard for `platform` is open (else null, page untouched).
std::shared_ptr<detail::AccountReader> begin_owner_guard(const std::shared_ptr<browser::Page>& page,
                                                         const std::string& platform);
// Closes the reader (null: nothing); the page keeps the closed reader.
aio::awaitable<void> end_owner_guard(std::shared_ptr<detail::AccountReader> reader);
// Hands the identity of the account on `page` to the open guard's verification; returns at once
// without a guard.
aio::awaitable<void> verify_browser_account(const std::shared_ptr<browser::Page>& page, const std::string& platform);

}  // namespace vaxo::publish::owner_guard
