/*
 * Cancels an open tab in one transaction and then announces it. cancel_tab checks the reason
 * before any database work and hands the rest to cancel_in_transaction, which reads everything it
 * may refuse on before its first write. The writes then go from kitchen voids through the audit
 * event to the items and the tab itself. The audit event also serves later calls: it tells a
 * cancelled tab from one closed by payment.
 */
#include "server/routes/tab_cancellation.h"

#include "common/ids.h"
#include "common/propagate.h"
#include "server/events.h"
#include "server/route_answers.h"
#include "server/routes/core/kitchen_voids.h"
#include "server/routes/core/mutations.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/core/tab_statements.h"
#include "server/routes/tab_item_changes.h"

#include <utility>

namespace tavolin::server {
namespace {

constexpr std::string_view kTabStatusSql = "SELECT status FROM tabs WHERE id = ?";
// The event's order_id column holds the tab's id, as kCancelAuditSql writes it; both must agree
// for a repeated cancel to be recognised.
constexpr std::string_view kClearedSql =
    "SELECT COUNT(*) FROM pos_audit_events WHERE order_id = ? AND kind = 'TabCleared'";
constexpr std::string_view kActiveStaffSql = "SELECT name FROM pos_staff WHERE id = ? AND is_active = 1";
constexpr std::string_view kCancelAuditSql =
    "INSERT INTO pos_audit_events (id,kind,reason,detail,staff_id,staff_name,order_id,created_at) "
    "VALUES (?,'TabCleared',?,?,?,?,?,?)";
constexpr std::string_view kRemoveItemsSql = "UPDATE tab_items SET is_deleted=1 WHERE tab_id=?";
constexpr std::string_view kCloseSql = "UPDATE tabs SET status='Closed',updated_at=? WHERE id=?";

using Change = std::expected<void, Failure>;

Change cancel_in_transaction(Connection& conn, const std::string& tab_id, const CancelRequest& body,
                             const std::string& reason, const Clock& clock) {
  auto tab = conn.query_optional(kTabStatusSql, {tab_id});
  if (!tab) return failed(std::move(tab.error()));
  if (!*tab) return refused(404, "Not found: tab");
  auto status = (*tab)->get_text(0);
  if (!status) return failed(std::move(status.error()));
  if (*status != "Open") {
    auto cleared = query_count(conn, kClearedSql, {tab_id});
    if (!cleared) return failed(std::move(cleared.error()));
    if (*cleared > 0) return {};  // cancelled before: nothing to do
    return refused(409, "Conflict: this tab has already closed");
  }

  auto paid = query_count(conn, kPaidBillsSql, {tab_id});
  if (!paid) return failed(std::move(paid.error()));
  if (*paid > 0) {
    return refused(409, "Conflict: this table has paid bills. Settle the remaining bills instead.");
  }
  auto staff = conn.query_optional(kActiveStaffSql, {body.staff_id});
  if (!staff) return failed(std::move(staff.error()));
  if (!*staff) return refused(400, "Invalid: sign in as an active staff member");
  // The name is copied into the audit event, so the event keeps the name held at the time even if
  // the member is renamed later.
  auto staff_name = (*staff)->get_text(0);
  if (!staff_name) return failed(std::move(staff_name.error()));

  // One instant is used for the voids, the audit event and the tab, so their times agree exactly.
  const std::string cancelled_at = rfc3339_utc(clock.system_now());
  // The voids must be written before the items are removed: they are made from live items, and
  // kRemoveItemsSql leaves none.
  if (body.notify_kitchen) {
    if (auto done = void_sent_items_of_tab(conn, tab_id, reason, cancelled_at); !done) {
      return failed(std::move(done.error()));
    }
  }
  // The values follow the seven placeholders of kCancelAuditSql in order; the kind is a literal
  // there and takes no value.
  const std::vector<SqlValue> audit = {
      uuid_v4(),     reason,      write_json(Json{{"notifyKitchen", body.notify_kitchen}}),
      body.staff_id, *staff_name, tab_id,
      cancelled_at};
  if (auto done = conn.execute_one(kCancelAuditSql, audit); !done) return failed(std::move(done.error()));
  // Plain execute, not execute_one: a tab may hold no items or many, and either is fine.
  if (auto done = conn.execute(kRemoveItemsSql, {tab_id}); !done) return failed(std::move(done.error()));
  if (auto done = conn.execute_one(kCloseSql, {cancelled_at, tab_id}); !done) {
    return failed(std::move(done.error()));
  }
  return {};
}

boost::asio::awaitable<Response> cancel_tab(AppState state, std::string tab_id, CancelRequest body) {
  // Trimming comes before both tests, so blanks alone count as empty and surrounding blanks do not
  // use up the length.
  std::string reason(trim_white_space(body.reason));
  if (reason.empty() || text_length(reason) > kMaxReasonLength) {
    co_return json_error(400, kCancelReasonText);
  }
  // The tab is read in the transaction itself: a closed tab may be a
  // cancelled one, which answers as a success.
  MutationPlan plan{{}, MutationForm::transaction, FailurePolicy::mapped};
  // tab_id is copied, not moved, because the event below still needs it.
  auto change = [tab_id, body = std::move(body), reason = std::move(reason),
                 clock = state.clock](Connection& conn) -> Change {
    return cancel_in_transaction(conn, tab_id, body, reason, *clock);
  };
  auto cancelled = co_await run_mutation(state, std::move(plan), std::move(change));
  if (!cancelled) co_return std::move(cancelled.error());
  // A repeated cancel also succeeds and reaches this line, so TabClosed can be published more than
  // once for a tab.
  publish_pos_event(state, TabClosed{tab_id});
  co_return Response::empty(204);
}

}  // namespace

std::vector<RouteRow> tab_cancellation_routes() {
  return {
      {"POST", "/api/tabs/:id/cancel", RouteTier::device, bind_route(cancel_tab, "id")},
  };
}

}  // namespace tavolin::server
