#include "server/routes/sync.h"

#include "server/routes/mutations.h"
#include "server/routes/row_json.h"

#include <string>
#include <utility>

namespace tavolin::server {

std::expected<Json, std::string> load_sync_catalog(Connection& conn) {
  Json snapshot = Json::object();
  for (std::size_t i = 0; i < kSyncCatalogStatements.size(); ++i) {
    const auto& [key, sql] = kSyncCatalogStatements[i];
    const bool essential = i < 2;  // categories, products
    auto rows = essential ? query_json_objects(conn, sql) : query_json_objects_if_present(conn, sql);
    if (!rows) return std::unexpected(std::move(rows.error()));
    snapshot[std::string(key)] = Json(std::move(*rows));
  }
  return snapshot;
}

namespace {

boost::asio::awaitable<Response> get_sync_catalog(AppState state) {
  co_return co_await view_answer(state, load_sync_catalog);
}

}  // namespace

std::vector<RouteRow> sync_routes() {
  return {
      {"GET", "/api/sync/catalog", RouteTier::device, bind_route(get_sync_catalog)},
  };
}

}  // namespace tavolin::server
