// The history queries over publish histories of 10,000 and 100,000 runs, each against a peer doing
// the same work the same way:
//   in process     HistoryReader::list_runs(20), list_runs(200) and get_run against a twin on the
//                  SQLite C API that opens the file the same way, runs the same selects (each
//                  statement prepared once per call) and parses the same stored JSON texts with the
//                  JSON library, without any of the reader's checks or records;
//   whole process  `vaxo --history` and `vaxo --history RUN_ID` against the `sqlite3` program
//                  running the same selects, both started anew each iteration.
// Prints the time ratios at the end, from the fastest of seven repetitions of each side (add
// --benchmark_enable_random_interleaving=true to spread other load evenly over both sides).
//
//   cmake -S . -B build -DVAXO_BUILD_BENCH=ON && cmake --build build --target history_bench vaxo
//   build/bench/history_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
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
#include "publish/ledger_reader.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vaxo::publish::ledger_reader::HistoryReader;
using Json = nlohmann::ordered_json;

constexpr int SMALL = 10000;
constexpr int LARGE = 100000;

struct Fixture {
  fs::path home;  // HOME of the whole-process runs: the database is home/.vaxo/publish-history.sqlite3
  fs::path db;
  std::vector<std::string> run_ids;  // in insertion order
};

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// One run through the real writer (schema and row form), then the rest copied from it in one
// transaction with fresh identifiers, so building the file takes seconds, not minutes.
Fixture build_fixture(int runs) {
  Fixture f;
  char tmpl[] = "/tmp/vaxo-history-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  f.home = tmpl;
  fs::create_directories(f.home / ".vaxo");
  f.db = f.home / ".vaxo" / "publish-history.sqlite3";
  const std::string video = (f.home / "v.mp4").string();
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
  std::vector<sqlite3_stmt*> copies;
  for (const char* sql : {
           "INSERT INTO runs SELECT ?2, version, snapshot, fingerprints FROM runs WHERE run_id=?1",
           "INSERT INTO entries SELECT ?2, item_index, platform, state, result, retryable FROM entries WHERE run_id=?1",
           "INSERT INTO accounts SELECT ?2, platform, account_file, identity FROM accounts WHERE run_id=?1",
       }) {
    sqlite3_stmt* st = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr));
    copies.push_back(st);
  }
  for (int n = 1; n < runs; ++n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    for (sqlite3_stmt* st : copies) {
      sqlite3_bind_text(st, 1, f.run_ids.front().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, id, -1, SQLITE_TRANSIENT);
      check(db, sqlite3_step(st));
      sqlite3_reset(st);
    }
    f.run_ids.push_back(id);
  }
  for (sqlite3_stmt* st : copies) sqlite3_finalize(st);
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  return f;
}

Fixture& fixture(int runs) {
  static std::map<int, Fixture> built;
  auto it = built.find(runs);
  if (it == built.end()) it = built.emplace(runs, build_fixture(runs)).first;
  return it->second;
}

const std::string& middle_run(int runs) { return fixture(runs).run_ids[static_cast<std::size_t>(runs / 2)]; }

// ----- in process: the C-API twin -----

