// Result rows and the statements of one read-only connection.
#include <sqlite3.h>

#include "errors.hpp"
#include "publish/ledger_reader.hpp"

namespace vaxo::publish::ledger_reader {

// Builds a names vector owned by this row alone; rows from a query use the other constructor and
// share their statement's vector.
Row::Row(std::vector<std::string> names, std::vector<SqlValue> values)
    : names_(std::make_shared<const std::vector<std::string>>(std::move(names))), values_(std::move(values)) {}

Row::Row(Names names, std::vector<SqlValue> values) : names_(std::move(names)), values_(std::move(values)) {}

// This is a linear search by exact name, and the first match wins when a name repeats; a missing
// column or absent names raises KeyError.
const SqlValue& Row::operator[](std::string_view column) const {
  if (names_) {
    for (std::size_t i = 0; i < names_->size(); ++i) {
      if ((*names_)[i] == column) return values_[i];
    }
  }
  throw KeyError(std::string(column));
}

namespace {

// With a connection, the connection's latest error text is used; without one, the generic text for
// the code.
[[noreturn]] void throw_engine(sqlite3* db, int rc) {
  throw detail::EngineError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Each value is copied because SQLite's pointers last only until the next step or reset. Text uses
// the byte count, so embedded NULs survive. A zero-length BLOB may give a null pointer, which
// becomes an empty string.
SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return SqlValue::of_integer(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return SqlValue::of_real(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return SqlValue::of_text(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return SqlValue::of_blob(p ? std::string(p, n) : std::string());
    }
    default:
      return SqlValue::null();
  }
}

}  // namespace

Connection::~Connection() {
  for (auto& p : statements_) sqlite3_finalize(p.stmt);
}

// The cache is keyed by exact SQL text. A reused statement is reset and unbound, so values from an
// earlier call never leak into this one.
Connection::Prepared& Connection::prepared(const std::string& sql) {
  for (auto& p : statements_) {
    if (p.sql == sql) {
      // A use cut short by an error leaves its statement mid-step; start it afresh.
      sqlite3_reset(p.stmt);
      sqlite3_clear_bindings(p.stmt);
      return p;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // A failed prepare is not cached, so the next call with the same text tries again.
    sqlite3_finalize(stmt);
    throw_engine(db_, rc);
  }
  // Column names are read once at prepare time and shared by every row the statement yields.
  auto names = std::make_shared<std::vector<std::string>>();
  const int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
  statements_.push_back({sql, stmt, std::move(names)});
  return statements_.back();
}

// Parameters bind by position from 1 and are either int64 or text. SQLITE_TRANSIENT makes SQLite
// copy the text, so params may die after binding.
std::vector<Row> Connection::query(const std::string& sql, const std::vector<SqlParam>& params) {
  Prepared& p = prepared(sql);
  int rc = SQLITE_OK;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(p.stmt, index, *n);
    } else {
      const auto& s = std::get<std::string>(params[i]);
      rc = sqlite3_bind_text(p.stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw_engine(db_, rc);
  }
  const auto columns = p.names->size();
  std::vector<Row> rows;
  while ((rc = sqlite3_step(p.stmt)) == SQLITE_ROW) {
    std::vector<SqlValue> values;
    values.reserve(columns);
    for (std::size_t i = 0; i < columns; ++i) values.push_back(column_value(p.stmt, static_cast<int>(i)));
    rows.emplace_back(p.names, std::move(values));
  }
  // Any code other than DONE (busy, locked, corrupt) throws, and the rows already read are
  // discarded.
  if (rc != SQLITE_DONE) throw_engine(db_, rc);
  // The reset on success releases the statement's read. After an error, the next prepared() call
  // does the reset.
  sqlite3_reset(p.stmt);
  return rows;
}

}  // namespace vaxo::publish::ledger_reader
