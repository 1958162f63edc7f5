/*
 * Tests HistoryReader, which opens the publish history SQLite file read-only and turns it into
 * JSON reports: list_runs summarises the newest runs, and get_run projects one run's items,
 * entries, results, identities, resume decisions and evidence. Its refusals are HistoryError,
 * RUN-003 for a missing, malformed or inconsistent record and RUN-005 when the file cannot be
 * read, often with the engine error nested. The detail checks are tested alone, then through
 * databases built with HistoryDb, often confirming the file and folder stay unchanged.
 */
#include "publish/ledger_reader.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "common/strict_json.hpp"
#include "publish/ledger_printer.hpp"
#include "support/history_db.hpp"
#include "support/temp_home.hpp"

namespace lr = vaxo::publish::ledger_reader;
using lr::HistoryError;
using lr::HistoryReader;
using lr::Json;
using namespace vaxo::testing;
namespace fs = std::filesystem;

namespace {

// The action every RUN-003 carries, whatever its message.
const char* const INVALID_ACTION = "检查 run_id 与原发布记录；先用原账号核对平台作品，不改写或自动重发";

// Runs `fn`, which must throw HistoryError; returns it (with whether a cause was nested).
struct Caught {
  std::string code, message, action;
  // True when the caught error holds a nested exception, the engine or parser failure behind it.
  bool has_cause = false;
};
// Only HistoryError is caught, so any other exception escapes to gtest and fails the test there.
// If fn returns normally, the failure is recorded and an empty Caught is returned, so the caller's
// checks on code and message fail as well.
Caught history_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const HistoryError& e) {
    Caught c{e.code, e.message, e.action, false};
    try {
      // rethrow_if_nested throws only when the error carries a cause, so reaching the handler
      // means a cause exists.
      std::rethrow_if_nested(e);
    } catch (...) {
      c.has_cause = true;
    }
    return c;
  }
  ADD_FAILURE() << "no HistoryError thrown";
  return {};
}

void expect_invalid(const std::function<void()>& fn, const std::string& message) {
  const Caught c = history_error(fn);
  EXPECT_EQ(c.code, "RUN-003");
  EXPECT_EQ(c.message, message);
  EXPECT_EQ(c.action, INVALID_ACTION);
}

// Builds a row shaped like the runs table. Run id and version are SqlValue so cases can store them
// with the wrong type, while snapshot and fingerprints always go in as text.
lr::Row runs_row(const lr::SqlValue& run_id, const lr::SqlValue& version, const std::string& snapshot,
                 const std::string& fingerprints) {
  return lr::Row({"run_id", "version", "snapshot", "fingerprints"},
                 {run_id, version, text(snapshot), text(fingerprints)});
}

// The three entry columns that detail::result reads, each of which a case may give any storage
// type.
lr::Row entry_row(const lr::SqlValue& state, const lr::SqlValue& retryable, const lr::SqlValue& result) {
  return lr::Row({"state", "retryable", "result"}, {state, retryable, result});
}

// Each test gets its own temporary folder. reader() builds a new HistoryReader on each call, so
// every query opens and closes its own connection.
class ReaderDb : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "publish-history.sqlite3"; }
  HistoryReader reader() const { return HistoryReader(file()); }
  TempDir dir;
};

}  // namespace

// ----- error builders and default path -----

TEST(LedgerReaderErrors, BuildersGiveTheFixedCodesAndActions) {
  // With no argument, invalid() carries the generic message; given a message, it keeps the same
  // action.
  const HistoryError plain = lr::detail::invalid();
  EXPECT_EQ(plain.code, "RUN-003");
  EXPECT_EQ(plain.message, "发布记录不存在或已损坏");
  EXPECT_STREQ(plain.what(), "发布记录不存在或已损坏");
  EXPECT_EQ(lr::detail::invalid("run_id 格式无效").action, plain.action);
  // io_error() builds a new error on each call: the two objects are distinct but equal in every
  // field.
  const HistoryError a = lr::detail::io_error(), b = lr::detail::io_error();
  EXPECT_NE(&a, &b);
  EXPECT_EQ(a.code, "RUN-005");
  EXPECT_EQ(a.message, "无法只读查询发布记录");
  EXPECT_EQ(a.action, b.action);
  EXPECT_EQ(a.action, "若有发布进程请等待其结束；检查数据目录权限和数据库日志，保留原文件，不删除或强制恢复日志");
}

TEST(LedgerReaderPath, DefaultIsUnderTheHomeDirectoryAndAGivenPathIsKept) {
  TempHome home;
  // The default path is the .vaxo folder under HOME. A relative path given by the caller is kept
  // as given, not made absolute.
  EXPECT_EQ(HistoryReader().path(), home.path() / ".vaxo" / "publish-history.sqlite3");
  EXPECT_EQ(HistoryReader("rel/h.sqlite3").path(), fs::path("rel/h.sqlite3"));
  EXPECT_FALSE(fs::exists(home.path() / ".vaxo"));  // construction touches nothing
}

// ----- existence and the read scope's refusals -----

TEST_F(ReaderDb, ExistsDistinguishesAbsenceFromOtherFailures) {
  // An absent file is a plain false, not an error.
  EXPECT_FALSE(reader().exists());
  write_file(dir.path() / "plain", "x");
  // When the parent is a regular file, the existence check fails for a reason other than absence;
  // that becomes RUN-005 with the system error as its cause.
  const Caught c = history_error([&] { HistoryReader(dir.path() / "plain" / "h.sqlite3").exists(); });
  EXPECT_EQ(c.code, "RUN-005");
  EXPECT_TRUE(c.has_cause);
  // A folder exists, and opening it fails read-only.
  fs::create_directory(file());
  // exists() reports true for a folder; only the later read-only open fails.
  EXPECT_TRUE(reader().exists());
  EXPECT_EQ(history_error([&] { reader().list_runs(); }).code, "RUN-005");
}

TEST_F(ReaderDb, FifoAtThePathIsRefusedInsteadOfBlocking) {
  // Opening a FIFO for reading would wait for a writer, so the reader refuses it; without that
  // refusal this test would hang.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(history_error([&] { reader().list_runs(); }).code, "RUN-005");
}

// Both queries report a read failure rather than an absent database.
TEST_F(ReaderDb, ParentThatIsARegularFileGivesReadFailureForBothQueries) {
  write_file(dir.path() / "plain", "x");
  HistoryReader r(dir.path() / "plain" / "h.sqlite3");
  EXPECT_EQ(history_error([&] { r.list_runs(); }).code, "RUN-005");
  EXPECT_EQ(history_error([&] { r.get_run(run_uuid(1)); }).code, "RUN-005");
}

namespace {

// Builds a 100-byte SQLite header: the 16-byte magic text with its NUL, the two page-size bytes,
// then bytes 18 and 19, the write and read format versions, and zero padding. The SQLite file
// format sets those versions to 1 for a rollback journal and 2 for write-ahead logging.
std::string sqlite_header(char write_version, char read_version) {
  std::string h("SQLite format 3\0", 16);
  h += std::string("\x10\x00", 2);
  h += write_version;
  h += read_version;
  h += std::string(80, '\0');
  return h;
}

// A real database switched to write-ahead logging, so its header holds 2 in both version bytes.
void make_wal_database(const fs::path& path) {
  HistoryDb db(path);
  db.exec("PRAGMA journal_mode=WAL");
  db.create_tables();
  add_simple_run(db, 1);
}

// A database left in the default rollback mode, holding one run.
void make_valid_database(const fs::path& path) {
  HistoryDb db(path);
  db.create_tables();
  add_simple_run(db, 1);
}

// code is the expected error code; message, when set, the expected text; with_cause whether a
// nested cause is expected, checked only for RUN-005.
struct RefusalCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* code;
  const char* message;
  bool with_cause;
};

}  // namespace

