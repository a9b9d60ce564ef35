#pragma once
// Sales campaigns on the tablets, and the guest count of a table visit.
//
//   GET /api/sales-campaigns/local
//     200 {"cache":text|null,"capturedAt":time,"items":[..],"products":[..],
//          "quantities":[..],"sourceId":text|null,"visits":[..]}
//   PUT /api/tabs/:id/guests   body GuestRequest {"guestCount": integer >= 1}
//     204; 400 "Enter a positive guest count."; 404 "Table visit not found."
//
// The snapshot is one read transaction (no writer lock) over the campaign
// tables the till's interface keeps: the cached campaign definitions as
// stored (not parsed), the visits, the live items of every tab of a visit
// (less those settled into a cancelled or rejected order), the items'
// campaign products and the quantity events in the order recorded. Each
// list element is built by the database (json_object, snake_case keys) and
// written with its keys in byte order; columns holding JSON text stay texts.
// The tablet does the counting. Any failing statement (a missing table
// included) answers 500 with the database's text.
//
// The guest count goes on every tab of the addressed tab's visit, open or
// closed, in one transaction under DB_WRITE_LOCK; the interface's triggers
// carry it into the visit. One TabUpdated, for the addressed tab. Database
// failures: 500 with their text.
#include "common/clock.h"
#include "common/db.h"
#include "common/json.h"
#include "server/body_reader.h"
#include "server/route_table.h"

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

namespace tavolin::server {

struct GuestRequest {
  std::int64_t guest_count = 0;
};

constexpr auto body_fields(std::type_identity<GuestRequest>) {
  return body_record<GuestRequest>("GuestRequest", body_field("guestCount", &GuestRequest::guest_count));
}

// The snapshot, in a read transaction on `conn`, stamped by `clock` after it.
std::expected<Json, std::string> collect_local_sales_campaigns(Connection& conn, const Clock& clock);

std::vector<RouteRow> campaign_routes();

}  // namespace tavolin::server
