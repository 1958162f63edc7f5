/*
 * Reads the running executable from the /proc/self/exe link; its install prefix drops two levels,
 * so /opt/x/bin/vaxo gives /opt/x.
 */
#include "common/program_location.hpp"

#include <system_error>

namespace vaxo::common::program_location {

namespace fs = std::filesystem;

fs::path program_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

fs::path install_prefix(const fs::path& program) {
  return program.empty() ? fs::path() : program.parent_path().parent_path();
}

}  // namespace vaxo::common::program_location
