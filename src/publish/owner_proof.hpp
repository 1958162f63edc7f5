#pragma once
// Identity digests of platform accounts: a fixed-length text that names one account on one platform
// without carrying anything that could log in. A platform's own account identifier (numeric user id,
// channel account name) can be an identity; tokens, login cookies and device ids never are.
//
// Nothing here fails on bad input: an unusable value gives no identity (std::nullopt).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/publish/auth.hpp"

namespace vaxo::publish::owner_proof {

// --- JSON values with exact wide integers -------------------------------------------------------
// The JSON library holds integers beyond 64 bits as floating point, which would change an account
// id's digits. Our reader keeps such an integer as its exact decimal text in a tagged binary value
// (JSON text never yields binary values, so the tag cannot collide with anything read from a file).

// A JSON integer given by its decimal text ("-" allowed, digits only otherwise).
nlohmann::json wide_integer(std::string_view decimal_text);
// The decimal text of a value made by wide_integer, else nullopt.
std::optional<std::string> wide_integer_text(const nlohmann::json& value);
// Parses one JSON document, strictly (common::strict_json): a byte-order mark, a NUL byte, nesting
// past its depth limit, trailing content or invalid UTF-8 refuse it. Integers too wide for 64 bits
// become wide_integer values. Duplicate keys keep the last value.
std::optional<nlohmann::json> parse_json_exact(std::string_view text);

// --- the owner-proof error ----------------------------------------------------------------------
// Stops an upload whose page or file is not proven to belong to the job's account; known to come
// before anything is uploaded, so the run can be resumed once the right login is restored.
class OwnerProofError : public auth::LoginCheckError {
 public:
  // `mismatch`: the page's account is known and differs from the job's (else: not verified).
  explicit OwnerProofError(bool mismatch = false);
  // success, message, account_issue, issue_type, error_code, action, safe_to_retry, in that order.
  nlohmann::ordered_json to_result() const override;

  std::string kind;
  std::string error_code;
  std::string action;
};

// --- digests ------------------------------------------------------------------------------------
// "sha256-v1:" + 64 lower-case hex digits of SHA-256 over
// "vaxo.publisher.v1" NUL platform NUL normalised-owner; nullopt when `owner` is not an owner of
// `platform`.
std::optional<std::string> identity_digest(const std::string& platform, const nlohmann::json& owner);

// The identity of the account saved in a login state (the parsed content of an account file).
std::optional<std::string> identity_from_state(const std::string& platform, const nlohmann::json& state);
// Reads and parses the account file at `path` (used unchanged), then as identity_from_state. Anything
// but a regular file (a FIFO included, which is never waited on) gives no identity.
std::optional<std::string> identity_from_file(const std::string& platform, const std::string& path);

namespace detail {
// The per-platform normalised owner of `value`.
std::optional<std::string> owner(const std::string& platform, const nlohmann::json& value);
// One digest when every candidate normalises to the same owner; nullopt for none or any disagreement.
std::optional<std::string> unique(const std::string& platform, const std::vector<nlohmann::json>& values);
// The local-storage values named `key` under `origin`, in file order (null for an item without
// value). Throws TypeError when `origins` or a `localStorage` member cannot be walked.
std::vector<nlohmann::json> storage(const nlohmann::json& state, const std::string& origin, const std::string& key);

// Where the saved login states keep the account identifiers.
inline constexpr const char* TENCENT_ORIGIN = "https://channels.weixin.qq.com";
inline constexpr const char* DOUYIN_MAIN_ORIGIN = "https://www.douyin.com";
inline constexpr const char* WEIBO_MENU_ORIGIN = "https://me.weibo.com";
inline constexpr const char* XIAOHONGSHU_CREATOR_ORIGIN = "https://creator.xiaohongshu.com";
inline constexpr const char* KUAISHOU_COOKIE_DOMAINS[] = {".kuaishou.com", "kuaishou.com", "cp.kuaishou.com"};
}  // namespace detail

}  // namespace vaxo::publish::owner_proof
