/*
 * Keeps one process-wide registry of loaded modules and resolves a dotted path to an initialiser,
 * preferring a test override and then the installed table. import_module either returns the cached
 * module, rethrows a failure recorded by a test, or builds a fresh Module, runs its initialiser
 * and caches it only if the initialiser returns normally. Every entry point takes the registry's
 * recursive mutex, so an initialiser that imports another module on the same thread re-enters
 * without deadlock. The testing functions edit the same maps, and forget drops a path from both
 * the cache and the load order so the two stay in step.
 */
#include "host/module_loader.hpp"

#include <algorithm>
#include <mutex>

namespace vaxo::loader {

namespace {

// loaded owns each module, so a reference returned by import_module stays valid until that path is
// forgotten; load_order holds the same paths in the order they finished; table points at the
// caller's map and does not copy it.
struct Registry {
  std::recursive_mutex mutex;
  std::map<std::string, std::unique_ptr<Module>> loaded;
  std::vector<std::string> load_order;
  std::map<std::string, Initialiser> overrides;
  std::map<std::string, std::exception_ptr> failures;
  const std::map<std::string, Initialiser>* table = nullptr;
};

// A function-local static, built on first use, so any caller reaches an initialised registry
// whatever the static initialisation order.
Registry& registry() {
  static Registry r;
  return r;
}

// Both containers must drop the path together, or loaded_modules would list a module that
// is_loaded denies.
void forget(Registry& r, const std::string& path) {
  r.loaded.erase(path);
  r.load_order.erase(std::remove(r.load_order.begin(), r.load_order.end(), path), r.load_order.end());
}

}  // namespace

const std::any& Module::attr(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) throw AttributeError("module '" + path_ + "' has no attribute '" + name + "'");
  return it->second;
}

std::vector<std::string> Module::names() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : values_) out.push_back(name);
  return out;
}

void install_module_table(const std::map<std::string, Initialiser>& table) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.table = &table;
}

Module& import_module(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A cached module is returned before failures are checked; fail_loading forgets the path first,
  // so a recorded failure does take effect on the next request.
  if (auto it = r.loaded.find(path); it != r.loaded.end()) return *it->second;
  if (auto failure = r.failures.find(path); failure != r.failures.end()) std::rethrow_exception(failure->second);
  Initialiser init;
  // A test override shadows the installed table for the same path.
  if (auto o = r.overrides.find(path); o != r.overrides.end()) {
    init = o->second;
  } else {
    if (r.table == nullptr) throw ModuleNotFoundError(path);
    auto b = r.table->find(path);
    if (b == r.table->end()) throw ModuleNotFoundError(path);
    init = b->second;
  }
  auto module = std::make_unique<Module>(path);
  init(*module);  // an error leaves the module unloaded
  // The reference is taken before the move, because module is empty once its pointer moves into
  // the map.
  Module& ref = *module;
  // Recorded only after init returns; a dependency imported inside init finishes first and so
  // lands earlier in load_order, as publish.constants does before publish.content.
  r.loaded[path] = std::move(module);
  r.load_order.push_back(path);
  return ref;
}

bool is_loaded(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.loaded.count(path) != 0;
}

std::vector<std::string> loaded_modules() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.load_order;
}

std::vector<std::string>& search_path() {
  static std::vector<std::string> path;
  return path;
}

namespace testing {

ModuleOverride::ModuleOverride(std::string path, Initialiser init) : path_(std::move(path)) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  forget(r, path_);
  r.overrides[path_] = std::move(init);
}

ModuleOverride::~ModuleOverride() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  forget(r, path_);
  r.overrides.erase(path_);
}

void fail_loading(const std::string& path, std::exception_ptr error) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  forget(r, path);
  r.failures[path] = std::move(error);
}

void clear_failure(const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.failures.erase(path);
}

void forget_all() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.loaded.clear();
  r.load_order.clear();
}

}  // namespace testing

}  // namespace vaxo::loader
