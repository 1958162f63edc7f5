// The checks of one entry: its state, retry flag and stored result, the identity recorded for its
// account, and the resume decision that follows.
#include <algorithm>
#include <cmath>

#include "common/strict_json.hpp"
#include "publish/ledger_reader.hpp"

namespace vaxo::publish::ledger_reader::detail {

namespace {

// The stored result of a finished entry, checked; no value while pending or running.
std::optional<Json> checked_result(const Row& entry) {
  // The state must be a listed state, and retryable must be exactly 0 or 1. Retryable may be 1
  // only when the state is "failed": state "success" with retryable 1 throws.
  const SqlValue& state_v = entry["state"];
  const SqlValue& retryable = entry["retryable"];
  const auto& states = STATES();
  const bool known_state =
      state_v.is_text() && std::find(states.begin(), states.end(), state_v.bytes) != states.end();
  if (!known_state || !retryable.is_integer() || (retryable.integer != 0 && retryable.integer != 1) ||
      (retryable.integer == 1 && state_v.bytes != "failed")) {
    throw invalid("发布记录中的状态无效");
  }
  const std::string& state = state_v.bytes;
  const SqlValue& stored = entry["result"];
  // Unfinished entries must have a NULL result. A stored result on a pending or running entry is
  // rejected.
  if (state == "pending" || state == "running") {
    if (!stored.is_null()) throw invalid("发布状态与保存结果不一致");
    return std::nullopt;
  }
  Json parsed = strict_json(stored);
  const Json* success = parsed.is_object() ? member(parsed, "success") : nullptr;
  // For finished entries, the result must be an object whose boolean success equals (state ==
  // "success"). A "failed" entry with success true is rejected.
  if (!success || !success->is_boolean() || success->get<bool>() != (state == "success")) {
    throw invalid("发布状态与保存结果不一致");
  }
  // A missing key and an explicit null both map to this null, so the field checks below treat them
  // alike.
  static const Json none;
  auto field = [&](const char* key) -> const Json& {
    const Json* v = member(parsed, key);
    return v ? *v : none;
  };
  for (const char* key : {"message", "error_code", "result_url", "action"}) {
    const Json& v = field(key);
    if (!v.is_null() && !v.is_string()) throw invalid("发布结果字段无效");
  }
  if (const Json& v = field("safe_to_retry"); !v.is_null() && !v.is_boolean()) throw invalid("发布结果字段无效");
  // An integer of any width, written without fraction or exponent, greater than 0.
  const Json& id = field("result_id");
  const auto integer = common::strict_json::integer_literal(id);
  // result_id may be null, text, or a positive integer literal. 12 passes, while 0, -5 and 1.5 are
  // rejected.
  const bool id_ok = id.is_null() || id.is_string() || (integer && integer->front() != '-' && *integer != "0");
  if (!id_ok) throw invalid("发布结果编号无效");
  return parsed;
}

}  // namespace

// The parsed value is dropped; this call exists only for its validation and the exceptions it
// throws.
void check_result(const Row& entry) { checked_result(entry); }

std::optional<Json> result(const Row& entry) {
  std::optional<Json> parsed = checked_result(entry);
  if (!parsed) return std::nullopt;
  Json record = Json::object();
  // The record keeps exactly RESULT_FIELDS: missing fields become null and extra keys are dropped.
  // Moving out is fine because parsed is a local copy.
  for (const auto& key : RESULT_FIELDS()) {
    auto it = parsed->find(key);
    record[key] = it == parsed->end() ? Json(nullptr) : std::move(*it);
  }
  return record;
}

namespace {
// A stable text for a stored value, equal for values the database holds as equal keys
// (an INTEGER and a REAL of the same number included).
std::string key_text(const SqlValue& v) {
  // The kind letter keeps equal-looking values apart: integer 5 gives "I5", while text "5" gives
  // "T5".
  switch (v.kind) {
    case SqlValue::Kind::Null:
      return "N";
    case SqlValue::Kind::Integer:
      return "I" + std::to_string(v.integer);
    case SqlValue::Kind::Real:
      // A whole REAL maps to its integer form, so 5.0 also gives "I5". The bound keeps the cast
      // inside the int64 range. A value like 2.5 gives "R2.5".
      if (std::nearbyint(v.real) == v.real && std::fabs(v.real) < 9.2e18) {
        return "I" + std::to_string(static_cast<std::int64_t>(v.real));
      }
      return "R" + Json(v.real).dump();
    case SqlValue::Kind::Text:
      return "T" + v.bytes;
    case SqlValue::Kind::Blob:
      return "B" + v.bytes;
  }
  return "N";
}
}  // namespace

AccountKey account_key(const SqlValue& platform, const SqlValue& account_file) {
  return {key_text(platform), key_text(account_file)};
}

AccountKey account_key(const std::string& platform, const Json& account_file) {
  // Here the platform is always text. A non-text account_file, including a missing one read as
  // null, gives "N", which matches a stored NULL.
  return {"T" + platform, account_file.is_string() ? "T" + account_file.get<std::string>() : std::string("N")};
}

const Row* AccountsMap::find(const AccountKey& key) const {
  // The search is linear, and the first row with an equal key wins.
  for (const auto& [k, row] : rows) {
    if (k == key) return &row;
  }
  return nullptr;
}

std::pair<Json, std::string> identity(const Json& item, const std::string& platform, int version,
                                      const AccountsMap& accounts, bool runnable) {
  Json path(nullptr);
  // The account path comes from item.platforms["<platform>_account"], and is null when that is
  // absent.
  if (const Json* platforms = member(item, "platforms"); platforms && platforms->is_object()) {
    if (const Json* p = member(*platforms, (platform + "_account").c_str())) path = *p;
  }
  // Version 1 entries are reported as "legacy" without consulting accounts.
  if (version == 1) return {path, "legacy"};
  const Row* row = accounts.find(account_key(platform, path));
  const SqlValue* stored = row ? &(*row)["identity"] : nullptr;
  const bool malformed = stored && !stored->is_null() && !(stored->is_text() && is_identity_digest(stored->bytes));
  // A missing row gives "not_recorded" and a malformed identity gives "invalid". Both throw
  // instead when the entry is runnable.
  if (!row || malformed) {
    if (runnable) throw invalid("发布记录中的原账号身份已损坏");
    return {path, row ? "invalid" : "not_recorded"};
  }
  return {path, stored->is_null() ? "unbound" : "bound"};
}

const char* decision_status(const std::string& state, std::int64_t retryable, const std::string& identity) {
  // The order matters: success is reused whatever the identity. Running, or failed with retryable
  // 0, is blocked as unknown. Only pending or retryable-failed entries reach the identity test:
  // failed, 1, "unbound" gives blocked_identity.
  if (state == "success") return "reuse_success";
  if (state == "running" || (state == "failed" && retryable == 0)) return "blocked_unknown";
  if (identity != "bound") return "blocked_identity";
  return "requires_checks";
}

Json decision(const std::string& state, std::int64_t retryable, const std::string& identity) {
  const std::string_view status = decision_status(state, retryable, identity);
  auto make = [&](Json code, const char* action, const std::vector<std::string>& checks) {
    Json d = Json::object();
    d["status"] = status;
    d["error_code"] = std::move(code);
    d["action"] = action;
    d["checks"] = checks;
    return d;
  };
  // Only the two blocked statuses carry an error code, and reuse_success carries an empty checks
  // list.
  if (status == "reuse_success") {
    return make(nullptr, "复用原成功结果，不再投稿；记录链接仍需独立核对", {});
  }
  if (status == "blocked_unknown") {
    return make("RUN-004", "提交结果未确认；先等待正在运行的任务或使用原账号核对后台，不自动重发", EVIDENCE_CHECKS());
  }
  if (status == "blocked_identity") {
    return make("RUN-006", "原任务无可核验的账号身份；先核对原账号和未提交条目，不用当前账号补证", EVIDENCE_CHECKS());
  }
  return make(nullptr, "记录层允许继续检查；--resume 仍须重新校验后才可能上传", RESUME_CHECKS());
}

}  // namespace vaxo::publish::ledger_reader::detail
