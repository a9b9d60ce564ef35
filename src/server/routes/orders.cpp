/*
 * Builds two table rows that refuse with one shared constant, so the tab and bill paths cannot
 * drift apart in wording.
 */
#include "server/routes/orders.h"

namespace tavolin::server {

std::vector<RouteRow> order_routes() {
  constexpr std::string_view kAtTheTill = "Complete payment at the till";
  return {
      {"POST", "/api/tabs/:id/close", RouteTier::device, refuse(409, kAtTheTill)},
      {"POST", "/api/tabs/:tabId/bills/:billId/close", RouteTier::device, refuse(409, kAtTheTill)},
  };
}

}  // namespace tavolin::server
