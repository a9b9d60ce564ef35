/*
 * Serves the tablets a snapshot of the campaign tables, and writes a guest count to the tabs of a
 * visit. For the snapshot SQLite builds each list row as one JSON text, which is parsed and
 * gathered under the list's key inside one read transaction; no campaign rule is worked out here.
 * The guest count goes the other way, through run_mutation, and is announced only after that has
 * succeeded and changed a row.
 */
#include "server/routes/campaigns.h"

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/propagate.h"
#include "server/events.h"
#include "server/route_answers.h"
#include "server/routes/core/mutations.h"

#include <optional>
#include <utility>

namespace tavolin::server {
namespace {

constexpr std::string_view kCacheSql = "SELECT data,source_id FROM campaign_cache WHERE id=1";
constexpr std::string_view kVisitsSql =
    "SELECT json_object('id',id,'staff_id',staff_id,'staff_name',staff_name,'guest_count',"
    "guest_count,'table_name',table_name,'revision',revision,'synced_revision',synced_revision) "
    "FROM campaign_visits";
// A NULL is_deleted counts as live. An item never settled has a null order_id; with several
// settlements, LIMIT 1 takes one of them in no stated order. The NOT EXISTS looks at all of them:
// an item settled into order A, which stands, and order B, which is Cancelled, is left out
// altogether and not reported under A.
constexpr std::string_view kItemsSql =
    "SELECT json_object('id',i.id,'product_id',i.product_id,'order_id',(SELECT s.order_id FROM "
    "campaign_settlements s WHERE s.item_id=i.id LIMIT 1),'visit_id',t.campaign_visit_id) FROM "
    "tab_items i JOIN tabs t ON t.id=i.tab_id WHERE COALESCE(i.is_deleted,0)=0 AND "
    "t.campaign_visit_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM campaign_settlements s JOIN "
    "orders o ON o.id=s.order_id WHERE s.item_id=i.id AND o.status IN ('Cancelled','Rejected'))";
constexpr std::string_view kProductsSql =
    "SELECT json_object('item_id',item_id,'product_id',product_id,'category_ids',category_ids) "
    "FROM campaign_products";
constexpr std::string_view kQuantitiesSql =
    "SELECT json_object('item_id',item_id,'ordered_at',ordered_at,'quantity',quantity,'products',"
    "products) FROM campaign_quantity_events ORDER BY id";
// For an unknown tab, or one without a visit, the inner SELECT gives NULL, and a comparison with
// NULL is never true, so no row is touched. SQLite counts a matched row even when its value stays
// the same, so sending the present count again is still a success and not a 404.
constexpr std::string_view kGuestCountSql =
    "UPDATE tabs SET guest_count=? WHERE campaign_visit_id=(SELECT campaign_visit_id FROM tabs "
    "WHERE id=?)";

// One JSON text per row, each parsed, in row order.
std::expected<Json, std::string> fetch_json_rows(Connection& conn, std::string_view sql) {
  auto rows = conn.query(sql);
  RETURN_IF_ERROR(rows);
  Json values = Json::array();
  for (const Row& row : *rows) {
    auto text = row.get_text(0);
    RETURN_IF_ERROR(text);
    auto value = parse_json(*text);
    // One row that does not parse fails the whole list, so a snapshot is never sent with that row
    // silently missing.
    if (!value) return std::unexpected("error decoding a campaign row: " + value.error().describe());
    values.push_back(std::move(*value));
  }
  return values;
}

// A cached text as stored; null without the row. A value that is not text
// (which the table does not admit) fails the snapshot.
std::expected<Json, std::string> cached_text(const std::optional<Row>& row, std::size_t index) {
  if (!row || row->is_null(index)) return Json(nullptr);
  auto text = row->get_text(index);
  RETURN_IF_ERROR(text);
  return Json(std::move(*text));
}

boost::asio::awaitable<Response> get_local_sales_campaigns(AppState state) {
  auto load = [clock = state.clock](Connection& conn) { return collect_local_sales_campaigns(conn, *clock); };
  co_return co_await view_answer(state, std::move(load));
}

// The count is checked before the lock is waited for. No row changed (no
// such tab, or a tab without a visit) is answered after the commit, which
// then changed nothing.
boost::asio::awaitable<Response> set_tab_guest_count(AppState state, std::string tab_id, GuestRequest body) {
  if (body.guest_count < 1) co_return json_error(400, "Enter a positive guest count.");
  MutationPlan plan{{}, MutationForm::transaction, FailurePolicy::verbatim};
  auto update = [tab_id, count = body.guest_count](Connection& conn) -> std::expected<std::int64_t, Failure> {
    auto changed = conn.changes(kGuestCountSql, {count, tab_id});
    if (!changed) return failed(std::move(changed.error()));
    return *changed;
  };
  auto changed = co_await run_mutation(state, std::move(plan), std::move(update));
  if (!changed) co_return std::move(changed.error());
  if (*changed == 0) co_return json_error(404, "Table visit not found.");
  publish_pos_event(state, TabUpdated{tab_id});
  co_return Response::empty(204);
}

}  // namespace

std::expected<Json, std::string> collect_local_sales_campaigns(Connection& conn, const Clock& clock) {
  // The cache row and the four lists are read inside this one transaction so that they describe
  // the same moment. Read separately, the items could belong to a visit that the list read before
  // them does not hold yet.
  auto tx = Transaction::begin(conn, TransactionForm::read);
  RETURN_IF_ERROR(tx);
  auto cache = conn.query_optional(kCacheSql);
  RETURN_IF_ERROR(cache);
  auto data = cached_text(*cache, 0);
  RETURN_IF_ERROR(data);
  auto source_id = cached_text(*cache, 1);
  RETURN_IF_ERROR(source_id);

  Json answer = {{"cache", std::move(*data)}, {"sourceId", std::move(*source_id)}};
  const std::pair<std::string_view, std::string_view> lists[] = {{"visits", kVisitsSql},
                                                                 {"items", kItemsSql},
                                                                 {"products", kProductsSql},
                                                                 {"quantities", kQuantitiesSql}};
  for (const auto& [key, sql] : lists) {
    auto values = fetch_json_rows(conn, sql);
    RETURN_IF_ERROR(values);
    answer[std::string(key)] = std::move(*values);
  }
  auto committed = tx->commit();
  RETURN_IF_ERROR(committed);
  answer["capturedAt"] = rfc3339_utc(clock.system_now());
  return answer;
}

std::vector<RouteRow> campaign_routes() {
  constexpr RouteTier kDevice = RouteTier::device;
  return {
      {"GET", "/api/sales-campaigns/local", kDevice, bind_route(get_local_sales_campaigns)},
      {"PUT", "/api/tabs/:id/guests", kDevice, bind_route(set_tab_guest_count, "id")},
  };
}

}  // namespace tavolin::server
