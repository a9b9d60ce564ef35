/*
 * Registers two coroutines that do no work of their own and return a fixed refusal.
 */
#include "server/routes/print.h"

#include "server/route_answers.h"

namespace tavolin::server {
namespace {

// Both arguments stay unnamed here and in print_receipt because the answer depends on neither the
// state nor the body.
boost::asio::awaitable<Response> print_kitchen_ticket(SharedState, Json) {
  co_return json_error(409, "Update the tablet to send saved tabs through the host kitchen configuration");
}

boost::asio::awaitable<Response> print_receipt(SharedState, Json) {
  co_return json_error(409, "Issue receipts at the till");
}

}  // namespace

std::vector<RouteRow> print_routes() {
  return {
      {"POST", "/api/print/kitchen-ticket", RouteTier::device, bind_route(print_kitchen_ticket)},
      {"POST", "/api/print/receipt", RouteTier::device, bind_route(print_receipt)},
  };
}

}  // namespace tavolin::server
