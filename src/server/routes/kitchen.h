#pragma once
// Kitchen requests: a tablet asks the till to deliver a tab's unsent items
// to the kitchen, and follows the request. One row per tab in the shared
// table `kitchen_requests` (tab_id, status, error); the till's interface
// does the delivery and sets "Processing", "Complete", "Pending" or
// "Failed" (with `error`). These routes never set those, never delete a row.
//
//   POST /api/tabs/:id/send-to-kitchen  under DB_WRITE_LOCK on an open tab:
//        a new request, or a "Complete" one restarted, becomes "Pending"
//        with no error; "Pending", "Processing", "Failed" (and any other
//        status) stay as they are; a new or "Complete" one left unwritten
//        (a trigger skipped it) fails as a failed write. Then answers as the
//        GET does. No point-of-sale event and no tab `updated_at`.
//   GET  /api/tabs/:id/send-to-kitchen  the row as {"error":text|null,
//        "status":text}, 404 "Kitchen request not found" without one (the tab
//        itself is not looked up). A "Pending" request raises the window
//        event "kitchen-request" {"tabId"} on every read, so the till hears
//        of waiting work again while tablets poll.
// Device tier; neither reads a body.
#include "server/route_table.h"

#include <vector>

namespace tavolin::server {

std::vector<RouteRow> kitchen_routes();

}  // namespace tavolin::server
