/*
 * Runs the SQLite layer against real files: connections, the statement cache, the pool, the rules
 * for the interface's statements, transactions, time limits and the pool slot. Each test makes its
 * own TempDir before the connections in it, so they close before the folder goes and no two tests
 * share a database. Results come back as std::expected, and errors are mostly compared as whole
 * texts, so rewording a message in the layer breaks tests here. Pools of one connection are used
 * where a test needs the next borrower to meet what the last one left. The process-wide pool is
 * the one state that outlasts a test.
 */
#include "common/db.h"

#include "common/sql_params.h"
#include "common/statement_rules.h"

#include "support/async_test.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace tavolin {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Leaves each option but the cap at its default. A cap of 1 makes two borrows in a row use the
// same place in the pool, which the tests of leftover state rely on.
PoolOptions pool_options(std::size_t max_connections) {
  PoolOptions options;
  options.max_connections = max_connections;
  return options;
}

// Uses EXPECT because gtest's ASSERT macros return nothing and so cannot stand in a function with
// a result. The streamed error() is evaluated on failure alone, which matters since an expected
// holding a value has no error to read.
Connection open_or_die(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn) << conn.error();
  return std::move(*conn);
}

// The INTEGER in the first column of the first row, or -1.
std::int64_t first_int(const std::expected<Rows, std::string>& rows) {
  EXPECT_TRUE(rows) << rows.error();
  // The EXPECT above has already recorded a failure; returning here keeps the code from
  // dereferencing an expected without a value. Zero rows and a first column that is not an INTEGER
  // also give -1, so compare the result with values that cannot be -1.
  if (!rows || rows->empty()) return -1;
  return (*rows)[0].get_int(0).value_or(-1);
}

std::int64_t pragma_int(Connection& conn, std::string_view pragma) {
  return first_int(conn.query(fmt::format("PRAGMA {}", pragma)));
}

TEST(Connection, AppliesTheSettingsOfEveryConnection) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  EXPECT_TRUE(std::filesystem::exists(dir / "epos.db"));
  auto mode = conn.query("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)[0].get_text(0).value(), "wal");
  EXPECT_EQ(pragma_int(conn, "synchronous"), 1);  // NORMAL
  EXPECT_EQ(pragma_int(conn, "busy_timeout"), 15000);
  EXPECT_EQ(pragma_int(conn, "foreign_keys"), 1);
}

// The till's pool and the page's own connection open a new epos.db at the
// same moment at the till's first start.
TEST(Connection, TwoOpeningANewFileAtOnceBothGetIt) {
  TempDir dir;
  // The race exists just while the file is being created and set up, so each of the hundred rounds
  // uses a new name; reopening one file would test it once.
  for (int round = 0; round < 100; ++round) {
    const auto path = dir / fmt::format("new-{}.db", round);
    // Each thread fills its own element, and the join comes before either is read, so no lock is
    // needed. The optional is there to let a result be built in place later, inside the thread.
    std::optional<std::expected<Connection, std::string>> opened[2];
    std::thread other([&] { opened[1].emplace(Connection::open(path)); });
    opened[0].emplace(Connection::open(path));
    other.join();
    for (auto& conn : opened) ASSERT_TRUE(*conn) << "round " << round << ": " << conn->error();
  }
}

// The codes are SQLite's extended ones, which add a detail above the low byte. Constraint failures
// share the low byte 19: 2067 is 8 * 256 + 19 for UNIQUE, 1555 is 6 * 256 + 19 for a primary key,
// 1299 is 5 * 256 + 19 for NOT NULL and 787 is 3 * 256 + 19 for a foreign key. A layer reporting
// the basic code would show 19 for all four.
TEST(Connection, ReportsSqliteFailuresWithTheExtendedCode) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  ASSERT_TRUE(
      conn.execute_batch("CREATE TABLE tabs (id TEXT PRIMARY KEY, name TEXT NOT NULL, code TEXT UNIQUE);"
                         "CREATE TABLE items (id TEXT PRIMARY KEY, tab_id TEXT NOT NULL REFERENCES tabs(id));"
                         "INSERT INTO tabs VALUES ('t1', 'Table 1', 'A');"));
  struct Case {
    const char* sql;
    std::vector<SqlValue> params;
    const char* error;
  };
  // The last three texts carry no code because the refusal is the layer's own: SQLite itself
  // accepts $name, :name and @name as parameters. The wording for $name differs from that for the
  // other two, since $ followed by a number is a supported form.
  const Case cases[] = {
      {"INSERT INTO tabs VALUES ('t2', 'again', 'A')",
       {},
       "error returned from database: (code: 2067) UNIQUE constraint failed: tabs.code"},
      {"INSERT INTO tabs VALUES ('t1', 'again', 'B')",
       {},
       "error returned from database: (code: 1555) UNIQUE constraint failed: tabs.id"},
      {"INSERT INTO tabs (id) VALUES (?)",
       {std::string("t2")},
       "error returned from database: (code: 1299) NOT NULL constraint failed: tabs.name"},
      {"INSERT INTO items VALUES ('i1', 'missing')",
       {},
       "error returned from database: (code: 787) FOREIGN KEY constraint failed"},
      {"SELEC 1", {}, "error returned from database: (code: 1) near \"SELEC\": syntax error"},
      {"SELECT * FROM nowhere", {}, "error returned from database: (code: 1) no such table: nowhere"},
      {"SELECT $name", {}, "parameters with non-integer names are not currently supported: $name"},
      {"SELECT :name", {}, "unsupported SQL parameter format: :name"},
      {"SELECT @name", {}, "unsupported SQL parameter format: @name"},
  };
  for (const auto& c : cases) {
    auto done = conn.execute(c.sql, c.params);
    ASSERT_FALSE(done) << c.sql;
    EXPECT_EQ(done.error(), c.error) << c.sql;
  }
}

TEST(Connection, ReadsEachValueByItsStorageClass) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  // One row of literals covers SQLite's five storage classes, with a second INTEGER for the
  // widening read. The blob starts with a zero byte, so a reader that stopped at the first NUL
  // would return it empty.
  auto rows = conn.query("SELECT 7 AS n, 2.5 AS r, 'hé' AS t, NULL AS z, x'00ff' AS b, 3 AS i");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const Row& row = (*rows)[0];
  EXPECT_EQ(rows->columns(), (std::vector<std::string>{"n", "r", "t", "z", "b", "i"}));
  EXPECT_EQ(row.get_int("n").value(), 7);
  EXPECT_EQ(row.get_double(1).value(), 2.5);
  EXPECT_EQ(row.get_double("i").value(), 3.0);  // an INTEGER widens
  EXPECT_EQ(row.get_text("t").value(), "hé");
  EXPECT_TRUE(row.is_null("z"));
  EXPECT_TRUE(row.is_null(3));
  EXPECT_FALSE(row.is_null("n"));
  EXPECT_EQ(row.get_blob("b").value(), (std::vector<std::uint8_t>{0x00, 0xff}));

  // Holds the outcome of a read already made, so reads by name and by index can share one table as
  // long as they return text.
  struct Mismatch {
    std::expected<std::string, std::string> read;
    const char* error;
  };
  // The message names the column the way the caller asked for it: index 3 is reported as 3,
  // although that column is called z. An unknown name gets its own text rather than a type
  // mismatch.
  const Mismatch mismatches[] = {
      {row.get_text("n"), "mismatched types; column `n` holds INTEGER, expected TEXT"},
      {row.get_text(3), "mismatched types; column `3` holds NULL, expected TEXT"},
      {row.get_text("absent"), "no column `absent`"},
  };
  for (const auto& m : mismatches) {
    ASSERT_FALSE(m.read);
    EXPECT_EQ(m.read.error(), m.error);
  }
  // Widening goes one way: INTEGER reads as a double, but a REAL is refused as an integer even
  // where a cast would be possible.
  EXPECT_EQ(row.get_int("r").error(), "mismatched types; column `r` holds REAL, expected INTEGER");
  EXPECT_EQ(row.get_double("t").error(), "mismatched types; column `t` holds TEXT, expected REAL");
}

TEST(Connection, BindsParametersByPosition) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  struct Case {
    const char* sql;
    std::vector<SqlValue> params;
    std::vector<SqlValue> row;
  };
  const std::string one = "1";
  // Too few values leave the remaining parameters NULL, and surplus values are ignored; neither is
  // an error. Numbers pick the position: ?2, ?1 with the text 1 and the REAL 1.0 returns 1.0 first
  // and the text second, so each value also keeps its type on the way through SQLite.
  const Case cases[] = {
      {"SELECT ?, ?", {std::int64_t{1}}, {std::int64_t{1}, std::monostate{}}},
      {"SELECT ?", {std::int64_t{1}, std::int64_t{2}}, {std::int64_t{1}}},
      {"SELECT ?2, ?1", {one, 1.0}, {1.0, one}},
      {"SELECT $2, $1", {std::int64_t{1}, std::int64_t{2}}, {std::int64_t{2}, std::int64_t{1}}},
      {"SELECT ?, typeof(?)",
       {std::vector<std::uint8_t>{1}, std::monostate{}},
       {std::vector<std::uint8_t>{1}, std::string("null")}},
  };
  for (const auto& c : cases) {
    auto rows = conn.query(c.sql, c.params);
    ASSERT_TRUE(rows) << c.sql << ": " << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].values(), c.row) << c.sql;
  }
}

