#include "server/routes/sync.h"

#include "common/propagate.h"
#include "server/routes/core/row_text.h"
#include "server/routes/core/view_answers.h"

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

// What a pool thread keeps of its snapshot buffer: a venue of about 6,000
// products; a larger snapshot's buffer is freed after the answer is made.
constexpr std::size_t kKeptBufferBytes = std::size_t{4} << 20;

// `{`, `}` and each `"key":` with its comma.
constexpr std::size_t kFrameSize = [] {
  std::size_t size = 2;
  for (const auto& statement : kSyncCatalogStatements) size += statement.key.size() + 4;
  return size;
}();

}  // namespace

std::expected<std::string, std::string> load_sync_catalog(Connection& conn) {
  // The arrays are written in statement order into one buffer that each
  // pool thread keeps for its next snapshot (up to kKeptBufferBytes), then
  // copied once into the answer in key order.
  thread_local std::string arrays;
  arrays.clear();
  struct Release {
    std::string& buffer;
    ~Release() {
      if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
    }
  } release{arrays};
  std::array<std::size_t, kSyncCatalogStatements.size() + 1> starts{};
  for (std::size_t i = 0; i < kSyncCatalogStatements.size(); ++i) {
    const auto& [key, sql] = kSyncCatalogStatements[i];
    const bool essential = i < 2;  // categories, products
    auto written =
        essential ? append_rows_json(arrays, conn, sql) : append_rows_json_if_present(arrays, conn, sql);
    RETURN_IF_ERROR(written);
    starts[i + 1] = arrays.size();
  }
  std::string snapshot;
  snapshot.reserve(arrays.size() + kFrameSize);
  snapshot += '{';
  for (std::size_t i : kKeyOrder) {
    if (snapshot.size() > 1) snapshot += ',';
    append_json_string(snapshot, kSyncCatalogStatements[i].key);
    snapshot += ':';
    snapshot.append(arrays, starts[i], starts[i + 1] - starts[i]);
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