TEST_F(ReaderDb, BrokenForeignAndWriteAheadLogFilesAreRefusedAndLeftByteIdentical) {
  // Write-ahead headers, a file too short to hold the version bytes, and leftover -shm or -wal
  // files are refused as RUN-005 with no nested cause. A damaged body or a foreign file carries
  // the engine's error instead. A zero-length file is refused as an unsupported structure.
  const std::vector<RefusalCase> cases = {
      {"header 2 and 2", [](const fs::path& p) { write_file(p, sqlite_header(2, 2)); }, "RUN-005", nullptr, false},
      {"header 1 and 2", [](const fs::path& p) { write_file(p, sqlite_header(1, 2)); }, "RUN-005", nullptr, false},
      {"real write-ahead-log database", make_wal_database, "RUN-005", nullptr, false},
      {"magic then truncated before offset 18",
       [](const fs::path& p) { write_file(p, std::string("SQLite format 3\0\x10", 17)); }, "RUN-005", nullptr, false},
      {"valid header, truncated body",
       [](const fs::path& p) {
         make_valid_database(p);
         // 150 bytes keep the 100-byte header but cut the body short.
         fs::resize_file(p, 150);
       },
       "RUN-005", nullptr, true},
      {"foreign text file", [](const fs::path& p) { write_file(p, "just some notes, not a database\n"); }, "RUN-005",
       nullptr, true},
      {"leftover -shm beside a rollback database",
       [](const fs::path& p) {
         make_valid_database(p);
         // An empty -shm beside a rollback-mode database is enough for a refusal.
         write_file(p.string() + "-shm", "");
       },
       "RUN-005", nullptr, false},
      {"leftover -wal beside a rollback database",
       [](const fs::path& p) {
         make_valid_database(p);
         write_file(p.string() + "-wal", "");
       },
       "RUN-005", nullptr, false},
      {"zero-length file", [](const fs::path& p) { write_file(p, ""); }, "RUN-003", "发布记录结构不受支持或已损坏",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // A blank, '#' and '?' in the name check that the path reaches the open unchanged.
    const fs::path p = d.path() / "h #1?.sqlite3";
    c.make(p);
    // Bytes and folder listing are taken first, to show that a refused open changes nothing and
    // leaves no journal or side file.
    const std::string before = read_file(p);
    const auto names_before = folder_names(d.path());
    for (const auto& query : std::vector<std::function<void()>>{[&] { HistoryReader(p).list_runs(); },
                                                                [&] { HistoryReader(p).get_run(run_uuid(1)); }}) {
      const Caught e = history_error(query);
      EXPECT_EQ(e.code, c.code);
      if (c.message) {
        EXPECT_EQ(e.message, c.message);
      }
      if (std::string(c.code) == "RUN-005") {
        // Every RUN-005 carries this one message.
        EXPECT_EQ(e.message, "无法只读查询发布记录");
        EXPECT_EQ(e.has_cause, c.with_cause);
      }
    }
    EXPECT_EQ(read_file(p), before);
    EXPECT_EQ(folder_names(d.path()), names_before);
  }
}

TEST_F(ReaderDb, WalTestLooksBesideTheResolvedTargetOfALink) {
  // The database lives in a subfolder and is reached through a link at the usual name.
  const fs::path target = dir.path() / "real" / "h.sqlite3";
  fs::create_directories(target.parent_path());
  make_valid_database(target);
  fs::create_symlink(target, file());
  EXPECT_EQ(reader().list_runs()["total"], 1);
  // A -wal beside the target, not beside the link, now makes the read fail, so the reader checks
  // beside the resolved file.
  write_file(target.string() + "-wal", "");
  EXPECT_EQ(history_error([&] { reader().list_runs(); }).code, "RUN-005");
  // Reading through the link created no -shm beside it.
  EXPECT_FALSE(fs::exists(file().string() + "-shm"));
}

TEST_F(ReaderDb, SpecialCharactersInThePathCannotChangeTheOpenMode) {
  // Each path would, spliced raw into the URI, open another file or drop the read-only mode.
  for (const std::string name : {"a?mode=rwc", "b#frag", "c d e", "e%3Fmode=rw", "f&mode=rwc"}) {
    SCOPED_TRACE(name);
    TempDir d;
    // The special text sits in the file name; the folder path stays plain.
    const fs::path p = d.path() / (name + " history.sqlite3");
    make_valid_database(p);
    const std::string before = read_file(p);
    // Listing the expected run shows the intended file was opened. The unchanged bytes and the
    // one-file folder show nothing was written or created.
    const Json report = HistoryReader(p).list_runs();
    EXPECT_EQ(report["total"], 1);
    EXPECT_EQ(report["runs"][0]["run_id"], run_uuid(1));
    EXPECT_EQ(read_file(p), before);
    EXPECT_EQ(folder_names(d.path()), std::vector<std::string>{p.filename().string()});
  }
}

TEST_F(ReaderDb, ReadScopePassesHistoryErrorsConvertsEngineErrorsAndNeverWrites) {
  make_valid_database(file());
  const std::string before = read_file(file());
  // A HistoryError thrown inside the scope comes out unchanged, with its own message.
  expect_invalid([&] { reader().with_connection([](lr::Connection&) -> Json { throw lr::detail::invalid("x"); }); },
                 "x");
  // Other exceptions that are not engine errors also pass through as they are.
  EXPECT_THROW(reader().with_connection([](lr::Connection&) -> Json { throw std::runtime_error("other"); }),
               std::runtime_error);
  // A write, a schema change, a journal-mode change and a query on a missing table all fail on the
  // read-only connection. Each comes out as RUN-005 with the engine error nested.
  for (const char* sql : {"INSERT INTO runs VALUES (1, 2, 3, 4)", "CREATE TABLE t (x)", "PRAGMA journal_mode=WAL",
                          "SELECT * FROM no_such_table"}) {
    SCOPED_TRACE(sql);
    const Caught c = history_error([&] {
      reader().with_connection([&](lr::Connection& conn) -> Json {
        conn.query(sql);
        return Json();
      });
    });
    EXPECT_EQ(c.code, "RUN-005");
    EXPECT_TRUE(c.has_cause);
  }
  // After all four statements, the file is byte-identical and no side file exists.
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{file().filename().string()});
}

TEST_F(ReaderDb, ConnectionIsClosedAfterEveryScope) {
  make_valid_database(file());
  // An exclusive write lock is only possible once the reader's shared lock is gone.
  EXPECT_THROW(reader().with_connection([](lr::Connection&) -> Json { throw lr::detail::invalid(); }), HistoryError);
  // A normal query closes it too.
  reader().list_runs();
  HistoryDb writer(file());
  EXPECT_NO_THROW(writer.exec("BEGIN EXCLUSIVE; COMMIT"));
}

TEST_F(ReaderDb, WriterHoldingTheLockMakesTheReaderFailAfterItsBusyTimeout) {
  make_valid_database(file());
  // The open transaction keeps the exclusive lock held while the reader tries.
  HistoryDb writer(file());
  writer.exec("BEGIN EXCLUSIVE");
  // The reader waits out its busy timeout, then reports RUN-005 with the engine error as its cause
  // rather than hanging.
  const Caught c = history_error([&] { reader().list_runs(); });
  EXPECT_EQ(c.code, "RUN-005");
  EXPECT_TRUE(c.has_cause);
  // Releases the lock before the writer closes.
  writer.exec("ROLLBACK");
}

// ----- structure check and queries -----

TEST_F(ReaderDb, StructureCheckCases) {
  // A set accounts value is what schema() should report, true for a usable accounts table and
  // false for none; nullopt means both queries refuse the structure.
  struct Case {
    const char* name;
    const char* ddl;
    std::optional<bool> accounts;  // nullopt: refused
  };
  // A view never counts as a table: a view named accounts reads as no accounts table, while one
  // named runs is refused. Column names must match exactly, case included. Extra tables and
  // columns are allowed, but an accounts table without its identity column is refused rather than
  // ignored.
  const std::vector<Case> cases = {
      {"all three tables", "", true},
      {"no accounts table", "DROP TABLE accounts", false},
      {"accounts without identity",
       "DROP TABLE accounts; CREATE TABLE accounts (run_id, platform, account_file)", std::nullopt},
      {"accounts only as a view", "DROP TABLE accounts; CREATE VIEW accounts AS SELECT * FROM runs", false},
      {"runs only as a view",
       "ALTER TABLE runs RENAME TO r0; CREATE VIEW runs AS SELECT * FROM r0", std::nullopt},
      {"extra tables and columns", "CREATE TABLE other (x); ALTER TABLE runs ADD COLUMN extra", true},
      {"column name in another case",
       "DROP TABLE entries; CREATE TABLE entries (run_id, ITEM_INDEX, platform, state, result, retryable)",
       std::nullopt},
      {"entries missing", "DROP TABLE entries", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path p = d.path() / "h.sqlite3";
    {
      HistoryDb db(p);
      db.create_tables();
      // An empty DDL string keeps the tables as created.
      if (*c.ddl) db.exec(c.ddl);
    }
    if (c.accounts) {
      const Json got = HistoryReader(p).with_connection(
          [](lr::Connection& conn) { return Json(lr::detail::schema(conn)); });
      EXPECT_EQ(got, *c.accounts);
      // Every accepted structure here has no runs, so the list reports a total of 0.
      EXPECT_EQ(HistoryReader(p).list_runs()["total"], 0);
    } else {
      expect_invalid([&] { HistoryReader(p).list_runs(); }, "发布记录结构不受支持或已损坏");
      expect_invalid([&] { HistoryReader(p).get_run(run_uuid(9)); }, "发布记录结构不受支持或已损坏");
    }
  }
}

TEST_F(ReaderDb, LimitMustBeAnIntegerFromOneTo200EvenWithoutADatabase) {
  // The limit must be a JSON integer, so booleans, the real 20.0, a numeric string and null are
  // refused like 0, 201 and -1. No database exists yet, so the check comes before any file access.
  for (const Json& bad : {Json(true), Json(false), Json(0), Json(201), Json(-1), Json(20.0), Json("20"), Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    expect_invalid([&] { reader().list_runs(bad); }, "查询数量必须是 1–200 的整数");
  }
  const Json report = reader().list_runs(5);
  // Without a database, the report still echoes the limit, with no runs and database_present
  // false.
  EXPECT_EQ(report.dump(),
            R"({"database_present":false,"total":0,"limit":5,"order":"insertion_desc","runs":[]})");
  EXPECT_EQ(reader().list_runs()["limit"], 20);
  EXPECT_TRUE(folder_names(dir.path()).empty());  // nothing created
  make_valid_database(file());
  // Both bounds, 1 and 200, are accepted once a database exists.
  EXPECT_EQ(reader().list_runs(1)["runs"].size(), 1u);
  EXPECT_EQ(reader().list_runs(200)["runs"].size(), 1u);
}

TEST_F(ReaderDb, ListShowsNewestInsertedFirstAndCountsAll) {
  {
    HistoryDb db(file());
    db.create_tables();
    // Thirty runs titled t1 to t30, inserted in that order.
    for (int n = 1; n <= 30; ++n) add_simple_run(db, n, "t" + std::to_string(n));
  }
  const Json report = reader().list_runs();
  EXPECT_TRUE(report["database_present"]);
  EXPECT_EQ(report["total"], 30);
  ASSERT_EQ(report["runs"].size(), 20u);
  // Newest inserted first: the default limit of 20 lists runs 30 down to 11 (30 − 19 = 11), while
  // total still counts all 30.
  EXPECT_EQ(report["runs"][0]["run_id"], run_uuid(30));
  EXPECT_EQ(report["runs"][19]["run_id"], run_uuid(11));
  // A summary row takes its title from the run and leaves created_at null. It counts items and
  // entries, and states and resume decisions appear with every key present, even at zero.
  EXPECT_EQ(report["runs"][0].dump(),
            R"({"run_id":")" + run_uuid(30) +
                R"(","version":2,"created_at":null,"title":"t30","item_count":1,"entry_count":1,)"
                R"("states":{"pending":0,"running":0,"success":1,"failed":0},)"
                R"("resume":{"reuse_success":1,"requires_checks":0,"blocked_unknown":0,"blocked_identity":0}})");
}