TEST(Connection, RunsScriptsCountsChangesAndStreamsRows) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  ASSERT_TRUE(
      conn.execute_batch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);\n"
                         "-- trailing comment"));
  // The table holds 1 and 2, so both rows change and become 10 and 20; the reads below build on
  // those values.
  EXPECT_EQ(conn.changes("UPDATE t SET n = n * 10").value(), 2);
  EXPECT_EQ(conn.changes("DELETE FROM t WHERE n = ?", {std::int64_t{99}}).value(), 0);
  // No matching row is a success holding an empty optional, so callers have to look at two levels:
  // the expected for a failure and the optional for absence.
  EXPECT_FALSE(conn.query_optional("SELECT n FROM t WHERE n < 0").value());
  EXPECT_EQ(conn.query_optional("SELECT n FROM t ORDER BY n")->value().get_int(0).value(), 10);

  auto stmt = conn.prepare("SELECT n FROM t WHERE n > ? ORDER BY n");
  ASSERT_TRUE(stmt);
  std::vector<std::int64_t> seen;
  // A floor of 0 yields 10 and 20, a floor of 10 yields 20, which gives the three values collected
  // in seen.
  for (std::int64_t floor : {0, 10}) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset has
    // to come before the bind. On the first pass it meets a statement that has not run, which is
    // harmless.
    stmt->reset();
    ASSERT_TRUE(stmt->bind(1, floor));
    while (stmt->step().value()) seen.push_back(std::get<std::int64_t>(stmt->column(0)));
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{10, 20, 20}));
  EXPECT_EQ(stmt->column_name(0), "n");

  // The batch opens no transaction of its own. The INSERT of 3 is therefore committed by itself
  // before the second statement fails to compile, and the table ends with three rows. A caller
  // that wants all or nothing has to begin a transaction first.
  auto broken = conn.execute_batch("INSERT INTO t VALUES (3); INSERT INTO nowhere VALUES (1);");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "error returned from database: (code: 1) no such table: nowhere");
  EXPECT_EQ(conn.query("SELECT n FROM t")->size(), 3u);  // statements before the failure stay
}

TEST(Connection, CountsOnlyTheRowsTheStatementItselfChanged) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  // Each row inserted into t writes two rows to log, so the three-row INSERT in the loop leaves
  // six there while its own count stays 3.
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE t (n INTEGER); CREATE TABLE log (n INTEGER);"
      "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.n); INSERT INTO log VALUES (0); END;"));
  struct Case {
    const char* sql;
    std::int64_t changed;
  };
  // Each after a statement that changed rows, whose count SQLite keeps.
  const Case cases[] = {
      {"DELETE FROM log", 6},
      {"CREATE TABLE u (n INTEGER)", 0},
      {"SELECT n FROM t", 0},
      {"BEGIN", 0},
      {"SAVEPOINT s", 0},
      {"RELEASE s", 0},
      {"COMMIT", 0},
      {"UPDATE t SET n = n WHERE n < 0", 0},
      {"DROP TABLE u", 0},
      {"PRAGMA user_version = 7", 0},
      {"INSERT INTO t VALUES (4)", 1},  // the trigger's two rows are not its own
  };
  // The order of the cases matters: DELETE FROM log comes first, while log holds the six rows of a
  // single insert, BEGIN to COMMIT form one transaction across passes, and u is created before it
  // is dropped.
  for (const Case& c : cases) {
    // Leaves SQLite's change counter at 3. The counter is untouched by statements that are not an
    // INSERT, UPDATE or DELETE, so a layer that simply read it after BEGIN or a SELECT would
    // answer 3 instead of 0.
    ASSERT_EQ(conn.changes("INSERT INTO t VALUES (1), (2), (3)").value(), 3);
    auto changed = conn.changes(c.sql);
    ASSERT_TRUE(changed) << c.sql << ": " << changed.error();
    EXPECT_EQ(*changed, c.changed) << c.sql;
  }
}

TEST(Connection, AWriteOfKnownRowsFailsWhenItChangedOthers) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  // A trigger that skips a row without an error, as an interface's rule may,
  // after writing a row of its own that must not count.
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE t (n INTEGER); CREATE TABLE log (n INTEGER); INSERT INTO t VALUES (1), (2);"
      "CREATE TRIGGER skip_big BEFORE INSERT ON t WHEN new.n > 9 BEGIN INSERT INTO log VALUES (new.n); "
      "SELECT RAISE(IGNORE); END;"
      "CREATE TRIGGER keep_two BEFORE UPDATE ON t WHEN old.n = 2 BEGIN SELECT RAISE(IGNORE); END;"));
  struct Case {
    const char* sql;
    std::int64_t rows;
    const char* error;  // none: written
  };
  // The cases build on one another. The table starts as 1 and 2, the first case adds 3 and the
  // trigger skips 10. Updating 1, 2 and 3 then changes two rows, because keep_two skips the 2.
  // Both too few and too many changed rows fail, and expecting 0 is allowed.
  const Case cases[] = {
      {"INSERT INTO t VALUES (3)", 1, nullptr},
      {"INSERT INTO t VALUES (10)", 1, "Expected the statement to change exactly 1 row(s) but it changed 0"},
      {"UPDATE t SET n = n WHERE n = 1", 1, nullptr},
      {"UPDATE t SET n = n WHERE n = 2", 1,
       "Expected the statement to change exactly 1 row(s) but it changed 0"},
      {"UPDATE t SET n = n WHERE n IN (1, 2, 3)", 3,
       "Expected the statement to change exactly 3 row(s) but it changed 2"},
      {"UPDATE t SET n = n WHERE n IN (1, 3)", 1,
       "Expected the statement to change exactly 1 row(s) but it changed 2"},
      {"UPDATE t SET n = n WHERE n IN (1, 3)", 2, nullptr},
      {"DELETE FROM t WHERE n = 7", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto done = conn.execute_exactly(c.rows, c.sql);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
  }
  // skip_big ignores 11, so execute_one meets zero changed rows and answers as execute_exactly
  // does with a count of 1. Comparing with changed_rows_error ties that helper to the texts
  // spelled out above.
  auto one = conn.execute_one("INSERT INTO t VALUES (11)");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), changed_rows_error(1, 0));
  EXPECT_TRUE(conn.execute_one("INSERT INTO t VALUES (4)"));
  // A failure of the statement itself keeps the database's text.
  auto broken = conn.execute_one("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "error returned from database: (code: 1) no such table: nowhere");
}

TEST(Connection, RefusesATextHoldingNulBeforeAnyOfItRuns) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (n INTEGER)"));
  using namespace std::string_literals;
  // The s suffix builds each string with its full length; a plain literal turned into std::string
  // would end at the first NUL and test nothing. The NUL stands between two statements, before
  // trailing garbage and at the very front.
  const std::string texts[] = {
      "INSERT INTO t VALUES (1);\0INSERT INTO t VALUES (2)"s,
      "INSERT INTO t VALUES (1)\0garbage"s,
      "\0INSERT INTO t VALUES (1)"s,
  };
  // Each way of handing over a text is tried, since SQLite stops compiling at a NUL and would run
  // the part before it while dropping the rest without a word.
  for (const std::string& text : texts) {
    auto prepared = conn.prepare(text);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), kNulInStatement);
    EXPECT_FALSE(conn.prepare_single(text));
    EXPECT_FALSE(conn.execute(text));
    auto batch = conn.execute_batch(text);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), kNulInStatement);
  }
  // Zero rows shows that the batch did not run its valid first INSERT before it met the NUL.
  EXPECT_EQ(first_int(conn.query("SELECT count(*) FROM t")), 0);
}

TEST(Connection, ReachesNoFileButItsOwn) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  // Names the single file this connection may write with VACUUM INTO. It is set before the refused
  // cases, so they are refused for their target and not because no target was given.
  allow_vacuum_into(conn, dir / "snapshot.db");
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);"));
  const std::string outside = (dir / "copy.db").string();
  // SQLite's own texts: the refusal of a statement as it is compiled, and
  // that of the copy VACUUM attaches as it runs.
  const std::string not_authorized = "error returned from database: (code: 23) not authorized";
  const std::string denied = "error returned from database: (code: 23) authorization denied";
  // An empty name and :memory: are refused as well, although neither names a file of the user's.
  // The path through sub/.. leads to copy.db, which is still not the allowed target.
  const std::pair<std::string, std::string> refused[] = {
      {"ATTACH DATABASE '" + outside + "' AS copy", not_authorized},
      {"ATTACH '' AS scratch", not_authorized},
      {"ATTACH ':memory:' AS scratch", not_authorized},
      {"DETACH DATABASE main", not_authorized},
      {"VACUUM INTO '" + outside + "'", denied},
      {"VACUUM main INTO '" + outside + "'", denied},
      {"VACUUM INTO '" + (dir / "sub" / ".." / "copy.db").string() + "'", denied},
      {"VACUUM INTO 'snapshot.db'", denied},  // relative: wherever the process stands
  };
  // Both entry points are tried for each text, because a batch compiles and steps its statements
  // along another path than a single execute.
  for (const auto& [sql, text] : refused) {
    auto done = conn.execute(sql);
    ASSERT_FALSE(done) << sql;
    EXPECT_EQ(done.error(), text) << sql;
    auto batch = conn.execute_batch(sql);
    ASSERT_FALSE(batch) << sql;
    EXPECT_EQ(batch.error(), text) << sql;
  }
  // The error alone would not prove that nothing was written, so the disk is checked too,
  // including the working directory, where the relative name would have landed.
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "snapshot.db"));

  EXPECT_TRUE(conn.execute("VACUUM")) << "a plain VACUUM stays in its own file";
  // The extra dot spells the allowed file differently and is accepted, so targets are matched as
  // paths and not as raw text.
  auto snapshot = conn.execute("VACUUM INTO '" + (dir / "." / "snapshot.db").string() + "'");
  ASSERT_TRUE(snapshot) << snapshot.error();
  // This connection is opened without allow_vacuum_into, so it also serves to show that the
  // permission belongs to a connection and not to the file or the process.
  auto copy = open_or_die(dir / "snapshot.db");
  EXPECT_EQ(first_int(copy.query("SELECT n FROM t")), 1);
  // Without a target no file may be written that way.
  EXPECT_FALSE(copy.execute("VACUUM INTO '" + outside + "'"));
  EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST(Connection, WalLetsAReaderRunBesideAnOpenWrite) {
  TempDir dir;
  auto writer = open_or_die(dir / "epos.db");
  auto reader = open_or_die(dir / "epos.db");
  ASSERT_TRUE(writer.execute("CREATE TABLE t (n INTEGER)"));
  ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (1)"));
  // The reader gets the last committed state: it sees the table but not the uncommitted row, and
  // it neither waits nor fails. Once the writer commits, the next read starts from the new state
  // and counts 1.
  auto during = reader.query("SELECT count(*) FROM t");
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ((*during)[0].get_int(0).value(), 0);
  ASSERT_TRUE(writer.execute("COMMIT"));
  EXPECT_EQ(first_int(reader.query("SELECT count(*) FROM t")), 1);
}

