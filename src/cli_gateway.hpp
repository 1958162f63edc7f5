#pragma once
// Compatibility entrypoint; publishing exports load only when requested.
//
// One flat set of public names over several modules. Loading the facade loads only the host's
// command-line module (for build_parser and main); each of the 35 other names is resolved on its
// first request by loading the module that holds it, and cached in the facade's namespace.
#include <any>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/module_loader.hpp"

namespace vaxo::cli_gateway {

struct ImportRow {
  std::string module_path;
  std::string attribute;
};

// Public name -> (module path, attribute name), in the fixed order.
const std::vector<std::pair<std::string, ImportRow>>& PUBLIC_IMPORTS();
// "build_parser", "main", then the keys of PUBLIC_IMPORTS in order.
const std::vector<std::string>& ALL();

// The text in quotes as the host shows names in messages: single quotes, or double quotes when it
// holds a single quote and no double quote; backslash, the quote and unprintable characters escaped.
std::string quoted(const std::string& text);

class Facade {
 public:
  Facade();  // the load sequence; fails when publish.cli cannot be loaded or lacks a name

  // The name's value: from the namespace, else through the resolution hook.
  const std::any& attr(const std::string& name);
  template <class T>
  const T& get(const std::string& name) {
    const std::any& value = attr(name);
    if (const T* typed = std::any_cast<T>(&value)) return *typed;
    throw loader::AttributeError("'" + name + "' is not of the requested kind");
  }
  // Every namespace name and every exported name, once each, in code-point order.
  std::vector<std::string> dir() const;
  bool in_namespace(const std::string& name) const;
  // How often the resolution hook ran (tests use it to see that cached names skip it).
  std::size_t hook_calls() const { return hook_calls_; }
  // Calls the command line's main with no arguments and returns its exit status.
  int run_main();

  static constexpr const char* NAME = "cli_gateway";

 private:
  const std::any& getattr_hook(const std::string& name);

  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::any> namespace_;
  std::size_t hook_calls_ = 0;
};

// The facade, loaded on first use.
Facade& facade();
// The program: stores the arguments for main, runs it and returns its status.
int run_as_program(int argc, char** argv);

namespace testing {
// Drops the loaded facade, so the next facade() loads it again.
void forget_facade();
}  // namespace testing

}  // namespace vaxo::cli_gateway
