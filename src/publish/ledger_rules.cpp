// The reader's errors, fixed texts and whole-text patterns.
#include "publish/ledger_reader.hpp"

namespace vaxo::publish::ledger_reader::detail {

// Message text for a record that is missing or damaged, kept as one constant so every translation
// unit of the reader shares it.
const char* const DEFAULT_INVALID_MESSAGE = "发布记录不存在或已损坏";

// Every refusal of a stored record maps to code RUN-003 with the same fixed remedy text; only the
// message varies with the cause.
HistoryError invalid(const std::string& message) {
  return HistoryError("RUN-003", message, "检查 run_id 与原发布记录；先用原账号核对平台作品，不改写或自动重发");
}

// RUN-005 takes no argument: a read-only query failure always carries the same message and remedy.
HistoryError io_error() {
  return HistoryError("RUN-005", "无法只读查询发布记录",
                      "若有发布进程请等待其结束；检查数据目录权限和数据库日志，保留原文件，不删除或强制恢复日志");
}

// Function-local statics are built once, on the first call, and returned by reference, so every
// caller shares one vector with its entries in this order.
const std::vector<std::string>& STATES() {
  static const std::vector<std::string> v = {"pending", "running", "success", "failed"};
  return v;
}
const std::vector<std::string>& RESUME() {
  static const std::vector<std::string> v = {"reuse_success", "requires_checks", "blocked_unknown",
                                             "blocked_identity"};
  return v;
}
const std::vector<std::string>& RESULT_FIELDS() {
  static const std::vector<std::string> v = {"success",   "message",       "error_code", "result_url",
                                             "result_id", "safe_to_retry", "action"};
  return v;
}
const std::vector<std::string>& RESUME_CHECKS() {
  static const std::vector<std::string> v = {
      "恢复时重新核对原始素材内容指纹",
      "恢复时重新核对计划发布时间和运行环境",
      "上传前核验实际账号与原任务绑定的账号身份一致",
  };
  return v;
}
const std::vector<std::string>& EVIDENCE_CHECKS() {
  static const std::vector<std::string> v = {
      "使用原账号进入平台作品后台；若发布进程仍在运行，先等待其结束",
      "按原完整标题、描述、标签、素材及计划时间核对对应作品",
      "分别确认提交状态、作品归因和公开页面访问或播放；记录链接本次未核验",
      "未知提交不要自动重发，不用后续任务的结果核销旧记录",
  };
  return v;
}

namespace {
// Only lower-case digits pass, so "AB" fails where "ab" passes.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// An empty view returns true, so each caller checks the length first.
bool all_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}
}  // namespace

// Only the lower-case 8-4-4-4-12 form passes, for example "123e4567-e89b-12d3-a456-426614174000";
// upper case, braces or a missing hyphen all fail.
bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_lower_hex(t[i])) return false;
  }
  return true;
}

bool is_sha256_hex(std::string_view t) { return t.size() == 64 && all_lower_hex(t); }

// The size check (10 + 64 = 74) runs before substr, so the hex tail is always exactly 64
// characters.
bool is_identity_digest(std::string_view t) {
  constexpr std::string_view prefix = "sha256-v1:";
  return t.size() == prefix.size() + 64 && t.substr(0, prefix.size()) == prefix &&
         all_lower_hex(t.substr(prefix.size()));
}

}  // namespace vaxo::publish::ledger_reader::detail
