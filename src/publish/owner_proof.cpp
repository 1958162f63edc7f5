/*
 * Reads the account owner out of a saved login state and turns it into an identity digest.
 * identity_from_file reads the file, and parse_json_exact parses it strictly, keeping integers too
 * wide for 64 bits as tagged binary values. identity_from_state then picks each platform's
 * candidate values out of cookies or local storage. unique normalises every candidate through
 * owner and requires all of them to agree before identity_digest hashes the one agreed owner.
 * Shape errors thrown while walking the state are caught in identity_from_state, so a malformed
 * state gives nullopt rather than an exception.
 */
#include "publish/owner_proof.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <openssl/evp.h>

#include "common/fs_probe.hpp"
#include "common/strict_json.hpp"
#include "errors.hpp"

namespace vaxo::publish::owner_proof {

using nlohmann::json;

// --- JSON values with exact wide integers -------------------------------------------------------

namespace {

// Accepts an optional leading '-' followed by at least one ASCII digit, so "" and "-" are both
// false; it rechecks the text held in a wide value.
bool is_integer_literal(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

json wide_integer(std::string_view decimal_text) { return json(common::strict_json::wide_integer(decimal_text)); }

std::optional<std::string> wide_integer_text(const json& value) {
  // Wide values are always binary, so any other value is refused here before it is copied.
  if (!value.is_binary()) return std::nullopt;
  // The copy is an ordered_json because that is the type the strict_json checks take.
  const nlohmann::ordered_json held(value);
  if (!common::strict_json::is_wide_integer(held)) return std::nullopt;
  return common::strict_json::integer_literal(held);
}

std::optional<json> parse_json_exact(std::string_view text) {
  // A byte-order mark, a NUL byte, nesting past the strict reader's limit or trailing content refuse
  // the text; a repeated key keeps its last value, as the saved states have always been read.
  try {
    return json(common::strict_json::parse(text, common::strict_json::Duplicates::keep_last,
                                           common::strict_json::Numbers::any_literal));
  } catch (const common::strict_json::Refused&) {
    return std::nullopt;
  }
}

// --- the owner-proof error ----------------------------------------------------------------------

namespace {
// true selects the "account differs from the original job" message, false the "account could not
// be verified" one.
const char* owner_proof_message(bool mismatch) {
  return mismatch ? "当前登录账号与原任务不同，已在上传前阻止" : "无法核验当前账号身份，已在上传前阻止";
}
}  // namespace

OwnerProofError::OwnerProofError(bool mismatch)
    : auth::LoginCheckError(owner_proof_message(mismatch)),
      kind("owner_proof"),
      error_code("AUTH-003"),
      action("恢复原账号的登录状态后使用同一个 --resume；不要为此重新投稿") {}

// ordered_json keeps insertion order, so the members come out in the order the header promises;
// safe_to_retry is always true for this error.
nlohmann::ordered_json OwnerProofError::to_result() const {
  nlohmann::ordered_json result;
  result["success"] = false;
  result["message"] = what();
  result["account_issue"] = true;
  result["issue_type"] = kind;
  result["error_code"] = error_code;
  result["action"] = action;
  result["safe_to_retry"] = true;
  return result;
}

// --- digests ------------------------------------------------------------------------------------

namespace detail {

namespace {

// baijiahao counts as numeric here, but identity_from_state has no state source for it, so only
// digests of values handed in directly can name it.
bool is_numeric_owner_platform(const std::string& platform) {
  return platform == "bilibili" || platform == "kuaishou" || platform == "douyin" || platform == "weibo" ||
         platform == "baijiahao";
}

bool is_text_owner_platform(const std::string& platform) {
  return platform == "xiaohongshu" || platform == "tencent";
}

// "00123" becomes "123"; an all-zero text such as "000" becomes empty, which callers treat as no
// account.
std::string without_leading_zeros(const std::string& digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? std::string() : digits.substr(first);
}

// The value as owner text: an integer above zero becomes its decimal text, a text stays itself;
// booleans, floating-point numbers, null, arrays and objects have none.
std::optional<std::string> owner_text(const json& value) {
  // Booleans are not counted as numbers here, and floats are neither integer, binary nor text, so
  // both fall through to nullopt.
  if (value.is_number_unsigned()) {
    const auto n = value.get<json::number_unsigned_t>();
    if (n == 0) return std::nullopt;
    return std::to_string(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<json::number_integer_t>();
    if (n <= 0) return std::nullopt;
    return std::to_string(n);
  }
  if (const auto wide = wide_integer_text(value)) {
    // A negative or malformed wide text is refused, and "000" strips to empty and is refused as
    // zero.
    if (!is_integer_literal(*wide) || wide->front() == '-') return std::nullopt;
    auto digits = without_leading_zeros(*wide);
    if (digits.empty()) return std::nullopt;
    return digits;
  }
  // Text is returned as is, "0" and leading zeros included; owner applies the per-platform rules
  // afterwards.
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

bool is_text_owner_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '@' || c == '-';
}

}  // namespace

std::optional<std::string> owner(const std::string& platform, const json& value) {
  const auto text = owner_text(value);
  if (!text) return std::nullopt;
  // Numeric platforms: 1 to 40 ASCII digits, then leading zeros are stripped. "007" gives "7", "0"
  // gives nothing and "12a" gives nothing; the JSON number 7 also gives "7".
  if (is_numeric_owner_platform(platform)) {
    if (text->empty() || text->size() > 40) return std::nullopt;
    for (char c : *text) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    auto digits = without_leading_zeros(*text);
    if (digits.empty()) return std::nullopt;  // zero is no account
    return digits;
  }
  // Text platforms: 1 to 256 characters from letters, digits and "_.@-", not exactly "0", kept
  // unchanged with no case folding.
  if (is_text_owner_platform(platform)) {
    if (text->empty() || text->size() > 256 || *text == "0") return std::nullopt;
    for (char c : *text) {
      if (!is_text_owner_char(c)) return std::nullopt;
    }
    return text;
  }
  return std::nullopt;
}

// Example: bilibili candidates "00123" and 123 both normalise to "123" and give one digest. Adding
// a null or "124" voids the whole result, so one unreadable or conflicting value is enough to give
// no identity.
std::optional<std::string> unique(const std::string& platform, const std::vector<json>& values) {
  if (values.empty()) return std::nullopt;
  std::vector<std::optional<std::string>> owners;
  owners.reserve(values.size());
  for (const auto& value : values) owners.push_back(owner(platform, value));
  for (const auto& o : owners) {
    if (!o || *o != *owners.front()) return std::nullopt;
  }
  // The digest is taken of the normalised text, and owner leaves such text unchanged.
  return identity_digest(platform, json(*owners.front()));
}

namespace {

// The elements of `container[name]` to walk: a missing member, a text or an object gives none;
// null, a number or a boolean cannot be walked and spoils the whole state.
const json::array_t& walkable(const json& container, const char* name) {
  // A static empty array, so the reference returned stays valid after the call.
  static const json::array_t none;
  const auto it = container.find(name);
  if (it == container.end() || it->is_string() || it->is_object()) return none;
  // The TypeError propagates up to identity_from_state, which turns it into no identity.
  if (!it->is_array()) throw TypeError(std::string("'") + name + "' cannot be walked");
  return it->get_ref<const json::array_t&>();
}

bool member_equals(const json& object, const char* name, const std::string& expected) {
  const auto it = object.find(name);
  // Only a text member matches; a numeric "name" never equals a cookie name.
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

json member_or_null(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? json(nullptr) : *it;
}

std::vector<json> bilibili_candidates(const json& state) {
  std::vector<json> candidates;
  const auto token_info = state.find("token_info");
  // A token_info that is not an object is ignored, and mid is taken whatever its type, leaving
  // owner to judge it.
  if (token_info != state.end() && token_info->is_object() && token_info->contains("mid")) {
    candidates.push_back(token_info->at("mid"));
  }
  const auto cookie_info = state.find("cookie_info");
  if (cookie_info != state.end()) {
    // Unlike token_info, a cookie_info that is present but not an object spoils the whole state.
    if (!cookie_info->is_object()) throw TypeError("'cookie_info' is not an object");
    for (const auto& cookie : walkable(*cookie_info, "cookies")) {
      if (cookie.is_object() && member_equals(cookie, "name", "DedeUserID")) {
        candidates.push_back(member_or_null(cookie, "value"));
      }
    }
  }
  return candidates;
}

std::vector<json> kuaishou_candidates(const json& state) {
  std::vector<json> candidates;
  for (const auto& cookie : walkable(state, "cookies")) {
    if (!cookie.is_object() || !member_equals(cookie, "name", "userId")) continue;
    bool on_kuaishou = false;
    // Domains are compared as exact strings against the three listed forms; a userId cookie on any
    // other domain is skipped.
    for (const char* domain : KUAISHOU_COOKIE_DOMAINS) on_kuaishou = on_kuaishou || member_equals(cookie, "domain", domain);
    if (on_kuaishou) candidates.push_back(member_or_null(cookie, "value"));
  }
  return candidates;
}

// Local-storage values that hold JSON: each one's member `field` (null when it has none).
std::vector<json> stored_json_candidates(const json& state, const char* origin, const char* key,
                                         const char* field) {
  std::vector<json> candidates;
  for (const auto& value : storage(state, origin, key)) {
    // Every matching stored value must be JSON text; one that is not throws and voids the state
    // rather than being skipped.
    if (!value.is_string()) throw TypeError("a stored value is not text");
    const auto parsed = parse_json_exact(value.get_ref<const std::string&>());
    if (!parsed) throw std::invalid_argument("a stored value is not JSON");
    // A stored document that is not an object yields a null candidate, which later makes unique
    // fail.
    candidates.push_back(parsed->is_object() ? member_or_null(*parsed, field) : json(nullptr));
  }
  return candidates;
}

}  // namespace

std::vector<json> storage(const json& state, const std::string& origin, const std::string& key) {
  std::vector<json> values;
  for (const auto& entry : walkable(state, "origins")) {
    // Every origins entry with exactly this origin is searched, so duplicate origin entries all
    // contribute, in file order.
    if (!entry.is_object() || !member_equals(entry, "origin", origin)) continue;
    for (const auto& item : walkable(entry, "localStorage")) {
      if (item.is_object() && member_equals(item, "name", key)) values.push_back(member_or_null(item, "value"));
    }
  }
  return values;
}

}  // namespace detail

std::optional<std::string> identity_digest(const std::string& platform, const json& owner) {
  const auto normalised = detail::owner(platform, owner);
  if (!normalised) return std::nullopt;
  // The NUL separators keep the prefix, the platform and the owner apart, so no two different
  // platform and owner pairs hash the same bytes.
  std::string bytes = "vaxo.publisher.v1";
  bytes.push_back('\0');
  bytes += platform;
  bytes.push_back('\0');
  bytes += *normalised;

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // A failing digest call gives no identity rather than an exception.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text = "sha256-v1:";
  // SHA-256 gives 32 bytes, so the text is "sha256-v1:" followed by 64 hex digits.
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(HEX[digest[i] >> 4]);
    text.push_back(HEX[digest[i] & 0x0f]);
  }
  return text;
}

std::optional<std::string> identity_from_state(const std::string& platform, const json& state) {
  if (!state.is_object()) return std::nullopt;
  try {
    std::vector<json> candidates;
    if (platform == "bilibili") {
      candidates = detail::bilibili_candidates(state);
    } else if (platform == "kuaishou") {
      candidates = detail::kuaishou_candidates(state);
    } else if (platform == "tencent") {
      candidates = detail::storage(state, detail::TENCENT_ORIGIN, "finder_username");
    } else if (platform == "douyin") {
      candidates = detail::stored_json_candidates(state, detail::DOUYIN_MAIN_ORIGIN, "user_info", "uid");
    } else if (platform == "weibo") {
      // The local-storage key is itself a JSON text, matched byte for byte.
      candidates = detail::stored_json_candidates(state, detail::WEIBO_MENU_ORIGIN, R"({"url":"/native/menu"})", "uid");
    } else if (platform == "xiaohongshu") {
      candidates = detail::stored_json_candidates(state, detail::XIAOHONGSHU_CREATOR_ORIGIN, "USER_INFO_FOR_BIZ",
                                                  "userId");
    } else {
      // Platforms without a known state source, baijiahao included, give no identity.
      return std::nullopt;
    }
    return detail::unique(platform, candidates);
  } catch (const std::exception&) {
    // A state whose shape cannot be read proves nothing: no identity, nothing reported.
    return std::nullopt;
  }
}

std::optional<std::string> identity_from_file(const std::string& platform, const std::string& path) {
  // A path containing NUL cannot name a file the system would open, so it is refused before any
  // filesystem call.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // Read without blocking: a FIFO at the path must not hold the caller (the event loop) forever.
  std::string content;
  try {
    content = common::fs_probe::read_regular_file(path);
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
  // Every byte outside a JSON string must be ASCII and the reader checks UTF-8 inside strings, so a
  // successful parse has also proven the whole file valid UTF-8.
  const auto state = parse_json_exact(content);
  if (!state) return std::nullopt;
  return identity_from_state(platform, *state);
}

}  // namespace vaxo::publish::owner_proof
