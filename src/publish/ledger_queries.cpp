// The structure check and the two queries of the history reader.
#include <set>

#include "publish/ledger_reader.hpp"

namespace vaxo::publish::ledger_reader {

namespace detail {

// Returns whether the optional accounts table exists. Before that it throws the RUN-003 error if
// runs or entries is missing, or if any required column is missing from runs, entries or (when
// present) accounts. Callers pass the flag on, so account identities are looked up only when the
// table is there.
bool schema(Connection& connection) {
  std::set<std::string> tables;
  // Only real tables are collected. A runs view of the same name would not satisfy the check
  // below.
  for (const auto& row : connection.query("SELECT name FROM sqlite_master WHERE type='table'")) {
    const SqlValue& name = row["name"];
    if (name.is_text()) tables.insert(name.bytes);
  }
  const bool accounts_present = tables.count("accounts") > 0;
  // Table names reach the pragma only from this fixed list.
  std::vector<std::pair<std::string, std::vector<std::string>>> required = {
      {"runs", {"run_id", "version", "snapshot", "fingerprints"}},
      {"entries", {"run_id", "item_index", "platform", "state", "result", "retryable"}},
  };
  if (accounts_present) required.push_back({"accounts", {"run_id", "platform", "account_file", "identity"}});
  for (const auto& [table, columns] : required) {
    if (!tables.count(table)) throw invalid("发布记录结构不受支持或已损坏");
    std::set<std::string> have;
    for (const auto& row : connection.query("PRAGMA table_info(" + table + ")")) {
      const SqlValue& name = row["name"];
      if (name.is_text()) have.insert(name.bytes);
    }
    for (const auto& column : columns) {
      if (!have.count(column)) throw invalid("发布记录结构不受支持或已损坏");
    }
  }
  return accounts_present;
}

}  // namespace detail

// Accepts only JSON integers from 1 to 200. A float such as 5.0 fails is_number_integer and is
// refused even though it is whole, and so are 0 and 201.
Json HistoryReader::list_runs(const Json& limit) const {
  if (!limit.is_number_integer() || limit.get<std::int64_t>() < 1 || limit.get<std::int64_t>() > 200 ||
      (limit.is_number_unsigned() && limit.get<std::uint64_t>() > 200)) {
    throw detail::invalid("查询数量必须是 1–200 的整数");
  }
  // The report is filled with empty defaults first, so a missing database file gives a well-formed
  // answer with database_present false rather than an error.
  Json report = Json::object();
  report["database_present"] = false;
  report["total"] = 0;
  report["limit"] = limit;
  report["order"] = "insertion_desc";
  report["runs"] = Json::array();
  if (!exists()) return report;
  return with_connection([&](Connection& connection) {
    const bool accounts_present = detail::schema(connection);
    const auto total = connection.query("SELECT COUNT(*) FROM runs");
    report["database_present"] = true;
    // COUNT(*) always yields exactly one row, so front() exists. total counts every run, while
    // "runs" holds at most limit of them.
    report["total"] = total.front().at(0).integer;
    // rowid DESC puts the most recently inserted rows first, which is what the "insertion_desc"
    // label reports.
    const auto rows = connection.query("SELECT * FROM runs ORDER BY rowid DESC LIMIT ?", {limit.get<std::int64_t>()});
    for (const auto& row : rows) report["runs"].push_back(summarize(connection, row, accounts_present));
    return report;
  });
}

// Unlike list_runs, a missing database file is reported as the same RUN-003 "not found" error as
// an unknown id.
Json HistoryReader::get_run(const Json& run_id) const {
  // is_uuid accepts lowercase hex only, so an id in capitals is refused before any query runs.
  if (!run_id.is_string() || !detail::is_uuid(run_id.get_ref<const std::string&>())) {
    throw detail::invalid("run_id 格式无效");
  }
  if (!exists()) throw detail::invalid("未找到发布记录");
  return with_connection([&](Connection& connection) {
    const bool accounts_present = detail::schema(connection);
    const auto rows = connection.query("SELECT * FROM runs WHERE run_id=?", {run_id.get<std::string>()});
    if (rows.empty()) throw detail::invalid("未找到发布记录");
    return project(connection, rows.front(), accounts_present);
  });
}

}  // namespace vaxo::publish::ledger_reader
