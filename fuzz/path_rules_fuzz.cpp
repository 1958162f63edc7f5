// The path-text rules: the normal form is a fixed point without empty or "." components, a suffix
// is part of the last name, and the data-directory resolution of a relative text stays under it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/path_normal.hpp"
#include "conf.hpp"
#include "publish/content.hpp"

namespace pn = vaxo::common::path_normal;

// The data directory of a home folder of its own, so a run never creates the real ~/.vaxo.
const std::string& base_dir() {
  static const std::string base = [] {
    char home[] = "/tmp/vaxo-path-fuzz-XXXXXX";
    if (::mkdtemp(home) == nullptr) std::abort();
    ::setenv("HOME", home, 1);
    return vaxo::conf::BASE_DIR().string();
  }();
  return base;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& base = base_dir();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string normal = pn::normal_form(text);
  if (normal.empty() || pn::normal_form(normal) != normal) std::abort();
  if (normal.find("/./") != std::string::npos || normal.find("///") != std::string::npos) std::abort();
  if (normal.size() > 1 && normal.back() == '/' && normal != "//") std::abort();
  const std::string suffix = pn::suffix_of(text);
  if (!suffix.empty() && (suffix[0] != '.' || suffix.find('/') != std::string::npos)) std::abort();
  const std::string resolved = vaxo::publish::content::resolve_path(text);
  if (text.empty() != resolved.empty()) std::abort();
  if (!text.empty() && text[0] != '/' && resolved.rfind(base, 0) != 0) std::abort();
  return 0;
}
