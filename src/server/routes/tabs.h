#pragma once
// The tab routes of the LAN API, under /api behind the device gate.
//
// Reading (on the pool, without the writer lock, outside any transaction):
//   GET  /api/tabs                    every open tab as a TabDto
//   GET  /api/tabs/:id                one tab, whatever its status
// Writing (through run_mutation; the event is published after the lock is
// released, and the view answered is read afresh afterwards):
//   POST   /api/tabs                  201 TabDto, TabOpened
//   DELETE /api/tabs/:id              204, TabClosed
//   POST   /api/tabs/:id/mark-printed 200 empty, TabUpdated
//   POST   /api/tabs/:id/notes        200 TabDto, TabUpdated
//   POST   /api/tabs/:id/discount     200 TabDto, TabUpdated
//   POST   /api/tabs/:id/linked-tables
//                                     200 TabDto, TabUpdated
//   PUT    /api/tabs/:id/allergen-notices
//                                     200 empty, TabUpdated
//   PUT    /api/tabs/:tabId/items/:itemId/allergen-overrides
//                                     200 empty, TabUpdated
//   POST   /api/tabs/:id/move         200 TabDto, TabUpdated
//   POST   /api/tabs/:id/split        200 new TabDto, TabUpdated then TabOpened
// Error answers are json_error objects. The routes do not all answer a
// database failure alike (FailurePolicy): devices have been built against
// each route's answers, so neither is folded into the other. tabs.cpp says
// per route which policy it keeps.
#include "common/db.h"
#include "common/json.h"
#include "server/body_reader.h"
#include "server/route_table.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tavolin::server {

// POST /api/tabs. Only the shape is checked by the reader; staffName (500)
// and notes (2000 characters) by the route.
struct CreateTabRequest {
  std::optional<std::string> table_id;
  std::optional<std::int64_t> guest_count;
  std::string staff_name;
  std::optional<std::string> pos_staff_member_id;
  std::optional<std::string> notes;
  std::optional<std::string> booking_id;
  bool use_event_pricing = false;  // absent means false; null is refused
};

constexpr auto body_fields(std::type_identity<CreateTabRequest>) {
  using R = CreateTabRequest;
  return body_record<R>("CreateTabRequest", body_field("tableId", &R::table_id, BodyPresence::optional),
                        body_field("guestCount", &R::guest_count, BodyPresence::optional),
                        body_field("staffName", &R::staff_name),
                        body_field("posStaffMemberId", &R::pos_staff_member_id, BodyPresence::optional),
                        body_field("notes", &R::notes, BodyPresence::optional),
                        body_field("bookingId", &R::booking_id, BodyPresence::optional),
                        body_field("useEventPricing", &R::use_event_pricing, BodyPresence::defaulted));
}

// The array of the open tabs' views (open_tabs_view_text, what GET /api/tabs
// answers) read back as a `Json`: in the order the database returns the
// tabs; items within a tab by created_at only. At most eleven statements
// whatever the number of tabs and items (one when no tab is open): each
// kind of row is fetched for all tabs at once, the ids passed as one
// parameter, and joined in memory by `tabId`, `tabItemId` and the like.
// Fails with the database's text; a child table or column an older
// database lacks leaves its arrays empty.
std::expected<Json, std::string> collect_open_tabs(Connection& conn);

// The rows of the tab routes.
std::vector<RouteRow> tab_routes();

}  // namespace tavolin::server