// One read-only connection opened as the reader opens it, its statements prepared once.
class Twin {
 public:
  explicit Twin(const fs::path& db) {
    check(db_, sqlite3_open_v2(("file:" + db.string() + "?mode=ro").c_str(), &db_,
                               SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr));
    sqlite3_busy_timeout(db_, 1000);
    for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA query_only=ON", "BEGIN", "PRAGMA journal_mode"}) {
      each_row(sql, {}, [](sqlite3_stmt*) {});
    }
  }
  ~Twin() {
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  void structure() {
    for (const char* sql : {"SELECT name FROM sqlite_master WHERE type='table'", "PRAGMA table_info(runs)",
                            "PRAGMA table_info(entries)", "PRAGMA table_info(accounts)"}) {
      each_row(sql, {}, [](sqlite3_stmt* st) { benchmark::DoNotOptimize(sqlite3_column_text(st, 1)); });
    }
  }
  // A runs row: its stored texts parsed, then its entries (results parsed) and accounts.
  void run_row(sqlite3_stmt* st) {
    const std::string id = text(st, 0);
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 1));
    benchmark::DoNotOptimize(Json::parse(text(st, 2)));
    benchmark::DoNotOptimize(Json::parse(text(st, 3)));
    each_row("SELECT * FROM entries WHERE run_id=?", id, [](sqlite3_stmt* e) {
      benchmark::DoNotOptimize(sqlite3_column_int64(e, 1));
      benchmark::DoNotOptimize(text(e, 2));
      benchmark::DoNotOptimize(text(e, 3));
      if (sqlite3_column_type(e, 4) == SQLITE_TEXT) benchmark::DoNotOptimize(Json::parse(text(e, 4)));
      benchmark::DoNotOptimize(sqlite3_column_int64(e, 5));
    });
    each_row("SELECT * FROM accounts WHERE run_id=?", id, [](sqlite3_stmt* a) {
      benchmark::DoNotOptimize(text(a, 1));
      benchmark::DoNotOptimize(text(a, 2));
      benchmark::DoNotOptimize(text(a, 3));
    });
  }
  void list(int limit) {
    structure();
    each_row("SELECT COUNT(*) FROM runs", {}, [](sqlite3_stmt* st) { benchmark::DoNotOptimize(sqlite3_column_int64(st, 0)); });
    std::vector<std::vector<std::string>> page;  // all rows fetched before any is read, as the reader does
    sqlite3_stmt* st = statement("SELECT * FROM runs ORDER BY rowid DESC LIMIT ?");
    sqlite3_bind_int(st, 1, limit);
    while (sqlite3_step(st) == SQLITE_ROW) page.push_back({text(st, 0), text(st, 1), text(st, 2), text(st, 3)});
    sqlite3_reset(st);
    for (const auto& row : page) {
      const std::string& id = row[0];
      benchmark::DoNotOptimize(Json::parse(row[2]));
      benchmark::DoNotOptimize(Json::parse(row[3]));
      each_row("SELECT * FROM entries WHERE run_id=?", id, [](sqlite3_stmt* e) {
        if (sqlite3_column_type(e, 4) == SQLITE_TEXT) benchmark::DoNotOptimize(Json::parse(text(e, 4)));
        benchmark::DoNotOptimize(text(e, 2));
      });
      each_row("SELECT * FROM accounts WHERE run_id=?", id, [](sqlite3_stmt* a) { benchmark::DoNotOptimize(text(a, 3)); });
    }
  }
  void get(const std::string& run_id) {
    structure();
    each_row("SELECT * FROM runs WHERE run_id=?", run_id, [&](sqlite3_stmt* st) { run_row(st); });
  }

 private:
  static std::string text(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
  }
  sqlite3_stmt* statement(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
      sqlite3_stmt* st = nullptr;
      check(db_, sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr));
      it = statements_.emplace(sql, st).first;
    }
    return it->second;
  }
  template <class F>
  void each_row(const std::string& sql, const std::string& param, F&& f) {
    sqlite3_stmt* st = statement(sql);
    if (!param.empty()) sqlite3_bind_text(st, 1, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT);
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) f(st);
    check(db_, rc);
    sqlite3_reset(st);
  }

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
};

void BM_reader_list(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  const HistoryReader reader(fixture(runs).db);
  const Json limit = state.range(1);
  for (auto _ : state) benchmark::DoNotOptimize(reader.list_runs(limit));
}
void BM_twin_list(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  for (auto _ : state) Twin(fixture(runs).db).list(static_cast<int>(state.range(1)));
}
void BM_reader_get(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  const HistoryReader reader(fixture(runs).db);
  const Json id = middle_run(runs);
  for (auto _ : state) benchmark::DoNotOptimize(reader.get_run(id));
}
void BM_twin_get(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  for (auto _ : state) Twin(fixture(runs).db).get(middle_run(runs));
}

// ----- whole process: `vaxo --history` against the sqlite3 program -----

// The selects of one reader call as one script for the sqlite3 program. The identifiers are the
// benchmark's own UUIDs, so writing them into the script is safe.
std::string structure_selects() {
  return "SELECT name FROM sqlite_master WHERE type='table';"
         "PRAGMA table_info(runs);PRAGMA table_info(entries);PRAGMA table_info(accounts);";
}
std::string per_run_selects(const std::string& id) {
  return "SELECT * FROM entries WHERE run_id='" + id + "';SELECT * FROM accounts WHERE run_id='" + id + "';";
}
std::string list_script(int runs, int limit) {
  std::string sql = structure_selects() + "SELECT COUNT(*) FROM runs;SELECT * FROM runs ORDER BY rowid DESC LIMIT " +
                    std::to_string(limit) + ";";
  const auto& ids = fixture(runs).run_ids;
  for (int i = 0; i < limit; ++i) sql += per_run_selects(ids[ids.size() - 1 - static_cast<std::size_t>(i)]);
  return sql;
}
std::string get_script(const std::string& id) {
  return structure_selects() + "SELECT * FROM runs WHERE run_id='" + id + "';" + per_run_selects(id);
}

