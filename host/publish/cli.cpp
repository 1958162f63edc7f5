/*
 * Implements the command line. Parser turns argument words into Arguments, and small converters
 * keep unreadable schedule, start and duration values as text, which later validation refuses. run
 * parses and then dispatches in a fixed order: help or no arguments, history, environment repair,
 * the refused resume, and finally a publish through the orchestrator. The exit status is 0 for
 * full success, 1 for a failed or partly failed run and 2 for usage and validation errors. In JSON
 * mode standard output receives exactly one record and all progress goes to standard error.
 */
#include "host/publish/cli.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "common/output_json.hpp"
#include "host/history_command.hpp"
#include "publish/ledger_faults.hpp"
#include "host/publish/orchestrator.hpp"
#include "host/publish/runtime.hpp"
#include "publish/validation.hpp"

namespace vaxo::publish::cli {

namespace {

using Json = nlohmann::ordered_json;

// Commas and spaces both separate, and empty pieces are dropped: "a,,b c" gives a, b and c.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ',' || c == ' ') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// An empty or out-of-bounds range counts as not digits, so a field missing from a short text fails
// the shape check.
bool all_digits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to || to > s.size()) return false;
  for (std::size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// "YYYY-MM-DD HH:MM" (or with ":SS"), local wall-clock time; anything else stays text, which the
// schedule check refuses with the format it expects.
Value schedule_value(const std::string& text) {
  // Fixed positions: four-digit year, two-digit month and day, a space or 'T', two-digit hour and
  // minute, and ':SS' only when the text is exactly 19 characters; a single-digit month or hour
  // fails here.
  const bool shape = text.size() >= 16 && all_digits(text, 0, 4) && text[4] == '-' && all_digits(text, 5, 7) &&
                     text[7] == '-' && all_digits(text, 8, 10) && (text[10] == ' ' || text[10] == 'T') &&
                     all_digits(text, 11, 13) && text[13] == ':' && all_digits(text, 14, 16) &&
                     (text.size() == 16 || (text.size() == 19 && text[16] == ':' && all_digits(text, 17, 19)));
  if (!shape) return text;
  DateTime t;
  t.year = std::stoi(text.substr(0, 4));
  t.month = std::stoi(text.substr(5, 2));
  t.day = std::stoi(text.substr(8, 2));
  t.hour = std::stoi(text.substr(11, 2));
  t.minute = std::stoi(text.substr(14, 2));
  t.second = text.size() == 19 ? std::stoi(text.substr(17, 2)) : 0;
  // February gets 29 days whatever the year, so the day check needs only the month.
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // An out-of-range field such as minute 60 or month 13 returns the text instead of a DateTime.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days[t.month - 1] || t.hour > 23 || t.minute > 59 ||
      t.second > 59)
    return text;
  return t;
}

// A whole number stays an integer; anything else stays text, which the start check refuses.
Value integer_value(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  // At most 18 characters, so even 18 digits stay below the long long limit and stoll cannot
  // throw; "-" alone or "1.5" stays text, while "007" becomes 7.
  if (!all_digits(text, negative ? 1 : 0, text.size()) || text.size() > 18) return text;
  return Value(static_cast<long long>(std::stoll(text)));
}

Value number_value(const std::string& text) {
  if (text.empty()) return text;
  errno = 0;
  char* end = nullptr;
  // The whole text must be consumed and no range error raised: "5" gives 5.0, while "5s" and
  // "1e999" stay text.
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return text;
  return value;
}

// Needs more than the two dashes, so "--" and "-h" are not options, and a negative value such as
// "-3" can follow an option.
bool is_option(const std::string& word) { return word.size() > 2 && word.compare(0, 2, "--") == 0; }

}  // namespace