// ---- The statement cache ----

// The INTEGERs of the first column of every remaining row of `stmt`.
std::vector<std::int64_t> first_column(Statement& stmt) {
  std::vector<std::int64_t> values;
  // The loop ends on the last row and on a failed step alike and reports no error, so a failure
  // shows up as a shorter list in the caller's comparison. The kind of the value is checked first
  // because std::get would throw on another one.
  for (auto more = stmt.step(); more && *more; more = stmt.step()) {
    const SqlValue value = stmt.column(0);
    values.push_back(std::holds_alternative<std::int64_t>(value) ? std::get<std::int64_t>(value) : -1);
  }
  return values;
}

// Gives a connection whose table t holds 1 to 5. The table is created if absent and filled if
// empty, so running it again on the same folder leaves five rows and not ten. The helper's own
// setup runs through execute_batch, and the tests expect it to leave no kept statement behind.
Connection numbers(const TempDir& dir, std::size_t cache_capacity = kStatementCacheCapacity) {
  ConnectionOptions options;
  options.statement_cache_capacity = cache_capacity;
  auto conn = Connection::open(dir / "epos.db", options);
  EXPECT_TRUE(conn) << conn.error();
  EXPECT_TRUE(conn->execute_batch(
      "CREATE TABLE IF NOT EXISTS t (n INTEGER);"
      "INSERT INTO t SELECT value FROM json_each('[1,2,3,4,5]') WHERE (SELECT count(*) FROM t) = 0;"));
  return std::move(*conn);
}

TEST(StatementCache, AReusedStatementStartsFreshWhateverItsLastUseLeft) {
  TempDir dir;
  auto conn = numbers(dir);
  // With 1 and 4 bound the query yields 2 and 3. With 0 and NULL it has no upper bound and yields
  // all five rows. A leftover 4 would cut the second result to 1, 2 and 3, so the list shows at
  // once whether bindings were cleared.
  constexpr std::string_view kSql = "SELECT n FROM t WHERE n > ?1 AND (?2 IS NULL OR n < ?2) ORDER BY n";
  for (int use = 0; use < 3; ++use) {  // the third use is handed the kept statement
    {
      // The inner block ends this statement with a row still unread, so it is given up in mid-run
      // and still bound. Without the block the second prepare would find it in use and get another
      // statement, and the reuse would go untested.
      auto stmt = conn.prepare(kSql);
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->bind_all({std::int64_t{1}, std::int64_t{4}}));
      ASSERT_TRUE(stmt->step().value());  // one row of two read, the rest left unread
      EXPECT_EQ(std::get<std::int64_t>(stmt->column(0)), 2);
    }
    // Binding only the first parameter: the second must not keep its 4.
    auto stmt = conn.prepare(kSql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::int64_t{0}));
    EXPECT_EQ(first_column(*stmt), (std::vector<std::int64_t>{1, 2, 3, 4, 5})) << "use " << use;
  }
  // Six prepares of one text leave one entry, since the text is the key and a returned statement
  // takes its former place.
  EXPECT_EQ(conn.cached_statements(), 1u);
  // The helpers that read all rows see the same.
  for (int use = 0; use < 3; ++use) {
    // Binding one value leaves ?2 NULL, so n above 3 gives the two rows 4 and 5, and n above 4
    // gives just the 5.
    EXPECT_EQ(conn.query(kSql, {std::int64_t{3}})->size(), 2u);
    EXPECT_EQ(conn.query_optional(kSql, {std::int64_t{4}})->value().get_int(0).value(), 5);
  }
}

TEST(StatementCache, ValuesBoundByTheConnectionsOwnCallsDoNotOutliveThem) {
  TempDir dir;
  auto conn = numbers(dir);
  constexpr std::string_view kSql = "SELECT ?1, ?2";
  for (int use = 0; use < 4; ++use) {  // from the third use on, the kept statement
    {
      // Texts long enough to live on the heap, gone once the call is over.
      std::vector<SqlValue> params = {std::string(100, static_cast<char>('a' + use)),
                                      std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(use))};
      auto row = conn.query_optional(kSql, params);
      ASSERT_TRUE(row && *row) << use;
      // The row is compared after the call has finished with its statement, so it has to hold
      // copies; a view into SQLite's memory would no longer be valid here.
      EXPECT_EQ((*row)->values(), params) << use;
      auto rows = conn.query(kSql, params);
      ASSERT_TRUE(rows) << use;
      EXPECT_EQ((*rows)[0].values(), params) << use;
      // A second text takes execute along the same route. It refers to both parameters so that
      // both are bound, and setting n to itself leaves the table as it was.
      ASSERT_TRUE(conn.execute("UPDATE t SET n = n WHERE ?1 IS NOT NULL AND ?2 IS NOT NULL", params));
    }
    // The next holder binds only the first value: the second is NULL, not
    // what the earlier call's values left (which are freed by now).
    auto stmt = conn.prepare(kSql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::int64_t{use}));
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column(0), SqlValue(std::int64_t{use}));
    EXPECT_EQ(stmt->column(1), SqlValue(std::monostate{})) << use;
  }
}

TEST(StatementCache, TwoHoldersOfOneTextAtOnceHaveTwoStatements) {
  TempDir dir;
  auto conn = numbers(dir);
  constexpr std::string_view kSql = "SELECT n FROM t ORDER BY n";
  // One run merely makes the text known; it takes a second for the statement to be kept, which the
  // count of 1 below confirms.
  for (int warm = 0; warm < 2; ++warm) ASSERT_TRUE(conn.query(kSql));
  ASSERT_EQ(conn.cached_statements(), 1u);
  // Taking a statement removes it from the cache for as long as it is held. The outer holder gets
  // the kept one, the inner one finds none and compiles its own, hence the count of 0. The
  // optionals let each holder be released at a chosen moment.
  std::optional<Statement> outer(conn.prepare(kSql).value());
  std::optional<Statement> inner(conn.prepare_single(kSql).value());
  EXPECT_NE(outer->handle(), inner->handle());
  EXPECT_EQ(conn.cached_statements(), 0u);
  // The two cursors must not disturb each other: outer reads the 1, inner then runs through all
  // five rows, and outer goes on with 2.
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(first_column(*inner), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(first_column(*outer), (std::vector<std::int64_t>{2, 3, 4, 5}));
  // A third holder while both are out.
  EXPECT_EQ(conn.query(kSql)->size(), 5u);
  // The right-hand side is evaluated first, so the new statement is taken while the old one is
  // still held. The assignment then gives the old one back, and that is the one counted below.
  outer = conn.prepare(kSql).value();  // the old one goes back, the new one is another
  EXPECT_NE(outer->handle(), inner->handle());
  EXPECT_EQ(conn.cached_statements(), 1u);
  // Both remaining holders return a statement of a text that already has one in the cache, so the
  // count stays at 1 instead of growing with each return.
  inner.reset();
  outer.reset();
  EXPECT_EQ(conn.cached_statements(), 1u);  // one kept per text
}

TEST(StatementCache, KeptStatementsFollowSchemaChanges) {
  TempDir dir;
  auto conn = numbers(dir);
  auto other = open_or_die(dir / "epos.db");
  // SELECT * makes the column list depend on the schema, so a statement kept with the old schema
  // would show wrong names or a wrong count. ORDER BY 1 sorts by position and keeps working when
  // the columns are renamed.
  constexpr std::string_view kSql = "SELECT * FROM t ORDER BY 1 LIMIT 1";
  struct Case {
    const char* change;
    bool on_other_connection;
    std::vector<std::string> columns;
    std::vector<SqlValue> row;
  };
  // Each change starts from the schema the one before it left: n, then n and label, n and tag,
  // then code, n and k, then code and n, and at last z. Reordering the cases or dropping one
  // breaks those after it.
  const Case cases[] = {
      {"ALTER TABLE t ADD COLUMN label TEXT DEFAULT 'x'",
       false,
       {"n", "label"},
       {std::int64_t{1}, std::string("x")}},
      {"ALTER TABLE t RENAME COLUMN label TO tag", false, {"n", "tag"}, {std::int64_t{1}, std::string("x")}},
      {"DROP TABLE t; CREATE TABLE t (code TEXT, n INTEGER, k REAL); INSERT INTO t VALUES ('a', 7, 0.5)",
       false,
       {"code", "n", "k"},
       {std::string("a"), std::int64_t{7}, 0.5}},
      {"ALTER TABLE t DROP COLUMN k", true, {"code", "n"}, {std::string("a"), std::int64_t{7}}},
      {"DROP TABLE t; CREATE TABLE t (z BLOB); INSERT INTO t VALUES (x'01')",
       true,
       {"z"},
       {std::vector<std::uint8_t>{1}}},
  };
  // Two runs make sure a kept statement exists before the first change; otherwise the loop would
  // compile afresh and prove nothing about kept ones.
  for (int warm = 0; warm < 2; ++warm) ASSERT_TRUE(conn.query(kSql));
  for (const auto& c : cases) {
    // A connection learns of another's schema change at its next read; a
    // schema change compiled before that would not see the new columns.
    if (c.on_other_connection) {
      ASSERT_TRUE(other.query("SELECT count(*) FROM sqlite_schema"));
    }
    auto changed = (c.on_other_connection ? other : conn).execute_batch(c.change);
    ASSERT_TRUE(changed) << c.change << ": " << changed.error();
    // After a change by the other connection this one has not read the file yet, so the column
    // count before a step may still be the old one. That case is checked through the rows below,
    // after a read.
    if (!c.on_other_connection) {
      // Its columns are the new ones even before its first step.
      auto kept = conn.prepare(kSql);
      ASSERT_TRUE(kept) << c.change;
      EXPECT_EQ(kept->column_count(), static_cast<int>(c.columns.size())) << c.change;
    }
    auto rows = conn.query(kSql);
    ASSERT_TRUE(rows) << c.change << ": " << rows.error();
    EXPECT_EQ(rows->columns(), c.columns) << c.change;
    ASSERT_EQ(rows->size(), 1u) << c.change;
    EXPECT_EQ((*rows)[0].values(), c.row) << c.change;
    auto one = conn.query_optional(kSql);
    ASSERT_TRUE(one && *one) << c.change;
    EXPECT_EQ((*one)->names(), c.columns) << c.change;
  }
  // A kept statement must not hide that its table is gone. The query fails with SQLite's text, and
  // once the table exists again the same text works and reads the new row.
  ASSERT_TRUE(other.execute("DROP TABLE t"));
  auto gone = conn.query(kSql);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "error returned from database: (code: 1) no such table: t");
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (9)"));
  EXPECT_EQ(first_int(conn.query(kSql)), 9);

  // A statement held across a change run as one statement on its own
  // connection does not come back with the old columns.
  for (int warm = 0; warm < 2; ++warm) ASSERT_TRUE(conn.query(kSql));
  {
    // The statement is out of the cache while the table is altered, so anything the cache does to
    // the statements it holds at that moment passes it by. It goes back at the end of the block,
    // and the checks after it would show the single old column if it were reused as it is.
    auto held = conn.prepare(kSql);
    ASSERT_TRUE(held);
    ASSERT_TRUE(conn.execute("ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 5"));
  }
  EXPECT_EQ(conn.prepare(kSql)->column_count(), 2);
  EXPECT_EQ(conn.query(kSql)->columns(), (std::vector<std::string>{"n", "w"}));
}

