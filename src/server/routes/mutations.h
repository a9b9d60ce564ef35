#pragma once
// The one way a route changes a tab, one of its items or one of its bills,
// and the one mapping of the failure texts of those changes to answers.
//
// A writing route on one tab:
//   1. checks the body without the database (answered before any lock);
//   2. `begin_tab_mutation`: DB_WRITE_LOCK (waited for without limit), then a
//      pooled connection, then BEGIN IMMEDIATE, then `ensure_tab_open`; a
//      refusal is a finished answer the route returns unchanged;
//   3. on the mutation's transaction: `ensure_bill_open` before changing a
//      bill, `ensure_item_editable` before changing an item, its own reads
//      and writes; failure texts go through `lan_error_response`;
//   4. `commit`, then `release` the guard;
//   5. `publish_pos_event`, then loads its view outside the lock.
// Leaving early (a failed check, an error, an exception) rolls the
// transaction back on the blocking pool and then frees the lock, in that
// order, so nothing of the route stays in epos.db.
//
// Failure texts begin with a category that decides the status: "Conflict:"
// 409, "Invalid:" 400, "Not found:" 404 (exact, case-sensitive bytes; no
// blank needed after the colon). A text containing "Unavailable:" anywhere
// (the message of the venue's availability triggers, carried behind the
// database layer's own description) is a sold-out refusal. Texts without a
// category are failures of the database, the pool or the program.
//
// BEGIN IMMEDIATE rather than a deferred BEGIN: under the writer lock it
// changes nothing for our own writers, and a writer from outside the lock
// (the interface) then makes us wait on the busy timeout at BEGIN instead of
// failing the change at its first write.
#include "common/async_lock.h"
#include "common/db.h"
#include "server/http.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavolin::server {

inline constexpr std::string_view kSoldOutText =
    "Item sold out or insufficient portions. Check availability at the till.";
inline constexpr std::string_view kSaveFailedText = "Unable to save changes on the host";
inline constexpr std::string_view kMutationLogTarget = "tavolin_epos_lib::server::routes::mutations";

// A transaction on one connection taken from a pool. Its statements run on
// the blocking pool; the connection is never touched on an io thread.
// Dropped without `commit`, it is rolled back on the blocking pool.
class Transaction {
 public:
  // Takes a connection and runs `begin_sql` on it; fails with the pool's or
  // the database's text.
  static boost::asio::awaitable<std::expected<Transaction, std::string>> begin(
      std::shared_ptr<Pool> pool, std::string_view begin_sql = "BEGIN IMMEDIATE");

  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Runs `fn(Connection&)` on the transaction's connection on the blocking
  // pool. `fn` returns std::expected<V, std::string>. Fails with "transaction
  // already finished" after commit or rollback.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> run(F fn) {
    using R = std::invoke_result_t<F&, Connection&>;
    Connection* conn = conn_ ? &**conn_ : nullptr;
    auto job = [conn, fn = std::move(fn)]() mutable -> R {
      if (!conn) return std::unexpected(std::string("transaction already finished"));
      return fn(*conn);
    };
    co_return co_await run_blocking(std::move(job));
  }

  // COMMIT; on failure the transaction is rolled back and finished too.
  boost::asio::awaitable<std::expected<void, std::string>> commit();
  // Rolls back and gives the connection back, on the blocking pool, before
  // resuming. Idempotent.
  boost::asio::awaitable<void> rollback();

  bool active() const { return conn_ != nullptr; }

 private:
  explicit Transaction(std::unique_ptr<PooledConnection> conn) : conn_(std::move(conn)) {}
  void abandon() noexcept;

  std::unique_ptr<PooledConnection> conn_;
};

// What a successful begin_tab_mutation hands its route. Members are dropped
// in reverse order: the transaction (rolled back unless committed) before the
// guard, so the next writer never meets our open transaction.
struct TabMutation {
  AsyncMutexGuard guard;
  Transaction tx;

  // Commits, then frees the writer lock whatever the outcome.
  boost::asio::awaitable<std::expected<void, std::string>> commit();
  // Rolls back, then frees the writer lock.
  boost::asio::awaitable<void> abandon();
};

// The writer lock, a transaction and `ensure_tab_open`, as described at the
// top. Refusals: "Not found: tab" 404, "Conflict: this tab has been closed on
// another device" 409, a database or pool failure 500 "Unable to save changes
// on the host" (logged). After a refusal the lock is free and nothing changed.
boost::asio::awaitable<std::expected<TabMutation, Response>> begin_tab_mutation(
    const AppState& state, std::string tab_id);

// Checks on an open transaction; the caller holds the writer lock. A failing
// statement gives the database's text.
// "Not found: tab" / "Conflict: this tab has been closed on another device"
// unless the tab's status is exactly "Open".
boost::asio::awaitable<std::expected<void, std::string>> ensure_tab_open(Transaction& tx,
                                                                         std::string tab_id);
// "Not found: bill on this tab" / "Conflict: this bill is already paid"
// unless the bill is on the tab and its status is exactly "Open".
boost::asio::awaitable<std::expected<void, std::string>> ensure_bill_open(Transaction& tx,
                                                                          std::string tab_id,
                                                                          std::string bill_id);
// The kitchen first: "Conflict: kitchen delivery is in progress; wait before
// editing items" while the tab's kitchen request is 'Processing' (whatever
// the item); then "Not found: item on this tab" unless it is a live item of
// the tab; then the item's bill, if any, through ensure_bill_open.
boost::asio::awaitable<std::expected<void, std::string>> ensure_item_editable(Transaction& tx,
                                                                              std::string tab_id,
                                                                              std::string item_id);

// The same checks on a connection the caller already runs on (inside a
// Transaction::run job).
std::expected<void, std::string> check_tab_open(Connection& conn, std::string_view tab_id);
std::expected<void, std::string> check_bill_open(Connection& conn, std::string_view tab_id,
                                                 std::string_view bill_id);
std::expected<void, std::string> check_item_editable(Connection& conn, std::string_view tab_id,
                                                     std::string_view item_id);

// A read of committed state on the pool, outside any transaction and without
// taking the lock. Answers 404 "Not found", 409 "This tab has been closed on
// another device." or 500 with the database's text (not logged).
boost::asio::awaitable<std::expected<void, Response>> require_open_tab(const AppState& state,
                                                                        std::string tab_id);

// Sold out 409, "Conflict:" 409, "Invalid:" 400, "Not found:" 404 with the
// text; anything else is logged ("LAN mutation failed: {}", error level,
// target kMutationLogTarget) and answered 500 "Unable to save changes on the
// host". Never fails.
Response lan_error_response(std::string text);

// As lan_error_response for sold out and the categories; the item checks'
// texts ("quantity must", "unitPrice must", "discountValue must",
// "productName must", "notes must") 400; anything else 500 with the text
// itself, not logged.
Response item_error_response(std::string_view text);

}  // namespace tavolin::server
