/*
 * Builds the fixed map from dotted module paths to the initialisers that the program hands to
 * install_module_table. Small modules get local initialisers here, which wrap free functions in
 * std::function values under their export names, so Module::get with exactly that std::function
 * type retrieves them. Larger modules supply their own load_module. The map is built once on the
 * first call and returned by reference, which meets the loader's rule that the installed table
 * outlive every load.
 */
#include "host/module_table.hpp"

#include <functional>

#include "host/publish/auth.hpp"
#include "host/publish/cli.hpp"
#include "host/publish/config.hpp"
#include "host/publish/constants.hpp"
#include "publish/content.hpp"
#include "publish/dispatch.hpp"
#include "host/publish/orchestrator.hpp"
#include "publish/owner_guard.hpp"
#include "host/publish/reporter.hpp"
#include "host/publish/runtime.hpp"
#include "host/uploader/bilibili_uploader.hpp"
#include "host/uploader/platform_modules.hpp"

namespace vaxo::loader {

namespace {

// Exports each constant table under the same name its accessor carries.
void load_constants(Module& m) {
  namespace c = publish::constants;
  m.set("PLATFORM_NAMES", c::PLATFORM_NAMES());
  m.set("TITLE_LIMITS", c::TITLE_LIMITS());
  m.set("VIDEO_EXTENSIONS", c::VIDEO_EXTENSIONS());
  m.set("IMAGE_EXTENSIONS", c::IMAGE_EXTENSIONS());
  m.set("NOTE_PLATFORMS", c::NOTE_PLATFORMS());
}

void load_auth(Module& m) {
  // The stored type must match exactly: get<std::function<void(const std::string&)>> finds it,
  // while any other signature raises AttributeError from Module::get.
  m.set("warn_qr_login_pending", std::function<void(const std::string&)>(&publish::auth::warn_qr_login_pending));
}

void load_content(Module& m) {
  // Loads publish.constants before exporting anything; the loader's recursive mutex lets this
  // nested import run while this initialiser holds the lock, and an error there aborts this load
  // as well.
  import_module("publish.constants");
  namespace c = publish::content;
  m.set("fill_empty_content", std::function<std::pair<std::string, std::string>(const std::string&, const std::string&)>(
                                  &c::fill_empty_content));
  m.set("get_video_content",
        std::function<std::pair<std::string, std::string>(const std::string&, const std::string&, const std::string&, bool,
                                                          bool)>(&c::get_video_content));
  m.set("get_video_files", std::function<std::vector<std::string>(const std::string&)>(&c::get_video_files));
  m.set("load_content_templates", std::function<nlohmann::ordered_json()>(&c::load_content_templates));
  // The cast fixes which resolve_path the pointer names: the one taking const std::string& and
  // returning std::string.
  m.set("resolve_path",
        std::function<std::string(const std::string&)>(static_cast<std::string (*)(const std::string&)>(&c::resolve_path)));
  m.set("truncate_title", std::function<std::string(const std::string&, const std::string&)>(&c::truncate_title));
}

void load_owner_guard(Module& m) {
  // account_guard is a scoped guard: C++ callers open it directly; the module offers its probe.
  m.set("guard_active", std::function<bool(const std::string&)>(&publish::owner_guard::guard_active));
}

}  // namespace

const std::map<std::string, Initialiser>& builtin_modules() {
  // The lambda runs once; the language guarantees that a function-local static is initialised a
  // single time, even when the first calls are concurrent.
  static const std::map<std::string, Initialiser> table = [] {
    std::map<std::string, Initialiser> modules = {
        {"publish.auth", &load_auth},
        {"publish.cli", &publish::cli::load_module},
        {"publish.config", &publish::config::load_module},
        {"publish.constants", &load_constants},
        {"publish.content", &load_content},
        {"publish.dispatch", &publish::dispatch::load_module},
        {"publish.orchestrator", &publish::orchestrator::load_module},
        {"publish.owner_guard", &load_owner_guard},
        {"publish.reporter", &publish::reporter::load_module},
        {"publish.runtime", &publish::runtime::load_module},
        {"uploader.bilibili_uploader.main", &uploader::bilibili_uploader::load_module},
    };
    // emplace leaves an existing key alone, so a platform module whose path is already listed
    // above does not replace that entry.
    for (auto& [path, init] : uploader::platform_modules::initialisers()) modules.emplace(path, std::move(init));
    return modules;
  }();
  return table;
}

}  // namespace vaxo::loader