TEST(StatementCache, KeepsAtMostItsCapacityAndNothingOneOffOrSchemaChanging) {
  TempDir dir;
  auto conn = numbers(dir, 4);
  // Two hundred different texts that run once each would push useful statements out of a cache of
  // four; none of them is kept.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(conn.query(fmt::format("SELECT n + {} FROM t", i)));
  EXPECT_EQ(conn.cached_statements(), 0u) << "texts seen once";
  for (int round = 0; round < 3; ++round) {
    for (std::string_view sql : {"CREATE TABLE IF NOT EXISTS u (n INTEGER)", "DROP TABLE IF EXISTS v",
                                 "PRAGMA foreign_keys", "SELECT 1; SELECT 2", "  "}) {
      ASSERT_TRUE(conn.query(sql)) << sql;
    }
  }
  EXPECT_EQ(conn.cached_statements(), 0u) << "schema changes, pragmas, several statements, none";
  // Each text returns after nine others, more than the capacity of 4, and must still be recognised
  // as seen before. The cache fills on the repeats and ends with the four texts used last, i = 6
  // to 9.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(conn.query(fmt::format("SELECT n * {} FROM t", i)));
    EXPECT_LE(conn.cached_statements(), 4u);
  }
  EXPECT_EQ(conn.cached_statements(), 4u);
  // The most recently used stay.
  for (int i = 6; i < 10; ++i) {
    auto held = conn.prepare(fmt::format("SELECT n * {} FROM t", i));
    ASSERT_TRUE(held);
    // A count of 3 proves a hit: taking a kept statement leaves three behind, while a miss would
    // have left all four. The statement goes back when the pass ends, so the next pass starts from
    // four again.
    EXPECT_EQ(conn.cached_statements(), 3u) << i;
  }
  ConnectionOptions off;
  // A capacity of zero turns keeping off without making queries fail.
  off.statement_cache_capacity = 0;
  auto uncached = Connection::open(dir / "epos.db", off).value();
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(uncached.query("SELECT n FROM t"));
  EXPECT_EQ(uncached.cached_statements(), 0u);
}

TEST(StatementCache, APrepareThatFailedOrSawASecondStatementIsNotKept) {
  TempDir dir;
  auto conn = numbers(dir);
  constexpr std::string_view kLater = "SELECT n FROM later ORDER BY n";
  // A text that fails to compile leaves nothing behind, however often it is tried. When the table
  // appears the same text compiles and runs, so the failure is not remembered either.
  for (int round = 0; round < 3; ++round) {
    auto missing = conn.query(kLater);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "error returned from database: (code: 1) no such table: later");
  }
  EXPECT_EQ(conn.cached_statements(), 0u);
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE later (n INTEGER); INSERT INTO later VALUES (3)"));
  EXPECT_EQ(first_int(conn.query(kLater)), 3);

  // The first statement of a longer text runs through prepare; the text is
  // still refused as a whole by prepare_single.
  constexpr std::string_view kTwo = "SELECT n FROM t ORDER BY n; DELETE FROM t";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(first_int(conn.query(kTwo)), 1);
    auto single = conn.prepare_single(kTwo);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error(), kMoreThanOneStatement);
  }
  // All five rows are still there, so the DELETE after the first statement did not run in any
  // round, neither through query nor through the refused prepare_single.
  EXPECT_EQ(conn.query("SELECT n FROM t")->size(), 5u);
}

TEST(StatementCache, GoesWithItsConnection) {
  TempDir dir;
  // Declared outside the block so that it is destroyed after the connection it came from, which is
  // the order under test.
  std::optional<Statement> outliving;
  {
    auto conn = numbers(dir);
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(conn.query("SELECT n FROM t"));
      ASSERT_TRUE(conn.execute("UPDATE t SET n = n WHERE n = ?", {std::int64_t{1}}));
    }
    // Moved, the cache goes with the connection and takes its statements back.
    Connection moved = std::move(conn);
    // One entry for the SELECT and one for the UPDATE: the cache moved along with the connection.
    // A statement prepared from the new object and released straight after leaves the count at
    // two.
    EXPECT_EQ(moved.cached_statements(), 2u);
    { auto stmt = moved.prepare("SELECT n FROM t"); }
    EXPECT_EQ(moved.cached_statements(), 2u);
    outliving.emplace(moved.prepare("SELECT n FROM t").value());
    // Stepping once leaves the statement in the middle of its result when the connection goes, the
    // hardest state to close a connection around.
    ASSERT_TRUE(outliving->step().value());
  }
  // The connection closed around a statement still held: it finalizes
  // itself; the sanitizers see no use after free and no leak.
  outliving.reset();

  auto pool = Pool::open(dir / "epos.db", pool_options(2)).value();
  // The connection goes back to the pool at the end of each round, so the same text is prepared
  // again on a borrowed connection and must read the five rows afresh.
  for (int round = 0; round < 3; ++round) {
    auto conn = pool->acquire().value();
    EXPECT_EQ(first_int(conn->query("SELECT count(*) FROM t")), 5);
  }
}

// Pool::open makes one connection straight away. A wrong path is therefore reported there and not
// by some later borrower, and the file exists before the first acquire.
TEST(Pool, OpensTheFirstConnectionAtOnce) {
  TempDir dir;
  auto pool = Pool::open(dir / "new.db");
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "new.db"));
  EXPECT_EQ((*pool)->size(), 1u);

  // SQLite creates a missing file but not a missing folder, so this open fails with its code for a
  // file that cannot be opened.
  auto bad = Pool::open(dir / "missing-folder" / "epos.db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "error returned from database: (code: 14) unable to open database file");
}

TEST(Pool, SixthBorrowerWaitsForAReturn) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db").value();
  std::vector<PooledConnection> held;
  // With default options the pool grows one connection per borrower up to five, and none of these
  // acquires has to wait.
  for (int i = 0; i < 5; ++i) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn) << conn.error();
    held.push_back(std::move(*conn));
  }
  EXPECT_EQ(pool->size(), 5u);

  std::atomic<bool> got_sixth{false};
  std::thread sixth([&] {
    auto conn = pool->acquire();
    EXPECT_TRUE(conn);
    got_sixth = true;
  });
  // Gives the thread time to reach its wait. If it starts late, the check below still passes and
  // merely proves less, so a slow machine cannot make this fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got_sixth);
  // Destroying a PooledConnection hands it back, which wakes the waiting borrower. The size of 5
  // at the end shows that the returned connection was passed on and no sixth one opened.
  held.pop_back();
  sixth.join();
  EXPECT_TRUE(got_sixth);
  EXPECT_EQ(pool->size(), 5u);
}

TEST(Pool, GivesUpAfterTheAcquireTimeout) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db",
                         [] {
                           auto o = pool_options(1);
                           o.acquire_timeout = 30ms;
                           return o;
                         }())
                  .value();
  // Has to stay in scope through the second acquire: it holds the only connection the pool may
  // have, so the second borrower runs into its 30 ms limit.
  auto only = pool->acquire();
  ASSERT_TRUE(only);
  auto none = pool->acquire();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "pool timed out while waiting for an open connection");
}

TEST(Pool, RollsBackAnAbandonedTransaction) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db", pool_options(1)).value();
  {
    auto conn = pool->acquire().value();
    ASSERT_TRUE(conn->execute("CREATE TABLE t (n INTEGER)"));
    ASSERT_TRUE(conn->execute("BEGIN"));
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (1)"));
  }
  // The pool's single connection comes back from a borrower who left a transaction open. The
  // table, created before BEGIN, is still there and the row is gone. Without the rollback on
  // return, this borrower would work inside the former one's transaction.
  auto conn = pool->acquire().value();
  EXPECT_TRUE(conn->in_autocommit());
  EXPECT_EQ(first_int(conn->query("SELECT count(*) FROM t")), 0);
}

