#pragma once
// Cancelling a whole open tab from a tablet, with a reason and the signed-in
// staff member: POST /api/tabs/:id/cancel (device tier), body CancelRequest,
// answered 204 with an empty body and announced with TabClosed.
//
// In one transaction under DB_WRITE_LOCK: optionally one kitchen void row per
// live sent item (routes/core/kitchen_voids.h), one audit event of kind
// 'TabCleared' (reason trimmed; detail {"notifyKitchen":bool}; staff id and
// name; order_id the tab), every item soft-deleted and the tab 'Closed'.
//
// Repeatable: a tab already closed with a 'TabCleared' audit event (from
// this route or any other writer) answers 204 again and writes nothing,
// whatever the repeat's staff member. Refusals, in order: the reason
// (before the lock), 404 "Not found: tab", 409 "Conflict: this tab has
// already closed", 409 paid bills, 400 "Invalid: sign in as an active staff
// member". Any active staff member may sign.
#include "server/body_reader.h"
#include "server/route_table.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavolin::server {

struct CancelRequest {
  std::string reason;
  std::string staff_id;
  bool notify_kitchen = false;
};

constexpr auto body_fields(std::type_identity<CancelRequest>) {
  using R = CancelRequest;
  return body_record<R>("CancelRequest", body_field("reason", &R::reason),
                        body_field("staffId", &R::staff_id), body_field("notifyKitchen", &R::notify_kitchen));
}

inline constexpr std::string_view kCancelReasonText =
    "Invalid: enter a deletion reason (up to 500 characters)";

std::vector<RouteRow> tab_cancellation_routes();

}  // namespace tavolin::server
