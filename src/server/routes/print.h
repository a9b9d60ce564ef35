#pragma once
// Print requests from devices. Tickets and receipts leave from the till's
// own printers and configuration, so a device's request is read (a body that
// cannot be read is still refused as such) and then declined with 409.
#include "server/http.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>

namespace tavolin::server {

// POST /api/print/kitchen-ticket: 409 "Update the tablet to send saved tabs
// through the host kitchen configuration".
boost::asio::awaitable<Response> print_kitchen_ticket(Request request);

// POST /api/print/receipt: 409 "Issue receipts at the till".
boost::asio::awaitable<Response> print_receipt(Request request);

// Registers the routes above as device-tier routes.
void register_print_routes(Router& router);

}  // namespace tavolin::server
