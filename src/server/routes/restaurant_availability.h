#pragma once
// The portions the restaurant has left, for tablets that mark sold-out and
// short products before a waiter orders them:
//
//   GET /api/restaurant-availability
//     200 [{"countedAt":text|null,"productId":text,"productName":text,
//           "remaining":int|null,"revision":int,"soldOut":bool}, ...]
//
// The rows of `restaurant_availability` of the first `pos_profile` whose
// business type is "Restaurant", joined with `products` (rows of a product
// that no longer exists are left out), by product name byte for byte.
// `soldOut` is true exactly when the stored flag is 1; `remaining` null means
// no count is kept. A failing statement (a missing table included) answers
// 500 with the database's text; so does a row whose columns cannot be read
// by their types. Reads only, without the writer lock or a transaction.
#include "common/db.h"
#include "common/json.h"
#include "server/route_table.h"

#include <expected>
#include <string>
#include <vector>

namespace tavolin::server {

std::expected<Json, std::string> collect_restaurant_availability(Connection& conn);

std::vector<RouteRow> restaurant_availability_routes();

}  // namespace tavolin::server
