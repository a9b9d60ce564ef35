#include "server/routes/orders.h"

#include "server/answers.h"

namespace tavolin::server {

boost::asio::awaitable<Response> close_order(Request) {
  Response answer = json_error(409, "Complete payment at the till");
  co_return answer;
}

void register_order_routes(Router& router) {
  router.add("POST", "/api/tabs/:id/close", close_order, RouteTier::device);
  router.add("POST", "/api/tabs/:tabId/bills/:billId/close", close_order, RouteTier::device);
}

}  // namespace tavolin::server
