#include "server/routes/print.h"

#include "server/answers.h"
#include "server/body_reader.h"

#include <string_view>

namespace tavolin::server {
namespace {

Response decline_after_reading(const Request& request, std::string_view text) {
  auto body = read_json_value(request);
  if (!body) return std::move(body.error());
  return json_error(409, text);
}

}  // namespace

boost::asio::awaitable<Response> print_kitchen_ticket(Request request) {
  Response answer = decline_after_reading(
      request, "Update the tablet to send saved tabs through the host kitchen configuration");
  co_return answer;
}

boost::asio::awaitable<Response> print_receipt(Request request) {
  Response answer = decline_after_reading(request, "Issue receipts at the till");
  co_return answer;
}

void register_print_routes(Router& router) {
  router.add("POST", "/api/print/kitchen-ticket", print_kitchen_ticket, RouteTier::device);
  router.add("POST", "/api/print/receipt", print_receipt, RouteTier::device);
}

}  // namespace tavolin::server
