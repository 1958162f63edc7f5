// Start-up of the `vaxo` command, whole process, side by side in one run: `vaxo --help`, a
// validation-only run (a job refused before any content, browser or history work) and `vaxo --history`
// on an empty home, each against starting /bin/true; `vaxo --history` (list and one run) on a history
// of 10,000 runs against the sqlite3 program running the same selects on the same file. Each
// benchmark reports the peak memory of its processes (wait4's rusage) as peak_MiB; the ratios are
// printed at the end.
//
//   cmake -S . -B build -DVAXO_BUILD_BENCH=ON && cmake --build build --target startup_bench
//   build/bench/startup_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/publish/history.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int RUNS = 10000;

// Starts the program with its output discarded and HOME set to `home`; `report_fd`, unless -1,
// becomes its descriptor 3.
pid_t spawn_quietly(std::vector<std::string> args, const std::string& home, int report_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (report_fd >= 0) posix_spawn_file_actions_adddup2(&actions, report_fd, 3);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_texts = {"HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env_texts) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs the program quietly; gives its peak resident size as wait4 reports it (which, for a program
// started from this process, is at least this process's).
long run_quietly(std::vector<std::string> args, const std::string& home) {
  const pid_t pid = spawn_quietly(args, home);
  if (pid < 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;  // KiB
}

std::string vaxo() { return std::string(VAXO_BUILD_DIR) + "/vaxo"; }

fs::path fresh_folder(const char* name) {
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A home without any ~/.vaxo: the commands that never need it must not pay for it either.
const std::string& empty_home() {
  static const std::string home = fresh_folder("vaxo-startup-bench-empty").string();
  return home;
}

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

struct HistoryHome {
  std::string home;
  std::string db;
  std::vector<std::string> newest_ids;  // the 20 a listing shows, newest first
  std::string middle_id;
};

// One run through the real writer, then RUNS - 1 copies of it under fresh identifiers, made by SQLite
// itself in one statement per table.
HistoryHome build_history_home() {
  HistoryHome h;
  const fs::path home = fresh_folder("vaxo-startup-bench-history");
  h.home = home.string();
  fs::create_directories(home / ".vaxo");
  h.db = (home / ".vaxo" / "publish-history.sqlite3").string();
  const std::string video = (home / "v.mp4").string();
  std::ofstream(video) << "video bytes";
  Json item = Json::object();
  item["content_type"] = "video";
  item["enabled_platforms"] = {"douyin", "kuaishou"};
  item["platforms"] = {{"douyin_account", "/acc/douyin.json"}, {"kuaishou_account", "/acc/kuaishou.json"}};
  item["title"] = "启动基准视频";
  item["tags"] = {"a", "b"};
  item["video_file"] = video;
  std::string first;
  {
    vaxo::publish::history::HistoryWriter writer(h.db);
    first = writer.start_run(Json::array({item}));
    writer.mark_running(first, 0, "douyin");
    writer.record_result(first, 0, "douyin", {{"success", true}, {"result_url", "https://www.douyin.com/video/1"}});
    writer.record_result(first, 0, "kuaishou", {{"success", false}, {"safe_to_retry", true}});
    writer.finish_run(first);
  }
  sqlite3* db = nullptr;
  check(db, sqlite3_open(h.db.c_str(), &db));
  const std::string copies = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(RUNS - 1) + ") ";
  const std::string id = "printf('00000000-0000-4000-8000-%012d', i)";
  auto copy_sql = [&](const std::string& table, const std::string& columns) {
    return "INSERT INTO " + table + " " + copies + "SELECT " + id + ", " + columns + " FROM n, " + table +
           " WHERE run_id = '" + first + "' ORDER BY i;";
  };
  const std::string script = "BEGIN;" + copy_sql("runs", "version, snapshot, fingerprints") +
                             copy_sql("entries", "item_index, platform, state, result, retryable") +
                             copy_sql("accounts", "platform, account_file, identity") + "COMMIT;";
  check(db, sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr));
  sqlite3_stmt* st = nullptr;
  check(db, sqlite3_prepare_v2(db, "SELECT run_id FROM runs ORDER BY rowid DESC LIMIT 20", -1, &st, nullptr));
  while (sqlite3_step(st) == SQLITE_ROW) h.newest_ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  h.middle_id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(RUNS / 2).size(), '0') +
                std::to_string(RUNS / 2);
  return h;
}

const HistoryHome& history_home() {
  static const HistoryHome h = build_history_home();
  return h;
}

// The selects one reader call runs, as one script for the sqlite3 program (the identifiers are the
// benchmark's own, so writing them into the script is safe).
std::string run_selects(const std::string& id) {
  return "SELECT * FROM entries WHERE run_id='" + id + "';SELECT * FROM accounts WHERE run_id='" + id + "';";
}
std::string sqlite3_list_script() {
  std::string sql =
      "SELECT name FROM sqlite_master WHERE type='table';PRAGMA table_info(runs);PRAGMA table_info(entries);"
      "PRAGMA table_info(accounts);SELECT COUNT(*) FROM runs;SELECT * FROM runs ORDER BY rowid DESC LIMIT 20;";
  for (const std::string& id : history_home().newest_ids) sql += run_selects(id);
  return sql;
}
std::string sqlite3_get_script() {
  const std::string& id = history_home().middle_id;
  return "SELECT name FROM sqlite_master WHERE type='table';PRAGMA table_info(runs);PRAGMA table_info(entries);"
         "PRAGMA table_info(accounts);SELECT * FROM runs WHERE run_id='" +
         id + "';" + run_selects(id);
}

// The command's own peak resident size (KiB), started from the small runner program.
long peak_memory(std::vector<std::string> args, const std::string& home) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  args.insert(args.begin(), PEAK_MEMORY_RUNNER);
  const pid_t pid = spawn_quietly(args, home, fds[1]);
  const int rc = pid < 0 ? -1 : 0;
  ::close(fds[1]);
  char text[32] = {0};
  const ssize_t n = rc == 0 ? ::read(fds[0], text, sizeof text - 1) : -1;
  ::close(fds[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  return n > 0 ? std::atol(text) : -1;
}

// Times the command started straight from here, then reports its own peak memory.
void measure(benchmark::State& state, const std::vector<std::string>& args, const std::string& home) {
  for (auto _ : state) run_quietly(args, home);
  state.counters["peak_MiB"] = static_cast<double>(peak_memory(args, home)) / 1024.0;
}

void BM_true(benchmark::State& state) { measure(state, {"/bin/true"}, empty_home()); }
void BM_vaxo_help(benchmark::State& state) { measure(state, {vaxo(), "--help"}, empty_home()); }
void BM_vaxo_validation_only(benchmark::State& state) {
  measure(state, {vaxo(), "--platforms", "douyin", "--video", "absent.mp4"}, empty_home());
}
void BM_vaxo_history_empty_home(benchmark::State& state) { measure(state, {vaxo(), "--history"}, empty_home()); }
void BM_vaxo_history_list(benchmark::State& state) {
  measure(state, {vaxo(), "--history"}, history_home().home);
}
void BM_sqlite3_history_list(benchmark::State& state) {
  measure(state, {"sqlite3", "-readonly", history_home().db, sqlite3_list_script()}, history_home().home);
}
void BM_vaxo_history_get(benchmark::State& state) {
  measure(state, {vaxo(), "--history", history_home().middle_id}, history_home().home);
}
void BM_sqlite3_history_get(benchmark::State& state) {
  measure(state, {"sqlite3", "-readonly", history_home().db, sqlite3_get_script()}, history_home().home);
}

BENCHMARK(BM_true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vaxo_help)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vaxo_validation_only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vaxo_history_empty_home)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vaxo_history_list)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite3_history_list)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vaxo_history_get)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite3_history_get)->Unit(benchmark::kMillisecond);

// Console output as usual, and the times kept for the comparisons.
class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  history_home();
  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  std::printf("\nwhole process, against its peer:\n");
  for (const char* name : {"BM_vaxo_help", "BM_vaxo_validation_only", "BM_vaxo_history_empty_home"}) {
    if (t.count(name) && t.count("BM_true")) {
      std::printf("  %-28s %8.2f ms  /bin/true %6.2f ms  +%6.2f ms\n", name, t[name], t["BM_true"],
                  t[name] - t["BM_true"]);
    }
  }
  for (const auto& [ours, peer] : std::vector<std::pair<std::string, std::string>>{
           {"BM_vaxo_history_list", "BM_sqlite3_history_list"}, {"BM_vaxo_history_get", "BM_sqlite3_history_get"}}) {
    if (t.count(ours) && t.count(peer)) {
      std::printf("  %-28s %8.2f ms  sqlite3 %8.2f ms  ratio %.2f\n", ours.c_str(), t[ours], t[peer], t[ours] / t[peer]);
    }
  }
  std::error_code ec;
  fs::remove_all(history_home().home, ec);
  fs::remove_all(empty_home(), ec);
  benchmark::Shutdown();
  return 0;
}
