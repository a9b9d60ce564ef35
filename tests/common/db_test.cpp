#include "common/db.h"

#include "support/async_test.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavolin {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

PoolOptions pool_options(std::size_t max_connections) {
  PoolOptions options;
  options.max_connections = max_connections;
  return options;
}

Connection open_or_die(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn) << conn.error();
  return std::move(*conn);
}

// The INTEGER in the first column of the first row, or -1.
std::int64_t first_int(const std::expected<Rows, std::string>& rows) {
  EXPECT_TRUE(rows) << rows.error();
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

TEST(Connection, ReportsSqliteFailuresWithTheExtendedCode) {
  TempDir dir;
  auto conn = open_or_die(dir / "epos.db");
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE tabs (id TEXT PRIMARY KEY, name TEXT NOT NULL, code TEXT UNIQUE);"
      "CREATE TABLE items (id TEXT PRIMARY KEY, tab_id TEXT NOT NULL REFERENCES tabs(id));"
      "INSERT INTO tabs VALUES ('t1', 'Table 1', 'A');"));
  struct Case {
    const char* sql;
    std::vector<SqlValue> params;
    const char* error;
  };
  const Case cases[] = {
      {"INSERT INTO tabs VALUES ('t2', 'again', 'A')", {},
       "error returned from database: (code: 2067) UNIQUE constraint failed: tabs.code"},
      {"INSERT INTO tabs VALUES ('t1', 'again', 'B')", {},
       "error returned from database: (code: 1555) UNIQUE constraint failed: tabs.id"},
      {"INSERT INTO tabs (id) VALUES (?)", {std::string("t2")},
       "error returned from database: (code: 1299) NOT NULL constraint failed: tabs.name"},
      {"INSERT INTO items VALUES ('i1', 'missing')", {},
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

  struct Mismatch {
    std::expected<std::string, std::string> read;
    const char* error;
  };
  const Mismatch mismatches[] = {
      {row.get_text("n"), "mismatched types; column `n` holds INTEGER, expected TEXT"},
      {row.get_text(3), "mismatched types; column `3` holds NULL, expected TEXT"},
      {row.get_text("absent"), "no column `absent`"},
  };
  for (const auto& m : mismatches) {
    ASSERT_FALSE(m.read);
    EXPECT_EQ(m.read.error(), m.error);
  }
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
  const Case cases[] = {
      {"SELECT ?, ?", {std::int64_t{1}}, {std::int64_t{1}, std::monostate{}}},
      {"SELECT ?", {std::int64_t{1}, std::int64_t{2}}, {std::int64_t{1}}},
      {"SELECT ?2, ?1", {one, 1.0}, {1.0, one}},
      {"SELECT $2, $1", {std::int64_t{1}, std::int64_t{2}}, {std::int64_t{2}, std::int64_t{1}}},
      {"SELECT ?, typeof(?)", {std::vector<std::uint8_t>{1}, std::monostate{}},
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
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);\n"
      "-- trailing comment"));
  EXPECT_EQ(conn.changes("UPDATE t SET n = n * 10").value(), 2);
  EXPECT_EQ(conn.changes("DELETE FROM t WHERE n = ?", {std::int64_t{99}}).value(), 0);
  EXPECT_FALSE(conn.query_optional("SELECT n FROM t WHERE n < 0").value());
  EXPECT_EQ(conn.query_optional("SELECT n FROM t ORDER BY n")->value().get_int(0).value(), 10);

  auto stmt = conn.prepare("SELECT n FROM t WHERE n > ? ORDER BY n");
  ASSERT_TRUE(stmt);
  std::vector<std::int64_t> seen;
  for (std::int64_t floor : {0, 10}) {
    stmt->reset();
    ASSERT_TRUE(stmt->bind(1, floor));
    while (stmt->step().value()) seen.push_back(std::get<std::int64_t>(stmt->column(0)));
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{10, 20, 20}));
  EXPECT_EQ(stmt->column_name(0), "n");

  auto broken = conn.execute_batch("INSERT INTO t VALUES (3); INSERT INTO nowhere VALUES (1);");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "error returned from database: (code: 1) no such table: nowhere");
  EXPECT_EQ(conn.query("SELECT n FROM t")->size(), 3u);  // statements before the failure stay
}

TEST(Connection, WalLetsAReaderRunBesideAnOpenWrite) {
  TempDir dir;
  auto writer = open_or_die(dir / "epos.db");
  auto reader = open_or_die(dir / "epos.db");
  ASSERT_TRUE(writer.execute("CREATE TABLE t (n INTEGER)"));
  ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (1)"));
  auto during = reader.query("SELECT count(*) FROM t");
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ((*during)[0].get_int(0).value(), 0);
  ASSERT_TRUE(writer.execute("COMMIT"));
  EXPECT_EQ(first_int(reader.query("SELECT count(*) FROM t")), 1);
}

TEST(Pool, OpensTheFirstConnectionAtOnce) {
  TempDir dir;
  auto pool = Pool::open(dir / "new.db");
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "new.db"));
  EXPECT_EQ((*pool)->size(), 1u);

  auto bad = Pool::open(dir / "missing-folder" / "epos.db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "error returned from database: (code: 14) unable to open database file");
}

TEST(Pool, SixthBorrowerWaitsForAReturn) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db").value();
  std::vector<PooledConnection> held;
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
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got_sixth);
  held.pop_back();
  sixth.join();
  EXPECT_TRUE(got_sixth);
  EXPECT_EQ(pool->size(), 5u);
}

TEST(Pool, GivesUpAfterTheAcquireTimeout) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db", [] { auto o = pool_options(1); o.acquire_timeout = 30ms; return o; }()).value();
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
  auto conn = pool->acquire().value();
  EXPECT_TRUE(conn->in_autocommit());
  EXPECT_EQ(first_int(conn->query("SELECT count(*) FROM t")), 0);
}

TEST(Pool, ReplacesConnectionsPastTheirLifetime) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db", [] { auto o = pool_options(1); o.max_lifetime = 0ms; return o; }()).value();
  {
    auto conn = pool->acquire().value();
    ASSERT_TRUE(conn->execute("CREATE TEMP TABLE scratch (n INTEGER)"));
  }
  // A temporary table lives and dies with its connection.
  auto conn = pool->acquire().value();
  EXPECT_FALSE(conn->execute("SELECT * FROM scratch"));
  EXPECT_EQ(pool->size(), 1u);
}

TEST(WithConnection, RunsOnTheBlockingPool) {
  TempDir dir;
  auto pool = Pool::open(dir / "epos.db").value();
  Runtime& rt = runtime();
  testing::run_to_end(rt.executor(), [&]() -> boost::asio::awaitable<void> {
    auto answer = co_await with_connection(pool, [&](Connection& conn) {
      EXPECT_FALSE(rt.io().get_executor().running_in_this_thread());
      return conn.query("SELECT 40 + 2");
    });
    EXPECT_TRUE(rt.io().get_executor().running_in_this_thread());
    EXPECT_EQ(first_int(answer), 42);

    auto unset = co_await with_connection(std::shared_ptr<Pool>(),
                                          [](Connection&) -> std::expected<int, std::string> {
                                            return 1;
                                          });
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
  EXPECT_FALSE(set_db_pool(nullptr));
  EXPECT_TRUE(set_db_pool(first));
  EXPECT_FALSE(set_db_pool(second));
  EXPECT_EQ(db_pool(), first);
}

}  // namespace
}  // namespace tavolin
