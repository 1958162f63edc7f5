// list_runs and get_run over a publish history of 10,000 runs, against the sqlite3 command running
// the same selects on the same file in the same process run; prints the time ratios at the end.
//
//   cmake -S . -B build -DVAXO_BUILD_BENCH=ON && cmake --build build --target history_bench
//   build/bench/history_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/publish/history.hpp"
#include "publish/ledger_reader.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vaxo::publish::ledger_reader::HistoryReader;
using Json = nlohmann::ordered_json;

constexpr int RUNS = 10000;

struct Fixture {
  fs::path dir;
  fs::path db;
  std::vector<std::string> run_ids;  // in insertion order
};

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// One run through the real writer (schema and row form), then the rest copied from it in one
// transaction with fresh identifiers, so building the file takes seconds, not minutes.
Fixture build_fixture() {
  Fixture f;
  char tmpl[] = "/tmp/vaxo-history-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  f.dir = tmpl;
  f.db = f.dir / "publish-history.sqlite3";
  const std::string video = (f.dir / "v.mp4").string();
  std::ofstream(video) << "video bytes";
  Json item = Json::object();
  item["content_type"] = "video";
  item["enabled_platforms"] = {"douyin", "bilibili", "kuaishou"};
  item["platforms"] = {{"douyin_account", "/acc/douyin.json"},
                       {"bilibili_account", "/acc/bilibili.json"},
                       {"kuaishou_account", "/acc/kuaishou.json"}};
  item["title"] = "基准测试视频";
  item["tags"] = {"a", "b"};
  item["video_file"] = video;
  {
    vaxo::publish::history::HistoryWriter writer(f.db);
    const std::string id = writer.start_run(Json::array({item}), {{{"douyin", "/acc/douyin.json"}, "sha256-v1:" + std::string(64, 'b')}});
    writer.mark_running(id, 0, "douyin");
    writer.record_result(id, 0, "douyin", {{"success", true}, {"result_url", "https://www.douyin.com/video/1"}});
    writer.record_result(id, 0, "bilibili", {{"success", false}, {"safe_to_retry", true}});
    writer.finish_run(id);
    f.run_ids.push_back(id);
  }
  sqlite3* db = nullptr;
  check(db, sqlite3_open(f.db.c_str(), &db));
  check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
  const char* copies[] = {
      "INSERT INTO runs SELECT ?2, version, snapshot, fingerprints FROM runs WHERE run_id=?1",
      "INSERT INTO entries SELECT ?2, item_index, platform, state, result, retryable FROM entries WHERE run_id=?1",
      "INSERT INTO accounts SELECT ?2, platform, account_file, identity FROM accounts WHERE run_id=?1",
  };
  for (int n = 1; n < RUNS; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    for (const char* sql : copies) {
      sqlite3_stmt* st = nullptr;
      check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr));
      sqlite3_bind_text(st, 1, f.run_ids.front().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, id, -1, SQLITE_TRANSIENT);
      check(db, sqlite3_step(st));
      sqlite3_finalize(st);
    }
    f.run_ids.push_back(id);
  }
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  return f;
}

Fixture& fixture() {
  static Fixture f = build_fixture();
  return f;
}

// The selects one reader call runs, as one script for the sqlite3 command. The identifiers are
// the benchmark's own UUIDs, so writing them into the script is safe.
std::string structure_selects() {
  return "SELECT name FROM sqlite_master WHERE type='table';"
         "PRAGMA table_info(runs);PRAGMA table_info(entries);PRAGMA table_info(accounts);";
}
std::string per_run_selects(const std::string& id) {
  return "SELECT * FROM entries WHERE run_id='" + id + "';SELECT * FROM accounts WHERE run_id='" + id + "';";
}
std::string list_script(int limit) {
  std::string sql = structure_selects() + "SELECT COUNT(*) FROM runs;SELECT * FROM runs ORDER BY rowid DESC LIMIT " +
                    std::to_string(limit) + ";";
  const auto& ids = fixture().run_ids;
  for (int i = 0; i < limit; ++i) sql += per_run_selects(ids[ids.size() - 1 - static_cast<std::size_t>(i)]);
  return sql;
}
std::string get_script(const std::string& id) {
  return structure_selects() + "SELECT * FROM runs WHERE run_id='" + id + "';" + per_run_selects(id);
}

void run_sqlite3(const std::string& script) {
  const std::string db = fixture().db.string();
  std::vector<std::string> args = {"sqlite3", "-readonly", db, script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start sqlite3");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sqlite3 failed");
}

const std::string& middle_run() { return fixture().run_ids[RUNS / 2]; }

void BM_reader_list_runs(benchmark::State& state) {
  const HistoryReader reader(fixture().db);
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(reader.list_runs(limit));
}
void BM_sqlite3_list_runs(benchmark::State& state) {
  const std::string script = list_script(static_cast<int>(state.range(0)));
  for (auto _ : state) run_sqlite3(script);
}
void BM_reader_get_run(benchmark::State& state) {
  const HistoryReader reader(fixture().db);
  for (auto _ : state) benchmark::DoNotOptimize(reader.get_run(middle_run()));
}
void BM_sqlite3_get_run(benchmark::State& state) {
  const std::string script = get_script(middle_run());
  for (auto _ : state) run_sqlite3(script);
}

BENCHMARK(BM_reader_list_runs)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite3_list_runs)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reader_get_run)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite3_get_run)->Unit(benchmark::kMillisecond);

// Console output as usual, and the times kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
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
  fixture();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nreader time / sqlite3 command time, same selects, %d runs:\n", RUNS);
  for (const auto& [reader, cli] : std::vector<std::pair<std::string, std::string>>{
           {"BM_reader_list_runs/20", "BM_sqlite3_list_runs/20"},
           {"BM_reader_list_runs/200", "BM_sqlite3_list_runs/200"},
           {"BM_reader_get_run", "BM_sqlite3_get_run"}}) {
    if (reporter.times.count(reader) && reporter.times.count(cli)) {
      std::printf("  %-26s %9.3f ms vs %9.3f ms  ratio %.3f\n", reader.c_str(), reporter.times[reader],
                  reporter.times[cli], reporter.times[reader] / reporter.times[cli]);
    }
  }
  std::error_code ec;
  fs::remove_all(fixture().dir, ec);
  benchmark::Shutdown();
  return 0;
}
