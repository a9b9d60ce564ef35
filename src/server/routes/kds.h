#pragma once
// Kitchen display screens: the open tickets with their lines, and the cook's
// actions on them. The tickets, lines and line extras are created only by
// the till's interface (when it delivers a tab's kitchen request, closes a
// tab or bill with unsent items, takes an order of its own, or voids an item
// already shown); these routes read them and change statuses, and never
// touch the tab or its items. Device tier.
//
//   GET  /api/kds/tickets
//        200, a JSON array of the tickets in status New, InProgress or Ready
//        by `created_at` (as text), each converted by row_to_json_object with
//        `items`: its lines by `course_group_sort_order` then insertion
//        order, each with `extras` in the order the database gives them.
//        Three statements at most whatever the number of tickets and lines
//        (one when no ticket is open): the id lists go in as one parameter
//        each (id_list_param) and the rows are joined in memory. Any failing
//        statement answers 500 with the database's text: a screen is never
//        shown tickets without their lines. A line whose stored diner text
//        does not parse shows `diner` null and everything else.
//   POST /api/kds/tickets/:id/bump
//        the ticket 'Bumped' (from any status, again too), one statement
//        under DB_WRITE_LOCK; 200 empty and KdsTicketBumped; 404 "Not found".
//   PUT  /api/kds/tickets/:ticket_id/items/:item_id/status
//        body UpdateKdsItemStatusRequest; "Fired", "Preparing" or "Ready"
//        (exactly) sets the line's status and its fired_at, started_at or
//        ready_at, in one transaction under DB_WRITE_LOCK, then the ticket
//        follows its lines: 'Ready' once no line that is not voided is
//        unfinished (whatever its status was, Bumped too), otherwise 'New'
//        becomes 'InProgress'. 200 empty; KdsTicketUpdated when it became
//        ready, then KdsItemStatusChanged. 400 "Invalid status. Must be
//        Fired, Preparing, or Ready." before the lock; 404 "KDS ticket item
//        not found" for no such line on that ticket.
// Database failures of the changes answer 500 with the database's text.
// Requests are stamped once, before the lock: RFC 3339 UTC.
#include "common/db.h"
#include "server/body_reader.h"
#include "server/route_table.h"

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavolin::server {

struct UpdateKdsItemStatusRequest {
  std::string status;
};

constexpr auto body_fields(std::type_identity<UpdateKdsItemStatusRequest>) {
  using R = UpdateKdsItemStatusRequest;
  return body_record<R>("UpdateKdsItemStatusRequest", body_field("status", &R::status));
}

inline constexpr std::string_view kKdsLogTarget = "tavolin_epos_lib::server::routes::kds";
inline constexpr std::string_view kKdsTicketsSql =
    "SELECT * FROM kds_tickets WHERE status IN ('New', 'InProgress', 'Ready') ORDER BY created_at ASC";
inline constexpr std::string_view kKdsItemsSql =
    "SELECT * FROM kds_ticket_items WHERE kds_ticket_id IN (SELECT value FROM json_each(?)) "
    "ORDER BY course_group_sort_order ASC, rowid ASC";
inline constexpr std::string_view kKdsExtrasSql =
    "SELECT * FROM kds_ticket_item_extras WHERE kds_ticket_item_id IN (SELECT value FROM "
    "json_each(?))";

// The ticket list of GET /api/kds/tickets as JSON text, on `conn` outside
// any transaction; the database's text when a statement fails. The rows are
// written straight into the text (row_text.h) and joined by their ids'
// texts: the bytes of write_json on the tickets of row_to_json_object with
// their `items` and `extras` attached (take_group's rules).
std::expected<std::string, std::string> kds_tickets_text(Connection& conn);

std::vector<RouteRow> kds_routes();

}  // namespace tavolin::server
