#include "server/routes/mutations.h"

#include "common/log.h"
#include "server/answers.h"

#include <boost/asio/post.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace tavolin::server {
namespace {

constexpr std::string_view kTabStatusSql = "SELECT status FROM tabs WHERE id = ?";
constexpr std::string_view kBillStatusSql = "SELECT status FROM bills WHERE id = ? AND tab_id = ?";
constexpr std::string_view kKitchenBusySql =
    "SELECT COUNT(*) FROM kitchen_requests WHERE tab_id = ? AND status = 'Processing'";
constexpr std::string_view kItemBillSql =
    "SELECT bill_id FROM tab_items WHERE id = ? AND tab_id = ? AND is_deleted = 0";

constexpr std::string_view kOpen = "Open";

// The status column of an optional row: none when there is no row; a value
// that is not text counts as not open.
bool status_is_open(const Row& row) {
  auto status = row.get_text(0);
  return status && *status == kOpen;
}

// "Conflict:" 409, "Invalid:" 400, "Not found:" 404; none for other texts.
std::optional<unsigned> category_status(std::string_view text) {
  if (text.starts_with("Conflict:")) return 409;
  if (text.starts_with("Invalid:")) return 400;
  if (text.starts_with("Not found:")) return 404;
  return std::nullopt;
}

bool is_sold_out(std::string_view text) { return text.find("Unavailable:") != std::string_view::npos; }

}  // namespace

// ---- Transaction ----------------------------------------------------------

