#include "shell/tx_session.h"

#include "common/ids.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "common/sql_params.h"
#include "common/statement_rules.h"

namespace tavolin::shell {

namespace {

constexpr std::string_view kNoSession = "No active transaction session";
constexpr std::string_view kTokenMismatch = "Transaction session token mismatch";
constexpr std::string_view kLockTimeout = "Timed out acquiring database write lock";

// The check every token-taking command starts with; the session stays put.
std::optional<std::string> check_token(const TxSessionSlot& slot, const std::string& token) {
  if (!slot.session) return std::string(kNoSession);
  if (slot.session->token != token) return std::string(kTokenMismatch);
  return std::nullopt;
}

// Lambdas handed to run_blocking below are named variables, never
// temporaries inside the co_await: g++ 12 destroys those wrongly.

}  // namespace

namespace {

// A statement stopped by its time limit ends its session: rolled back, the
// writer lock free for the next writer. Called with the slot's lock held.
boost::asio::awaitable<void> end_if_stopped(TxSessionSlot& slot,
                                            const std::optional<StatementFailure>& failure) {
  if (!slot.session || !failure || failure->kind != StatementFailureKind::time_limit) co_return;
  TxSession stopped = std::move(*slot.session);
  slot.session.reset();
  co_await rollback_tx_session(std::move(stopped));
}

// The command's answer, with the failure kept for `end_if_stopped`.
struct StatementAnswer {
  Json value;
  std::optional<StatementFailure> failure;
};

std::expected<Json, std::string> reply_of(StatementAnswer answer) {
  if (answer.failure) return std::unexpected(std::move(answer.failure->text));
  return std::move(answer.value);
}

}  // namespace

TxSessionSlot& tx_session_slot() {
  static TxSessionSlot* slot = new TxSessionSlot();  // never destroyed: no code runs at exit
  return *slot;
}

boost::asio::awaitable<void> rollback_tx_session(TxSession session) {
  auto rollback = [session = std::move(session)]() mutable {
    if (session.tx) session.tx->rollback();
    TxSession ending = std::move(session);
  };
  co_await run_blocking(std::move(rollback));
}

boost::asio::awaitable<std::expected<Json, std::string>> tx_begin(
    std::shared_ptr<Pool> pool, AsyncMutex& write_lock, TxSessionSlot& slot, const Clock& clock,
    std::chrono::steady_clock::duration lock_timeout) {
  if (!pool) co_return fail(kPoolNotInitialised);
  {
    AsyncMutexGuard slot_guard = co_await slot.lock.lock();
    if (slot.session) {
      TxSession old = std::move(*slot.session);
      slot.session.reset();
      co_await rollback_tx_session(std::move(old));
    }
  }  // let go of the slot before waiting for the writer lock: the lock order

  std::optional<AsyncMutexGuard> write_guard = co_await write_lock.lock_for(lock_timeout);
  if (!write_guard) co_return fail(kLockTimeout);

  // BEGIN waits on the connection's own busy timeout for a writer from
  // outside the lock.
  auto open = [pool]() -> std::expected<HeldTransaction, std::string> {
    auto conn = pool->acquire();
    RETURN_IF_ERROR(conn);
    return HeldTransaction::begin(std::move(*conn), TransactionForm::immediate);
  };
  auto tx = co_await run_blocking(std::move(open));
  CO_RETURN_IF_ERROR(tx);

  TxSession session;
  session.token = uuid_v4();
  session.tx.emplace(std::move(*tx));
  session.write_guard = std::move(*write_guard);
  session.started_at = clock.steady_now();
  Json token = session.token;

  AsyncMutexGuard slot_guard = co_await slot.lock.lock();
  if (slot.session) {
    // Only another writer lock than ours can let a second session in; undo it
    // rather than drop it with its transaction open.
    TxSession other = std::move(*slot.session);
    slot.session.reset();
    co_await rollback_tx_session(std::move(other));
  }
  slot.session.emplace(std::move(session));
  co_return token;
}

boost::asio::awaitable<std::expected<Json, std::string>> tx_execute(TxSessionSlot& slot, std::string token,
                                                                    std::string sql,
                                                                    std::vector<Json> params) {
  AsyncMutexGuard slot_guard = co_await slot.lock.lock();
  if (auto refused = check_token(slot, token)) co_return std::unexpected(std::move(*refused));
  // The slot's lock, held to the end, keeps the session and its connection.
  auto run = [session = &*slot.session, sql = std::move(sql),
              params = std::move(params)]() -> StatementAnswer {
    Connection& conn = session->tx->connection();
    const StatementTimeLimit limit(conn, session->budget);
    auto changed = execute_json_statement(conn, sql, params, limit);
    if (!changed) return {Json(), std::move(changed.error())};
    return {Json::array({*changed, conn.last_insert_rowid()}), std::nullopt};
  };
  auto answer = co_await run_blocking(std::move(run));
  co_await end_if_stopped(slot, answer.failure);
  co_return reply_of(std::move(answer));
}

boost::asio::awaitable<std::expected<Json, std::string>> tx_select(TxSessionSlot& slot, std::string token,
                                                                   std::string sql,
                                                                   std::vector<Json> params) {
  AsyncMutexGuard slot_guard = co_await slot.lock.lock();
  if (auto refused = check_token(slot, token)) co_return std::unexpected(std::move(*refused));
  auto run = [session = &*slot.session, sql = std::move(sql),
              params = std::move(params)]() -> StatementAnswer {
    Connection& conn = session->tx->connection();
    const StatementTimeLimit limit(conn, session->budget);
    auto rows = select_json_rows(conn, sql, params, limit);
    if (!rows) return {Json(), std::move(rows.error())};
    return {std::move(*rows), std::nullopt};
  };
  auto answer = co_await run_blocking(std::move(run));
  co_await end_if_stopped(slot, answer.failure);
  co_return reply_of(std::move(answer));
}

boost::asio::awaitable<std::expected<Json, std::string>> tx_commit(TxSessionSlot& slot, std::string token) {
  AsyncMutexGuard slot_guard = co_await slot.lock.lock();
  if (auto refused = check_token(slot, token)) co_return std::unexpected(std::move(*refused));
  TxSession session = std::move(*slot.session);
  slot.session.reset();
  // The session ends on the blocking pool, so its writer lock is free before
  // `slot_guard` lets the next command in.
  auto finish = [session = std::move(session)]() mutable -> std::expected<Json, std::string> {
    auto committed = session.tx->commit();  // rolled back when it fails
    TxSession ending = std::move(session);
    RETURN_IF_ERROR(committed);
    return Json(nullptr);
  };
  auto answer = co_await run_blocking(std::move(finish));
  co_return answer;
}

boost::asio::awaitable<std::expected<Json, std::string>> tx_rollback(TxSessionSlot& slot, std::string token) {
  AsyncMutexGuard slot_guard = co_await slot.lock.lock();
  if (!check_token(slot, token)) {
    TxSession session = std::move(*slot.session);
    slot.session.reset();
    co_await rollback_tx_session(std::move(session));
  }
  co_return Json(nullptr);
}

boost::asio::awaitable<std::expected<Json, std::string>> tx_begin() {
  std::shared_ptr<Pool> pool = co_await await_db_pool();
  co_return co_await tx_begin(std::move(pool), db_write_lock(), tx_session_slot(), system_clock());
}

boost::asio::awaitable<std::expected<Json, std::string>> tx_execute(std::string token, std::string sql,
                                                                    std::vector<Json> params) {
  return tx_execute(tx_session_slot(), std::move(token), std::move(sql), std::move(params));
}

boost::asio::awaitable<std::expected<Json, std::string>> tx_select(std::string token, std::string sql,
                                                                   std::vector<Json> params) {
  return tx_select(tx_session_slot(), std::move(token), std::move(sql), std::move(params));
}

boost::asio::awaitable<std::expected<Json, std::string>> tx_commit(std::string token) {
  return tx_commit(tx_session_slot(), std::move(token));
}

boost::asio::awaitable<std::expected<Json, std::string>> tx_rollback(std::string token) {
  return tx_rollback(tx_session_slot(), std::move(token));
}

}  // namespace tavolin::shell
