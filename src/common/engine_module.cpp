/*
 * Locates and opens engine modules. search_folders lists the installed engine folder, when the
 * program sits in an install prefix, and then the build tree's folder. open_engine takes the first
 * folder holding <name>.so, loads it with dlopen, calls its entry symbol and checks the returned
 * header's ABI number and name. Every failure throws std::runtime_error carrying the install hint.
 */
#include "common/engine_module.hpp"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

#include "common/fs_probe.hpp"
#include "common/program_location.hpp"

namespace vaxo::common::engine_module {

namespace fs = std::filesystem;

namespace {

const char* INSTALL_HINT = "install vaxo with `cmake --install <build folder>`, which puts the engines in <prefix>/lib/vaxo";

// {"/a", "/b"} gives "/a, /b"; an empty list gives "no folder".
std::string folder_list(const std::vector<fs::path>& folders) {
  std::string out;
  for (const fs::path& folder : folders) out += (out.empty() ? "" : ", ") + folder.string();
  return out.empty() ? "no folder" : out;
}

}  // namespace

std::vector<fs::path> search_folders(const fs::path& program) {
  std::vector<fs::path> folders;
  // An empty prefix means the installed layout was not found, so only the build folder is
  // searched.
  if (const fs::path prefix = program_location::install_prefix(program); !prefix.empty()) {
    folders.push_back(prefix / "lib" / "vaxo");
  }
  // The build folder always comes last, so an installed engine is preferred.
  folders.emplace_back(VAXO_ENGINE_BUILD_DIR);
  return folders;
}

const EngineHeader& open_engine(const std::string& name, const std::vector<fs::path>& folders) {
  const std::string file = name + ".so";
  fs::path found;
  for (const fs::path& folder : folders) {
    // Only existence is tested: a file found here ends the search even if it cannot be loaded, and
    // later folders are not tried.
    if (fs_probe::exists((folder / file).string())) {
      found = folder / file;
      break;
    }
  }
  if (found.empty()) {
    throw std::runtime_error("engine module " + file + " not found (looked in " + folder_list(folders) + "): " +
                             INSTALL_HINT);
  }
  // Bound at once, so a missing library shows here and not as a crash in the middle of an operation.
  void* handle = ::dlopen(found.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw std::runtime_error("cannot load engine module " + found.string() + ": " + (why ? why : "unknown error") +
                             " (install the libraries it needs with scripts/setup.sh, or " + INSTALL_HINT + ")");
  }
  using Entry = const EngineHeader* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, ENTRY_SYMBOL));
  const EngineHeader* header = entry != nullptr ? entry() : nullptr;
  // The name is compared too, so a file holding another engine under this file name is refused.
  if (header == nullptr || header->abi != ENGINE_ABI || header->name == nullptr ||
      std::strcmp(header->name, name.c_str()) != 0) {
    ::dlclose(handle);
    throw std::runtime_error("engine module " + found.string() + " is not the " + name +
                             " engine of this vaxo build: " + INSTALL_HINT);
  }
  return *header;  // the module stays open for the rest of the process
}

const EngineHeader& open_engine(const std::string& name) {
  return open_engine(name, search_folders(program_location::program_path()));
}

}  // namespace vaxo::common::engine_module
