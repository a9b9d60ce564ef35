#pragma once
// The venue's layout as paired devices read it, and the table allocations
// they may change, under /api behind the device gate.
//
// Reading (one statement on the pool, no lock, no transaction):
//   GET /api/tables, GET /api/tables/summary
//                           table objects by sort_order, inactive ones too
//   GET /api/table-sections rows by sort_order, name
//   GET /api/floor-plans    floor-plan objects by sort_order
//   GET /api/pos-profile    the first profile row; 404 "Not found" without one
// A failing statement is answered 500 with the database's text.
//
// Allocations. A table's staff is stored in `tables.allocated_staff_ids` as
// the compact JSON array of the staff ids, in the order sent ("[]" for
// none). A request's staff list is the text elements of its `staffIds`
// array; anything else in it is dropped, and a body without such an array
// means no staff.
//   PUT    /api/table-allocations/:tableId  200 empty; 404 "Not found"; 500
//          with the database's text
//   POST   /api/table-allocations/bulk      {"allocations":[{"tableId","staffIds"}]},
//          at most kMaxBulkAllocations elements, in one transaction; 200 empty;
//          400 "Missing allocations array" / "Too many allocations"; 500
//          "Could not save table allocations" (the database's text logged)
//   DELETE /api/table-allocations           every table "[]"; 200 empty
// Each change holds DB_WRITE_LOCK only around its statements and publishes
// after releasing it: AllocationChanged per table set (also for a bulk entry
// that names no table), AllocationsCleared for the clearing.
#include "common/json.h"
#include "server/route_table.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tavolin::server {

inline constexpr std::size_t kMaxBulkAllocations = 500;

// The stored text of a staff list: compact JSON, non-ASCII as UTF-8.
std::string staff_ids_text(const std::vector<std::string>& staff_ids);

std::vector<RouteRow> venue_routes();

}  // namespace tavolin::server
