// Start-up of the `vaxo` command: `vaxo --help` and a validation-only run (a job refused before any
// content, browser or history work), each against starting /bin/true. The facade exists to keep
// start-up cheap, so both should stay within a small factor of an empty process.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

void run_quietly(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

std::string vaxo() { return std::string(VAXO_BUILD_DIR) + "/vaxo"; }

// A HOME of its own, so the run never touches the real ~/.vaxo.
void private_home() {
  static const std::string home = [] {
    auto dir = std::filesystem::temp_directory_path() / "vaxo-startup-bench";
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  ::setenv("HOME", home.c_str(), 1);
}

void BM_true(benchmark::State& state) {
  for (auto _ : state) run_quietly({"/bin/true"});
}
void BM_vaxo_help(benchmark::State& state) {
  private_home();
  for (auto _ : state) run_quietly({vaxo(), "--help"});
}
void BM_vaxo_validation_only(benchmark::State& state) {
  private_home();
  for (auto _ : state) run_quietly({vaxo(), "--platforms", "douyin", "--video", "absent.mp4"});
}

BENCHMARK(BM_true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vaxo_help)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vaxo_validation_only)->Unit(benchmark::kMillisecond);

}  // namespace

// The ratios are read from the three means: vaxo --help / true and validation-only / true.
BENCHMARK_MAIN();
