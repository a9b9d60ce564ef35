#include "server/routes/sync.h"

#include "common/propagate.h"
#include "server/routes/core/row_text.h"
#include "server/routes/core/view_answers.h"

#include <algorithm>
#include <atomic>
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

// `{`, `}` and each `"key":` with its comma.
constexpr std::size_t kFrameSize = [] {
  std::size_t size = 2;
  for (const auto& statement : kSyncCatalogStatements) size += statement.key.size() + 4;
  return size;
}();

// Appends the array of statement `i`; `categories` and `products` fail on
// any failure, the others give "[]" for a missing table or column.
std::expected<void, std::string> append_array(std::string& out, Connection& conn, std::size_t i) {
  const std::string_view sql = kSyncCatalogStatements[i].sql;
  return i < 2 ? append_rows_json(out, conn, sql) : append_rows_json_if_present(out, conn, sql);
}

// The failure the statements give in table order, once statement `failed`,
// the `ran`-th in key order, has failed with `error`: the statements listed
// before it that have not run yet may fail first.
std::string first_failure(Connection& conn, std::size_t failed, std::size_t ran, std::string error) {
  std::string scratch;
  for (std::size_t i = 0; i < failed; ++i) {
    const auto position = std::find(kKeyOrder.begin(), kKeyOrder.end(), i) - kKeyOrder.begin();
    if (static_cast<std::size_t>(position) <= ran) continue;  // it ran, and did not fail
    if (auto written = append_array(scratch, conn, i); !written) return std::move(written.error());
  }
  return error;
}

}  // namespace

std::expected<std::string, std::string> load_sync_catalog(Connection& conn) {
  // Written in key order straight into the answer, with the room of the
  // last snapshot on any thread: no copy of the arrays, and the text seldom
  // grows (room not used is never touched).
  static std::atomic<std::size_t> last_size{0};
  const std::size_t last = last_size.load(std::memory_order_relaxed);
  std::string snapshot;
  snapshot.reserve(std::max(last + last / 16, kFrameSize));
  snapshot += '{';
  for (std::size_t k = 0; k < kKeyOrder.size(); ++k) {
    const std::size_t i = kKeyOrder[k];
    if (k > 0) snapshot += ',';
    append_json_string(snapshot, kSyncCatalogStatements[i].key);
    snapshot += ':';
    if (auto written = append_array(snapshot, conn, i); !written) {
      return std::unexpected(first_failure(conn, i, k, std::move(written.error())));
    }
  }
  snapshot += '}';
  last_size.store(snapshot.size(), std::memory_order_relaxed);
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
