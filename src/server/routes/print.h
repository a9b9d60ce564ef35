#pragma once
// Print requests from devices. Tickets and receipts leave from the till's
// own printers and configuration, so a device's request is read (a body that
// cannot be read is still refused as such) and then declined with 409:
//
//   POST /api/print/kitchen-ticket  409 "Update the tablet to send saved tabs
//                                   through the host kitchen configuration"
//   POST /api/print/receipt         409 "Issue receipts at the till"
//
// Device tier.
#include "server/route_table.h"

#include <vector>

namespace tavolin::server {

std::vector<RouteRow> print_routes();

}  // namespace tavolin::server
