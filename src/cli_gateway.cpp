/*
 * Keeps one name-to-value namespace behind a recursive mutex. The constructor fills in fixed
 * entries, puts the program's own folder first on the module search path, loads publish.cli for
 * build_parser and main, and installs hooks that call back into the facade. Any other name is
 * looked up in PUBLIC_IMPORTS when it is first asked for; its module is imported and the value is
 * cached in the namespace. facade() builds a single Facade under its own mutex. run_as_program
 * stores the arguments and then calls main. quoted formats names for error messages.
 */
#include "cli_gateway.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "host/publish/cli.hpp"

namespace vaxo::cli_gateway {

namespace {

// A stand-in value for a bound facility of the host's runtime (no operation here uses them).
struct Facility {
  std::string name;
};

// Follows the link to the running executable. Any failure yields ".", the current folder.
std::string own_folder() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// The space is the only separator let through; every other character in the listed categories gets
// escaped by quoted.
bool printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// The output is zero-padded lowercase hex: hex(0x7, 2) gives "07". The buffer has room for the
// eight digits that quoted asks for at most.
std::string hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, value);
  return buf;
}

}  // namespace

const std::vector<std::pair<std::string, ImportRow>>& PUBLIC_IMPORTS() {
  // The table is built once on first call; the static initialisation is thread-safe.
  static const std::vector<std::pair<std::string, ImportRow>> table = [] {
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"PublishOverrides", "publish.config"},
        {"default_params_from_overrides", "publish.config"},
        {"fill_empty_content", "publish.content"},
        {"get_video_content", "publish.content"},
        {"get_video_files", "publish.content"},
        {"load_content_templates", "publish.content"},
        {"resolve_path", "publish.content"},
        {"truncate_title", "publish.content"},
        {"PLATFORM_NAMES", "publish.constants"},
        {"TITLE_LIMITS", "publish.constants"},
        {"ensure_account_login", "publish.dispatch"},
        {"ensure_login", "publish.dispatch"},
        {"platform_requires_account_login", "publish.dispatch"},
        {"publish_to_baijiahao", "publish.dispatch"},
        {"publish_to_bilibili", "publish.dispatch"},
        {"publish_to_douyin", "publish.dispatch"},
        {"publish_to_kuaishou", "publish.dispatch"},
        {"publish_to_platform", "publish.dispatch"},
        {"publish_to_tencent", "publish.dispatch"},
        {"publish_to_tk", "publish.dispatch"},
        {"publish_to_weibo", "publish.dispatch"},
        {"publish_to_xiaohongshu", "publish.dispatch"},
        {"publish_one_item", "publish.orchestrator"},
        {"run_publish", "publish.orchestrator"},
        {"run_publish_sync", "publish.orchestrator"},
        {"run_publish_with_params", "publish.orchestrator"},
        {"print_header", "publish.reporter"},
        {"print_results", "publish.reporter"},
        {"install_patchright_chromium", "publish.runtime"},
        {"patchright_available", "publish.runtime"},
        {"patchright_chromium_installed", "publish.runtime"},
        {"playwright_browser_cache_dirs", "publish.runtime"},
        {"run_async_for_test", "publish.runtime"},
        {"runtime_preflight", "publish.runtime"},
        {"sync_python_dependencies", "publish.runtime"},
    };
    std::vector<std::pair<std::string, ImportRow>> out;
    // Each public name maps to the attribute of the same name: "run_publish" resolves to
    // run_publish in publish.orchestrator.
    for (const auto& [name, path] : rows) out.push_back({name, ImportRow{path, name}});
    return out;
  }();
  return table;
}

const std::vector<std::string>& ALL() {
  // These are the two names from publish.cli followed by the 35 table keys, 37 names in all.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out{"build_parser", "main"};
    for (const auto& [name, row] : PUBLIC_IMPORTS()) out.push_back(name);
    return out;
  }();
  return all;
}

std::string quoted(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  // "it's" is put in double quotes. A text holding both kinds of quote gets single quotes, and its
  // single quotes are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the decoded sequence and sets c negative on an ill-formed one.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {  // a byte that is no UTF-8
      out += "\\x" + hex(bytes[start], 2);
      // The scan resumes right after the bad byte, so the bytes that follow it can still decode.
      i = start + 1;
      continue;
    }
    if (c == '\\' || c == quote) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (!printable(c)) {
      out += c <= 0xff ? "\\x" + hex(c, 2) : c <= 0xffff ? "\\u" + hex(c, 4) : "\\U" + hex(c, 8);
    } else {
      // The original bytes are copied rather than re-encoded.
      out.append(text, start, i - start);
    }
  }
  out += quote;
  return out;
}

