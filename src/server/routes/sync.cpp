#include "server/routes/sync.h"

#include "server/routes/mutations.h"
#include "server/routes/row_text.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

namespace tavolin::server {
namespace {

// The statements run in table order; the answer's keys go in byte order.
constexpr auto kKeyOrder = [] {
  std::array<std::size_t, kSyncCatalogStatements.size()> order{};
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
    return kSyncCatalogStatements[a].key < kSyncCatalogStatements[b].key;
  });
  return order;
}();

}  // namespace

std::expected<std::string, std::string> load_sync_catalog(Connection& conn) {
  std::array<std::string, kSyncCatalogStatements.size()> arrays;
  std::size_t size = 2;
  for (std::size_t i = 0; i < kSyncCatalogStatements.size(); ++i) {
    const auto& [key, sql] = kSyncCatalogStatements[i];
    const bool essential = i < 2;  // categories, products
    auto written = essential ? append_rows_json(arrays[i], conn, sql)
                             : append_rows_json_if_present(arrays[i], conn, sql);
    if (!written) return std::unexpected(std::move(written.error()));
    size += key.size() + 4 + arrays[i].size();
  }
  std::string snapshot;
  snapshot.reserve(size);
  snapshot += '{';
  for (std::size_t i : kKeyOrder) {
    if (snapshot.size() > 1) snapshot += ',';
    append_json_string(snapshot, kSyncCatalogStatements[i].key);
    snapshot += ':';
    snapshot += arrays[i];
  }
  snapshot += '}';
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
