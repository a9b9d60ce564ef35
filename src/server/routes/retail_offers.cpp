/*
 * Builds the offer list from four queries that are joined in memory. collect_retail_offers runs
 * the offers query first, since only its failure may turn into an empty array, then groups links
 * and tiers by offer id and copies each group into its offer. The typed readers give nothing on a
 * type mismatch, and the code calling them decides whether that means a fallback or an error.
 */
#include "server/routes/retail_offers.h"

#include "common/propagate.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/core/view_answers.h"

#include <optional>
#include <utility>
#include <variant>

namespace tavolin::server {
namespace {

// collect_retail_offers reads these columns by position, from 0 for id to 14 for mechanic_pending,
// so a column added anywhere but at the end shifts its indexes.
constexpr std::string_view kOffersSql =
    "SELECT id, name, offer_type, is_enabled, start_date, end_date, priority, percent_off, "
    "amount_off, promo_price, trigger_quantity, reward_quantity, updated_at, source, "
    "mechanic_pending FROM retail_offers WHERE is_enabled = 1 AND COALESCE(mechanic_pending, 0) = 0 "
    "ORDER BY priority, id";
constexpr std::string_view kProductLinksSql = "SELECT offer_id, product_id, role FROM retail_offer_products";
constexpr std::string_view kCategoryLinksSql =
    "SELECT offer_id, category_id, role FROM retail_offer_categories";
// Sorting the whole table by quantity also sorts each offer's group, because rows are appended in
// turn: A 5, B 2, A 3 arrive as B 2, A 3, A 5, and A keeps 3, 5.
constexpr std::string_view kTiersSql =
    "SELECT offer_id, quantity, tier_price FROM retail_offer_tiers ORDER BY quantity";

// Typed reads, none when the stored value does not fit the type.
std::optional<std::string> as_text(const Row& row, std::size_t index) {
  const SqlValue& value = row.values()[index];
  // NULL and a mismatch are different outcomes: NULL gives empty text, while a stored integer
  // gives nullopt.
  if (std::holds_alternative<std::monostate>(value)) return std::string();
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}
std::optional<std::int64_t> as_integer(const Row& row, std::size_t index) {
  const SqlValue& value = row.values()[index];
  if (std::holds_alternative<std::monostate>(value)) return std::int64_t{0};
  // A REAL does not fit, not even a whole one: 3.0 gives nullopt.
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  return std::nullopt;
}
std::optional<double> as_real(const Row& row, std::size_t index) {
  const SqlValue& value = row.values()[index];
  if (std::holds_alternative<std::monostate>(value)) return 0.0;
  if (const auto* real = std::get_if<double>(&value)) return *real;
  // Integers are accepted because SQLite can hold a whole amount as one; a stored 5 becomes 5.0.
  if (const auto* number = std::get_if<std::int64_t>(&value)) return static_cast<double>(*number);
  return std::nullopt;
}

// Only a mismatch becomes null here, since the readers have already turned a NULL column into 0 or
// empty text.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A date: null when NULL, empty or unreadable.
Json date_at(const Row& row, std::size_t index) {
  auto text = as_text(row, index);
  if (!text || text->empty()) return nullptr;
  return *text;
}

std::string unreadable(std::string_view table, std::string_view column) {
  return "retail offers: a row of " + std::string(table) + " holds an unreadable " + std::string(column);
}

// Offer id → its entries of one kind, in statement order.
using EntryMap = GroupMap;

// Serves both link tables because their queries share one shape: offer id, linked id, role. The
// two key arguments name the JSON members.
std::expected<EntryMap, std::string> collect_links(Connection& conn, std::string_view sql,
                                                   std::string_view table, std::string_view id_key,
                                                   std::string_view name_key) {
  auto rows = conn.query(sql);
  RETURN_IF_ERROR(rows);
  EntryMap links;
  for (const Row& row : *rows) {
    auto offer_id = as_text(row, 0);
    auto linked_id = as_text(row, 1);
    // The query is not limited to running offers, so an unreadable identifier fails the whole list
    // even when its offer is switched off. A NULL one passes as empty text.
    if (!offer_id || !linked_id) return std::unexpected(unreadable(table, "identifier"));
    Json entry = Json::object();
    entry[std::string(id_key)] = std::move(*linked_id);
    entry[std::string(name_key)] = "";
    // The fallback applies to a mismatched type only; a NULL role is sent as empty text.
    entry["role"] = as_text(row, 2).value_or(std::string("Both"));
    links[*offer_id].push_back(std::move(entry));
  }
  return links;
}

std::expected<EntryMap, std::string> collect_tiers(Connection& conn) {
  auto rows = conn.query(kTiersSql);
  RETURN_IF_ERROR(rows);
  EntryMap tiers;
  for (const Row& row : *rows) {
    auto offer_id = as_text(row, 0);
    auto quantity = as_integer(row, 1);
    auto price = as_real(row, 2);
    // A NULL quantity or price passes as 0.
    if (!offer_id || !quantity || !price) return std::unexpected(unreadable("retail_offer_tiers", "value"));
    tiers[*offer_id].push_back(Json{{"quantity", *quantity}, {"tierPrice", *price}});
  }
  return tiers;
}

// An offer without a group gets an empty vector, so its key is still sent, with an empty array.
std::vector<Json> copy_of(const EntryMap& map, const std::string& id) {
  auto found = map.find(id);
  return found == map.end() ? std::vector<Json>{} : found->second;
}

boost::asio::awaitable<Response> list_retail_offers(AppState state) {
  co_return co_await view_answer(state, collect_retail_offers);
}

}  // namespace

std::expected<Json, std::string> collect_retail_offers(Connection& conn) {
  auto offers = conn.query(kOffersSql);
  if (!offers) {
    // An older database, made before offers or one of their columns existed.
    if (is_missing_schema_error(offers.error())) return Json::array();
    return std::unexpected(std::move(offers.error()));
  }
  auto products = collect_links(conn, kProductLinksSql, "retail_offer_products", "productId", "productName");
  RETURN_IF_ERROR(products);
  auto categories =
      collect_links(conn, kCategoryLinksSql, "retail_offer_categories", "categoryId", "categoryName");
  RETURN_IF_ERROR(categories);
  auto tiers = collect_tiers(conn);
  RETURN_IF_ERROR(tiers);

  Json answer = Json::array();
  for (const Row& row : *offers) {
    auto id = as_text(row, 0);
    auto name = as_text(row, 1);
    auto type = as_text(row, 2);
    // Checked before the offer is built, because the three values are dereferenced there without
    // another test.
    if (!id || !name || !type)
      return std::unexpected(unreadable("retail_offers", "identifier, name or type"));
    // The fallbacks for both flags follow the WHERE clause. A row that passed is_enabled = 1 with
    // a type as_integer refuses, such as a REAL 1.0, still counts as enabled, and an unreadable
    // mechanic_pending counts as not pending.
    const auto enabled = as_integer(row, 3);
    const auto pending = as_integer(row, 14);
    Json offer = {
        {"amountOff", or_null(as_real(row, 8))},
        {"categories", copy_of(*categories, *id)},
        {"endDate", date_at(row, 5)},
        {"id", *id},
        {"isEnabled", !enabled || *enabled != 0},
        {"mechanicPending", pending && *pending != 0},
        {"name", *name},
        {"percentOff", or_null(as_real(row, 7))},
        {"priority", as_integer(row, 6).value_or(0)},
        {"products", copy_of(*products, *id)},
        {"promoPrice", or_null(as_real(row, 9))},
        {"rewardQuantity", or_null(as_integer(row, 11))},
        {"source", as_text(row, 13).value_or(std::string("Manual"))},
        {"startDate", date_at(row, 4)},
        {"tiers", copy_of(*tiers, *id)},
        {"triggerQuantity", or_null(as_integer(row, 10))},
        {"type", *type},
        {"updatedAt", as_text(row, 12).value_or(std::string())},
    };
    answer.push_back(std::move(offer));
  }
  return answer;
}

std::vector<RouteRow> retail_offer_routes() {
  return {{"GET", "/api/retail-offers", RouteTier::device, bind_route(list_retail_offers)}};
}

}  // namespace tavolin::server
