/*
 * Brings the database up to what the routes need by running statements that can be repeated on
 * every start. The fixed list goes first, partly cut out of the interface's module text, then the
 * column checks with their ALTERs, then the last two tables. Errors travel back as values, and the
 * first failed statement ends the sequence, so a later start simply runs it all again and passes
 * over what is already done.
 */
#include "server/schema.h"
#include "common/propagate.h"

#include <cstdint>

namespace tavolin::server {

namespace {

constexpr std::string_view kCreateTablePrefix = "CREATE TABLE IF NOT EXISTS";

boost::asio::awaitable<std::expected<void, std::string>> run_statement(const std::shared_ptr<Pool>& pool,
                                                                       std::string_view sql) {
  auto run = [sql](Connection& conn) { return conn.execute(sql); };
  co_return co_await with_connection(pool, std::move(run));
}

// Any failure of the query itself reads as "missing": the ALTER that follows
// then reports the real problem.
boost::asio::awaitable<bool> column_present(const std::shared_ptr<Pool>& pool,
                                            const ColumnMigration& migration) {
  // Capturing by reference works because this coroutine stays suspended until the query has
  // finished, so the migration outlives its use on the blocking pool.
  auto count_query = [&migration](Connection& conn) -> std::expected<std::int64_t, std::string> {
    auto row = conn.query_optional(kColumnPresenceSql,
                                   {std::string(migration.table), std::string(migration.column)});
    RETURN_IF_ERROR(row);
    if (!*row) return 0;
    return (*row)->get_int(0);
  };
  auto count = co_await with_connection(pool, std::move(count_query));
  // A table that does not exist has no columns to list, so it gives 0 here, not an error.
  co_return count&&* count > 0;
}

}  // namespace

// The returned views point into module_text, which must outlive them. For "x`CREATE TABLE IF NOT
// EXISTS a (b)`," the segments are "x", the statement and ",", and only the second passes the
// prefix test.
std::vector<std::string_view> lan_table_statements(std::string_view module_text) {
  std::vector<std::string_view> statements;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tick = module_text.find('`', start);
    // Without a further backtick the length is larger than what remains, and substr cuts it at the
    // end of the text.
    const std::string_view segment = module_text.substr(start, tick - start);
    if (segment.starts_with(kCreateTablePrefix)) statements.push_back(segment);
    if (tick == std::string_view::npos) break;
    start = tick + 1;
  }
  return statements;
}

boost::asio::awaitable<std::expected<void, std::string>> prepare_server_tables(std::shared_ptr<Pool> pool) {
  std::vector<std::string_view> tables;
  tables.push_back(kServerConfigTableSql);
  for (auto statement : lan_table_statements(LAN_TABLES_SQL)) tables.push_back(statement);
  tables.insert(tables.end(), kServerTablesSql.begin(), kServerTablesSql.end());
  for (auto sql : tables) {
    if (auto done = co_await run_statement(pool, sql); !done) co_return done;
  }

  for (const auto& migration : COLUMN_MIGRATIONS) {
    if (co_await column_present(pool, migration)) continue;
    if (auto done = co_await run_statement(pool, migration.statement); !done) co_return done;
  }

  static constexpr std::array<std::string_view, 2> kLastTables = {kHappyHourSchedulesTableSql,
                                                                  kVenueEventWindowsTableSql};
  for (auto sql : kLastTables) {
    if (auto done = co_await run_statement(pool, sql); !done) co_return done;
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace tavolin::server