std::string Parser::usage() const {
  return "用法: vaxo --platforms 平台[,平台...] (--video 路径 | --note --images 图片...) [选项]\n"
         "      vaxo --history [RUN_ID]\n"
         "      vaxo --repair-env [--with-video]\n"
         "\n"
         "平台: douyin, kuaishou, xiaohongshu, tencent, baijiahao, bilibili, weibo, tk\n"
         "\n"
         "选项:\n"
         "  --platforms LIST        启用的平台，逗号分隔\n"
         "  --video PATH            视频文件或视频文件夹（相对路径位于 ~/.vaxo 下）\n"
         "  --note                  图文发布\n"
         "  --images PATH...        图文的图片\n"
         "  --convert-to-video      把图片合成视频后发布\n"
         "  --video-duration SECS   每张图片的展示秒数（默认 5）\n"
         "  --title TEXT            标题（为空时自动选择）\n"
         "  --desc TEXT             描述（为空时自动选择）\n"
         "  --tags LIST             标签，逗号分隔\n"
         "  --account PLATFORM=FILE 该平台的账号文件（默认 cookies/<平台>.json）\n"
         "  --schedule TIME         定时发布，格式 YYYY-MM-DD HH:MM（须晚于当前时间两小时）\n"
         "  --start-from N          从第 N 个视频开始（从 1 开始）\n"
         "  --visible               显示浏览器窗口\n"
         "  --json                  结果以 JSON 输出到标准输出，其余信息输出到标准错误\n"
         "  --history [RUN_ID]      查看发布历史\n"
         "  --resume RUN_ID         继续一个发布任务\n"
         "  --repair-env            检查运行环境（--with-video 同时检查 ffmpeg）\n"
         "  --help                  显示本帮助\n";
}

Arguments Parser::parse(const std::vector<std::string>& args) const {
  Arguments a;
  // Reads the word after option i and moves i onto it; a missing word, or one that looks like an
  // option, is a UsageError.
  auto value_of = [&](std::size_t& i) -> const std::string& {
    if (i + 1 >= args.size() || is_option(args[i + 1])) throw UsageError("选项 " + args[i] + " 需要一个值");
    return args[++i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--help" || word == "-h") {
      a.help = true;
    } else if (word == "--platforms") {
      // A repeated --platforms or --tags appends rather than replaces.
      for (const auto& p : split_list(value_of(i))) a.job.platforms.push_back(p);
    } else if (word == "--video") {
      a.job.video = value_of(i);
    } else if (word == "--note") {
      a.job.content_type = "note";
    } else if (word == "--images") {
      // Only proves that at least one image follows; stepping back lets the loop collect that
      // first image with the rest, up to the next option, so "--images a.jpg b.jpg --title x"
      // gives a.jpg and b.jpg.
      value_of(i);
      --i;
      while (i + 1 < args.size() && !is_option(args[i + 1])) a.job.images.push_back(args[++i]);
    } else if (word == "--title") {
      a.job.title = value_of(i);
    } else if (word == "--desc") {
      a.job.desc = value_of(i);
    } else if (word == "--tags") {
      for (const auto& t : split_list(value_of(i))) a.job.tags.push_back(t);
    } else if (word == "--account") {
      const std::string& pair = value_of(i);
      const auto eq = pair.find('=');
      // eq == 0 refuses an empty platform such as "=file"; the file part may be empty, and a later
      // --account for the same platform overwrites the earlier one.
      if (eq == std::string::npos || eq == 0) throw UsageError("--account 的格式是 平台=账号文件");
      a.job.accounts[pair.substr(0, eq)] = pair.substr(eq + 1);
    } else if (word == "--schedule") {
      a.job.publish_time = schedule_value(value_of(i));
    } else if (word == "--start-from") {
      a.job.start_from = integer_value(value_of(i));
    } else if (word == "--video-duration") {
      a.job.video_duration = number_value(value_of(i));
    } else if (word == "--convert-to-video") {
      a.job.convert_to_video = true;
    } else if (word == "--visible") {
      a.job.headless = false;
    } else if (word == "--json") {
      a.json = true;
    } else if (word == "--history") {
      a.history = true;
      // The run id is optional, so the next word is taken only when it is not an option.
      if (i + 1 < args.size() && !is_option(args[i + 1])) a.history_run_id = args[++i];
    } else if (word == "--resume") {
      a.resume = value_of(i);
    } else if (word == "--repair-env") {
      a.repair_env = true;
    } else if (word == "--with-video") {
      a.with_video = true;
    } else {
      throw UsageError("未知参数: " + word);
    }
  }
  return a;
}