TEST(Pool, ASharedConnectionKeepsTheSettingsItWasOpenedWith) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db", pool_options(1)).value();
  auto conn = pool->acquire().value();
  ASSERT_TRUE(conn->execute("CREATE TABLE t (n INTEGER CHECK (n > 0))"));
  struct Case {
    const char* sql;
    const char* refused;  // the pragma named by the refusal; null: it runs
  };
  const Case cases[] = {
      {"PRAGMA query_only = ON", "query_only"},
      // SQLite leaves it as it is inside a transaction.
      {"PRAGMA Foreign_Keys = off", nullptr},
      {"PRAGMA foreign_keys(0)", nullptr},
      {"PRAGMA synchronous = OFF", "synchronous"},
      {"PRAGMA ignore_check_constraints = 1", "ignore_check_constraints"},
      {"PRAGMA writable_schema = ON", "writable_schema"},
      {"PRAGMA busy_timeout = 0", "busy_timeout"},
      {"PRAGMA recursive_triggers(1)", "recursive_triggers"},
      {"PRAGMA main.cache_size = 1", "cache_size"},
      {"PRAGMA locking_mode = EXCLUSIVE", "locking_mode"},
      {"PRAGMA journal_mode = DELETE", "journal_mode"},
      {"PRAGMA query_only", nullptr},
      {"PRAGMA foreign_keys", nullptr},
      {"PRAGMA table_info(t)", nullptr},
      {"SELECT name FROM pragma_table_info('t')", nullptr},
      {"PRAGMA integrity_check(5)", nullptr},
      {"PRAGMA user_version = 3", nullptr},
      {"PRAGMA application_id = 9", nullptr},
  };
  // The interface's statements run inside the transaction the till began.
  ASSERT_TRUE(conn->execute("BEGIN"));
  for (const Case& c : cases) {
    auto done = select_json_rows(*conn, c.sql, {});
    if (c.refused == nullptr) {
      EXPECT_TRUE(done) << c.sql << ": " << done.error().text;
      continue;
    }
    ASSERT_FALSE(done) << c.sql;
    EXPECT_EQ(done.error().kind, StatementFailureKind::refused) << c.sql;
    EXPECT_EQ(done.error().text, pragma_refusal(c.refused)) << c.sql;
    EXPECT_EQ(done.error().text,
              std::string("error returned from database: (code: 23) not authorized: PRAGMA ") + c.refused +
                  " would change this shared connection for whoever uses it next");
    // The other entry point must refuse the same text; a rule enforced in just one of the two
    // would leave the setting open to change.
    EXPECT_FALSE(execute_json_statement(*conn, c.sql, {})) << c.sql;
  }
  ASSERT_TRUE(conn->execute("COMMIT"));
  // The values are read back after COMMIT, because a refusal in the return value does not prove
  // that the setting was left alone. user_version is 3 since that case was allowed to run.
  EXPECT_EQ(pragma_int(*conn, "query_only"), 0);
  EXPECT_EQ(pragma_int(*conn, "foreign_keys"), 1);
  EXPECT_EQ(pragma_int(*conn, "synchronous"), 1);  // NORMAL
  EXPECT_EQ(pragma_int(*conn, "busy_timeout"), 15000);
  EXPECT_EQ(pragma_int(*conn, "user_version"), 3);
  // The CHECK on t rejects 0, which would be stored if ignore_check_constraints had taken hold.
  EXPECT_FALSE(conn->execute("INSERT INTO t VALUES (0)")) << "checks still hold";

  // A connection of its own, outside the pool, is its holder's to set.
  auto own = open_or_die(dir / "epos.db");
  EXPECT_TRUE(own.execute("PRAGMA busy_timeout = 1000"));
  EXPECT_EQ(pragma_int(own, "busy_timeout"), 1000);
}

// Outside a transaction the pragma would change the connection: the rules
// refuse it there, should a statement of the interface ever compile so.
TEST(Pool, ASharedConnectionRefusesForeignKeysOutsideATransaction) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db", pool_options(1)).value();
  auto conn = pool->acquire().value();
  ASSERT_TRUE(conn->in_autocommit());
  auto outside = execute_json_statement(*conn, "PRAGMA foreign_keys = OFF", {});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text, kOutsideTheTillsTransaction);
  {
    const InterfaceStatement interface(*conn);
    auto compiled = conn->prepare_single("PRAGMA foreign_keys = OFF");
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error(), pragma_refusal("foreign_keys"));
  }
  EXPECT_EQ(pragma_int(*conn, "foreign_keys"), 1);
}

// A migration's table rebuild in the till's transaction: its rows stay, and
// the connection enforces the keys as before, for the next user too.
TEST(Pool, ASharedConnectionRunsAMigrationsTableRebuild) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db", pool_options(1)).value();
  auto conn = pool->acquire().value();
  ASSERT_TRUE(
      conn->execute_batch("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                          "INSERT INTO parent VALUES (1), (2);"
                          "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id));"
                          "INSERT INTO child VALUES (1, 1), (2, 2);"));
  const char* rebuild[] = {
      "PRAGMA foreign_keys = OFF",
      "CREATE TABLE child_new (id INTEGER PRIMARY KEY, parent INTEGER NOT NULL REFERENCES parent(id))",
      "INSERT INTO child_new SELECT id, parent FROM child",
      "DROP TABLE child",
      "ALTER TABLE child_new RENAME TO child",
      "PRAGMA foreign_key_check",
      "PRAGMA foreign_keys = ON",
  };
  ASSERT_TRUE(conn->execute("BEGIN"));
  for (const char* sql : rebuild) {
    auto done = execute_json_statement(*conn, sql, {});
    EXPECT_TRUE(done) << sql << ": " << done.error().text;
  }
  auto in_it = execute_json_statement(*conn, "INSERT INTO child VALUES (3, 99)", {});
  ASSERT_FALSE(in_it) << "the keys are enforced inside it";
  EXPECT_EQ(in_it.error().text, "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  ASSERT_TRUE(conn->execute("COMMIT"));
  EXPECT_EQ(first_int(conn->query("SELECT count(*) FROM child WHERE parent IS NOT NULL")), 2);
  EXPECT_EQ(pragma_int(*conn, "foreign_keys"), 1);
  EXPECT_FALSE(conn->execute("INSERT INTO child VALUES (4, 99)")) << "and after it";
}

TEST(StatementTimeLimit, StopsAStatementWithoutEndAndNoOther) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  // Leaves a transaction open with one uncommitted row, so the checks can tell whether stopping a
  // statement also took the caller's transaction with it.
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (n INTEGER); BEGIN; INSERT INTO t VALUES (1);"));
  // The recursion has no end condition and count(*) has to see every row, so no result can come
  // before the limit strikes.
  constexpr const char* kWithoutEnd =
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r";
  {
    const StatementTimeLimit limit(conn, 100ms);
    auto stopped = conn.query(kWithoutEnd);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "error returned from database: (code: 9) interrupted");
    EXPECT_TRUE(limit.expired());
  }
  {
    // A new limit starts with its full time, unaffected by the one that expired before it. The
    // count of 1 is the uncommitted row, still visible inside the open transaction.
    const StatementTimeLimit limit(conn, 100ms);
    EXPECT_EQ(first_int(conn.query("SELECT count(*) FROM t")), 1) << "the transaction is still the caller's";
    EXPECT_FALSE(limit.expired());
  }
  EXPECT_EQ(
      time_limit_error(100ms),
      "error returned from database: (code: 9) interrupted: the statement ran past its limit of 100 ms of "
      "processor time");

  // Waiting is not spending: a statement that sleeps in the busy timeout for
  // longer than its limit is not stopped for it.
  auto writer = open_or_die(dir / "epos.db");
  // Has to come before the writer's BEGIN IMMEDIATE: until then this connection holds the write
  // lock and the writer would wait for it on the same thread.
  ASSERT_TRUE(conn.execute("COMMIT"));
  ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
  // Commits after 300 ms, three times the limit and far below the busy timeout of 15 seconds. The
  // INSERT therefore sleeps past its limit in wall-clock time and then gets the lock.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    (void)writer.execute("COMMIT");
  });
  {
    const StatementTimeLimit limit(conn, 100ms);
    EXPECT_TRUE(conn.execute("INSERT INTO t VALUES (3)"));
    EXPECT_FALSE(limit.expired());
  }
  // The thread uses the writer, so it must be finished before the writer is destroyed at the end
  // of the scope.
  release.join();
}

// Statements run one after another under one budget spend it together: each
// well inside the limit, they are stopped once they add up to it.
TEST(StatementTimeLimit, StatementsUnderOneBudgetShareIt) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  // Makes a query that counts up to n and returns that one number, so its cost grows with n and
  // can be tuned to the machine.
  auto counting = [](long long n) {
    return "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < " + std::to_string(n) +
           ") SELECT count(*) FROM r";
  };
  // Timed in this thread's processor time, which the limit counts: on a
  // loaded machine the wall clock would make each statement seem dearer.
  auto cpu_now = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  constexpr long long kProbe = 100000;
  const auto probe_started = cpu_now();
  ASSERT_TRUE(conn.query(counting(kProbe)));
  // The lower bound of one microsecond keeps the division below from dividing by zero when the
  // clock has not moved during the probe.
  const auto probe = std::max<std::chrono::nanoseconds>(cpu_now() - probe_started, 1us);
  constexpr auto kLimit = 300ms;
  // About a sixth of the limit each.
  const std::string short_one = counting(
      std::max<long long>(1000, kProbe * std::chrono::nanoseconds(kLimit).count() / 6 / probe.count()));

  // Lives outside the loop while a new StatementTimeLimit is made in each pass, so what one
  // statement spent is still counted against the next.
  TimeBudget budget(kLimit);
  int ran = 0;
  bool stopped = false;
  // The cap of 100 passes ends the loop should the budget fail to stop anything; the checks below
  // then report it.
  while (!stopped && ran < 100) {
    const StatementTimeLimit limit(conn, budget);
    auto rows = conn.query(short_one);
    stopped = limit.expired();
    // The two must agree: a stopped statement returns an error, and one that finished returns its
    // rows and leaves the limit unexpired.
    EXPECT_EQ(rows.has_value(), !stopped);
    ++ran;
  }
  EXPECT_TRUE(stopped);
  // At a sixth of the budget each, about six or seven runs are expected. The wide bounds leave
  // room for a probe that was faster or slower than the later runs.
  EXPECT_GT(ran, 2) << "each statement alone is well inside the limit";
  EXPECT_LT(ran, 20);
  EXPECT_TRUE(budget.spent());
  {
    const StatementTimeLimit limit(conn, budget);
    EXPECT_FALSE(conn.query(short_one)) << "a spent budget stops the next statement at its first look";
  }

  // Statements too short to fire the progress handler add up by `check`.
  // A kept statement's steps add up across its runs, so now and then the
  // handler fires all the same, and whichever looks first stops them.
  TimeBudget small(20ms);
  StatementTimeLimit limit(conn, small);
  // A wall-clock bound, so that a limit that does not count short statements ends in a failed
  // check after 20 seconds and not in an endless loop.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  bool spent = false;
  while (!spent && std::chrono::steady_clock::now() < give_up) {
    // The statement can also fail here when the progress handler fires first, so a failed query
    // counts as spent and ends the inner loop.
    for (int i = 0; i < 64 && !spent; ++i) spent = !conn.query("SELECT 1");
    // check() stands first in the expression, so it is called even when a query has already failed
    // and the limit object takes note of the spent budget.
    spent = limit.check() || spent;
  }
  EXPECT_TRUE(spent);
  EXPECT_TRUE(limit.expired());
  EXPECT_EQ(limit.error(), time_limit_error(20ms));
}

