#include "server/routes/tab_dto.h"

#include <cmath>
#include <utility>

namespace tavolin::server {
namespace {

// The statements of the views, in the order they run.
constexpr std::string_view kTabSql = "SELECT * FROM tabs WHERE id = ?";
constexpr std::string_view kTabItemsSql =
    "SELECT * FROM tab_items WHERE tab_id = ? AND is_deleted = 0 ORDER BY created_at ASC, id ASC";
constexpr std::string_view kItemExtrasSql =
    "SELECT * FROM tab_item_extras WHERE tab_item_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kSelectionsSql =
    "SELECT * FROM tab_meal_deal_selections WHERE tab_item_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kSelectionExtrasSql =
    "SELECT * FROM tab_meal_deal_selection_extras WHERE tab_meal_deal_selection_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kOverridesSql =
    "SELECT * FROM tab_item_allergen_overrides WHERE tab_item_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellsSql =
    "SELECT * FROM tab_combo_upsells WHERE tab_item_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellItemsSql =
    "SELECT * FROM tab_combo_upsell_items WHERE tab_combo_upsell_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellItemExtrasSql =
    "SELECT * FROM tab_combo_upsell_item_extras WHERE tab_combo_upsell_item_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kNoticesSql = "SELECT * FROM tab_allergen_notices WHERE tab_id = ?";
constexpr std::string_view kTabBillsSql =
    "SELECT * FROM bills WHERE tab_id = ? ORDER BY created_at ASC";
constexpr std::string_view kBillSql = "SELECT * FROM bills WHERE id = ?";
constexpr std::string_view kBillSubtotalSql =
    "SELECT COALESCE(SUM(line_total - COALESCE(discount_amount, 0)), 0) FROM tab_items "
    "WHERE bill_id = ? AND is_deleted = 0";
constexpr std::string_view kBillCountSql =
    "SELECT COUNT(*) FROM tab_items WHERE bill_id = ? AND is_deleted = 0";

double number_member(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  return value.is_number() ? value.get<double>() : 0;
}

bool on_bill(const Json& item, std::string_view bill_id) {
  if (!item.is_object()) return false;
  auto found = item.find("billId");
  return found != item.end() && found->is_string() &&
         found->get_ref<const std::string&>() == bill_id;
}

}  // namespace

double item_net_amount(const Json& item) {
  return number_member(item, "lineTotal") - number_member(item, "discountAmount");
}

double items_subtotal(const std::vector<Json>& items) {
  double sum = -0.0;
  for (const Json& item : items) sum += item_net_amount(item);
  return sum;
}

double bill_items_subtotal(const std::vector<Json>& items, std::string_view bill_id) {
  double sum = -0.0;
  for (const Json& item : items) {
    if (on_bill(item, bill_id)) sum += item_net_amount(item);
  }
  return sum;
}

std::int64_t bill_item_count(const std::vector<Json>& items, std::string_view bill_id) {
  std::int64_t count = 0;
  for (const Json& item : items) count += on_bill(item, bill_id) ? 1 : 0;
  return count;
}

Json amount_json(double amount) { return std::isfinite(amount) ? Json(amount) : Json(nullptr); }

std::expected<std::vector<Json>, std::string> query_child_rows(Connection& conn,
                                                               std::string_view sql,
                                                               const std::vector<SqlValue>& params) {
  auto rows = query_json_objects(conn, sql, params, DinerText::as_null);
  if (!rows && is_missing_schema_error(rows.error())) return std::vector<Json>{};
  return rows;
}

std::expected<std::vector<Json>, std::string> query_children_in(Connection& conn,
                                                                std::string_view sql,
                                                                const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<Json>{};
  return query_child_rows(conn, sql, {id_list_param(ids)});
}

void add_bill_totals(std::vector<Json>& bills, const std::vector<Json>& items) {
  for (Json& bill : bills) {
    if (!bill.is_object()) continue;
    const std::string id = text_member(bill, "id").value_or(std::string());
    bill["subTotal"] = amount_json(bill_items_subtotal(items, id));
    bill["itemCount"] = bill_item_count(items, id);
  }
}

std::expected<GroupMap, std::string> load_combo_upsells(Connection& conn,
                                                        const std::vector<std::string>& item_ids) {
  GroupMap by_item;
  if (item_ids.empty()) return by_item;
  auto upsells = query_children_in(conn, kUpsellsSql, item_ids);
  if (!upsells) return std::unexpected(std::move(upsells.error()));
  auto upsell_items = query_children_in(conn, kUpsellItemsSql, collect_ids(*upsells));
  if (!upsell_items) return std::unexpected(std::move(upsell_items.error()));
  auto extras = query_children_in(conn, kUpsellItemExtrasSql, collect_ids(*upsell_items));
  if (!extras) return std::unexpected(std::move(extras.error()));

  GroupMap extras_by_upsell_item;
  group_by(extras_by_upsell_item, std::move(*extras), "tabComboUpsellItemId");
  GroupMap items_by_upsell;
  group_by(items_by_upsell, attach_children(std::move(*upsell_items), extras_by_upsell_item, "extras"),
           "tabComboUpsellId");
  group_by(by_item, attach_children(std::move(*upsells), items_by_upsell, "items"), "tabItemId");
  return by_item;
}

// Hangs the four child arrays on every item: statements 2 to 8 of the view,
// each for all items at once.
std::expected<void, std::string> attach_item_children(Connection& conn, std::vector<Json>& items) {
  const auto item_ids = collect_ids(items);
  auto extras = query_children_in(conn, kItemExtrasSql, item_ids);
  if (!extras) return std::unexpected(std::move(extras.error()));
  auto selections = query_children_in(conn, kSelectionsSql, item_ids);
  if (!selections) return std::unexpected(std::move(selections.error()));
  auto selection_extras = query_children_in(conn, kSelectionExtrasSql, collect_ids(*selections));
  if (!selection_extras) return std::unexpected(std::move(selection_extras.error()));
  auto overrides = query_children_in(conn, kOverridesSql, item_ids);
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  auto upsells = load_combo_upsells(conn, item_ids);
  if (!upsells) return std::unexpected(std::move(upsells.error()));

  GroupMap extras_by_item;
  group_by(extras_by_item, std::move(*extras), "tabItemId");
  GroupMap extras_by_selection;
  group_by(extras_by_selection, std::move(*selection_extras), "tabMealDealSelectionId");
  GroupMap selections_by_item;
  group_by(selections_by_item,
           attach_children(std::move(*selections), extras_by_selection, "extras"), "tabItemId");
  GroupMap overrides_by_item;
  group_by(overrides_by_item, std::move(*overrides), "tabItemId");

  for (Json& item : items) {
    auto item_extras = take_group(extras_by_item, item);
    auto item_selections = take_group(selections_by_item, item);
    auto item_upsells = take_group(*upsells, item);
    auto item_overrides = take_group(overrides_by_item, item);
    if (!item.is_object()) continue;
    item["extras"] = Json(std::move(item_extras));
    item["mealDealSelections"] = Json(std::move(item_selections));
    item["comboUpsells"] = Json(std::move(item_upsells));
    item["allergenOverrides"] = Json(std::move(item_overrides));
  }
  return {};
}

std::expected<TabDto, std::string> build_tab_dto(Connection& conn, Json tab) {
  const std::string tab_id = text_member(tab, "id").value_or(std::string());
  auto items = query_json_objects(conn, kTabItemsSql, {tab_id}, DinerText::as_null);
  if (!items) return std::unexpected(std::move(items.error()));
  if (auto attached = attach_item_children(conn, *items); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  const double sub_total = items_subtotal(*items);
  auto notices = query_child_rows(conn, kNoticesSql, {tab_id});
  if (!notices) return std::unexpected(std::move(notices.error()));
  auto bills = query_child_rows(conn, kTabBillsSql, {tab_id});
  if (!bills) return std::unexpected(std::move(bills.error()));
  add_bill_totals(*bills, *items);

  tab["items"] = Json(std::move(*items));
  tab["bills"] = Json(std::move(*bills));
  tab["allergenNotices"] = Json(std::move(*notices));
  tab["subTotal"] = amount_json(sub_total);
  return tab;
}

std::expected<std::optional<TabDto>, std::string> find_tab_dto(Connection& conn,
                                                               std::string_view tab_id) {
  auto row = conn.query_optional(kTabSql, {std::string(tab_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<TabDto>();
  auto tab = row_to_json_object(**row, DinerText::as_null);
  if (!tab) return std::unexpected(std::move(tab.error()));
  auto view = build_tab_dto(conn, std::move(*tab));
  if (!view) return std::unexpected(std::move(view.error()));
  return std::optional<TabDto>(std::move(*view));
}

std::expected<TabDto, std::string> load_tab_dto(Connection& conn, std::string_view tab_id) {
  auto view = find_tab_dto(conn, tab_id);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return std::unexpected(std::string("Tab not found"));
  return std::move(**view);
}

std::expected<BillDto, std::string> load_bill_dto(Connection& conn, std::string_view bill_id) {
  const std::vector<SqlValue> params = {std::string(bill_id)};
  auto row = conn.query_optional(kBillSql, params);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string("Bill not found"));
  auto bill = row_to_json_object(**row, DinerText::as_null);
  if (!bill) return std::unexpected(std::move(bill.error()));

  // Read as a view's children: an older database gives 0, anything else fails.
  auto scalar = [&](std::string_view sql) -> std::expected<std::optional<SqlValue>, std::string> {
    auto value = conn.query_optional(sql, params);
    if (!value) {
      if (is_missing_schema_error(value.error())) return std::nullopt;
      return std::unexpected(std::move(value.error()));
    }
    if (!*value || (*value)->size() == 0) return std::nullopt;
    return (*value)->values()[0];
  };
  auto sum = scalar(kBillSubtotalSql);
  if (!sum) return std::unexpected(std::move(sum.error()));
  auto count = scalar(kBillCountSql);
  if (!count) return std::unexpected(std::move(count.error()));

  double sub_total = 0.0;
  if (*sum) {
    if (const auto* real = std::get_if<double>(&**sum)) sub_total = *real;
    if (const auto* integer = std::get_if<std::int64_t>(&**sum)) sub_total = static_cast<double>(*integer);
  }
  std::int64_t item_count = 0;
  if (*count) {
    if (const auto* integer = std::get_if<std::int64_t>(&**count)) item_count = *integer;
  }
  (*bill)["subTotal"] = amount_json(sub_total);
  (*bill)["itemCount"] = item_count;
  return std::move(*bill);
}

boost::asio::awaitable<std::expected<TabDto, std::string>> load_tab_dto(const AppState& state,
                                                                         std::string tab_id) {
  auto load = [tab_id = std::move(tab_id)](Connection& conn) { return load_tab_dto(conn, tab_id); };
  co_return co_await with_connection(state.pool, std::move(load));
}

boost::asio::awaitable<std::expected<TabDto, std::string>> build_tab_dto(const AppState& state,
                                                                          Json tab) {
  auto build = [tab = std::move(tab)](Connection& conn) mutable {
    return build_tab_dto(conn, std::move(tab));
  };
  co_return co_await with_connection(state.pool, std::move(build));
}

boost::asio::awaitable<std::expected<BillDto, std::string>> load_bill_dto(const AppState& state,
                                                                           std::string bill_id) {
  auto load = [bill_id = std::move(bill_id)](Connection& conn) {
    return load_bill_dto(conn, bill_id);
  };
  co_return co_await with_connection(state.pool, std::move(load));
}

}  // namespace tavolin::server
