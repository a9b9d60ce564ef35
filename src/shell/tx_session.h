#pragma once
// The one transaction the interface may hold open across several calls,
// named by a token that `tx_begin` hands out.
//
// `TX_SESSION` holds at most one `TxSession` behind a first-come, first-served
// asynchronous lock that every command below keeps across its database work,
// so the commands never overlap one another or the watchdog's rollback. Lock
// order: a command may wait for the slot's lock while it holds DB_WRITE_LOCK,
// never the reverse (`tx_begin` lets go of the slot before it waits for the
// writer lock).
#include "common/async_lock.h"
#include "common/clock.h"
#include "common/db.h"
#include "common/json.h"
#include "common/statement_rules.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavolin::shell {

inline constexpr std::chrono::seconds WRITE_LOCK_ACQUIRE_TIMEOUT{30};

struct TxSession {
  std::string token;
  std::optional<HeldTransaction> tx;  // immediate, on a connection of its own
  AsyncMutexGuard write_guard;
  std::chrono::steady_clock::time_point started_at;
  // The processor time its statements may spend together: they all hold the
  // writer lock, so their sum is what a tablet's write waits behind.
  TimeBudget budget{statement_time_limit()};

  TxSession() = default;
  TxSession(TxSession&&) noexcept = default;
  TxSession& operator=(TxSession&&) noexcept = default;
  // The connection goes back to the pool before the writer lock is freed, so
  // the next writer never finds it still in use. A transaction still open is
  // rolled back as it goes, on the calling thread: end it first on the
  // blocking pool (see `rollback_tx_session`).
  ~TxSession() {
    tx.reset();
    write_guard.release();
  }
};

struct TxSessionSlot {
  AsyncMutex lock;
  std::optional<TxSession> session;  // touched only while `lock` is held
};

// `TX_SESSION`, built empty on first use.
TxSessionSlot& tx_session_slot();

// Rolls the session's transaction back (outcome ignored), then the session
// is destroyed, on the blocking pool. Never fails, logs nothing.
boost::asio::awaitable<void> rollback_tx_session(TxSession session);

// The commands with everything they touch passed in, so tests can use their
// own pool, writer lock, slot, clock and a shorter wait for the writer lock.
boost::asio::awaitable<std::expected<Json, std::string>> tx_begin(
    std::shared_ptr<Pool> pool, AsyncMutex& write_lock, TxSessionSlot& slot, const Clock& clock,
    std::chrono::steady_clock::duration lock_timeout = WRITE_LOCK_ACQUIRE_TIMEOUT);
boost::asio::awaitable<std::expected<Json, std::string>> tx_execute(TxSessionSlot& slot, std::string token,
                                                                    std::string sql,
                                                                    std::vector<Json> params);
boost::asio::awaitable<std::expected<Json, std::string>> tx_select(TxSessionSlot& slot, std::string token,
                                                                   std::string sql, std::vector<Json> params);
boost::asio::awaitable<std::expected<Json, std::string>> tx_commit(TxSessionSlot& slot, std::string token);
boost::asio::awaitable<std::expected<Json, std::string>> tx_rollback(TxSessionSlot& slot, std::string token);

// The commands of the interface, on DB_POOL, DB_WRITE_LOCK, TX_SESSION and the
// system clock. `tx_execute` and `tx_select` run the statement by the
// shared connections' rules (common/statement_rules.h): BEGIN, COMMIT, END
// and ROLLBACK, the session's own to run, are refused with
// `kTransactionControlRefused`, leaving the session as it was, and
// savepoints nest inside the session's transaction. The session's
// statements share one statement time limit (common/statement_rules.h): the
// statement that spends the rest of it fails with its text and ends the
// session, rolled back. `tx_begin` waits for DB_POOL while it is being
// opened (kPoolOpeningWait at most). Fail with "Database pool not
// initialised" (tx_begin, the pool not there after that wait), "Timed
// out acquiring database write lock", "No active transaction session",
// "Transaction session token mismatch" or the SQL layer's text.
boost::asio::awaitable<std::expected<Json, std::string>> tx_begin();
// [rowsAffected, lastInsertId]
boost::asio::awaitable<std::expected<Json, std::string>> tx_execute(std::string token, std::string sql,
                                                                    std::vector<Json> params);
// An array of row objects keyed by column name.
boost::asio::awaitable<std::expected<Json, std::string>> tx_select(std::string token, std::string sql,
                                                                   std::vector<Json> params);
boost::asio::awaitable<std::expected<Json, std::string>> tx_commit(std::string token);
// Null whatever the token: a stale token is no error.
boost::asio::awaitable<std::expected<Json, std::string>> tx_rollback(std::string token);

}  // namespace tavolin::shell