// What the interface's statements may do, by kind of connection: the pool's
// (inside the transaction the till began for them, as a batch runs them) and
// one of its own, as the page's.
TEST(InterfaceStatements, AreDecidedByTheAllowlistOfTheirConnectionsKind) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db", pool_options(1)).value();
  const std::string not_authorized = "error returned from database: (code: 23) not authorized";
  const std::string control = std::string(kTransactionControlRefused);
  const std::string temp_table =
      not_authorized +
      ": CREATE TEMP TABLE tabs would stay with this shared connection, before the database's own tables, for "
      "whoever uses it next";
  struct Case {
    std::string sql;
    std::string shared;  // the refusal on the pool's connection; empty: it runs
    std::string own;     // the same on a connection of its own
  };
  const std::string no_transaction =
      "error returned from database: (code: 1) cannot commit - no transaction is active";
  // Both passes run this one list in order, and later entries use what earlier ones made: other is
  // created, altered, renamed there and back and dropped, and s is opened, rolled back to and
  // released. As the list removes its own tables, the second pass can start over on the same file.
  const std::vector<Case> cases = {
      {"INSERT INTO tabs (v) VALUES ('a')", "", ""},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r LIMIT 3) SELECT sum(n), upper('x') FROM r",
       "", ""},
      {"CREATE TABLE other (n INTEGER)", "", ""},
      {"CREATE INDEX other_n ON other (n)", "", ""},
      {"CREATE VIEW other_v AS SELECT n FROM other", "", ""},
      {"CREATE TRIGGER other_t AFTER INSERT ON other BEGIN UPDATE tabs SET v = 'x' WHERE 0; END", "", ""},
      {"ALTER TABLE other ADD COLUMN m INTEGER", "", ""},
      {"ALTER TABLE other RENAME TO other_renamed", "", ""},
      {"ALTER TABLE other_renamed RENAME COLUMN m TO k", "", ""},
      {"ALTER TABLE other_renamed DROP COLUMN k", "", ""},
      {"ALTER TABLE other_renamed RENAME TO other", "", ""},
      {"DROP VIEW other_v", "", ""},
      {"DROP TABLE other", "", ""},
      {"SAVEPOINT s", "", ""},
      {"ROLLBACK TO s", "", ""},
      {"release s", "", ""},
      {"RELEASE never_opened", "error returned from database: (code: 1) no such savepoint: never_opened",
       "error returned from database: (code: 1) no such savepoint: never_opened"},
      {"PRAGMA user_version = 4", "", ""},
      // Not refused: SQLite's own answer inside a transaction that wrote.
      {"PRAGMA wal_checkpoint(TRUNCATE)", "error returned from database: (code: 6) database table is locked",
       ""},
      {"PRAGMA optimize", "", ""},
      {"PRAGMA optimize(0x10002)", "", ""},
      {"PRAGMA incremental_vacuum(10)", "", ""},
      {"SELECT count(*) FROM pragma_table_info('tabs')", "", ""},
      {"CREATE TEMP TABLE tabs AS SELECT * FROM main.tabs WHERE 0", temp_table, ""},
      {"CREATE TEMP VIEW other_v AS SELECT 1",
       not_authorized +
           ": CREATE TEMP VIEW other_v would stay with this shared connection, before the database's own tables, "
           "for whoever uses it next",
       ""},
      {"CREATE TEMP TRIGGER on_tabs AFTER INSERT ON main.tabs BEGIN SELECT 1; END",
       not_authorized +
           ": CREATE TEMP TRIGGER on_tabs would stay with this shared connection, before the database's own "
           "tables, for whoever uses it next",
       ""},
      {"SELECT count(*) FROM temp.sqlite_schema", "", ""},
      {"PRAGMA page_size = 8192",
       not_authorized +
           ": PRAGMA page_size would change how the database file is kept, which is the till's to set",
       ""},
      {"PRAGMA temp_store = MEMORY", pragma_refusal("temp_store"), ""},
      {"ATTACH ':memory:' AS scratch", not_authorized, not_authorized},
      // The page's own connection runs them: outside a transaction of its
      // own they fail as SQLite answers.
      {"  -- a note\n COMMIT;", control, no_transaction},
      {"/* x */ end transaction", control, no_transaction},
      {"rollback", control,
       "error returned from database: (code: 1) cannot rollback - no transaction is active"},
      {"begin immediate", control, ""},
  };
  {
    // Both connections have the same file open, so the table tabs, made on one of them, serves
    // both passes.
    auto shared = pool->acquire().value();
    auto own = open_or_die(dir / "epos.db");
    ASSERT_TRUE(own.execute("CREATE TABLE tabs (v TEXT)"));
    ASSERT_TRUE(shared->execute("BEGIN"));
    for (const Case& c : cases) {
      auto done = execute_json_statement(*shared, c.sql, {});
      if (c.shared.empty()) {
        EXPECT_TRUE(done) << c.sql << ": " << done.error().text;
      } else {
        ASSERT_FALSE(done) << c.sql;
        EXPECT_EQ(done.error().text, c.shared) << c.sql;
        // The kind separates the layer's rules from SQLite's answers: texts starting with the
        // refusal and the one for transaction control are refused, while a missing savepoint or a
        // locked table is a database failure.
        EXPECT_EQ(done.error().kind, c.shared.starts_with(not_authorized) || c.shared == control
                                         ? StatementFailureKind::refused
                                         : StatementFailureKind::database)
            << c.sql;
      }
      // Checked after each case, refused ones included, because a single COMMIT that slipped
      // through would let all later statements run outside the till's transaction.
      EXPECT_FALSE(shared->in_autocommit()) << c.sql << " left the till's transaction open";
    }
    // The first pass wrote, so this connection holds the write lock until it commits. The second
    // pass would otherwise wait on it until the busy timeout ran out.
    ASSERT_TRUE(shared->execute("COMMIT"));
    // The page's own connection: it keeps its own temp objects and
    // transactions.
    for (const Case& c : cases) {
      auto done = execute_json_statement(own, c.sql, {});
      if (c.own.empty()) {
        EXPECT_TRUE(done) << c.sql << ": " << done.error().text;
      } else {
        ASSERT_FALSE(done) << c.sql;
        EXPECT_EQ(done.error().text, c.own) << c.sql;
      }
      // BEGIN IMMEDIATE is allowed on this connection and takes the write lock, so the transaction
      // is ended here before anything else needs to write to the file.
      if (c.sql == "begin immediate") {
        ASSERT_TRUE(execute_json_statement(own, "COMMIT", {}));
      }
    }
  }
  // The till's own statements are not the interface's: the same text
  // compiled for the till is never handed to the interface from the cache.
  auto shared = pool->acquire().value();
  // The till's own COMMIT is repeated so that its compiled statement becomes one the cache keeps.
  // The interface's identical text must still be judged afresh each time and refused.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(shared->execute("BEGIN"));
    auto done = execute_json_statement(*shared, "COMMIT", {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, control);
    EXPECT_FALSE(shared->in_autocommit());
    ASSERT_TRUE(shared->execute("COMMIT"));
  }
  // Each pass ran the INSERT into tabs once and committed it, which makes two rows.
  EXPECT_EQ(first_int(shared->query("SELECT count(*) FROM tabs")), 2);  // one per kind
}

// A savepoint inside the till's transaction nests and ends nothing.
TEST(InterfaceStatements, SavepointsNestInsideTheTillsTransaction) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db", pool_options(1)).value();
  auto conn = pool->acquire().value();
  ASSERT_TRUE(conn->execute("CREATE TABLE t (n INTEGER)"));
  ASSERT_TRUE(conn->execute("BEGIN"));
  // Row 2 is undone by ROLLBACK TO s, while rows 1 and 3 stay in the till's transaction. The
  // savepoint itself survives the rollback, so the RELEASE after it still finds it.
  for (const char* sql : {"INSERT INTO t VALUES (1)", "SAVEPOINT s", "INSERT INTO t VALUES (2)",
                          "ROLLBACK TO s", "RELEASE s", "INSERT INTO t VALUES (3)"}) {
    auto done = execute_json_statement(*conn, sql, {});
    ASSERT_TRUE(done) << sql << ": " << done.error().text;
    EXPECT_FALSE(conn->in_autocommit()) << sql;
  }
  // RELEASE of the outermost savepoint inside BEGIN commits nothing.
  ASSERT_TRUE(execute_json_statement(*conn, "SAVEPOINT outer_s", {}));
  ASSERT_TRUE(execute_json_statement(*conn, "RELEASE outer_s", {}));
  EXPECT_FALSE(conn->in_autocommit());
  // value() throws if there were no transaction left to roll back. The count of 0 after it shows
  // that neither RELEASE had already committed rows 1 and 3.
  conn->execute("ROLLBACK").value();
  EXPECT_EQ(first_int(conn->query("SELECT count(*) FROM t")), 0);

  // Outside a transaction of the till (one SQLite ended), the interface's
  // statements are refused before they run: a SAVEPOINT there would begin a
  // transaction of its own, which its RELEASE commits.
  for (const char* sql : {"SAVEPOINT s", "INSERT INTO t VALUES (4)"}) {
    // An ordinary INSERT is refused here like the SAVEPOINT: on its own it would commit at once,
    // outside anything the till could roll back.
    auto done = execute_json_statement(*conn, sql, {});
    ASSERT_FALSE(done) << sql;
    EXPECT_EQ(done.error().kind, StatementFailureKind::refused);
    EXPECT_EQ(done.error().text, kOutsideTheTillsTransaction);
    EXPECT_TRUE(conn->in_autocommit());
  }
  EXPECT_EQ(first_int(conn->query("SELECT count(*) FROM t")), 0);
}

