#pragma once
// Host stand-in: the entry of `vaxo --history` and `vaxo --history RUN_ID`.
#include <iostream>
#include <optional>
#include <string>

namespace vaxo::history_command {

// Without a run identifier prints the list of recent runs, with one the report of that run, both
// on `out`. Returns the process exit code: 0 when the report was printed, 1 when the history
// refused the query (its code, message and action then go to `err`).
int run(const std::optional<std::string>& run_id, std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace vaxo::history_command