Parser build_parser() { return Parser{}; }

std::vector<std::string>& program_arguments() {
  static std::vector<std::string> args;
  return args;
}

namespace {

// Always returns 2, the usage and validation status; a caller wanting another status ignores it.
int report_error(bool json, std::ostream& out, std::ostream& err, const std::string& code, const std::string& message,
                 const std::string& action) {
  if (json) {
    Json r;
    r["success"] = false;
    r["error_code"] = code;
    r["message"] = message;
    r["action"] = action;
    out << common::output_json::dump_line(r) << "\n";
  } else {
    err << "[" << code << "] " << message << "\n";
    if (!action.empty()) err << "建议: " << action << "\n";
  }
  return 2;
}

// Results are a list of objects keyed by platform, and each record must be an object with success
// true. An empty list counts as failure, so a run that published nothing exits 1.
bool all_succeeded(const Json& results) {
  for (const auto& item : results)
    for (const auto& [platform, record] : item.items())
      if (!record.is_object() || !record.value("success", false)) return false;
  return !results.empty();
}

// In JSON mode everything but the final record goes to standard error: the content choices and
// the slideshow lines print on std::cout, so its buffer is pointed at standard error meanwhile.
class StdoutToStderr {
 public:
  // Swapping rdbuf returns the previous buffer, which is kept for the destructor; when inactive,
  // saved_ stays null and nothing is restored.
  explicit StdoutToStderr(bool active) : saved_(active ? std::cout.rdbuf(std::cerr.rdbuf()) : nullptr) {}
  ~StdoutToStderr() {
    if (saved_) std::cout.rdbuf(saved_);
  }

 private:
  std::streambuf* saved_;
};

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Arguments a;
  try {
    a = build_parser().parse(args);
  } catch (const UsageError& e) {
    err << "vaxo: " << e.what() << "\n" << build_parser().usage();
    return 2;
  }
  // No arguments prints usage on out but exits 2; only an explicit --help exits 0.
  if (a.help || args.empty()) {
    out << build_parser().usage();
    return a.help ? 0 : 2;
  }
  // History, repair and resume are checked in this order, so --history wins over --repair-env on
  // the same command line.
  if (a.history) return history_command::run(a.history_run_id, out, err);
  if (a.repair_env) {
    runtime::install_patchright_chromium(err);
    runtime::sync_python_dependencies(err);
    const auto missing = runtime::runtime_preflight(a.with_video);
    for (const auto& line : missing) err << line << "\n";
    if (missing.empty()) err << "运行环境完整\n";
    return missing.empty() ? 0 : 1;
  }
  if (a.resume) {
    err << "vaxo: 本程序不支持 --resume；请用 vaxo --history " << *a.resume << " 查看该任务\n";
    return 2;
  }
  try {
    Json results;
    {
      StdoutToStderr redirect(a.json);
      std::ostream& progress = a.json ? err : out;
      results = orchestrator::run_publish_sync(a.job, progress);
    }
    if (a.json) out << common::output_json::dump_line(results) << "\n";
    return all_succeeded(results) ? 0 : 1;
  } catch (const validation::ValidationError& e) {
    return report_error(a.json, out, err, e.code, e.what(), e.action);
  } catch (const ledger_faults::HistoryError& e) {
    report_error(a.json, out, err, e.code, e.message, e.action);
    // Same report as for validation errors, but the status is 1, since the 2 from report_error is
    // discarded.
    return 1;
  } catch (const std::exception& e) {
    err << "vaxo: " << e.what() << "\n";
    if (a.json) {
      // The caller reads standard output as one record, also when the run broke off.
      Json r;
      r["success"] = false;
      r["message"] = e.what();
      out << common::output_json::dump_line(r) << "\n";
    }
    return 1;
  }
}

int main() { return run(program_arguments()); }

void load_module(loader::Module& module) {
  module.set("build_parser", std::function<Parser()>(&build_parser));
  // The cast fixes the pointer type to int(*)(), matching the exported std::function<int()>.
  module.set("main", std::function<int()>(static_cast<int (*)()>(&main)));
}

}  // namespace vaxo::publish::cli
