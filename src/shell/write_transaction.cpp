#include "shell/write_transaction.h"

#include "common/propagate.h"
#include "common/runtime.h"
#include "common/sql_params.h"
#include "common/statement_rules.h"

#include <fmt/format.h>

namespace tavolin::shell {

namespace {

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::expected<std::string, std::string> read_sql(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::vector<Json>, std::string> read_params(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  return value.get<std::vector<Json>>();
}

std::expected<TxStatement, std::string> from_object(const Json& value) {
  // Type errors of present keys come before missing keys, as a reader that
  // walks the members and checks for absent ones at the end reports them.
  const auto sql = value.find("sql");
  const auto params = value.find("params");
  TxStatement statement;
  if (sql != value.end()) {
    auto text = read_sql(*sql);
    RETURN_IF_ERROR(text);
    statement.sql = std::move(*text);
  }
  if (params != value.end()) {
    auto list = read_params(*params);
    RETURN_IF_ERROR(list);
    statement.params = std::move(*list);
  }
  if (sql == value.end()) return std::unexpected(std::string("missing field `sql`"));
  if (params == value.end()) return std::unexpected(std::string("missing field `params`"));
  return statement;
}

std::expected<TxStatement, std::string> from_array(const Json& value) {
  constexpr std::string_view kExpected = "struct TxStatement with 2 elements";
  if (value.empty()) {
    return std::unexpected(fmt::format("invalid length 0, expected {}", kExpected));
  }
  auto sql = read_sql(value[0]);
  RETURN_IF_ERROR(sql);
  if (value.size() < 2) {
    return std::unexpected(fmt::format("invalid length 1, expected {}", kExpected));
  }
  auto params = read_params(value[1]);
  RETURN_IF_ERROR(params);
  if (value.size() > 2) {
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  }
  return TxStatement{std::move(*sql), std::move(*params)};
}

// Statements run between two looks at the clock beside the progress
// handler's: a batch of many statements too short to fire it still adds up
// to its limit, at one system call for this many statements.
constexpr std::size_t kStatementsPerLook = 64;

// Runs on the blocking pool: every step may sit in SQLite's busy timeout.
// The batch holds the writer lock from its first statement to its last, so
// its statements share one time limit between them.
std::expected<Json, std::string> run_batch(Pool& pool, const std::vector<TxStatement>& statements) {
  auto conn = pool.acquire();
  RETURN_IF_ERROR(conn);
  auto tx = Transaction::begin(**conn, TransactionForm::deferred);
  RETURN_IF_ERROR(tx);
  TimeBudget budget(statement_time_limit());
  {
    StatementTimeLimit limit(**conn, budget);
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (i % kStatementsPerLook == kStatementsPerLook - 1 && limit.check()) {
        return std::unexpected(limit.error());  // rolled back as `tx` goes
      }
      const TxStatement& statement = statements[i];
      if (auto done = execute_json_statement(**conn, statement.sql, statement.params, limit); !done) {
        return std::unexpected(std::move(done.error().text));
      }
    }
  }
  auto committed = tx->commit();
  RETURN_IF_ERROR(committed);
  return Json(nullptr);
}

}  // namespace

std::expected<TxStatement, std::string> tx_statement_from_json(const Json& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return std::unexpected(invalid_type(value, "struct TxStatement"));
}

boost::asio::awaitable<std::expected<Json, std::string>> exec_write_transaction(
    std::shared_ptr<Pool> pool, AsyncMutex& write_lock, std::vector<TxStatement> statements) {
  if (!pool) co_return std::unexpected(std::string(kPoolNotInitialised));
  // Each statement would refuse it as it came, after the ones before it had
  // run inside the transaction; the batch is refused whole, before any.
  for (const TxStatement& statement : statements) {
    if (holds_nul(statement.sql)) co_return std::unexpected(std::string(kNulInStatement));
  }
  AsyncMutexGuard guard = co_await write_lock.lock();
  // The connection is back in the pool before `guard` lets the next writer in.
  // Named, not a temporary inside the co_await: g++ 12 destroys those wrongly.
  auto batch = [pool = std::move(pool), statements = std::move(statements)] {
    return run_batch(*pool, statements);
  };
  auto done = co_await run_blocking(std::move(batch));
  co_return done;
}

boost::asio::awaitable<std::expected<Json, std::string>> exec_write_transaction(
    PoolSlot& pool, AsyncMutex& write_lock, std::vector<TxStatement> statements,
    std::chrono::milliseconds opening_wait) {
  std::shared_ptr<Pool> opened = co_await pool.wait(opening_wait);
  co_return co_await exec_write_transaction(std::move(opened), write_lock, std::move(statements));
}

boost::asio::awaitable<std::expected<Json, std::string>> exec_write_transaction(
    std::vector<TxStatement> statements) {
  return exec_write_transaction(db_pool_slot(), db_write_lock(), std::move(statements));
}

}  // namespace tavolin::shell
