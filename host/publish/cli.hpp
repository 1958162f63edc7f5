#pragma once
// Host stand-in: the `vaxo` command line.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "host/module_loader.hpp"
#include "host/publish/config.hpp"

namespace vaxo::publish::cli {

// A command line that could not be read; the message names the option.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Arguments {
  config::PublishOverrides job;
  bool help = false;
  bool json = false;
  bool history = false;
  std::optional<std::string> history_run_id;
  std::optional<std::string> resume;
  bool repair_env = false;
  bool with_video = false;
};

class Parser {
 public:
  std::string usage() const;
  // UsageError for an unknown option, a missing value or a value that cannot be read at all.
  Arguments parse(const std::vector<std::string>& args) const;
};

Parser build_parser();

// The arguments main() reads (the program's, without its name); the executable sets them.
std::vector<std::string>& program_arguments();
// Runs the command on program_arguments(); returns the exit status.
int main();
// Runs the command on `args`, printing on `out` and `err`.
int run(const std::vector<std::string>& args, std::ostream& out = std::cout, std::ostream& err = std::cerr);

void load_module(loader::Module& module);

}  // namespace vaxo::publish::cli
