/*
 * Checks that a tab, its bills and its items may still be changed, and carries a queued change
 * from those checks to its event and its answer. `apply` runs the guard and then the change on one
 * connection, so a refusal keeps the change from running; the failure is handed to `fail`, and
 * `failure_answer` turns it into a response. Tabs are checked in two wordings: one for failures
 * mapped by policy, one whose text goes out verbatim.
 */
#include "server/routes/core/mutations.h"

#include "common/ids.h"
#include "common/log.h"
#include "common/propagate.h"
#include "server/events.h"

#include <optional>
#include <utility>

namespace tavolin::server {
namespace {

constexpr std::string_view kTabStatusSql = "SELECT status FROM tabs WHERE id = ?";
constexpr std::string_view kBillStatusSql = "SELECT status FROM bills WHERE id = ? AND tab_id = ?";
// Counts by tab, not by item: one request in 'Processing' holds up edits to every item of the tab.
constexpr std::string_view kKitchenBusySql =
    "SELECT COUNT(*) FROM kitchen_requests WHERE tab_id = ? AND status = 'Processing'";
constexpr std::string_view kItemBillSql =
    "SELECT bill_id FROM tab_items WHERE id = ? AND tab_id = ? AND is_deleted = 0";

constexpr std::string_view kOpen = "Open";

// The status column of a row; a value that is not text counts as not open.
bool status_is_open(const Row& row) {
  // Shared by tabs and bills, so both status queries must keep the status as their first column.
  // The comparison is exact: "open" is not open.
  auto status = row.get_text(0);
  return status && *status == kOpen;
}

// The tab's status as committed: none when there is no such tab.
std::expected<std::optional<bool>, std::string> tab_is_open(Connection& conn, std::string_view tab_id) {
  auto row = conn.query_optional(kTabStatusSql, {std::string(tab_id)});
  RETURN_IF_ERROR(row);
  if (!*row) return std::optional<bool>{};
  return std::optional<bool>{status_is_open(**row)};
}

std::expected<void, Failure> ensure_tab_still_open(Connection& conn, std::string_view tab_id) {
  auto open = tab_is_open(conn, tab_id);
  if (!open) return failed(std::move(open.error()), FailurePolicy::verbatim);
  // Three layers are peeled in order: the read failed, no such tab, then the flag itself. The flag
  // may be dereferenced only after this test.
  if (!open->has_value()) return refused(404, "Not found");
  if (!**open) return refused(409, "This tab has been closed on another device.");
  return {};
}

}  // namespace

std::expected<void, Failure> ensure_tab_open(Connection& conn, std::string_view tab_id) {
  auto row = conn.query_optional(kTabStatusSql, {std::string(tab_id)});
  if (!row) return failed(std::move(row.error()), FailurePolicy::mapped);
  return tab_open_answer(*row);
}

// Split from the query so that a caller that has already read the tab's row can get the same
// answer without a second read; the status must be column 0 of that row.
std::expected<void, Failure> tab_open_answer(const std::optional<Row>& tab) {
  if (!tab) return refused(404, "Not found: tab");
  if (!status_is_open(*tab)) return refused(409, "Conflict: this tab has been closed on another device");
  return {};
}

std::expected<void, Failure> ensure_bill_open(Connection& conn, std::string_view tab_id,
                                              std::string_view bill_id) {
  auto row = conn.query_optional(kBillStatusSql, {std::string(bill_id), std::string(tab_id)});
  if (!row) return failed(std::move(row.error()), FailurePolicy::mapped);
  // The query names the tab too, so a bill that exists on another tab is answered as not found.
  if (!*row) return refused(404, "Not found: bill on this tab");
  if (!status_is_open(**row)) return refused(409, "Conflict: this bill is already paid");
  return {};
}

// The kitchen is asked before the item is looked up, so on a busy tab even an unknown item gets
// the 409 rather than the 404. The tab's own status is not checked here; that is left to the
// guard's tab check.
std::expected<void, Failure> ensure_item_editable(Connection& conn, std::string_view tab_id,
                                                  std::string_view item_id) {
  auto busy = conn.query_optional(kKitchenBusySql, {std::string(tab_id)});
  if (!busy) return failed(std::move(busy.error()), FailurePolicy::mapped);
  if (*busy) {
    auto count = (*busy)->get_int(0);
    if (!count) return failed(std::move(count.error()), FailurePolicy::mapped);
    if (*count > 0) {
      return refused(409, "Conflict: kitchen delivery is in progress; wait before editing items");
    }
  }
  auto item = conn.query_optional(kItemBillSql, {std::string(item_id), std::string(tab_id)});
  if (!item) return failed(std::move(item.error()), FailurePolicy::mapped);
  if (!*item) return refused(404, "Not found: item on this tab");
  // An item with no bill has nothing further to pass; one on a bill is editable only while that
  // bill is open.
  if ((*item)->is_null(std::size_t{0})) return {};
  auto bill_id = (*item)->get_text(0);
  if (!bill_id) return failed(std::move(bill_id.error()), FailurePolicy::mapped);
  return ensure_bill_open(conn, tab_id, *bill_id);
}

// Runs tab, bill, then items in list order and returns the first failure, so a closed tab hides
// any later problem. A tab check that is neither `open` nor `committed` reads no tab status. Each
// item repeats the kitchen count: three items mean three counts.
std::expected<void, Failure> check_guard(Connection& conn, const Guard& guard) {
  if (guard.tab == TabCheck::open) {
    if (auto open = ensure_tab_open(conn, guard.tab_id); !open) return open;
  } else if (guard.tab == TabCheck::committed) {
    if (auto open = ensure_tab_still_open(conn, guard.tab_id); !open) return open;
  }
  if (guard.bill_id) {
    if (auto open = ensure_bill_open(conn, guard.tab_id, *guard.bill_id); !open) return open;
  }
  for (const std::string& item_id : guard.item_ids) {
    if (auto editable = ensure_item_editable(conn, guard.tab_id, item_id); !editable) return editable;
  }
  return {};
}

namespace detail {

// The base is initialised before `plan_`, so `plan.form` is read while `plan` is still whole. The
// body has to use `plan_`, since `plan` has been moved from by then.
QueuedChange::QueuedChange(const AppState& state, MutationPlan plan)
    : QueuedWrite(state.pool, plan.form), plan_(std::move(plan)) {
  if (plan_.announce) announcer_.emplace(state);
}

void QueuedChange::apply(Connection& conn) {
  auto checked = check_guard(conn, plan_.guard);
  if (checked) checked = change(conn);
  if (!checked) fail(std::move(checked.error()));
}

void QueuedChange::announce() {
  if (!plan_.announce) return;
  // The change is already committed, so a failed announcement is logged and must not surface as a
  // failed request.
  try {
    publish_pos_event(*announcer_, std::move(*plan_.announce));
  } catch (const std::exception& e) {
    log_error(kMutationLogTarget, "Announcing a committed change failed: {}", e.what());
  }
  // Moving the event out leaves the optional engaged; without the reset a second call would
  // publish a moved-from event.
  plan_.announce.reset();
}

// A stored exception wins over a stored failure and is rethrown. The failure is handed out once:
// after the reset a second call returns none, which reads as no failure. The plan's own failure
// setting, when present, takes the place of its policy.
std::optional<Response> QueuedChange::failure_answer() {
  if (error_) std::rethrow_exception(error_);
  if (!failure_) return std::nullopt;
  Failure failure = std::move(*failure_);
  failure_.reset();
  return plan_.own_failure ? failure_response(std::move(failure), *plan_.own_failure)
                           : failure_response(std::move(failure), plan_.policy);
}

}  // namespace detail

// The refusal travels as the value of a successful read, because the error side carries only a
// text and would lose the status: a closed tab comes back as a value holding the 409, while a
// failed read becomes a 500. The answer is true only for the moment of the read, so a later write
// still needs its own guard.
boost::asio::awaitable<std::expected<void, Response>> require_open_tab(const AppState& state,
                                                                       std::string tab_id) {
  using Checked = std::expected<std::optional<Failure>, std::string>;  // none: open
  auto read = [tab_id = std::move(tab_id)](Connection& conn) -> Checked {
    auto open = ensure_tab_still_open(conn, tab_id);
    if (!open) return std::optional<Failure>(std::move(open.error()));
    return std::optional<Failure>{};
  };
  auto checked = co_await with_connection(state.pool, std::move(read));
  if (!checked) co_return std::unexpected(json_error(500, checked.error()));
  if (*checked) co_return std::unexpected(failure_response(std::move(**checked), FailurePolicy::verbatim));
  co_return std::expected<void, Response>{};
}

std::string now_text(const AppState& state) { return rfc3339_utc(state.clock->system_now()); }

}  // namespace tavolin::server