// Starts `args` with standard output and error thrown away and `home` as HOME; waits for it.
void run_process(std::vector<std::string> args, const fs::path& home) {
  std::vector<std::string> env_text = {"HOME=" + home.string(), "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

const std::string VAXO = std::string(VAXO_BUILD_DIR) + "/vaxo";

void BM_vaxo_history_list(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  for (auto _ : state) run_process({VAXO, "--history"}, fixture(runs).home);
}
void BM_sqlite3_list(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  const std::string script = list_script(runs, 20);
  for (auto _ : state) run_process({"sqlite3", "-readonly", fixture(runs).db.string(), script}, fixture(runs).home);
}
void BM_vaxo_history_get(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  for (auto _ : state) run_process({VAXO, "--history", middle_run(runs)}, fixture(runs).home);
}
void BM_sqlite3_get(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  const std::string script = get_script(middle_run(runs));
  for (auto _ : state) run_process({"sqlite3", "-readonly", fixture(runs).db.string(), script}, fixture(runs).home);
}

// The machine is shared: every benchmark runs in repetitions and the ratios compare the fastest
// repetition of each side (the one least disturbed by other load).
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
void timed(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(7)->ComputeStatistics("min", fastest);
}

BENCHMARK(BM_reader_list)->ArgsProduct({{SMALL, LARGE}, {20, 200}})->Apply(timed);
BENCHMARK(BM_twin_list)->ArgsProduct({{SMALL, LARGE}, {20, 200}})->Apply(timed);
BENCHMARK(BM_reader_get)->Arg(SMALL)->Arg(LARGE)->Apply(timed);
BENCHMARK(BM_twin_get)->Arg(SMALL)->Arg(LARGE)->Apply(timed);
BENCHMARK(BM_vaxo_history_list)->Arg(SMALL)->Arg(LARGE)->Apply(timed);
BENCHMARK(BM_sqlite3_list)->Arg(SMALL)->Arg(LARGE)->Apply(timed);
BENCHMARK(BM_vaxo_history_get)->Arg(SMALL)->Arg(LARGE)->Apply(timed);
BENCHMARK(BM_sqlite3_get)->Arg(SMALL)->Arg(LARGE)->Apply(timed);

// Console output as usual, and the times kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
        const auto& name = r.run_name;
        times[name.function_name + (name.args.empty() ? "" : "/" + name.args)] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

void print_ratio(RatioReporter& reporter, const std::string& ours, const std::string& peer) {
  if (!reporter.times.count(ours) || !reporter.times.count(peer)) return;
  std::printf("  %-30s %9.3f ms vs %-26s %9.3f ms  ratio %.3f\n", ours.c_str(), reporter.times[ours], peer.c_str(),
              reporter.times[peer], reporter.times[ours] / reporter.times[peer]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nfastest repetitions; in process, reader / C-API twin (same selects, same JSON texts parsed):\n");
  for (int runs : {SMALL, LARGE}) {
    const std::string n = std::to_string(runs);
    for (const char* limit : {"20", "200"}) {
      print_ratio(reporter, "BM_reader_list/" + n + "/" + limit, "BM_twin_list/" + n + "/" + limit);
    }
    print_ratio(reporter, "BM_reader_get/" + n, "BM_twin_get/" + n);
  }
  std::printf("\nwhole process, vaxo --history / sqlite3 program (same selects):\n");
  for (int runs : {SMALL, LARGE}) {
    const std::string n = std::to_string(runs);
    print_ratio(reporter, "BM_vaxo_history_list/" + n, "BM_sqlite3_list/" + n);
    print_ratio(reporter, "BM_vaxo_history_get/" + n, "BM_sqlite3_get/" + n);
  }
  for (int runs : {SMALL, LARGE}) {
    std::error_code ec;
    fs::remove_all(fixture(runs).home, ec);
  }
  benchmark::Shutdown();
  return 0;
}
