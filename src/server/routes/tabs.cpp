#include "server/routes/tabs.h"

#include "server/answers.h"
#include "server/routes/helpers.h"
#include "server/routes/tab_dto.h"

#include <optional>
#include <utility>

namespace tavolin::server {

std::expected<Json, std::string> collect_open_tabs(Connection& conn) {
  auto tabs = query_json_objects(conn, kOpenTabsSql, {}, DinerText::as_null);
  if (!tabs) return std::unexpected(std::move(tabs.error()));
  Json answer = Json::array();
  if (tabs->empty()) return answer;

  const auto tab_ids = collect_ids(*tabs);
  auto items = query_children_in(conn, kOpenTabItemsSql, tab_ids, kOpenTabItemsSuffix);
  if (!items) return std::unexpected(std::move(items.error()));
  if (auto attached = attach_item_children(conn, *items); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  auto bills = query_children_in(conn, kOpenTabBillsSql, tab_ids, kOpenTabBillsSuffix);
  if (!bills) return std::unexpected(std::move(bills.error()));
  auto notices = query_children_in(conn, kOpenTabNoticesSql, tab_ids);
  if (!notices) return std::unexpected(std::move(notices.error()));

  GroupMap items_by_tab;
  group_by(items_by_tab, std::move(*items), "tabId");
  GroupMap bills_by_tab;
  group_by(bills_by_tab, std::move(*bills), "tabId");
  GroupMap notices_by_tab;
  group_by(notices_by_tab, std::move(*notices), "tabId");

  for (Json& tab : *tabs) {
    auto tab_items = take_group(items_by_tab, tab);
    auto tab_bills = take_group(bills_by_tab, tab);
    auto tab_notices = take_group(notices_by_tab, tab);
    add_bill_totals(tab_bills, tab_items);
    tab["subTotal"] = amount_json(items_subtotal(tab_items));
    tab["items"] = Json(std::move(tab_items));
    tab["bills"] = Json(std::move(tab_bills));
    tab["allergenNotices"] = Json(std::move(tab_notices));
    answer.push_back(std::move(tab));
  }
  return answer;
}

// The answer text is written on the blocking pool too: the views are built,
// written and freed on one thread, and the io thread only sends the text.
boost::asio::awaitable<Response> list_open_tabs(AppState state) {
  auto collect = [](Connection& conn) -> std::expected<Response, std::string> {
    auto tabs = collect_open_tabs(conn);
    if (!tabs) return std::unexpected(std::move(tabs.error()));
    return Response::json(200, *tabs);
  };
  auto answer = co_await with_connection(state.pool, std::move(collect));
  if (!answer) co_return json_error(500, answer.error());
  co_return std::move(*answer);
}

boost::asio::awaitable<Response> get_tab(AppState state, std::string tab_id) {
  // None: no such tab. The route reads the row itself so that an unknown
  // tab is "Not found" here rather than the loader's "Tab not found".
  using View = std::expected<std::optional<Response>, std::string>;
  auto read = [tab_id = std::move(tab_id)](Connection& conn) -> View {
    auto row = conn.query_optional(kTabSql, {tab_id});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Response>{};
    auto tab = row_to_json_object(**row, DinerText::as_null);
    if (!tab) return std::unexpected(std::move(tab.error()));
    auto view = build_tab_dto(conn, std::move(*tab));
    if (!view) return std::unexpected(std::move(view.error()));
    return std::optional<Response>{Response::json(200, *view)};
  };
  auto view = co_await with_connection(state.pool, std::move(read));
  if (!view) co_return json_error(500, view.error());
  if (!*view) co_return json_error(404, "Not found");
  co_return std::move(**view);
}

void register_tab_routes(Router& router, std::shared_ptr<const AppState> state) {
  router.add(
      "GET", "/api/tabs", [state](Request) { return list_open_tabs(*state); }, RouteTier::device);
  router.add(
      "GET", "/api/tabs/:id",
      [state](Request request) { return get_tab(*state, std::move(request.params["id"])); },
      RouteTier::device);
}

}  // namespace tavolin::server
