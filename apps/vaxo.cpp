// The `vaxo` executable: the host's command line, run through the entry facade.
#include <csignal>

#include "cli_gateway.hpp"
#include "host/module_table.hpp"

int main(int argc, char** argv) {
  // A closed pipe to a child or to standard error must be an error, not a crash.
  std::signal(SIGPIPE, SIG_IGN);
  vaxo::loader::install_module_table(vaxo::loader::builtin_modules());
  return vaxo::cli_gateway::run_as_program(argc, argv);
}
