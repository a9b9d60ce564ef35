#pragma once
// Batches of writing statements run as one transaction on the native pool,
// under the process's writer lock.
#include "common/async_lock.h"
#include "common/db.h"
#include "common/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tavolin::shell {

struct TxStatement {
  std::string sql;
  std::vector<Json> params;
};

// Reads one statement as the interface sends it, {"sql": .., "params": [..]}
// or [sql, params]; fails with the JSON reader's text ("missing field `sql`").
// A parsed Json object cannot hold a key twice, so "duplicate field" is the
// parser's business and never arises here.
std::expected<TxStatement, std::string> tx_statement_from_json(const Json& value);

// All or nothing: null when every statement ran and the batch committed. The
// writer lock is awaited without limit; the first failing statement's text
// is the answer and nothing of the batch stays. A batch holding a NUL is
// refused whole before the lock is taken; each statement is decided by the
// shared connections' rules, which refuse BEGIN, COMMIT, END and ROLLBACK
// and let savepoints nest inside the batch's transaction. The statements run
// under one statement time limit together (common/statement_rules.h): a
// batch that spends it is rolled back with `time_limit_error`, so no batch
// holds the writer lock for longer than about that limit of work.
// The first form runs on DB_POOL, waiting for it while it is being opened
// (kPoolOpeningWait at most); "Database pool not initialised" when it is not
// there then.
boost::asio::awaitable<std::expected<Json, std::string>> exec_write_transaction(
    std::vector<TxStatement> statements);
boost::asio::awaitable<std::expected<Json, std::string>> exec_write_transaction(
    PoolSlot& pool, AsyncMutex& write_lock, std::vector<TxStatement> statements,
    std::chrono::milliseconds opening_wait = kPoolOpeningWait);
boost::asio::awaitable<std::expected<Json, std::string>> exec_write_transaction(
    std::shared_ptr<Pool> pool, AsyncMutex& write_lock, std::vector<TxStatement> statements);

}  // namespace tavolin::shell