// If the import of publish.cli or either attr lookup throws, the constructor throws and no Facade
// exists.
Facade::Facade() {
  namespace_["__name__"] = std::string(NAME);
  namespace_["__doc__"] = std::string("Compatibility entrypoint; publishing exports load only when requested.");
  namespace_["__file__"] = std::string(__FILE__);
  namespace_["__package__"] = std::string();
  for (const char* facility : {"os", "subprocess", "sys", "datetime", "Path"}) namespace_[facility] = Facility{facility};
  namespace_["import_module"] = std::function<loader::Module&(const std::string&)>(&loader::import_module);
  // The facade's folder goes first on the search path, before anything is loaded.
  auto& search = loader::search_path();
  search.insert(search.begin(), own_folder());
  loader::Module& cli = loader::import_module("publish.cli");
  namespace_["build_parser"] = cli.attr("build_parser");
  namespace_["main"] = cli.attr("main");
  // These point at the function-local static tables, which live until the program ends.
  namespace_["_PUBLIC_IMPORTS"] = &PUBLIC_IMPORTS();
  namespace_["__all__"] = &ALL();
  // The hooks capture this, so they are only valid while this Facade lives.
  namespace_["__getattr__"] = std::function<const std::any&(const std::string&)>(
      [this](const std::string& name) -> const std::any& { return getattr_hook(name); });
  namespace_["__dir__"] = std::function<std::vector<std::string>()>([this] { return dir(); });
}

// The lock is released before the hook, which takes it again itself. Map references stay valid
// when other names are inserted.
const std::any& Facade::attr(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = namespace_.find(name); it != namespace_.end()) return it->second;
  }
  return getattr_hook(name);
}

// hook_calls_ also counts lookups that fail. An unknown name throws, for example: module
// 'cli_gateway' has no attribute 'x'. The module import runs with the lock held, so resolutions
// run one at a time.
const std::any& Facade::getattr_hook(const std::string& name) {
  std::lock_guard lock(mutex_);
  ++hook_calls_;
  const ImportRow* row = nullptr;
  for (const auto& [key, value] : PUBLIC_IMPORTS())
    if (key == name) row = &value;
  if (!row) throw loader::AttributeError("module " + quoted(NAME) + " has no attribute " + quoted(name));
  loader::Module& module = loader::import_module(row->module_path);
  std::any value = module.attr(row->attribute);
  // Caching the value lets the next attr find it in the namespace without running the hook.
  return namespace_[name] = std::move(value);
}

// Names found both in the namespace and in ALL (such as "main") survive only once, after the sort
// and unique.
std::vector<std::string> Facade::dir() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, value] : namespace_) names.push_back(name);
  names.insert(names.end(), ALL().begin(), ALL().end());
  // Byte order of UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool Facade::in_namespace(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return namespace_.count(name) != 0;
}

// get throws AttributeError when main is not stored as std::function<int()>.
int Facade::run_main() { return get<std::function<int()>>("main")(); }

namespace {
// This mutex is separate from each Facade's own and guards only the slot.
std::mutex facade_mutex;
std::unique_ptr<Facade>& facade_slot() {
  static std::unique_ptr<Facade> slot;
  return slot;
}
}  // namespace

// A constructor that throws leaves the slot empty, so the next call tries the load again.
Facade& facade() {
  std::lock_guard lock(facade_mutex);
  auto& slot = facade_slot();
  if (!slot) slot = std::make_unique<Facade>();  // a failed load leaves no facade
  return *slot;
}

int run_as_program(int argc, char** argv) {
  // argv[0] is dropped when present; with argc 0 the argument list is empty.
  publish::cli::program_arguments().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  return facade().run_main();
}

namespace testing {
// No Facade& obtained from an earlier facade() call may be used after this.
void forget_facade() {
  std::lock_guard lock(facade_mutex);
  facade_slot().reset();
}
}  // namespace testing

}  // namespace vaxo::cli_gateway