boost::asio::awaitable<std::expected<Transaction, std::string>> Transaction::begin(
    std::shared_ptr<Pool> pool, std::string_view begin_sql) {
  using Owned = std::unique_ptr<PooledConnection>;
  auto open = [pool = std::move(pool),
               sql = std::string(begin_sql)]() -> std::expected<Owned, std::string> {
    if (!pool) return std::unexpected(std::string(kPoolNotInitialised));
    auto conn = pool->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto owned = std::make_unique<PooledConnection>(std::move(*conn));
    if (auto begun = (*owned)->execute(sql); !begun) return std::unexpected(std::move(begun.error()));
    return owned;
  };
  auto conn = co_await run_blocking(std::move(open));
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  Transaction tx(std::move(*conn));
  co_return std::move(tx);
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    abandon();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Transaction::~Transaction() { abandon(); }

// A transaction dropped without commit or rollback (an early return, an
// exception) still must not roll back on an io thread.
void Transaction::abandon() noexcept {
  if (!conn_) return;
  boost::asio::post(runtime().blocking_pool(), [conn = std::move(conn_)]() mutable { conn.reset(); });
}

boost::asio::awaitable<std::expected<void, std::string>> Transaction::commit() {
  if (!conn_) co_return std::unexpected(std::string("transaction already finished"));
  auto finish = [conn = std::move(conn_)]() mutable -> std::expected<void, std::string> {
    auto done = (*conn)->execute("COMMIT");
    conn.reset();  // a failed commit is rolled back as the connection goes back
    return done;
  };
  co_return co_await run_blocking(std::move(finish));
}

boost::asio::awaitable<void> Transaction::rollback() {
  if (!conn_) co_return;
  auto finish = [conn = std::move(conn_)]() mutable {
    if (!(*conn)->in_autocommit()) (void)(*conn)->execute("ROLLBACK");
    conn.reset();
  };
  co_await run_blocking(std::move(finish));
}

boost::asio::awaitable<std::expected<void, std::string>> TabMutation::commit() {
  auto done = co_await tx.commit();
  guard.release();
  co_return done;
}

boost::asio::awaitable<void> TabMutation::abandon() {
  co_await tx.rollback();
  guard.release();
}

// ---- Checks ---------------------------------------------------------------

std::expected<void, std::string> check_tab_open(Connection& conn, std::string_view tab_id) {
  auto row = conn.query_optional(kTabStatusSql, {std::string(tab_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string("Not found: tab"));
  if (!status_is_open(**row)) {
    return std::unexpected(std::string("Conflict: this tab has been closed on another device"));
  }
  return {};
}

std::expected<void, std::string> check_bill_open(Connection& conn, std::string_view tab_id,
                                                 std::string_view bill_id) {
  auto row = conn.query_optional(kBillStatusSql, {std::string(bill_id), std::string(tab_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string("Not found: bill on this tab"));
  if (!status_is_open(**row)) return std::unexpected(std::string("Conflict: this bill is already paid"));
  return {};
}

std::expected<void, std::string> check_item_editable(Connection& conn, std::string_view tab_id,
                                                     std::string_view item_id) {
  auto busy = conn.query_optional(kKitchenBusySql, {std::string(tab_id)});
  if (!busy) return std::unexpected(std::move(busy.error()));
  if (*busy) {
    auto count = (*busy)->get_int(0);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count > 0) {
      return std::unexpected(
          std::string("Conflict: kitchen delivery is in progress; wait before editing items"));
    }
  }
  auto item = conn.query_optional(kItemBillSql, {std::string(item_id), std::string(tab_id)});
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return std::unexpected(std::string("Not found: item on this tab"));
  if ((*item)->is_null(std::size_t{0})) return {};
  auto bill_id = (*item)->get_text(0);
  if (!bill_id) return std::unexpected(std::move(bill_id.error()));
  return check_bill_open(conn, tab_id, *bill_id);
}

boost::asio::awaitable<std::expected<void, std::string>> ensure_tab_open(Transaction& tx,
                                                                         std::string tab_id) {
  auto check = [tab_id = std::move(tab_id)](Connection& conn) { return check_tab_open(conn, tab_id); };
  co_return co_await tx.run(std::move(check));
}

boost::asio::awaitable<std::expected<void, std::string>> ensure_bill_open(Transaction& tx,
                                                                          std::string tab_id,
                                                                          std::string bill_id) {
  auto check = [tab_id = std::move(tab_id), bill_id = std::move(bill_id)](Connection& conn) {
    return check_bill_open(conn, tab_id, bill_id);
  };
  co_return co_await tx.run(std::move(check));
}

boost::asio::awaitable<std::expected<void, std::string>> ensure_item_editable(Transaction& tx,
                                                                              std::string tab_id,
                                                                              std::string item_id) {
  auto check = [tab_id = std::move(tab_id), item_id = std::move(item_id)](Connection& conn) {
    return check_item_editable(conn, tab_id, item_id);
  };
  co_return co_await tx.run(std::move(check));
}

boost::asio::awaitable<std::expected<TabMutation, Response>> begin_tab_mutation(
    const AppState& state, std::string tab_id) {
  AsyncMutexGuard guard = co_await state.db_write_lock->lock();
  auto tx = co_await Transaction::begin(state.pool);
  if (!tx) {
    Response refusal = lan_error_response(std::move(tx.error()));
    guard.release();
    co_return std::unexpected(std::move(refusal));
  }
  auto open = co_await ensure_tab_open(*tx, std::move(tab_id));
  if (!open) {
    Response refusal = lan_error_response(std::move(open.error()));
    co_await tx->rollback();
    guard.release();
    co_return std::unexpected(std::move(refusal));
  }
  TabMutation mutation{std::move(guard), std::move(*tx)};
  co_return std::move(mutation);
}

boost::asio::awaitable<std::expected<void, Response>> require_open_tab(const AppState& state,
                                                                        std::string tab_id) {
  using Status = std::expected<std::optional<bool>, std::string>;  // none: no such tab
  auto read = [tab_id = std::move(tab_id)](Connection& conn) -> Status {
    auto row = conn.query_optional(kTabStatusSql, {tab_id});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<bool>{};
    return std::optional<bool>{status_is_open(**row)};
  };
  auto status = co_await with_connection(state.pool, std::move(read));
  if (!status) co_return std::unexpected(json_error(500, status.error()));
  if (!status->has_value()) co_return std::unexpected(json_error(404, "Not found"));
  if (!**status) {
    co_return std::unexpected(json_error(409, "This tab has been closed on another device."));
  }
  co_return std::expected<void, Response>{};
}

// ---- Error mapping ----------------------------------------------------------

Response lan_error_response(std::string text) {
  if (is_sold_out(text)) return json_error(409, kSoldOutText);
  if (auto status = category_status(text)) return json_error(*status, text);
  log_error(kMutationLogTarget, "LAN mutation failed: {}", text);
  return json_error(500, kSaveFailedText);
}

Response item_error_response(std::string_view text) {
  if (is_sold_out(text)) return json_error(409, kSoldOutText);
  if (auto status = category_status(text)) return json_error(*status, text);
  static constexpr std::array<std::string_view, 5> kItemChecks = {
      "quantity must", "unitPrice must", "discountValue must", "productName must", "notes must"};
  for (auto prefix : kItemChecks) {
    if (text.starts_with(prefix)) return json_error(400, text);
  }
  return json_error(500, text);
}

}  // namespace tavolin::server
