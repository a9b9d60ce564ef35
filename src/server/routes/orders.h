#pragma once
// Order routes a device may reach. Closing an order settles money, which
// only the till does: devices are always told to finish at the till.
#include "server/http.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>

namespace tavolin::server {

// POST /api/tabs/:id/close and POST /api/tabs/:tabId/bills/:billId/close:
// 409 "Complete payment at the till" through json_error; reads nothing of
// the request.
boost::asio::awaitable<Response> close_order(Request request);

// Registers the routes above as device-tier routes.
void register_order_routes(Router& router);

}  // namespace tavolin::server