TEST(Pool, ReplacesConnectionsPastTheirLifetime) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db",
                         [] {
                           // With a lifetime of zero a connection is past its age as soon as it
                           // has been used, so the next borrower must get a new one without the
                           // test having to wait.
                           auto o = pool_options(1);
                           o.max_lifetime = 0ms;
                           return o;
                         }())
                  .value();
  {
    auto conn = pool->acquire().value();
    ASSERT_TRUE(conn->execute("CREATE TEMP TABLE scratch (n INTEGER)"));
  }
  // A temporary table lives and dies with its connection.
  auto conn = pool->acquire().value();
  EXPECT_FALSE(conn->execute("SELECT * FROM scratch"));
  // The old connection was replaced and not joined by a second one, so the cap of 1 still holds.
  EXPECT_EQ(pool->size(), 1u);
}

// A connection that meets a lock fails at once instead of sleeping. Tests that hold the lock on
// the same thread need this, as nobody could release it during the wait and each conflict would
// last the full default timeout.
Connection open_without_waiting(const std::filesystem::path& path) {
  ConnectionOptions options;
  options.busy_timeout = 0ms;
  auto conn = Connection::open(path, options);
  EXPECT_TRUE(conn) << conn.error();
  return std::move(*conn);
}

constexpr std::string_view kLocked = "error returned from database: (code: 5) database is locked";

TEST(Transaction, EachFormTakesTheLocksItsNameSays) {
  struct Case {
    TransactionForm form;
    std::string_view name;
    bool keeps_others_from_writing;
    bool sees_a_commit_made_after_begin;
  };
  // A deferred transaction starts its view of the file at its first read, so it sees a commit made
  // after BEGIN. The read form fixes its view as it begins and misses that commit, yet lets others
  // write. The immediate form takes the write lock at once, so for it the last column is not put
  // to the test.
  const Case cases[] = {
      {TransactionForm::deferred, "deferred", false, true},
      {TransactionForm::immediate, "immediate", true, false},
      {TransactionForm::read, "read", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto conn = open_or_die(dir / "epos.db");
    ASSERT_TRUE(conn.execute("CREATE TABLE t (n INTEGER)"));
    auto other = open_without_waiting(dir / "epos.db");
    auto tx = Transaction::begin(conn, c.form);
    ASSERT_TRUE(tx) << tx.error();
    EXPECT_FALSE(conn.in_autocommit());
    auto wrote = other.execute("INSERT INTO t VALUES (1)");
    // A write that failed is the sign that the transaction keeps others out, hence the negation.
    EXPECT_EQ(!wrote, c.keeps_others_from_writing);
    if (!wrote) {
      EXPECT_EQ(wrote.error(), kLocked);
    } else {
      // The first read on this connection since BEGIN. The other connection has committed one row
      // by now, so the count is 1 or 0 depending on when the view was fixed.
      EXPECT_EQ(first_int(conn.query("SELECT count(*) FROM t")), c.sees_a_commit_made_after_begin ? 1 : 0);
    }
    EXPECT_TRUE(tx->commit());
    EXPECT_TRUE(conn.in_autocommit());
  }
}

TEST(Transaction, WhatIsNotCommittedDoesNotStay) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TABLE t (n INTEGER)"));
  {
    // Goes out of scope without a commit, which has to roll back; the connection is then free for
    // the next transaction.
    auto dropped = Transaction::begin(conn, TransactionForm::immediate).value();
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_TRUE(conn.in_autocommit());
  EXPECT_EQ(first_int(conn.query("SELECT count(*) FROM t")), 0);

  auto tx = Transaction::begin(conn, TransactionForm::deferred).value();
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
  // Parent 7 does not exist, but the key is deferred, so the INSERT succeeds and the violation
  // comes up at COMMIT.
  ASSERT_TRUE(conn.execute("INSERT INTO child VALUES (7)"));
  // SQLite leaves the transaction open when a COMMIT fails on a deferred key. The layer therefore
  // has to roll back itself, or the connection would stay inside it. The valid row in t goes as
  // well, and a second commit finds nothing to finish.
  auto committed = tx.commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  EXPECT_TRUE(conn.in_autocommit());  // the failed commit was rolled back
  EXPECT_EQ(first_int(conn.query("SELECT count(*) FROM t")), 0);
  EXPECT_EQ(tx.commit().error(), "transaction already finished");
}

TEST(HeldTransaction, KeepsItsConnectionAcrossMovesAndGivesItBackRolledBack) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db", pool_options(1)).value();
  // The borrowed connection is a temporary and goes back at the end of this statement, so the next
  // line can borrow again from a pool of one.
  ASSERT_TRUE(pool->acquire().value()->execute("CREATE TABLE t (n INTEGER)"));
  auto begun = HeldTransaction::begin(pool->acquire().value(), TransactionForm::immediate);
  ASSERT_TRUE(begun) << begun.error();
  std::optional<HeldTransaction> held(std::move(*begun));
  // The expected still holds a transaction after the move, but an emptied one. It must report
  // itself closed, or destroying it could end the transaction that held now owns.
  EXPECT_FALSE(begun->is_open());
  ASSERT_TRUE(held->is_open());
  // Each call of a session may run on another thread.
  std::thread([&] { ASSERT_TRUE(held->connection().execute("INSERT INTO t VALUES (1)")); }).join();
  EXPECT_EQ(pool->idle_count(), 0u);
  // Destroying the holder rolls back and then returns the connection. The order matters, since a
  // connection returned first could reach another borrower inside the transaction; the next
  // borrower here finds it idle, with no row.
  held.reset();
  ASSERT_EQ(pool->idle_count(), 1u);
  auto conn = pool->acquire().value();
  EXPECT_TRUE(conn->in_autocommit());
  EXPECT_EQ(first_int(conn->query("SELECT count(*) FROM t")), 0);
}

TEST(HeldTransaction, CommitsOnceAndAFailedBeginGivesTheConnectionBack) {
  TempDir dir;
  PoolOptions options = pool_options(2);
  // Both transactions run on this one thread, so the second must fail at once: waiting for the
  // first could not succeed.
  options.connection.busy_timeout = 0ms;
  auto pool = Pool::open(dir / "epos.db", options).value();
  ASSERT_TRUE(pool->acquire().value()->execute("CREATE TABLE t (n INTEGER)"));
  auto held = HeldTransaction::begin(pool->acquire().value(), TransactionForm::immediate).value();
  ASSERT_TRUE(held.connection().execute("INSERT INTO t VALUES (1)"));

  auto second = HeldTransaction::begin(pool->acquire().value(), TransactionForm::immediate);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kLocked);
  // begin took the second connection by value, so on failure it is up to begin to return it. One
  // idle connection shows it did; a leak here would use up the pool bit by bit.
  EXPECT_EQ(pool->idle_count(), 1u);

  EXPECT_TRUE(held.commit());
  EXPECT_FALSE(held.is_open());
  EXPECT_EQ(held.commit().error(), "transaction already finished");
  EXPECT_EQ(first_int(pool->acquire().value()->query("SELECT count(*) FROM t")), 1);
}

TEST(WithConnection, RunsOnTheBlockingPool) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db").value();
  Runtime& rt = runtime();
  testing::run_to_end(rt.executor(), [&]() -> boost::asio::awaitable<void> {
    auto answer = co_await with_connection(pool, [&](Connection& conn) {
      // The callback runs away from the io threads, so a slow query does not hold up other
      // coroutines. After the co_await the coroutine is back on the io executor, as the check
      // after it shows.
      EXPECT_FALSE(rt.io().get_executor().running_in_this_thread());
      return conn.query("SELECT 40 + 2");
    });
    EXPECT_TRUE(rt.io().get_executor().running_in_this_thread());
    EXPECT_EQ(first_int(answer), 42);

    auto unset = co_await with_connection(std::shared_ptr<Pool>(),
                                          [](Connection&) -> std::expected<int, std::string> { return 1; });
    // EXPECT with an if takes the place of ASSERT, because gtest's ASSERT macros contain a plain
    // return, which a coroutine does not allow.
    EXPECT_FALSE(unset);
    if (!unset) {
      EXPECT_EQ(unset.error(), "Database pool not initialised");
    }
  }());
}

TEST(DbPool, IsSetOnce) {
  TempDir dir;
  auto first = Pool::open(dir / "a.db").value();
  auto second = Pool::open(dir / "b.db").value();
  // Null is turned away and does not use up the single chance, so the next call can still set the
  // pool. The setting lasts for the whole process, and a second test setting it in the same run
  // would get false.
  EXPECT_FALSE(set_db_pool(nullptr));
  EXPECT_TRUE(set_db_pool(first));
  EXPECT_FALSE(set_db_pool(second));
  EXPECT_EQ(db_pool(), first);
}

