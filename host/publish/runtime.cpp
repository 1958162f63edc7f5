/*
 * Reports whether the external programs a publish needs are present: node with the browser
 * driver's cli.js, a Chromium program (the configured path or the name chromium), and ffmpeg for
 * video work. runtime_preflight collects one message for each missing piece. The install and sync
 * entry points only print guidance and never install anything.
 */
#include "host/publish/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "browser/driver_process.hpp"
#include "conf.hpp"
#include "utils/slideshow_maker.hpp"

namespace vaxo::publish::runtime {

namespace {

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A program name is looked up on PATH; a path is taken as it stands.
bool program_present(const std::string& program) {
  // A name containing a slash must be executable as given. A bare name counts as present when the
  // PATH search returns a path.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  return !utils::slideshow_maker::detail::find_program(program).empty();
}

std::string chromium_program() {
  const auto& setting = conf::LOCAL_CHROME_PATH();
  // An empty or non-string setting falls back to the bare name chromium, which is then looked up
  // on PATH.
  if (setting.is_string() && !setting.get<std::string>().empty()) return setting.get<std::string>();
  return "chromium";
}

}  // namespace

bool patchright_available() {
  return program_present(browser::node_program()) && is_file(browser::driver_package_dir() + "/cli.js");
}

bool patchright_chromium_installed() { return program_present(chromium_program()); }

std::vector<std::filesystem::path> playwright_browser_cache_dirs() {
  const char* home = std::getenv("HOME");
  // Without HOME, or with HOME empty, no cache directory is reported.
  if (!home || !*home) return {};
  return {std::filesystem::path(home) / ".cache" / "ms-playwright"};
}

bool install_patchright_chromium(std::ostream& out) {
  out << "本程序使用 Debian 的 chromium，不下载浏览器；请运行 scripts/setup.sh 或 apt-get install chromium\n";
  // Reports the state after the message, so the result is true only if a Chromium is already
  // present.
  return patchright_chromium_installed();
}

bool sync_python_dependencies(std::ostream& out) {
  out << "本程序没有 Python 依赖，无需同步\n";
  return true;
}

// Returns an empty list when everything is present. ffmpeg is checked only when with_video is
// true.
std::vector<std::string> runtime_preflight(bool with_video) {
  std::vector<std::string> missing;
  if (!program_present(browser::node_program())) missing.push_back("缺少 node: 请运行 scripts/setup.sh");
  if (!is_file(browser::driver_package_dir() + "/cli.js"))
    missing.push_back("缺少浏览器驱动 patchright-core: 请在源码目录运行 npm ci（scripts/setup.sh）");
  if (!patchright_chromium_installed()) missing.push_back("缺少 Chromium (" + chromium_program() + "): 请安装 chromium");
  if (with_video && !program_present("ffmpeg")) missing.push_back("缺少 ffmpeg: 请安装 ffmpeg");
  return missing;
}

void load_module(loader::Module& module) {
  module.set("install_patchright_chromium", std::function<bool(std::ostream&)>(&install_patchright_chromium));
  module.set("patchright_available", std::function<bool()>(&patchright_available));
  module.set("patchright_chromium_installed", std::function<bool()>(&patchright_chromium_installed));
  module.set("playwright_browser_cache_dirs", std::function<std::vector<std::filesystem::path>()>(&playwright_browser_cache_dirs));
  // run_async_for_test is registered only for JSON results.
  module.set("run_async_for_test",
             std::function<nlohmann::ordered_json(aio::awaitable<nlohmann::ordered_json>)>(
                 &run_async_for_test<nlohmann::ordered_json>));
  module.set("runtime_preflight", std::function<std::vector<std::string>(bool)>(&runtime_preflight));
  module.set("sync_python_dependencies", std::function<bool(std::ostream&)>(&sync_python_dependencies));
}

}  // namespace vaxo::publish::runtime
