/*
 * Records a tablet's wish to have a tab delivered and reports how the request stands. The POST
 * writes the row under the guard that the tab is open, then hands over to the GET's handler, so
 * both methods share one answer and one place that raises the window event.
 */
#include "server/routes/kitchen.h"

#include "common/propagate.h"
#include "server/events.h"
#include "server/route_answers.h"
#include "server/routes/core/mutations.h"

#include <optional>
#include <utility>

namespace tavolin::server {
namespace {

// Changes one row when the tab has no request or a 'Complete' one. For any other status the WHERE
// fails and the count is 0, which keeps a delivery under way from being restarted.
constexpr std::string_view kUpsertSql =
    "INSERT INTO kitchen_requests (tab_id, status) VALUES (?, 'Pending') ON CONFLICT(tab_id) DO "
    "UPDATE SET status = 'Pending', error = NULL WHERE kitchen_requests.status = 'Complete'";
constexpr std::string_view kStatusSql = "SELECT status, error FROM kitchen_requests WHERE tab_id = ?";

struct KitchenRequest {
  std::string status;
  std::optional<std::string> error;
};

using Found = std::expected<std::optional<KitchenRequest>, std::string>;  // none: no row

// Has three outcomes: an error when the database fails, an empty optional without a row, and
// otherwise the request. A null error column leaves `error` unset, which the answer shows as JSON
// null.
Found read_request(Connection& conn, const std::string& tab_id) {
  auto row = conn.query_optional(kStatusSql, {tab_id});
  RETURN_IF_ERROR(row);
  if (!*row) return std::optional<KitchenRequest>{};
  KitchenRequest request;
  auto status = (*row)->get_text(0);
  RETURN_IF_ERROR(status);
  request.status = std::move(*status);
  if (!(*row)->is_null(1)) {
    auto error = (*row)->get_text(1);
    RETURN_IF_ERROR(error);
    request.error = std::move(*error);
  }
  return std::optional<KitchenRequest>(std::move(request));
}

boost::asio::awaitable<Response> get_kitchen_request_status(AppState state, std::string tab_id) {
  auto read = [tab_id](Connection& conn) { return read_request(conn, tab_id); };
  auto found = co_await with_connection(state.pool, std::move(read));
  if (!found) co_return lan_error_response(std::move(found.error()));
  if (!*found) co_return json_error(404, "Kitchen request not found");
  // Refers into `found`, which must stay alive and unmoved until the answer is built.
  const KitchenRequest& request = **found;
  if (request.status == "Pending") emit_ui_event(state, "kitchen-request", Json{{"tabId", tab_id}});
  Json answer = Json::object();
  answer["error"] = request.error ? Json(*request.error) : Json(nullptr);
  answer["status"] = request.status;
  co_return Response::json(200, answer);
}

boost::asio::awaitable<Response> send_tab_to_kitchen(AppState state, std::string tab_id) {
  MutationPlan plan{Guard::tab_open(tab_id)};
  auto upsert = [tab_id](Connection& conn) -> std::expected<void, Failure> {
    auto changed = conn.changes(kUpsertSql, {tab_id});
    if (!changed) return failed(std::move(changed.error()));
    if (*changed == 1) return {};
    // Nothing written is right only for a request the kitchen still has
    // before it; a missing or finished one was skipped.
    auto request = read_request(conn, tab_id);
    // Read on the writing connection, still under the lock, to learn why the upsert changed
    // nothing.
    if (!request) return failed(std::move(request.error()));
    if (!*request || (*request)->status == "Complete") return failed(changed_rows_error(1, *changed));
    return {};
  };
  auto sent = co_await run_mutation(state, std::move(plan), std::move(upsert));
  if (!sent) co_return std::move(sent.error());
  // Reads the row afresh after the change is done, so the till may already have moved it on and
  // the answer can show "Processing".
  co_return co_await get_kitchen_request_status(std::move(state), std::move(tab_id));
}

}  // namespace

std::vector<RouteRow> kitchen_routes() {
  constexpr RouteTier kDevice = RouteTier::device;
  return {
      {"POST", "/api/tabs/:id/send-to-kitchen", kDevice, bind_route(send_tab_to_kitchen, "id")},
      {"GET", "/api/tabs/:id/send-to-kitchen", kDevice, bind_route(get_kitchen_request_status, "id")},
  };
}

}  // namespace tavolin::server
