/*
 * Serves `vaxo --history`: a history reader fetches either one run's report or the recent-run
 * list, the ledger printer writes it to out, and a HistoryError becomes exit code 1.
 */
#include "host/history_command.hpp"

#include "publish/ledger_printer.hpp"
#include "publish/ledger_reader.hpp"

namespace vaxo::history_command {

int run(const std::optional<std::string>& run_id, std::ostream& out, std::ostream& err) {
  using publish::ledger_reader::HistoryReader;
  try {
    const HistoryReader reader;
    if (run_id) {
      publish::ledger_printer::print_history(reader.get_run(*run_id), "history_run", out);
    } else {
      publish::ledger_printer::print_history(reader.list_runs(), "history_list", out);
    }
    return 0;
  } catch (const publish::ledger_faults::HistoryError& e) {
    err << "[vaxo] " << e.code << " " << e.message << "\n[vaxo] 处理建议：" << e.action << std::endl;
    return 1;
  }
}

}  // namespace vaxo::history_command
