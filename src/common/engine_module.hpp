#pragma once
// The engines: shared modules holding the code that needs a heavy library (OpenCV, libcurl), opened
// with dlopen the first time one of their operations runs, so that commands which never use them do
// not pay for loading those libraries. An engine exports one C entry, `vaxo_engine_api`, giving a
// table of functions that begins with an EngineHeader.
//
// An engine lies in <prefix>/lib/vaxo for a program installed as <prefix>/bin/vaxo, or in the
// build tree's engine folder for a program run from the build tree.
#include <filesystem>
#include <string>
#include <vector>

namespace vaxo::common::engine_module {

// Raised together with every change of an engine's table, so that a stale module is refused.
inline constexpr int ENGINE_ABI = 1;
inline constexpr const char* ENTRY_SYMBOL = "vaxo_engine_api";

struct EngineHeader {
  int abi;
  const char* name;  // the engine's file name without ".so"
};

// The folders searched, in order, for the program at `program`.
std::vector<std::filesystem::path> search_folders(const std::filesystem::path& program);

// The table of engine `name` (file <name>.so), opened from the first of `folders` that holds it.
// Throws std::runtime_error naming the file and how to install it when no folder holds it, when
// it cannot be loaded (a library it needs is missing) or when it is not an engine of this build.
const EngineHeader& open_engine(const std::string& name, const std::vector<std::filesystem::path>& folders);

// open_engine in the search folders of the running program.
const EngineHeader& open_engine(const std::string& name);

// The same as the engine's table type (a struct whose first member is the EngineHeader). Each
// engine's header wraps this in a function-local static, so a module is opened once and a failed
// open is tried again at the next use.
template <class Api>
const Api& load(const std::string& name) {
  return *static_cast<const Api*>(static_cast<const void*>(&open_engine(name)));
}

}  // namespace vaxo::common::engine_module