TEST_F(ReaderDb, EmptyRunsTableIsPresentWithNoRuns) {
  // The tables exist but hold no rows.
  HistoryDb(file()).create_tables();
  const Json report = reader().list_runs();
  EXPECT_TRUE(report["database_present"]);
  EXPECT_EQ(report["total"], 0);
  EXPECT_TRUE(report["runs"].empty());
}

TEST_F(ReaderDb, ACorruptRunFailsTheListOnlyWhileItIsAmongTheListed) {
  {
    HistoryDb db(file());
    db.create_tables();
    // The first inserted run has a snapshot that is not JSON; the two added after it are valid.
    db.insert("runs", {text(run_uuid(1)), integer(2), text("[not json"), text("{}")});
    add_simple_run(db, 2);
    add_simple_run(db, 3);
  }
  // Under the default limit the corrupt run is among those listed, so the whole list fails.
  expect_invalid([&] { reader().list_runs(); }, "发布记录不存在或已损坏");
  expect_invalid([&] { reader().get_run(run_uuid(1)); }, "发布记录不存在或已损坏");
  // A limit of 2 lists only the two newest, valid runs, so the list succeeds while total still
  // counts the corrupt one.
  const Json report = reader().list_runs(2);
  EXPECT_EQ(report["total"], 3);
  EXPECT_EQ(report["runs"].size(), 2u);
}

