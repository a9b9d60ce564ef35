/*
 * Turns one query into a JSON array: the handler passes collect_restaurant_availability to
 * view_answer as its callback, and entry_of converts each row. Columns are read by position, so
 * the order in kAvailabilitySql and the indexes in entry_of must change together. The first error
 * ends the work and drops the entries gathered so far.
 */
#include "server/routes/restaurant_availability.h"

#include "common/propagate.h"
#include "server/routes/core/view_answers.h"

#include <optional>
#include <utility>

namespace tavolin::server {
namespace {

// Without a Restaurant profile the subquery gives NULL, the comparison matches no row and the
// answer is an empty array.
constexpr std::string_view kAvailabilitySql =
    "SELECT a.product_id,p.name,a.sold_out,a.remaining,a.revision,a.counted_at FROM "
    "restaurant_availability a JOIN products p ON p.id=a.product_id WHERE a.profile_id=(SELECT id "
    "FROM pos_profile WHERE business_type='Restaurant' LIMIT 1) ORDER BY p.name";

template <class T>
using Read = std::expected<T, std::string>;

Read<std::string> text_at(const Row& row, std::size_t index) {
  if (row.is_null(index)) return std::string();
  return row.get_text(index);
}
Read<std::int64_t> integer_at(const Row& row, std::size_t index) {
  if (row.is_null(index)) return std::int64_t{0};
  return row.get_int(index);
}
// Unlike text_at and integer_at, this keeps NULL apart from a real value: a remaining of 0 is sent
// as 0, a NULL one as null.
Read<Json> nullable_at(const Row& row, std::size_t index, bool integer) {
  if (row.is_null(index)) return Json(nullptr);
  if (integer) {
    auto value = row.get_int(index);
    RETURN_IF_ERROR(value);
    return Json(*value);
  }
  auto value = row.get_text(index);
  RETURN_IF_ERROR(value);
  return Json(std::move(*value));
}

Read<Json> entry_of(const Row& row) {
  auto product_id = text_at(row, 0);
  RETURN_IF_ERROR(product_id);
  auto name = text_at(row, 1);
  RETURN_IF_ERROR(name);
  // A NULL flag becomes 0 here and so gives soldOut false, as does a stored 2.
  auto sold_out = integer_at(row, 2);
  RETURN_IF_ERROR(sold_out);
  auto remaining = nullable_at(row, 3, true);
  RETURN_IF_ERROR(remaining);
  auto revision = integer_at(row, 4);
  RETURN_IF_ERROR(revision);
  auto counted_at = nullable_at(row, 5, false);
  RETURN_IF_ERROR(counted_at);
  return Json{{"countedAt", std::move(*counted_at)},
              {"productId", std::move(*product_id)},
              {"productName", std::move(*name)},
              {"remaining", std::move(*remaining)},
              {"revision", *revision},
              {"soldOut", *sold_out == 1}};
}

boost::asio::awaitable<Response> list_restaurant_availability(AppState state) {
  co_return co_await view_answer(state, collect_restaurant_availability);
}

}  // namespace

std::expected<Json, std::string> collect_restaurant_availability(Connection& conn) {
  auto rows = conn.query(kAvailabilitySql);
  RETURN_IF_ERROR(rows);
  Json entries = Json::array();
  for (const Row& row : *rows) {
    auto entry = entry_of(row);
    RETURN_IF_ERROR(entry);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<RouteRow> restaurant_availability_routes() {
  return {
      {"GET", "/api/restaurant-availability", RouteTier::device, bind_route(list_restaurant_availability)}};
}

}  // namespace tavolin::server