// The opening is made slow by the test itself: it is under way until the
// test ends it, after the wait has begun.
TEST(PoolSlot, AWaitEndsWithTheOpeningAndNoLater) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db").value();
  enum class End { none, set, fail, stop };
  // Performs one event on the slot; none does nothing, so a case can leave out either moment.
  // Failing and stopping have no result to check, while set must report that it took the pool.
  auto apply = [&](PoolSlot& slot, End end) {
    if (end == End::set) {
      EXPECT_TRUE(slot.set(pool));
    }
    if (end == End::fail) slot.fail();
    if (end == End::stop) slot.stop_waits();
  };
  struct Case {
    const char* name;
    bool opening;  // begun before the wait
    End before;    // before the wait
    End during;    // once the wait is under way; none: the bound runs out
    bool gets_pool;
    PoolOpening state;  // at the end
  };
  // Stopping ends the waits but leaves the state at opening, because the opening itself has
  // neither succeeded nor failed. If no opening was announced, a wait returns null without sitting
  // out its bound, while a pool set without an announcement is still handed out.
  const Case cases[] = {
      {"nobody opens it", false, End::none, End::none, false, PoolOpening::unset},
      {"opened during the wait", true, End::none, End::set, true, PoolOpening::ready},
      {"the opening fails during the wait", true, End::none, End::fail, false, PoolOpening::failed},
      {"the till stops during the wait", true, End::none, End::stop, false, PoolOpening::opening},
      {"the opening outlasts the bound", true, End::none, End::none, false, PoolOpening::opening},
      {"opened before", true, End::set, End::none, true, PoolOpening::ready},
      {"set without an opening announced", false, End::set, End::none, true, PoolOpening::ready},
      {"failed before", true, End::fail, End::none, false, PoolOpening::failed},
      {"stopped before", true, End::stop, End::none, false, PoolOpening::opening},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolSlot slot;
    if (c.opening) slot.begin_opening();
    apply(slot, c.before);
    // True for the one case where the bound should end the wait. An unannounced opening does not
    // count: that wait must return at once and so gets the long bound as well.
    const bool runs_out = c.opening && c.before == End::none && c.during == End::none;
    // Far past the test's own time-out unless the bound is what ends it: a
    // wait that does not end as it should hangs here rather than pass.
    const auto bound = runs_out ? 50ms : std::chrono::milliseconds(10min);
    auto waited = boost::asio::co_spawn(runtime().executor(), slot.wait(bound), boost::asio::use_future);
    if (c.during != End::none) {
      // Waits until the coroutine has registered itself, so the event really comes during the
      // wait. Applied too early it would merely repeat the cases where it happens before.
      ASSERT_TRUE(testing::eventually([&] { return slot.waiting() == 1; }));
      // The wait must still be pending before the event; otherwise a wait that returned too soon
      // would pass for one that the event ended.
      EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
      apply(slot, c.during);
    }
    ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waited.get(), c.gets_pool ? pool : nullptr);
    EXPECT_EQ(slot.waiting(), 0u);
    EXPECT_EQ(slot.state(), c.state);
  }
}

TEST(PoolSlot, KeepsItsFirstPoolWhateverComesAfter) {
  TempDir dir;
  auto first = Pool::open(dir / "a.db").value();
  auto second = Pool::open(dir / "b.db").value();
  PoolSlot slot;
  slot.begin_opening();
  slot.fail();
  EXPECT_EQ(slot.state(), PoolOpening::failed);
  // A failure is not final: a pool that arrives later is accepted. Once one is set, neither fail
  // nor begin_opening moves the state away from ready, and a second pool is refused.
  EXPECT_TRUE(slot.set(first));  // a later opening that succeeded
  slot.fail();
  slot.begin_opening();
  EXPECT_FALSE(slot.set(second));
  EXPECT_EQ(slot.state(), PoolOpening::ready);
  EXPECT_EQ(slot.get(), first);
}

TEST(Statement, ReadsTheCurrentRowInPlaceByType) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  constexpr std::string_view kSql = "SELECT 7 AS n, 2.5 AS r, 'hé' AS t, NULL AS z, x'00ff' AS b, '' AS e";
  auto stmt = conn.prepare(kSql);
  ASSERT_TRUE(stmt) << stmt.error();
  EXPECT_EQ(stmt->sql(), kSql);
  ASSERT_TRUE(stmt->step().value());
  // The last column is an empty string and must be reported as text, not null, so an empty value
  // and an absent one stay distinct.
  const struct {
    int column;
    const char* name;
    ColumnType type;
  } cases[] = {
      {0, "n", ColumnType::integer}, {1, "r", ColumnType::real}, {2, "t", ColumnType::text},
      {3, "z", ColumnType::null},    {4, "b", ColumnType::blob}, {5, "e", ColumnType::text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stmt->column_name(c.column), c.name);
    EXPECT_EQ(stmt->column_type(c.column), c.type) << c.name;
  }
  EXPECT_EQ(stmt->column_int64(0), 7);
  EXPECT_EQ(stmt->column_double(1), 2.5);
  EXPECT_EQ(stmt->column_text(2), "hé");
  EXPECT_EQ(stmt->column_text(5), "");

  // A text of nothing but a comment compiles to no statement at all. That is a success, and the
  // accessors must cope with it: an empty text and no columns.
  auto blank = conn.prepare("-- nothing to run");
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(blank->sql(), "");
  EXPECT_EQ(blank->column_count(), 0);
}

TEST(Connection, CountsTheDeferredForeignKeyViolationsOfItsTransaction) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE parent (id TEXT PRIMARY KEY);"
      "CREATE TABLE child (id TEXT, parent_id TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
  EXPECT_EQ(conn.deferred_foreign_key_violations(), 0);
  auto tx = Transaction::begin(conn, TransactionForm::immediate);
  ASSERT_TRUE(tx) << tx.error();
  // The child comes before its parent, so the count rises to 1. Inserting the parent settles it
  // back to 0 without touching the child, and deleting the parent makes it outstanding again,
  // which is what the commit then fails on.
  ASSERT_TRUE(conn.execute("INSERT INTO child VALUES ('c1', 'missing')"));
  EXPECT_EQ(conn.deferred_foreign_key_violations(), 1);
  ASSERT_TRUE(conn.execute("INSERT INTO parent VALUES ('missing')"));
  EXPECT_EQ(conn.deferred_foreign_key_violations(), 0);
  ASSERT_TRUE(conn.execute("DELETE FROM parent"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), deferred_foreign_key_error());
}

TEST(TransactionSlot, HoldsUntilTheDatabaseChangesOrRollsBack) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  auto other = open_or_die(dir / "epos.db");
  ASSERT_TRUE(conn.execute("CREATE TABLE t (n INTEGER)"));
  // Each case says whether a value kept before it may still be used after it. Reads leave it
  // valid; a write to the database ends it, whichever connection made it.
  const struct {
    const char* name;
    std::function<void()> between;  // runs after the slot is kept
    bool holds;
  } cases[] = {
      {"nothing in between", [] {}, true},
      {"a read in between", [&] { (void)conn.query("SELECT * FROM t"); }, true},
      {"a change on the connection", [&] { ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)")); }, false},
      // Seen once this connection reads the file again, as the next
      // transaction does.
      {"a change on another connection",
       [&] {
         ASSERT_TRUE(other.execute("INSERT INTO t VALUES (2)"));
         (void)conn.query("SELECT * FROM t");
       },
       false},
  };
  for (const auto& c : cases) {
    auto& slot = conn.transaction_slot<int>("test.slot");
    slot.value = 41;
    slot.keep(conn);
    c.between();
    auto& again = conn.transaction_slot<int>("test.slot");
    // The same name gives the same object, so what was stored earlier in the transaction can be
    // found again by code that knows the name alone.
    EXPECT_EQ(&again, &slot) << c.name;
    EXPECT_EQ(again.take(conn), c.holds) << c.name;
    // A take uses up the keep, whether it succeeded or not. The value itself stays in place, so
    // the result of take and not the value tells whether it may be used.
    EXPECT_FALSE(again.take(conn)) << c.name << ": handed out once per keep";
    EXPECT_EQ(again.value, 41) << c.name;
  }

  auto tx = Transaction::begin(conn, TransactionForm::immediate);
  ASSERT_TRUE(tx) << tx.error();
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (3)"));
  auto& slot = conn.transaction_slot<int>("test.slot");
  // Kept after the INSERT, so that write cannot be what invalidates the slot; the rollback alone
  // must do it, because the kept value may rest on rows that are now gone.
  slot.keep(conn);
  tx->rollback();
  EXPECT_FALSE(slot.take(conn)) << "a rollback takes back what was read";
  // Compared through the common base because the two slots hold different types and their pointers
  // could not be compared directly.
  EXPECT_NE(static_cast<TransactionSlot*>(&conn.transaction_slot<std::string>("test.other")),
            static_cast<TransactionSlot*>(&slot));
}

TEST(PlainConnection, WorksOnAnExistingFileAsItIs) {
  TempDir dir;
  {
    auto conn = open_or_die(dir / "copy.db");
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (5);"));
  }
  // The file must exist already: the open fails and creates nothing. Errors of this class are
  // SQLite's bare text, without the prefix and code that Connection adds.
  auto missing = PlainConnection::open_existing(dir / "absent.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));

  auto plain = PlainConnection::open_existing(dir / "copy.db");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->query_int("SELECT n FROM t").value(), 5);
  const struct {
    std::expected<std::int64_t, std::string> read;
    const char* error;
  } failures[] = {
      {plain->query_int("SELECT nope FROM t"), "no such column: nope"},
      {plain->query_int("SELECT n FROM t WHERE n = 0"), "no more rows available"},
  };
  for (const auto& f : failures) {
    ASSERT_FALSE(f.read);
    EXPECT_EQ(f.read.error(), f.error);
  }
  // Both statements of the text run, the second after the first, so 6 is the one row left to read.
  ASSERT_TRUE(plain->execute("INSERT INTO t VALUES (6); DELETE FROM t WHERE n = 5"));
  EXPECT_EQ(plain->query_int("SELECT n FROM t").value(), 6);
  EXPECT_EQ(plain->execute("DELETE FROM nowhere").error(), "no such table: nowhere");
}

}  // namespace
}  // namespace tavolin
