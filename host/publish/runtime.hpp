#pragma once
// Host stand-in: the run-time checks. The program needs node, the pinned browser-automation driver,
// a Chromium and (for image-to-video conversion) ffmpeg; it downloads nothing: the browser is
// Debian's chromium and scripts/setup.sh installs every dependency.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "aio/aio.hpp"
#include "host/module_loader.hpp"

namespace vaxo::publish::runtime {

// node and the pinned driver package are present.
bool patchright_available();
// A Chromium to launch: the chrome_path setting, else chromium on PATH.
bool patchright_chromium_installed();
// Where a downloaded Playwright browser would live (~/.cache/ms-playwright); informative only.
std::vector<std::filesystem::path> playwright_browser_cache_dirs();
// Downloads nothing: says that the system uses Debian's chromium, and whether one is there.
bool install_patchright_chromium(std::ostream& out = std::cerr);
// Nothing to sync: the program has no Python dependencies. Says so and returns true.
bool sync_python_dependencies(std::ostream& out = std::cerr);
// What is missing, one line each (empty: ready). ffmpeg is checked when `with_video`.
std::vector<std::string> runtime_preflight(bool with_video = false);

// Runs one awaitable on a fresh event loop (for tests and the synchronous entry points).
template <class T>
T run_async_for_test(aio::awaitable<T> body) {
  return aio::run(std::move(body));
}

void load_module(loader::Module& module);

}  // namespace vaxo::publish::runtime
