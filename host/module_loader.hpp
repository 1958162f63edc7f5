#pragma once
// The host's module system. A module is known by its dotted path ("publish.dispatch",
// "uploader.douyin_uploader.main"); loading it runs its one-time initialiser, which fills the
// module's table of named values (functions, uploader classes, constants). The first request loads
// a module and later requests get the same module back; a failed initialiser leaves the module
// unloaded, so a later request tries again. Tests can see which modules have been initialised,
// put a module of their own in place of one, and make one fail to load.
#include <any>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace vaxo::loader {

// No module is known at that path.
class ModuleNotFoundError : public std::runtime_error {
 public:
  explicit ModuleNotFoundError(const std::string& path)
      : std::runtime_error("No module named '" + path + "'"), path_(path) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A module has no value of that name, or it is not of the requested kind.
class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Module {
 public:
  explicit Module(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  void set(const std::string& name, std::any value) { values_[name] = std::move(value); }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // The value as stored; AttributeError when the module has no such name.
  const std::any& attr(const std::string& name) const;
  // The value as a T; AttributeError when it is missing or of another kind.
  template <class T>
  const T& get(const std::string& name) const {
    const std::any& value = attr(name);
    if (const T* typed = std::any_cast<T>(&value)) return *typed;
    throw AttributeError("module '" + path_ + "' attribute '" + name + "' is not a " + typeid(T).name());
  }
  std::vector<std::string> names() const;

 private:
  std::string path_;
  std::map<std::string, std::any> values_;
};

using Initialiser = std::function<void(Module&)>;

// The modules the program is built with, by dotted path. The program installs its table before the
// first load (the loader sits below the modules, so it cannot name them itself); the table must
// outlive every later load. Until then only test overrides resolve.
void install_module_table(const std::map<std::string, Initialiser>& table);

// Loads the module at `path` on first request (running its initialiser) and returns it; later
// requests return the same module. ModuleNotFoundError for an unknown path; an initialiser's
// error reaches the caller unchanged and leaves the module unloaded.
Module& import_module(const std::string& path);
// Whether the module's initialiser has run to its end.
bool is_loaded(const std::string& path);
// Paths of the initialised modules, in the order they finished loading.
std::vector<std::string> loaded_modules();

// Folders the host looks in first; the entry facade puts its own folder at the front. Modules are
// compiled into the program, so the list only documents where the program lives.
std::vector<std::string>& search_path();

namespace testing {
// Makes `path` resolve to `init` until the returned handle is dropped (a module already loaded at
// that path is forgotten, and forgotten again when the handle goes).
class ModuleOverride {
 public:
  ModuleOverride(std::string path, Initialiser init);
  ~ModuleOverride();
  ModuleOverride(const ModuleOverride&) = delete;
  ModuleOverride& operator=(const ModuleOverride&) = delete;

 private:
  std::string path_;
};
// Every later load of `path` throws `error` (until cleared); a loaded module is forgotten first.
void fail_loading(const std::string& path, std::exception_ptr error);
void clear_failure(const std::string& path);
// Forgets every loaded module, so the next request runs its initialiser again.
void forget_all();
}  // namespace testing

}  // namespace vaxo::loader