TEST_F(ReaderDb, GetRunRefusesMalformedIdentifiersBeforeAnyFileAccess) {
  // run_id must be a string in lower-case hyphenated UUID form. Upper case, braces, a leading
  // blank, a trailing newline, a form without hyphens and any non-string are all refused.
  for (const Json& bad : {Json("00000000-0000-4000-8000-00000000000A"), Json("{" + run_uuid(1) + "}"),
                          Json(" " + run_uuid(1)), Json(run_uuid(1) + "\n"), Json("0000000000004000800000000000001"),
                          Json(12345), Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    // No database exists, so the format error comes before any file access.
    expect_invalid([&] { reader().get_run(bad); }, "run_id 格式无效");
  }
  // A well-formed id is reported as not found both without a database and with empty tables.
  expect_invalid([&] { reader().get_run(run_uuid(1)); }, "未找到发布记录");
  HistoryDb(file()).create_tables();
  expect_invalid([&] { reader().get_run(run_uuid(1)); }, "未找到发布记录");
}

// ----- strict JSON, absolute paths, scheduled times -----

TEST(LedgerReaderJson, StrictReadingRefusesWhatAPermissiveParserWouldAccept) {
  // Each text is one a lenient parser might take: repeated keys, even when one is spelled with an
  // escape; NaN and the infinities; a byte-order mark; trailing text or a second value; empty
  // input; single quotes; trailing commas; bad UTF-8; and nesting 100000 levels deep.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"duplicate key", R"({"title": "a", "title": "b"})"},
      {"duplicate key nested", R"([{"x": {"k": 1, "k": 1}}])"},
      {"duplicate key written with an escape", R"({"title": 1, "\u0074itle": 2})"},
      {"NaN", R"({"/a": NaN})"},
      {"Infinity", "[Infinity]"},
      {"-Infinity", "[-Infinity]"},
      {"byte-order mark", "\xEF\xBB\xBF[]"},
      {"trailing text", "[] x"},
      {"two values", "[] []"},
      {"empty", ""},
      {"single quotes", "['a']"},
      {"trailing comma", "[1,]"},
      {"invalid UTF-8 in a string", "[\"\xFF\"]"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& [name, text_value] : refused) {
    SCOPED_TRACE(name);
    const Caught c = history_error([&text_value = text_value] { lr::detail::strict_json(std::string_view(text_value)); });
    EXPECT_EQ(c.code, "RUN-003");
    EXPECT_EQ(c.message, "发布记录不存在或已损坏");
    // Each refusal is the generic RUN-003 with the parser's error nested.
    EXPECT_TRUE(c.has_cause);
  }
  // A stored null, integer or real is refused as a damaged record, since only text or blob can
  // hold JSON here.
  for (const lr::SqlValue& not_text : {null(), integer(1), real(1.5)}) {
    expect_invalid([&] { lr::detail::strict_json(not_text); }, "发布记录不存在或已损坏");
  }
}

TEST(LedgerReaderJson, AcceptedValuesKeepKindsAndOrder) {
  // Surrounding whitespace is allowed and member order is kept. Reals stay reals even when whole,
  // so 1e3 prints as 1000.0, while -2 stays an integer.
  const Json v = lr::detail::strict_json(std::string_view(" {\"b\": 1, \"a\": [1.0, 1e3, -2, null, true, \"x\"]}\n"));
  EXPECT_EQ(v.dump(), R"({"b":1,"a":[1.0,1000.0,-2,null,true,"x"]})");
  EXPECT_TRUE(v["a"][1].is_number_float());
  EXPECT_TRUE(v["a"][2].is_number_integer());
  // A bare string is a complete value.
  EXPECT_EQ(lr::detail::strict_json(std::string_view("\"top\"")), "top");
  // Stored bytes: UTF-8 by default, UTF-16 when a byte-order mark says so.
  EXPECT_EQ(lr::detail::strict_json(blob("[1]")), Json::array({1}));
  EXPECT_EQ(lr::detail::strict_json(blob(std::string("\xFF\xFE[\x00" "1\x00]\x00", 8))), Json::array({1}));
  // This blob has no byte-order mark and zero bytes after each character, yet it also reads as one
  // array.
  EXPECT_EQ(lr::detail::strict_json(blob(std::string("[\x00\x00\x00" "2\x00\x00\x00]\x00\x00\x00", 12))),
            Json::array({2}));
}

TEST(LedgerReaderPaths, AbsolutePathForms) {
  // Absolute means a POSIX root, a drive letter followed by a slash or backslash (é is accepted),
  // or a UNC or device path naming a server and share or a further part. A bare drive, a
  // drive-relative name, one leading backslash, a leading blank, a tilde, an embedded NUL, a
  // server without a share and a device prefix with one part are not absolute, nor is any
  // non-string.
  const std::vector<std::pair<Json, bool>> cases = {
      {"/", true},
      {"/media/a.mp4", true},
      {"C:\\video\\a.mp4", true},
      {"C:/video", true},
      {"\\\\server\\share", true},
      {"\\\\server\\share\\a.mp4", true},
      {"\\\\?\\UNC\\server\\share", true},
      {"\\\\?\\c:\\x", true},
      {"\\\\.\\pipe\\x", true},
      {"é:\\x", true},
      {"", false},
      {std::string("/a\0b", 4), false},
      {"C:", false},
      {"C:name", false},
      {"\\single", false},
      {" /leading-blank", false},
      {"~/a.mp4", false},
      {"media/a.mp4", false},
      {"\\\\server", false},
      {"\\\\.\\device", false},
      {Json(5), false},
      {Json(nullptr), false},
      {Json::array({"/a"}), false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    // absolute_path answers false rather than throwing for every refused form, non-strings
    // included.
    EXPECT_EQ(lr::detail::absolute_path(value), expected);
  }
}

TEST(LedgerReaderTimes, Iso8601FormsAndRefusals) {
  // Accepted: extended and basic dates, a blank or T before the time, hours alone, basic time,
  // fractions of a second after a point or comma, Z, offsets written with or without a colon, and
  // week dates, including week 53 in 2020 and 2026.
  for (const char* ok : {"2026-12-15", "20261215", "2026-12-15 10:30", "2026-12-15T10:30:00+08:00",
                         "2026-12-15T10:30:00.123456Z", "2026-12-15T10", "2026-12-15T1030", "2026-12-15T103000",
                         "2026-W51", "2026-W51-2", "2026W512", "2026-W53", "2024-02-29", "2026-12-15T10:30-05:30",
                         "2026-12-15T10:30:00,5", "2026-12-15T10:30+0800", "2020-W53-1"}) {
    SCOPED_TRACE(ok);
    EXPECT_NO_THROW(lr::detail::parse_iso8601(ok));
  }
  // Refused: partial and ordinal dates, five-digit years, impossible days such as 31 April or 29
  // February 2025, hour 24, minute or second 60, trailing blanks or text, week 54, week 53 of
  // 2025, weekday 8, year 0000, an offset of hours alone and a fraction on minutes.
  for (const char* bad : {"", "2026-12", "2026", "2026-349", "12026-01-01", "2026-13-01", "2026-04-31",
                          "2025-02-29", "2026-12-15T10:60", "2026-12-15T24:00", "2026-12-15T10:30:60",
                          "2026-12-15 ", "2026-12-15T10:30 extra", "2026-W54", "2025-W53", "2026-W51-8",
                          "0000-01-01", "2026-12-15T10:30+08", "2026-12-15T10:30.5"}) {
    SCOPED_TRACE(bad);
    // The parser throws std::invalid_argument, not HistoryError; the snapshot check turns a bad
    // time into its own RUN-003 message.
    EXPECT_THROW(lr::detail::parse_iso8601(bad), std::invalid_argument);
  }
}

// ----- snapshot validation -----

namespace {

// A note item has images and no video_file.
Json note_item(const std::vector<std::string>& images, const std::vector<std::string>& platforms) {
  Json item = Json::object();
  item["content_type"] = "note";
  item["enabled_platforms"] = platforms;
  item["images"] = images;
  return item;
}

// The run row of one item whose fingerprints cover its media.
lr::Row row_of(const Json& items, const Json& fingerprints, const lr::SqlValue& version = integer(2),
               const lr::SqlValue& run_id = text(run_uuid(1))) {
  return runs_row(run_id, version, items.dump(), fingerprints.dump());
}

// Both take the item by value, so each case edits its own copy and base stays intact.
Json with(Json item, const std::string& key, const Json& value) {
  item[key] = value;
  return item;
}
Json without(Json item, const std::string& key) {
  item.erase(key);
  return item;
}

}  // namespace

TEST(LedgerReaderSnapshot, RefusalsNameTheBrokenPart) {
  const Json base = video_item("/m/a.mp4", {"douyin"});
  const Json fp = fingerprints_for({"/m/a.mp4"});
  struct Case {
    const char* name;
    lr::Row row;
    const char* message;
  };
  // Each case breaks one part and expects the message naming it. Fingerprints must be 64
  // lower-case hex characters under absolute keys. "tiktok" is no platform key here. An enabled
  // platform's account path must be absolute, and the fingerprints must cover exactly the media
  // paths, a note's video_file included. A video item with an empty video_file lacks its material
  // even when it lists images.
  const std::vector<Case> cases = {
      {"upper-case run id", row_of(Json::array({base}), fp, integer(2), text("00000000-0000-4000-8000-00000000000A")),
       "发布记录编号或版本不受支持"},
      {"run id as integer", row_of(Json::array({base}), fp, integer(2), integer(1)), "发布记录编号或版本不受支持"},
      {"version 3", row_of(Json::array({base}), fp, integer(3)), "发布记录编号或版本不受支持"},
      {"version as text", row_of(Json::array({base}), fp, text("1")), "发布记录编号或版本不受支持"},
      {"version null", row_of(Json::array({base}), fp, null()), "发布记录编号或版本不受支持"},
      {"duplicate title", runs_row(text(run_uuid(1)), integer(2),
                                   R"([{"content_type":"video","title":"a","title":"b"}])", fp.dump()),
       "发布记录不存在或已损坏"},
      {"NaN fingerprint", runs_row(text(run_uuid(1)), integer(2), Json::array({base}).dump(), R"({"/m/a.mp4": NaN})"),
       "发布记录不存在或已损坏"},
      {"empty snapshot", row_of(Json::array(), fp), "发布记录不存在或已损坏"},
      {"snapshot is an object", row_of(base, fp), "发布记录不存在或已损坏"},
      {"empty fingerprints", row_of(Json::array({base}), Json::object()), "发布记录不存在或已损坏"},
      {"63-digit fingerprint", row_of(Json::array({base}), {{"/m/a.mp4", std::string(63, 'a')}}),
       "发布记录中的素材指纹已损坏"},
      {"upper-case fingerprint", row_of(Json::array({base}), {{"/m/a.mp4", std::string(64, 'A')}}),
       "发布记录中的素材指纹已损坏"},
      {"relative fingerprint key", row_of(Json::array({base}), fingerprints_for({"m/a.mp4"})),
       "发布记录中的素材指纹已损坏"},
      {"item is an array", row_of(Json::array({Json::array()}), fp), "发布记录中的素材格式无效"},
      {"content type missing", row_of(Json::array({without(base, "content_type")}), fp), "发布记录中的素材格式无效"},
      {"content type Video", row_of(Json::array({with(base, "content_type", "Video")}), fp),
       "发布记录中的素材格式无效"},
      {"no platforms", row_of(Json::array({with(base, "enabled_platforms", Json::array())}), fp),
       "发布记录中的平台无效"},
      {"douyin twice", row_of(Json::array({with(base, "enabled_platforms", {"douyin", "douyin"})}), fp),
       "发布记录中的平台无效"},
      {"platform null", row_of(Json::array({with(base, "enabled_platforms", Json::array({nullptr}))}), fp),
       "发布记录中的平台无效"},
      {"unknown platform key tiktok", row_of(Json::array({with(base, "enabled_platforms", {"tiktok"})}), fp),
       "发布记录中的平台无效"},
      {"platforms null", row_of(Json::array({with(base, "platforms", nullptr)}), fp), "发布记录中的平台无效"},
      {"platforms bad and title bad",
       row_of(Json::array({with(with(base, "platforms", nullptr), "title", 5)}), fp), "发布记录中的平台无效"},
      {"empty account path", row_of(Json::array({with(base, "platforms", {{"douyin_account", ""}})}), fp),
       "发布记录中的原账号路径无效"},
      {"relative account path", row_of(Json::array({with(base, "platforms", {{"douyin_account", "a.json"}})}), fp),
       "发布记录中的原账号路径无效"},
      {"title null", row_of(Json::array({with(base, "title", nullptr)}), fp), "发布记录中的文案无效"},
      {"desc number", row_of(Json::array({with(base, "desc", 3)}), fp), "发布记录中的文案无效"},
      {"tags null", row_of(Json::array({with(base, "tags", nullptr)}), fp), "发布记录中的标签无效"},
      {"tags with a number", row_of(Json::array({with(base, "tags", {"a", 1})}), fp), "发布记录中的标签无效"},
      {"time empty", row_of(Json::array({with(base, "publish_time", "")}), fp), "发布记录中的计划时间无效"},
      {"time zero", row_of(Json::array({with(base, "publish_time", 0)}), fp), "发布记录中的计划时间无效"},
      {"time false", row_of(Json::array({with(base, "publish_time", false)}), fp), "发布记录中的计划时间无效"},
      {"time impossible", row_of(Json::array({with(base, "publish_time", "2026-04-31")}), fp),
       "发布记录中的计划时间无效"},
      {"relative video", row_of(Json::array({with(base, "video_file", "a.mp4")}), fingerprints_for({"a.mp4"})),
       "发布记录中的素材指纹已损坏"},
      {"relative video, valid fingerprints", row_of(Json::array({with(base, "video_file", "a.mp4")}), fp),
       "发布记录中的素材路径无效"},
      {"relative image", row_of(Json::array({note_item({"i.jpg"}, {"douyin"})}), fp), "发布记录中的素材路径无效"},
      {"images null", row_of(Json::array({with(base, "images", nullptr)}), fp), "发布记录中的素材路径无效"},
      {"video item without video but with images",
       row_of(Json::array({with(with(base, "video_file", ""), "images", {"/m/a.mp4"})}), fp),
       "发布记录缺少原始素材路径"},
      {"note without images", row_of(Json::array({without(note_item({"/m/a.mp4"}, {"douyin"}), "images")}), fp),
       "发布记录缺少原始素材路径"},
      {"one fingerprint too many", row_of(Json::array({base}), fingerprints_for({"/m/a.mp4", "/m/b.mp4"})),
       "素材快照与保存的指纹不一致"},
      {"one fingerprint too few",
       row_of(Json::array({note_item({"/m/a.mp4", "/m/b.jpg"}, {"douyin"})}), fp), "素材快照与保存的指纹不一致"},
      {"note also naming a video without its fingerprint",
       row_of(Json::array({with(note_item({"/m/a.mp4"}, {"douyin"}), "video_file", "/m/v.mp4")}), fp),
       "素材快照与保存的指纹不一致"},
      {"second item bad", row_of(Json::array({base, with(base, "title", nullptr)}), fp), "发布记录中的文案无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some mixed cases show the order of checks: bad platforms are reported before a bad title,
    // and a relative fingerprint key before the relative video path it names.
    expect_invalid([&] { lr::detail::snapshot(c.row); }, c.message);
  }
}

TEST(LedgerReaderSnapshot, AcceptedRowsComeBackAsStored) {
  const Json base = video_item("/m/a.mp4", {"douyin"});
  const Json fp = fingerprints_for({"/m/a.mp4"});
  // Accepted: platforms may be absent and an account null; a relative account is allowed for a
  // platform that is not enabled; title may be absent; texts and tags may be empty; a time may be
  // a date alone, blank-separated or offset; a video may list images too; and unknown members are
  // kept.
  const std::vector<std::pair<const char*, Json>> items = {
      {"platforms absent", without(base, "platforms")},
      {"null account", with(base, "platforms", {{"douyin_account", nullptr}})},
      {"relative account of a platform not enabled", with(base, "platforms", {{"weibo_account", "rel.json"}})},
      {"title absent", without(base, "title")},
      {"tags empty and holding an empty text", with(with(base, "tags", {""}), "desc", "")},
      {"date alone", with(base, "publish_time", "2026-12-20")},
      {"date and time with a blank", with(base, "publish_time", "2026-12-20 10:00:00")},
      {"offset", with(base, "publish_time", "2026-12-20T10:00:00+08:00")},
      {"video with images too", with(base, "images", {"/m/a.mp4"})},
      {"unnamed members kept", with(base, "extra", {{"x", 1}})},
  };
  for (const auto& [name, item] : items) {
    SCOPED_TRACE(name);
    const auto [snapshot, fingerprints] = lr::detail::snapshot(row_of(Json::array({item}), fp));
    // The snapshot comes back exactly as stored, nothing filled in or dropped; the check just
    // below shows this for an absent title.
    EXPECT_EQ(snapshot, Json::array({item}));
    EXPECT_EQ(fingerprints, fp);
  }
  // A real-number version of the same value and two items sharing one image.
  const Json shared = note_item({"/m/a.mp4"}, {"douyin"});
  // A version stored as the real 2.0 counts as 2, and two items naming one image share one
  // fingerprint entry.
  EXPECT_NO_THROW(lr::detail::snapshot(row_of(Json::array({shared, shared}), fp, real(2.0))));
  const auto [snapshot, fingerprints] = lr::detail::snapshot(row_of(Json::array({without(base, "title")}), fp));
  EXPECT_FALSE(snapshot[0].contains("title"));
}

// ----- stored results, identities, decisions -----

TEST(LedgerReaderResult, StateRetryAndStoredResultChecks) {
  struct Case {
    const char* name;
    lr::Row entry;
    const char* message;
  };
  // State must be one of four texts, and retryable the integer 0 or 1, with 1 refused for pending
  // and success. Pending and running must have no stored result. Success and failed need an object
  // whose boolean success member agrees with the state. A repeated field is a parse failure with
  // the generic message; a member of the wrong type gets the field message.
  const std::vector<Case> refused = {
      {"unknown state", entry_row(text("done"), integer(0), null()), "发布记录中的状态无效"},
      {"state as blob", entry_row(blob("pending"), integer(0), null()), "发布记录中的状态无效"},
      {"pending retryable", entry_row(text("pending"), integer(1), null()), "发布记录中的状态无效"},
      {"success retryable", entry_row(text("success"), integer(1), text(stored_result(true))), "发布记录中的状态无效"},
      {"retryable real", entry_row(text("failed"), real(1.0), text(stored_result(false))), "发布记录中的状态无效"},
      {"retryable text", entry_row(text("failed"), text("1"), text(stored_result(false))), "发布记录中的状态无效"},
      {"retryable null", entry_row(text("failed"), null(), text(stored_result(false))), "发布记录中的状态无效"},
      {"retryable 2", entry_row(text("failed"), integer(2), text(stored_result(false))), "发布记录中的状态无效"},
      {"running with {}", entry_row(text("running"), integer(0), text("{}")), "发布状态与保存结果不一致"},
      {"success without result", entry_row(text("success"), integer(0), null()), "发布记录不存在或已损坏"},
      {"success with duplicate field", entry_row(text("success"), integer(0), text(R"({"success":true,"success":true})")),
       "发布记录不存在或已损坏"},
      {"success as number", entry_row(text("success"), integer(0), text(R"({"success":1})")), "发布状态与保存结果不一致"},
      {"result is a list", entry_row(text("success"), integer(0), text("[true]")), "发布状态与保存结果不一致"},
      {"success false for success", entry_row(text("success"), integer(0), text(stored_result(false))),
       "发布状态与保存结果不一致"},
      {"success true for failed", entry_row(text("failed"), integer(0), text(stored_result(true))),
       "发布状态与保存结果不一致"},
      {"message number", entry_row(text("failed"), integer(0), text(stored_result(false, {{"message", 1}}))),
       "发布结果字段无效"},
      {"url list", entry_row(text("success"), integer(0), text(stored_result(true, {{"result_url", Json::array()}}))),
       "发布结果字段无效"},
      {"safe_to_retry text",
       entry_row(text("failed"), integer(0), text(stored_result(false, {{"safe_to_retry", "true"}}))),
       "发布结果字段无效"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expect_invalid([&] { lr::detail::result(c.entry); }, c.message);
  }
  // result_id must be a positive integer or a string, so zero, negatives, reals, exponent forms,
  // booleans and arrays are refused.
  for (const char* id : {"0", "-5", "12.5", "1e3", "true", "[]"}) {
    SCOPED_TRACE(id);
    expect_invalid([&] {
      lr::detail::result(entry_row(text("success"), integer(0), text(std::string(R"({"success":true,"result_id":)") + id + "}")));
    }, "发布结果编号无效");
  }
}

TEST(LedgerReaderResult, AcceptedResultsHaveTheSevenFieldsInOrder) {
  // Pending and running entries have no result at all.
  EXPECT_FALSE(lr::detail::result(entry_row(text("pending"), integer(0), null())).has_value());
  EXPECT_FALSE(lr::detail::result(entry_row(text("running"), integer(0), null())).has_value());
  // Missing members come out as null, in a fixed order of seven.
  EXPECT_EQ(lr::detail::result(entry_row(text("failed"), integer(1), text(stored_result(false))))->dump(),
            R"({"success":false,"message":null,"error_code":null,"result_url":null,"result_id":null,)"
            R"("safe_to_retry":null,"action":null})");
  const auto full = lr::detail::result(entry_row(
      text("success"), integer(0),
      text(R"({"account_issue":true,"result_id":1,"success":true,"message":null,"action":"a","safe_to_retry":false})")));
  EXPECT_EQ(full->dump(), R"({"success":true,"message":null,"error_code":null,"result_url":null,"result_id":1,)"
                          R"("safe_to_retry":false,"action":"a"})");
  // An empty string is an accepted result_id.
  EXPECT_EQ((*lr::detail::result(entry_row(text("success"), integer(0), text(R"({"success":true,"result_id":""})"))))
                ["result_id"],
            "");
}

TEST(LedgerReaderResult, NumberLiteralsOfAnyWidthAreOneValue) {
  // Wraps one member after success:true in a stored success result.
  auto stored = [](const std::string& member) {
    return entry_row(text("success"), integer(0), text(R"({"success":true,)" + member + "}"));
  };
  // A work identifier wider than 64 bits is an integer, kept exactly; below 1 or written as a real
  // (however large) it is refused, like any other such identifier.
  const std::string wide = "123456789012345678901234567890";
  const auto accepted = lr::detail::result(stored(R"("result_id":)" + wide));
  // integer_literal gives back the digits exactly as written, and the printer shows them
  // unchanged.
  EXPECT_EQ(vaxo::common::strict_json::integer_literal((*accepted)["result_id"]), wide);
  EXPECT_EQ(vaxo::publish::ledger_printer::detail::text((*accepted)["result_id"]), wide);
  // A negative wide number, 1e400 and -0 are refused like other non-positive or real identifiers.
  for (const std::string id : {"-" + wide, std::string("1e400"), std::string("-0")}) {
    SCOPED_TRACE(id);
    expect_invalid([&] { lr::detail::result(stored(R"("result_id":)" + id)); }, "发布结果编号无效");
  }
  // Out-of-range literals elsewhere are numbers too: an unexamined member passes, a number where a
  // path belongs is a wrong path, not an unreadable record.
  EXPECT_TRUE(lr::detail::result(stored(R"("account_issue":1e400,"extra":)" + wide)).has_value());
  Json item = video_item("/m/a.mp4", {"douyin"});
  // Splices an images member holding 1e400 into an otherwise valid item by cutting the closing
  // brace off its dump.
  const std::string snapshot = "[" + item.dump().substr(0, item.dump().size() - 1) + R"(,"images":[1e400]}])";
  expect_invalid([&] { lr::detail::snapshot(runs_row(text(run_uuid(1)), integer(2), snapshot,
                                                     fingerprints_for({"/m/a.mp4"}).dump())); },
                 "发布记录中的素材路径无效");
  // Exactly one value: a NUL byte and what follows it are refused.
  expect_invalid([&] { lr::detail::result(entry_row(text("success"), integer(0),
                                                    text(std::string(R"({"success":true})" "\0junk", 20)))); },
                 "发布记录不存在或已损坏");
}

TEST(LedgerReaderJson, CauseNamesARepeatedFieldAndARefusedConstant) {
  // Returns the nested cause's text, or an empty string when nothing was thrown.
  auto cause_of = [](const std::string& text_value) -> std::string {
    try {
      lr::detail::strict_json(std::string_view(text_value));
    } catch (const HistoryError& e) {
      try {
        std::rethrow_if_nested(e);
      } catch (const std::exception& cause) {
        return cause.what();
      }
    }
    return "";
  };
  EXPECT_EQ(cause_of(R"({"a":1,"\u0061":2})"), "duplicate record field");
  EXPECT_EQ(cause_of(R"({"a":NaN})"), "NaN");
  EXPECT_EQ(cause_of("[Infinity]"), "Infinity");
  EXPECT_EQ(cause_of("[1, -Infinity]"), "-Infinity");
}

TEST(LedgerReaderIdentity, StatusByRecordAndRunnability) {
  const Json item = video_item("/m/a.mp4", {"douyin"});
  // Builds a map with one douyin row keyed by platform and path; each case varies only the
  // identity column.
  auto accounts_with = [](const lr::SqlValue& identity) {
    lr::detail::AccountsMap m;
    lr::Row row({"platform", "account_file", "identity"}, {text("douyin"), text("/acc/douyin.json"), identity});
    m.rows.emplace_back(lr::detail::account_key(text("douyin"), text("/acc/douyin.json")), row);
    return m;
  };
  const lr::detail::AccountsMap none;
  struct Case {
    const char* name;
    int version;
    lr::detail::AccountsMap accounts;
    // Whether the entry could still run; this decides whether a missing or malformed identity is
    // reported or refused.
    bool runnable;
    const char* status;  // nullptr: refused
  };
  // A well-formed digest gives bound, and a null one unbound. A malformed digest is reported as
  // invalid, and a missing row as not_recorded, only while the entry cannot run; for a runnable
  // entry, both are refused. Version 1 ignores the rows and reports legacy.
  const std::vector<Case> cases = {
      {"bound", 2, accounts_with(text(digest())), true, "bound"},
      {"unbound", 2, accounts_with(null()), true, "unbound"},
      {"upper-case digest, not runnable", 2, accounts_with(text("sha256-v1:" + std::string(64, 'A'))), false, "invalid"},
      {"upper-case digest, runnable", 2, accounts_with(text("sha256-v1:" + std::string(64, 'A'))), true, nullptr},
      {"digest with a suffix", 2, accounts_with(text(digest() + "x")), false, "invalid"},
      {"digest as blob", 2, accounts_with(blob(digest())), false, "invalid"},
      {"no row, not runnable", 2, none, false, "not_recorded"},
      {"no row, runnable", 2, none, true, nullptr},
      {"version 1 ignores rows", 1, accounts_with(text("junk")), true, "legacy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) {
      const auto [path, status] = lr::detail::identity(item, "douyin", c.version, c.accounts, c.runnable);
      // The path comes from the item's douyin account entry, whatever the status.
      EXPECT_EQ(path, "/acc/douyin.json");
      EXPECT_EQ(status, c.status);
    } else {
      expect_invalid([&] { lr::detail::identity(item, "douyin", c.version, c.accounts, c.runnable); },
                     "发布记录中的原账号身份已损坏");
    }
  }
  // No account recorded for the platform: the path is no value and matches a row without a path.
  lr::detail::AccountsMap null_path;
  // With no platforms member the path is null, so the matching row is the one keyed by platform
  // and a null path.
  null_path.rows.emplace_back(lr::detail::account_key(text("douyin"), null()),
                              lr::Row({"identity"}, {text(digest())}));
  const auto [path, status] = lr::detail::identity(without(item, "platforms"), "douyin", 2, null_path, true);
  EXPECT_TRUE(path.is_null());
  EXPECT_EQ(status, "bound");
}

TEST(LedgerReaderDecision, TheFourDecisions) {
  // A success is reused whatever the identity, even invalid, with no checks.
  const auto reuse = lr::detail::decision("success", 0, "invalid");
  EXPECT_EQ(reuse["status"], "reuse_success");
  EXPECT_TRUE(reuse["error_code"].is_null());
  EXPECT_EQ(reuse["action"], "复用原成功结果，不再投稿；记录链接仍需独立核对");
  EXPECT_TRUE(reuse["checks"].empty());
  // A failed entry that is not retryable, or a running one, is blocked as unknown under RUN-004
  // with the evidence checks.
  for (const auto& [state, retryable] : std::vector<std::pair<std::string, int>>{{"failed", 0}, {"running", 0}}) {
    const auto d = lr::detail::decision(state, retryable, "bound");
    EXPECT_EQ(d["status"], "blocked_unknown");
    EXPECT_EQ(d["error_code"], "RUN-004");
    EXPECT_EQ(d["checks"], Json(lr::detail::EVIDENCE_CHECKS()));
  }
  // A retryable failure with a bound identity may go on, with the three resume checks.
  auto go_on = lr::detail::decision("failed", 1, "bound");
  EXPECT_EQ(go_on.dump(), Json({{"status", "requires_checks"},
                                {"error_code", nullptr},
                                {"action", "记录层允许继续检查；--resume 仍须重新校验后才可能上传"},
                                {"checks", lr::detail::RESUME_CHECKS()}})
                              .dump());
  // A pending entry without a bound identity is blocked under RUN-006 with four checks.
  for (const char* identity : {"unbound", "legacy", "not_recorded", "invalid"}) {
    const auto d = lr::detail::decision("pending", 0, identity);
    EXPECT_EQ(d["status"], "blocked_identity");
    EXPECT_EQ(d["error_code"], "RUN-006");
    EXPECT_EQ(d["action"], "原任务无可核验的账号身份；先核对原账号和未提交条目，不用当前账号补证");
    EXPECT_EQ(d["checks"].size(), 4u);
  }
  // Clearing one decision's checks leaves the next call's list at three, so each call builds its
  // own lists.
  go_on["checks"].clear();
  EXPECT_EQ(lr::detail::decision("failed", 1, "bound")["checks"].size(), 3u);
  EXPECT_EQ(lr::detail::RESUME_CHECKS().size(), 3u);
}

// ----- run projection -----

class Projection : public ReaderDb {
 protected:
  // Opens a writer and creates the tables before each test.
  void SetUp() override { db.emplace(file()); db->create_tables(); }
  // Closes the writer first, so the reader opens a file no other connection holds, then reads run
  // n.
  Json get(int n = 1) {
    db.reset();
    return reader().get_run(run_uuid(n));
  }
  std::optional<HistoryDb> db;
};

TEST_F(Projection, VersionOneVideoRunOnTwoPlatforms) {
  const std::string id = run_uuid(1);
  Json item = Json::object();
  item["content_type"] = "video";
  item["enabled_platforms"] = {"douyin", "bilibili"};
  item["video_file"] = "/m/v.mp4";
  db->add_run(id, integer(1), Json::array({item}), fingerprints_for({"/m/v.mp4"}));
  db->add_entry(id, integer(0), text("bilibili"), text("pending"), null(), integer(0));
  db->add_entry(id, integer(0), text("douyin"), text("success"),
                text(stored_result(true, {{"result_url", "https://www.douyin.com/video/123"}, {"result_id", "7"}})),
                integer(0));
  // Version 1: account rows are never read, duplicates included.
  db->add_account(id, "douyin", text("/x"), null());
  db->add_account(id, "douyin", text("/x"), null());
  const Json run = get();
  // The projection fills an absent title, desc and tags with "", "" and [], and a missing time
  // with null. Platforms follow the snapshot's enabled order, not insertion order, and a string
  // result_id stays a string. Under version 1, each identity is legacy with no account path.
  const Json expected = Json::parse(R"({
    "database_present": true, "run_id": "00000000-0000-4000-8000-000000000001", "version": 1, "created_at": null,
    "items": [{
      "item_index": 0, "content_type": "video", "material": "/m/v.mp4", "title": "", "desc": "", "tags": [],
      "publish_time": null,
      "material_fingerprints": {"/m/v.mp4": ")" + sha() + R"("},
      "platforms": [
        {"platform": "douyin", "state": "success", "account_file": null, "identity_status": "legacy",
         "result": {"success": true, "message": null, "error_code": null,
                    "result_url": "https://www.douyin.com/video/123", "result_id": "7", "safe_to_retry": null,
                    "action": null},
         "resume": {"status": "reuse_success", "error_code": null,
                    "action": "复用原成功结果，不再投稿；记录链接仍需独立核对", "checks": []},
         "evidence": {"source": "local_history", "submission": "recorded_success", "attribution": "recorded_link",
                      "public_access": "not_checked", "checks": []}},
        {"platform": "bilibili", "state": "pending", "account_file": null, "identity_status": "legacy",
         "result": null,
         "resume": {"status": "blocked_identity", "error_code": "RUN-006",
                    "action": "原任务无可核验的账号身份；先核对原账号和未提交条目，不用当前账号补证", "checks": []},
         "evidence": {"source": "local_history", "submission": "not_started", "attribution": "not_confirmed",
                      "public_access": "not_checked", "checks": []}}
      ]}],
    "states": {"pending": 1, "running": 0, "success": 1, "failed": 0},
    "resume": {"reuse_success": 1, "requires_checks": 0, "blocked_unknown": 0, "blocked_identity": 1}
  })");
  Json want = expected;
  // The fixed check lists are filled from EVIDENCE_CHECKS rather than written out, for both
  // entries' evidence and the blocked entry's resume.
  for (auto& p : want["items"][0]["platforms"]) p["evidence"]["checks"] = lr::detail::EVIDENCE_CHECKS();
  want["items"][0]["platforms"][1]["resume"]["checks"] = lr::detail::EVIDENCE_CHECKS();
  EXPECT_EQ(run.dump(2), want.dump(2));
}

TEST_F(Projection, MaterialOfNotesAndMixedItems) {
  const std::string id = run_uuid(1);
  Json note = note_item({"/i/1.jpg", "/i/2.jpg", "/i/3.jpg"}, {"xiaohongshu"});
  Json video = with(video_item("/m/v.mp4", {"douyin"}), "images", {"/i/2.jpg", "/i/4.jpg"});
  Json note_with_video = with(note_item({"/i/1.jpg"}, {"weibo"}), "video_file", "/m/w.mp4");
  // Fingerprints for all six paths, spread over three items.
  db->add_run(id, integer(1), Json::array({note, video, note_with_video}),
              fingerprints_for({"/i/1.jpg", "/i/2.jpg", "/i/3.jpg", "/i/4.jpg", "/m/v.mp4", "/m/w.mp4"}));
  db->add_entry(id, integer(0), text("xiaohongshu"), text("running"), null(), integer(0));
  db->add_entry(id, integer(1), text("douyin"), text("failed"),
                text(stored_result(false, {{"result_url", "https://www.douyin.com/video/1"}})), integer(0));
  db->add_entry(id, integer(2), text("weibo"), text("pending"), null(), integer(0));
  const Json run = get();
  const auto& items = run["items"];
  // A note's material is its image list and a video's is its video file; a note that also names a
  // video still shows its images. Each item's fingerprints cover all its own paths, video first,
  // compared by dump so the order counts.
  EXPECT_EQ(items[0]["material"], Json({"/i/1.jpg", "/i/2.jpg", "/i/3.jpg"}));
  EXPECT_EQ(items[0]["material_fingerprints"].dump(), fingerprints_for({"/i/1.jpg", "/i/2.jpg", "/i/3.jpg"}).dump());
  EXPECT_EQ(items[1]["material"], "/m/v.mp4");
  EXPECT_EQ(items[1]["material_fingerprints"].dump(), fingerprints_for({"/m/v.mp4", "/i/2.jpg", "/i/4.jpg"}).dump());
  EXPECT_EQ(items[2]["material"], Json({"/i/1.jpg"}));
  EXPECT_EQ(items[2]["material_fingerprints"].dump(), fingerprints_for({"/m/w.mp4", "/i/1.jpg"}).dump());
  const Json& running = items[0]["platforms"][0];
  EXPECT_TRUE(running["result"].is_null());
  // A running entry's submission and attribution are unconfirmed, and it is blocked under RUN-004.
  EXPECT_EQ(running["evidence"]["submission"], "not_confirmed");
  EXPECT_EQ(running["evidence"]["attribution"], "not_confirmed");
  EXPECT_EQ(running["resume"]["error_code"], "RUN-004");
  const Json& failed = items[1]["platforms"][0];
  EXPECT_TRUE(failed["result"]["result_url"].is_null());  // a failed entry never shows its stored link
  EXPECT_EQ(failed["evidence"]["attribution"], "not_confirmed");
  EXPECT_EQ(run["states"].dump(), R"({"pending":1,"running":1,"success":0,"failed":1})");
}

TEST_F(Projection, LinkAttributionOfSuccessfulEntries) {
  // Only an https work link on the platform's host is recorded_link. An http link is invalid_link,
  // and an empty or null one missing_link.
  const std::vector<std::pair<Json, const char*>> cases = {
      {"https://www.douyin.com/video/42", "recorded_link"},
      {"http://www.douyin.com/video/42", "invalid_link"},
      {"", "missing_link"},
      {nullptr, "missing_link"},
  };
  // Run n holds case n − 1, so the four cases use run_uuid(1) to run_uuid(4).
  int n = 0;
  for (const auto& [url, attribution] : cases) {
    const std::string id = run_uuid(++n);
    db->add_run(id, integer(2), Json::array({video_item("/m/v.mp4", {"douyin"})}), fingerprints_for({"/m/v.mp4"}));
    db->add_entry(id, integer(0), text("douyin"), text("success"), text(stored_result(true, {{"result_url", url}})),
                  integer(0));
  }
  // Closes the writer before reading.
  db.reset();
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[static_cast<std::size_t>(i)].second);
    const Json entry = reader().get_run(run_uuid(i + 1))["items"][0]["platforms"][0];
    EXPECT_EQ(entry["evidence"]["attribution"], cases[static_cast<std::size_t>(i)].second);
    EXPECT_EQ(entry["identity_status"], "not_recorded");  // version 2 without an account row, not runnable
    // The stored link is shown only for recorded_link; the other cases show null.
    if (i == 0) EXPECT_EQ(entry["result"]["result_url"], "https://www.douyin.com/video/42");
    else EXPECT_TRUE(entry["result"]["result_url"].is_null());
  }
}

TEST_F(Projection, EntriesMustMatchTheSnapshotOneToOne) {
  struct Case {
    const char* name;
    std::function<void(HistoryDb&, const std::string&)> entries;
    const char* message;
  };
  // Stores one successful entry for the given index and platform, either of which a case may give
  // a wrong type.
  auto ok_entry = [](HistoryDb& d, const std::string& id, const lr::SqlValue& index, const lr::SqlValue& platform) {
    d.add_entry(id, index, platform, text("success"), text(stored_result(true)), integer(0));
  };
  // Entries must pair one to one with item index and enabled platform. A missing pair, a platform
  // that is not enabled or an index past the items breaks the match. An index that is not a
  // non-negative integer, or a platform that is not text, is an invalid entry, and the same pair
  // twice is a duplicate.
  const std::vector<Case> cases = {
      {"missing row", [&](HistoryDb& d, const std::string& id) { ok_entry(d, id, integer(0), text("douyin")); },
       "发布记录与原素材或平台不一致"},
      {"extra platform",
       [&](HistoryDb& d, const std::string& id) {
         ok_entry(d, id, integer(0), text("douyin"));
         ok_entry(d, id, integer(0), text("weibo"));
         ok_entry(d, id, integer(0), text("kuaishou"));
       },
       "发布记录与原素材或平台不一致"},
      {"index past the last item",
       [&](HistoryDb& d, const std::string& id) {
         ok_entry(d, id, integer(0), text("douyin"));
         ok_entry(d, id, integer(1), text("weibo"));
       },
       "发布记录与原素材或平台不一致"},
      {"index as text", [&](HistoryDb& d, const std::string& id) { ok_entry(d, id, text("0"), text("douyin")); },
       "发布记录条目无效"},
      {"index 0.5", [&](HistoryDb& d, const std::string& id) { ok_entry(d, id, real(0.5), text("douyin")); },
       "发布记录条目无效"},
      {"index null", [&](HistoryDb& d, const std::string& id) { ok_entry(d, id, null(), text("douyin")); },
       "发布记录条目无效"},
      {"index -1", [&](HistoryDb& d, const std::string& id) { ok_entry(d, id, integer(-1), text("douyin")); },
       "发布记录条目无效"},
      {"platform as a number", [&](HistoryDb& d, const std::string& id) { ok_entry(d, id, integer(0), integer(7)); },
       "发布记录条目无效"},
      {"duplicate row",
       [&](HistoryDb& d, const std::string& id) {
         ok_entry(d, id, integer(0), text("douyin"));
         ok_entry(d, id, integer(0), text("douyin"));
       },
       "发布记录条目重复"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = run_uuid(++n);
    db->add_run(id, integer(1), Json::array({video_item("/m/v.mp4", {"douyin", "weibo"})}),
                fingerprints_for({"/m/v.mp4"}));
    // Each case gets its own run, and all are stored before the writer closes.
    c.entries(*db, id);
  }
  db.reset();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Run i + 1 holds case i.
    expect_invalid([&] { reader().get_run(run_uuid(static_cast<int>(i) + 1)); }, cases[i].message);
  }
}

TEST_F(Projection, VersionTwoAccountRows) {
  const Json item = video_item("/m/v.mp4", {"douyin"});
  // 1: duplicate rows for a path no item uses still fail.
  db->add_run(run_uuid(1), integer(2), Json::array({item}), fingerprints_for({"/m/v.mp4"}));
  db->add_entry(run_uuid(1), integer(0), text("douyin"), text("pending"), null(), integer(0));
  db->add_account(run_uuid(1), "douyin", text("/acc/douyin.json"), text(digest()));
  db->add_account(run_uuid(1), "weibo", text("/unused"), null());
  db->add_account(run_uuid(1), "weibo", text("/unused"), null());
  // 2: a pending entry with a bound account may go on with checks.
  db->add_run(run_uuid(2), integer(2), Json::array({item}), fingerprints_for({"/m/v.mp4"}));
  db->add_entry(run_uuid(2), integer(0), text("douyin"), text("pending"), null(), integer(0));
  db->add_account(run_uuid(2), "douyin", text("/acc/douyin.json"), text(digest()));
  db.reset();
  // Duplicate account rows refuse the whole run, even though no item uses that path.
  expect_invalid([&] { reader().get_run(run_uuid(1)); }, "发布记录中的账号身份重复");
  const Json entry = reader().get_run(run_uuid(2))["items"][0]["platforms"][0];
  EXPECT_EQ(entry["identity_status"], "bound");
  EXPECT_EQ(entry["account_file"], "/acc/douyin.json");
  // A pending entry with a bound identity goes on to requires_checks.
  EXPECT_EQ(entry["resume"]["status"], "requires_checks");
}

TEST_F(ReaderDb, VersionTwoRunWithoutAnAccountsTable) {
  {
    HistoryDb db(file());
    // false leaves out the accounts table.
    db.create_tables(false);
    const Json item = video_item("/m/v.mp4", {"douyin"});
    db.add_run(run_uuid(1), integer(2), Json::array({item}), fingerprints_for({"/m/v.mp4"}));
    db.add_entry(run_uuid(1), integer(0), text("douyin"), text("success"), text(stored_result(true)), integer(0));
    db.add_run(run_uuid(2), integer(2), Json::array({item}), fingerprints_for({"/m/v.mp4"}));
    db.add_entry(run_uuid(2), integer(0), text("douyin"), text("pending"), null(), integer(0));
  }
  // Without that table, a version 2 success entry, which cannot run, reads as not_recorded, while
  // the runnable pending entry is refused.
  EXPECT_EQ(reader().get_run(run_uuid(1))["items"][0]["platforms"][0]["identity_status"], "not_recorded");
  expect_invalid([&] { reader().get_run(run_uuid(2)); }, "发布记录中的原账号身份已损坏");
}

// ----- result links -----

TEST(LedgerReaderLinks, PublicWorkPagesOnly) {
  // A link must use https, with scheme and host in any case, and the platform's exact host. Only
  // the default port, written as 443, 0443 or empty, is accepted, with no user information, not
  // even an empty one. The path must be in the right case with at most one trailing slash. Blanks,
  // tabs and the other trailing characters shown are refused, as is any non-string.
  const std::vector<std::tuple<const char*, Json, bool>> cases = {
      {"douyin", "https://www.douyin.com/video/7312345678901234567", true},
      {"douyin", "https://douyin.com/note/123/", true},
      {"douyin", "https://www.douyin.com/video/123?x=1#frag", true},
      {"douyin", "HTTPS://WWW.DOUYIN.COM/video/123", true},
      {"douyin", "https://www.douyin.com:443/video/123", true},
      {"douyin", "https://www.douyin.com:0443/video/123", true},
      {"douyin", "https://www.douyin.com:/video/123", true},
      {"douyin", "https://www.douyin.com:444/video/123", false},
      {"douyin", "https://www.douyin.com:abc/video/123", false},
      {"douyin", "https://www.douyin.com/VIDEO/123", false},
      {"douyin", "https://www.douyin.com/video/123//", false},
      {"douyin", "https://www.douyin.com/video/", false},
      {"douyin", "http://www.douyin.com/video/123", false},
      {"douyin", "https://@www.douyin.com/video/123", false},
      {"douyin", "https://user:pw@www.douyin.com/video/123", false},
      {"douyin", "https://www.douyin.com\\video/123", false},
      {"douyin", "https://www.douyin.com/video/1 23", false},
      {"douyin", "https://www.douyin.com/video/123\t", false},
      {"douyin", "https://www.douyin.com/video/123\xC2\xA0", false},
      {"douyin", "https://www.douyin.com/video/123\xE3\x80\x80", false},
      {"douyin", "https://www.douyin.com/video/123\x7F", false},
      {"douyin", "https://[www.douyin.com/video/123", false},
      {"douyin", "https://evil.example/video/123", false},
      {"douyin", "", false},
      {"douyin", Json(123), false},
      {"douyin", Json(nullptr), false},
      {"bilibili", "https://www.bilibili.com/video/BV1xx411c7mD", true},
      {"bilibili", "https://www.bilibili.com/video/BV1xx411c7m", false},
      {"bilibili", "https://www.bilibili.com/video/BV1xx411c7mDD", false},
      {"kuaishou", "https://www.kuaishou.com/short-video/3x_ab-C", true},
      {"tencent", "https://weixin.qq.com/sph/Ab_1-x", true},
      {"tencent", "https://www.weixin.qq.com/sph/Ab_1-x", false},
      {"tencent", "https://channels.weixin.qq.com/sph/Ab_1-x", false},
      {"weibo", "https://weibo.com/tv/show/1034:4978123456789", true},
      {"weibo", "https://weibo.com/tv/show/1035:4978123456789", false},
      {"tk", "https://www.tiktok.com/@someone.名/video/7312345678", true},
      {"tk", "https://www.tiktok.com/@/video/7312345678", false},
      {"tiktok", "https://www.tiktok.com/@someone/video/7312345678", false},
      {"xiaohongshu", "https://www.xiaohongshu.com/explore/64aBcDef", true},
      {"xiaohongshu", "https://www.xiaohongshu.com/discovery/item/64abcdef/", true},
      {"xiaohongshu", "https://www.xiaohongshu.com/explore/64xyz", false},
      {"xiaohongshu", "https://xhslink.com/a/AbC123", true},
      {"xiaohongshu", "https://xhslink.com/AbC123/", true},
      {"xiaohongshu", "https://xhslink.com/a/b/c", false},
      {"xiaohongshu", "https://www.xhslink.com/a/AbC123", false},
      {"douyin", "https://xhslink.com/a/AbC123", false},
      {"baijiahao", "https://baijiahao.baidu.com/s?id=1780000000000000000", true},
      {"baijiahao", "https://baijiahao.baidu.com/s?id=1&id=2", false},
      {"baijiahao", "https://baijiahao.baidu.com/s?id=", false},
      {"baijiahao", "https://baijiahao.baidu.com/s?id=17&id=", true},
      {"baijiahao", "https://baijiahao.baidu.com/s?%69d=%31%37", true},
      {"baijiahao", "https://baijiahao.baidu.com/s?id=+17", false},
      {"baijiahao", "https://baijiahao.baidu.com/s?id=17;", false},
      {"baijiahao", "https://baijiahao.baidu.com/s?wfr=spider&id=17&for=pc", true},
      {"baijiahao", "https://baijiahao.baidu.com/s/?id=17", false},
      {"baijiahao", "https://baijiahao.baidu.com/s", false},
  };
  // Platform keys are the history's own: tk matches TikTok links and tiktok matches none.
  // Baijiahao needs one non-empty digit id after percent-decoding; an empty repeat is ignored, but
  // a second id, a plus or a semicolon refuses it. Tencent accepts only the bare weixin.qq.com
  // host, and xhslink short links only the bare host, with one or two parts.
  for (const auto& [platform, link, expected] : cases) {
    SCOPED_TRACE(std::string(platform) + " " + link.dump());
    EXPECT_EQ(lr::detail::valid_link(platform, link), expected);
  }
}
