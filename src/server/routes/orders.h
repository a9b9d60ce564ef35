#pragma once
// Order routes a device may reach. Closing an order settles money, which
// only the till does: devices are always told to finish at the till.
//
//   POST /api/tabs/:id/close and POST /api/tabs/:tabId/bills/:billId/close:
//   409 "Complete payment at the till" through json_error; reads nothing of
//   the request. Device tier.
#include "server/route_table.h"

#include <vector>

namespace tavolin::server {

std::vector<RouteRow> order_routes();

}  // namespace tavolin::server
