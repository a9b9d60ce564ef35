// The views written straight as text against the same views built as `Json`
// objects row by row and then written (the way they were built before),
// on databases holding what the text writer could get wrong.
#include "server/routes/core/tab_views.h"

#include "server/routes/core/row_objects.h"
#include "server/routes/statement_counter.h"
#include "server/routes/venue_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace tavolin::server {
namespace {

// ---- The views built as Json ------------------------------------------------------

constexpr std::string_view kTabSql = "SELECT * FROM tabs WHERE id = ?";
// The id settles ties between items created at the same moment. The open-tabs statement further
// down sorts by time alone, so the order within a tie there is SQLite's own, and the two sides
// agree because they run the same text.
constexpr std::string_view kTabItemsSql =
    "SELECT * FROM tab_items WHERE tab_id = ? AND is_deleted = 0 ORDER BY created_at ASC, id ASC";
constexpr std::string_view kItemExtrasSql =
    "SELECT * FROM tab_item_extras WHERE tab_item_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kSelectionsSql =
    "SELECT * FROM tab_meal_deal_selections WHERE tab_item_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kSelectionExtrasSql =
    "SELECT * FROM tab_meal_deal_selection_extras WHERE tab_meal_deal_selection_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kOverridesSql =
    "SELECT * FROM tab_item_allergen_overrides WHERE tab_item_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellsSql =
    "SELECT * FROM tab_combo_upsells WHERE tab_item_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellItemsSql =
    "SELECT * FROM tab_combo_upsell_items WHERE tab_combo_upsell_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellItemExtrasSql =
    "SELECT * FROM tab_combo_upsell_item_extras WHERE tab_combo_upsell_item_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kNoticesSql = "SELECT * FROM tab_allergen_notices WHERE tab_id = ?";
constexpr std::string_view kTabBillsSql = "SELECT * FROM bills WHERE tab_id = ? ORDER BY created_at ASC";
constexpr std::string_view kBillSql = "SELECT * FROM bills WHERE id = ?";
// A NULL discount counts as 0, a NULL line total drops its row from the SUM, and a bill without
// rows gives the integer 0 instead of NULL. The tab is not checked, so an item counts for the bill
// it names whichever tab it is on.
constexpr std::string_view kBillSubtotalSql =
    "SELECT COALESCE(SUM(line_total - COALESCE(discount_amount, 0)), 0) FROM tab_items "
    "WHERE bill_id = ? AND is_deleted = 0";
constexpr std::string_view kBillCountSql =
    "SELECT COUNT(*) FROM tab_items WHERE bill_id = ? AND is_deleted = 0";
constexpr std::string_view kOpenTabsSql = "SELECT * FROM tabs WHERE status = 'Open'";
constexpr std::string_view kOpenTabItemsSql =
    "SELECT * FROM tab_items WHERE tab_id IN (SELECT value FROM json_each(?)) AND is_deleted = 0 "
    "ORDER BY created_at ASC";
constexpr std::string_view kOpenTabBillsSql =
    "SELECT * FROM bills WHERE tab_id IN (SELECT value FROM json_each(?)) ORDER BY created_at ASC";
constexpr std::string_view kOpenTabNoticesSql =
    "SELECT * FROM tab_allergen_notices WHERE tab_id IN (SELECT value FROM json_each(?))";

using Objects = std::expected<std::vector<Json>, std::string>;

// A table or column the database lacks reads as no rows, so the view shows an empty array for it.
// Any other error goes back to the caller and fails the whole view.
Objects child_rows(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params) {
  auto rows = query_json_objects(conn, sql, params, DinerText::as_null);
  if (!rows && is_missing_schema_error(rows.error())) return std::vector<Json>{};
  return rows;
}

// Without parent ids no statement is sent. That shows in the statement lists the test compares: a
// tab without items runs none of the item child statements, and an item without selections spares
// the statement for their extras.
Objects children_in(Connection& conn, std::string_view sql, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<Json>{};
  return child_rows(conn, sql, {id_list_param(ids)});
}

// Adds up items already in memory, where the bill view asks SQLite for the sums. It has to run
// while `items` still holds its rows, before they are moved into the tab.
void add_bill_totals(std::vector<Json>& bills, const std::vector<Json>& items) {
  for (Json& bill : bills) {
    const std::string id = text_member(bill, "id").value_or(std::string());
    bill["subTotal"] = amount_json(bill_items_subtotal(items, id));
    bill["itemCount"] = bill_item_count(items, id);
  }
}

// Reads downwards, since each level needs the ids of the one above, and then assembles upwards:
// extras go into upsell items, those into upsells, and the upsells are grouped by tab item. Each
// set of children has to be grouped before its parents are moved into the next map.
std::expected<GroupMap, std::string> combo_upsells(Connection& conn,
                                                   const std::vector<std::string>& item_ids) {
  GroupMap by_item;
  if (item_ids.empty()) return by_item;
  auto upsells = children_in(conn, kUpsellsSql, item_ids);
  if (!upsells) return std::unexpected(upsells.error());
  auto upsell_items = children_in(conn, kUpsellItemsSql, collect_ids(*upsells));
  if (!upsell_items) return std::unexpected(upsell_items.error());
  auto extras = children_in(conn, kUpsellItemExtrasSql, collect_ids(*upsell_items));
  if (!extras) return std::unexpected(extras.error());
  GroupMap extras_by_upsell_item;
  group_by(extras_by_upsell_item, std::move(*extras), "tabComboUpsellItemId");
  GroupMap items_by_upsell;
  group_by(items_by_upsell, attach_children(std::move(*upsell_items), extras_by_upsell_item, "extras"),
           "tabComboUpsellId");
  group_by(by_item, attach_children(std::move(*upsells), items_by_upsell, "items"), "tabItemId");
  return by_item;
}

// The order of the reads is part of what is compared: item extras, selections, selection extras,
// overrides, upsells, upsell items, upsell item extras. With rows at each level that makes seven
// statements. All of them finish before the first item is changed, so a failed read leaves `items`
// as it was.
std::expected<void, std::string> attach_item_children(Connection& conn, std::vector<Json>& items) {
  const auto item_ids = collect_ids(items);
  auto extras = children_in(conn, kItemExtrasSql, item_ids);
  if (!extras) return std::unexpected(extras.error());
  auto selections = children_in(conn, kSelectionsSql, item_ids);
  if (!selections) return std::unexpected(selections.error());
  auto selection_extras = children_in(conn, kSelectionExtrasSql, collect_ids(*selections));
  if (!selection_extras) return std::unexpected(selection_extras.error());
  auto overrides = children_in(conn, kOverridesSql, item_ids);
  if (!overrides) return std::unexpected(overrides.error());
  auto upsells = combo_upsells(conn, item_ids);
  if (!upsells) return std::unexpected(upsells.error());
  GroupMap extras_by_item;
  group_by(extras_by_item, std::move(*extras), "tabItemId");
  GroupMap extras_by_selection;
  group_by(extras_by_selection, std::move(*selection_extras), "tabMealDealSelectionId");
  GroupMap selections_by_item;
  group_by(selections_by_item, attach_children(std::move(*selections), extras_by_selection, "extras"),
           "tabItemId");
  GroupMap overrides_by_item;
  group_by(overrides_by_item, std::move(*overrides), "tabItemId");
  for (Json& item : items) {
    auto item_extras = take_group(extras_by_item, item);
    auto item_selections = take_group(selections_by_item, item);
    auto item_upsells = take_group(*upsells, item);
    auto item_overrides = take_group(overrides_by_item, item);
    item["extras"] = Json(std::move(item_extras));
    item["mealDealSelections"] = Json(std::move(item_selections));
    item["comboUpsells"] = Json(std::move(item_upsells));
    item["allergenOverrides"] = Json(std::move(item_overrides));
  }
  return {};
}

using Text = std::expected<std::optional<std::string>, std::string>;

// The result is an error, no tab, or the text. Items are read without the tolerance of child_rows,
// so a database lacking tab_items fails this view, while one lacking bills or notices only gets an
// empty array for them.
Text json_tab_view(Connection& conn, std::string_view tab_id) {
  auto row = conn.query_optional(kTabSql, {std::string(tab_id)});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  Json tab = *row_to_json_object(**row, DinerText::as_null);
  const std::string id = text_member(tab, "id").value_or(std::string());
  auto items = query_json_objects(conn, kTabItemsSql, {id}, DinerText::as_null);
  if (!items) return std::unexpected(items.error());
  if (auto attached = attach_item_children(conn, *items); !attached) return std::unexpected(attached.error());
  // Taken here because the items are moved into the tab below. The bill totals need the items too,
  // which is why add_bill_totals also comes before that move.
  const double sub_total = items_subtotal(*items);
  auto notices = child_rows(conn, kNoticesSql, {id});
  if (!notices) return std::unexpected(notices.error());
  auto bills = child_rows(conn, kTabBillsSql, {id});
  if (!bills) return std::unexpected(bills.error());
  add_bill_totals(*bills, *items);
  // Computed members are set after the row's own columns and replace a column with the same key.
  // With a `tabs.items` column holding 'shadowed', the written `items` is still the array, and the
  // text writer has to give the same precedence.
  tab["items"] = Json(std::move(*items));
  tab["bills"] = Json(std::move(*bills));
  tab["allergenNotices"] = Json(std::move(*notices));
  tab["subTotal"] = amount_json(sub_total);
  return std::optional<std::string>(write_json(tab));
}

// With no open tabs the answer is `[]` after a single statement. Items come through children_in
// here, so a missing tab_items table leaves the tabs with empty `items`, whereas json_tab_view
// fails on it.
std::expected<std::string, std::string> json_open_tabs(Connection& conn) {
  auto tabs = query_json_objects(conn, kOpenTabsSql, {}, DinerText::as_null);
  if (!tabs) return std::unexpected(tabs.error());
  Json answer = Json::array();
  if (tabs->empty()) return write_json(answer);
  const auto tab_ids = collect_ids(*tabs);
  auto items = children_in(conn, kOpenTabItemsSql, tab_ids);
  if (!items) return std::unexpected(items.error());
  if (auto attached = attach_item_children(conn, *items); !attached) return std::unexpected(attached.error());
  auto bills = children_in(conn, kOpenTabBillsSql, tab_ids);
  if (!bills) return std::unexpected(bills.error());
  auto notices = children_in(conn, kOpenTabNoticesSql, tab_ids);
  if (!notices) return std::unexpected(notices.error());
  GroupMap items_by_tab, bills_by_tab, notices_by_tab;
  group_by(items_by_tab, std::move(*items), "tabId");
  group_by(bills_by_tab, std::move(*bills), "tabId");
  group_by(notices_by_tab, std::move(*notices), "tabId");
  for (Json& tab : *tabs) {
    auto tab_items = take_group(items_by_tab, tab);
    auto tab_bills = take_group(bills_by_tab, tab);
    auto tab_notices = take_group(notices_by_tab, tab);
    // The totals see just this tab's items. An item naming a bill of another tab adds nothing to
    // it here, though the bill view's SQL would count it: in ChildrenWhoseParentIsGone, item-2 of
    // tab-a names bill-ghost of ghost-tab.
    add_bill_totals(tab_bills, tab_items);
    tab["subTotal"] = amount_json(items_subtotal(tab_items));
    tab["items"] = Json(std::move(tab_items));
    tab["bills"] = Json(std::move(tab_bills));
    tab["allergenNotices"] = Json(std::move(tab_notices));
    answer.push_back(std::move(tab));
  }
  return write_json(answer);
}

// An unknown bill is an error here, not an empty optional as for a tab. The bill row itself gets
// no tolerance for a missing table; the two sums do.
std::expected<std::string, std::string> json_bill_view(Connection& conn, std::string_view bill_id) {
  const std::vector<SqlValue> params = {std::string(bill_id)};
  auto row = conn.query_optional(kBillSql, params);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("Bill not found"));
  Json bill = *row_to_json_object(**row, DinerText::as_null);
  // Tells apart a failed read, which is passed on, and nothing to read, which is an empty optional
  // and leaves the caller's zero in place. A tab_items table that is missing, or has no bill_id
  // column, falls under the second.
  auto scalar = [&](std::string_view sql) -> std::expected<std::optional<SqlValue>, std::string> {
    auto value = conn.query_optional(sql, params);
    if (!value) {
      if (is_missing_schema_error(value.error())) return std::nullopt;
      return std::unexpected(value.error());
    }
    if (!*value || (*value)->size() == 0) return std::nullopt;
    return (*value)->values()[0];
  };
  auto sum = scalar(kBillSubtotalSql);
  if (!sum) return std::unexpected(sum.error());
  auto count = scalar(kBillCountSql);
  if (!count) return std::unexpected(count.error());
  double sub_total = 0.0;
  if (*sum) {
    // SUM yields an integer when its inputs are all integers and a real otherwise, and the
    // COALESCE supplies an integer 0 for an empty bill. Looking for the real alone would lose an
    // integer sum such as 3 - 1 = 2.
    if (const auto* real = std::get_if<double>(&**sum)) sub_total = *real;
    if (const auto* integer = std::get_if<std::int64_t>(&**sum)) sub_total = static_cast<double>(*integer);
  }
  std::int64_t item_count = 0;
  if (*count) {
    if (const auto* integer = std::get_if<std::int64_t>(&**count)) item_count = *integer;
  }
  // A bill without items comes out as 0.0, since SQLite supplied the 0, while the in-memory
  // subtotal of no items is written as -0.0. The text views have to keep that difference.
  bill["subTotal"] = amount_json(sub_total);
  bill["itemCount"] = item_count;
  return write_json(bill);
}

// ---- The fixtures ----------------------------------------------------------------------

struct Fixture {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  const char* sql;  // run on the venue of support/venue.h
};

// The scripts break what a direct writer might take for granted: one column per key, flags of 0 or
// 1, unique text ids, children that have a parent. In DuplicateColumnKeys, line_total and
// lineTotal both claim the key lineTotal. In ManyRowsInMixedOrder, item mi-4 goes to tab many-5
// and bill mb-5 (4 % 40 + 1), and as 5 % 5 is 0 that tab is Closed and must stay out of the list.
// Extras mx-1 and mx-201 both belong to mi-2, so siblings are not inserted side by side.
const Fixture kFixtures[] = {
    {"TheVenueAsItIs", ""},
    {"DuplicateColumnKeys", R"sql(
      ALTER TABLE tab_items ADD COLUMN lineTotal REAL;
      UPDATE tab_items SET lineTotal = 7.25 WHERE id = 'item-1';
      ALTER TABLE tab_item_extras ADD COLUMN tabItemId TEXT;
      UPDATE tab_item_extras SET tabItemId = 'item-2';
      ALTER TABLE tabs ADD COLUMN items TEXT DEFAULT 'shadowed';
      ALTER TABLE tabs ADD COLUMN sub_total REAL DEFAULT 1;
      ALTER TABLE bills ADD COLUMN item_count INTEGER DEFAULT 5;
      ALTER TABLE tab_meal_deal_selections ADD COLUMN id_ TEXT;
      UPDATE tab_meal_deal_selections SET id_ = 'same';
      INSERT INTO tab_meal_deal_selection_extras (id, tab_meal_deal_selection_id, name)
      VALUES ('selx-same', 'same', 'Twice');
      ALTER TABLE tab_items ADD COLUMN "bill__id" TEXT;
      UPDATE tab_items SET "bill__id" = 'bill-2' WHERE id = 'item-2';
    )sql"},
    {"FlagColumnsHoldingOtherValues", R"sql(
      UPDATE tab_items SET is_printed = 'yes' WHERE id = 'item-1';
      UPDATE tab_items SET is_printed = 2.5 WHERE id = 'item-2';
      UPDATE tab_item_extras SET is_free = x'01';
      ALTER TABLE bills ADD COLUMN has_note TEXT;
      UPDATE bills SET has_note = 'x' WHERE id = 'bill-1';
      ALTER TABLE tabs ADD COLUMN manual_z_only INTEGER;
      UPDATE tabs SET manual_z_only = 3 WHERE id = 'tab-a';
    )sql"},
    {"DinerTextsThatDoNotParse", R"sql(
      UPDATE tab_items SET diner_json = 'abc' WHERE id = 'item-2';
      UPDATE tab_items SET diner_json = 42 WHERE id = 'item-1';
      UPDATE tabs SET diners_json = '[1,' WHERE id = 'tab-a';
      UPDATE tabs SET diners_json = CAST(x'ff' AS TEXT) WHERE id = 'tab-c';
      ALTER TABLE bills ADD COLUMN diners_json TEXT;
      UPDATE bills SET diners_json = '{"a":[1,2.50,"\u00e9"]}';
    )sql"},
    {"TextThatIsNotUtf8", R"sql(
      UPDATE tab_items SET name = CAST(x'c328' AS TEXT) WHERE id = 'item-1';
      UPDATE tab_item_extras SET tab_item_id = CAST(x'ff' AS TEXT);
      UPDATE bills SET id = CAST(x'fe' AS TEXT) WHERE id = 'bill-2';
      UPDATE tab_items SET bill_id = '' WHERE id = 'item-2';
      UPDATE tab_combo_upsells SET id = CAST(x'80' AS TEXT);
      UPDATE tab_allergen_notices SET custom_note = 'tab' || char(9) || '"q"' || char(1) || '\';
    )sql"},
    {"Blobs", R"sql(
      UPDATE tab_items SET notes = x'0102', line_total = x'00' WHERE id = 'item-1';
      UPDATE tab_items SET id = x'696e6465782d32' WHERE id = 'item-2';
      UPDATE tabs SET table_id = x'' WHERE id = 'tab-a';
    )sql"},
    {"InfiniteAndHugeReals", R"sql(
      UPDATE tab_items SET line_total = 9e999 WHERE id = 'item-1';
      UPDATE tab_items SET discount_amount = -9e999 WHERE id = 'item-2';
      INSERT INTO tab_items (id, tab_id, name, line_total, created_at, bill_id)
      VALUES ('big-1', 'tab-c', 'Big', 1e308, 't1', 'bill-3'),
             ('big-2', 'tab-c', 'Big', 1e308, 't2', 'bill-3');
      UPDATE bills SET discount_value = -9e999 WHERE id = 'bill-3';
    )sql"},
    {"NegativeZeroAndExactSums", R"sql(
      UPDATE tab_items SET line_total = -0.0, discount_amount = 0 WHERE id = 'item-1';
      UPDATE tab_items SET line_total = 0.1, discount_amount = -0.2 WHERE id = 'item-2';
      INSERT INTO tab_items (id, tab_id, name, line_total, discount_amount, created_at)
      VALUES ('neg', 'tab-c', 'Refund', -0.0, 0.0, 't'),
             ('int', 'tab-c', 'Int', 3, 1, 'u'),
             ('txt', 'tab-c', 'Text', '7', 'x', 'v');
    )sql"},
    {"EmptyTabs", R"sql(
      DELETE FROM bills;
      INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
      VALUES ('tab-d', '', 'Open', 'x', 'x'), ('tab-e', 'E', 'Open', 'y', 'y');
      INSERT INTO bills (id, tab_id, name, created_at, updated_at) VALUES ('bill-e', 'tab-e', 'E', 'z', 'z');
      UPDATE tab_items SET is_deleted = 1 WHERE tab_id = 'tab-a';
    )sql"},
    {"ChildTablesAnOlderDatabaseLacks", R"sql(
      DROP TABLE tab_item_extras;
      DROP TABLE tab_combo_upsell_items;
      DROP TABLE tab_allergen_notices;
      DROP TABLE tab_item_allergen_overrides;
      DROP TABLE tab_meal_deal_selection_extras;
    )sql"},
    {"NoBillsOrSelectionsTable", R"sql(
      DROP TABLE bills;
      DROP TABLE tab_meal_deal_selections;
      DROP TABLE tab_combo_upsell_item_extras;
    )sql"},
    {"NoItemsTable", R"sql(
      DROP TABLE tab_items;
    )sql"},
    {"ChildrenWhoseParentIsGone", R"sql(
      PRAGMA foreign_keys = OFF;
      INSERT INTO tab_item_extras (id, tab_item_id, name) VALUES ('x-ghost', 'ghost', 'Ghost');
      INSERT INTO tab_combo_upsell_items (id, tab_combo_upsell_id, slot_name, product_name)
      VALUES ('upi-ghost', 'ghost', 'S', 'P');
      INSERT INTO tab_combo_upsell_item_extras (id, tab_combo_upsell_item_id, name)
      VALUES ('upx-ghost', 'upi-ghost', 'G');
      INSERT INTO bills (id, tab_id, name, created_at, updated_at)
      VALUES ('bill-ghost', 'ghost-tab', 'G', 'a', 'a');
      INSERT INTO tab_allergen_notices (id, tab_id, allergen_id, allergen_name, allergen_code,
                                        allergen_icon, allergen_colour)
      VALUES ('n-ghost', 'ghost-tab', 'a', 'b', 'c', 'd', 'e');
      UPDATE tab_items SET bill_id = 'bill-ghost' WHERE id = 'item-2';
      DELETE FROM tab_meal_deal_selections WHERE id = 'sel-1';
    )sql"},
    {"ItemsSharingAnId", R"sql(
      CREATE TABLE old_items AS SELECT * FROM tab_items;
      DROP TABLE tab_items;
      ALTER TABLE old_items RENAME TO tab_items;
      INSERT INTO tab_items (id, tab_id, name, created_at, is_deleted)
      VALUES ('twin', 'tab-a', 'T1', 'z1', 0), ('twin', 'tab-a', 'T2', 'z2', 0);
      INSERT INTO tab_item_extras (id, tab_item_id, name) VALUES ('x-twin', 'twin', 'Twin');
      INSERT INTO tab_item_allergen_overrides (id, tab_item_id, allergen_id, allergen_name, allergen_code,
                                               allergen_icon, allergen_colour)
      VALUES ('o-twin', 'twin', 'a', 'b', 'c', 'd', 'e');
    )sql"},
    {"ChildrenWithoutATextLink", R"sql(
      CREATE TABLE old_extras AS SELECT * FROM tab_item_extras;
      DROP TABLE tab_item_extras;
      ALTER TABLE old_extras RENAME TO tab_item_extras;
      INSERT INTO tab_item_extras (id, tab_item_id, name) VALUES ('x-null', NULL, 'N'), ('x-int', 1, 'I');
      CREATE TABLE old_upsell_items AS SELECT * FROM tab_combo_upsell_items;
      DROP TABLE tab_combo_upsell_items;
      ALTER TABLE old_upsell_items RENAME TO tab_combo_upsell_items;
      INSERT INTO tab_combo_upsell_items (id, tab_combo_upsell_id, slot_name, product_name)
      VALUES ('upi-1', NULL, 'Dup', 'Dup');
    )sql"},
    {"ManyRowsInMixedOrder", R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
      INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
      SELECT 'many-' || i, 'S', CASE WHEN i % 5 = 0 THEN 'Closed' ELSE 'Open' END, 'c' || (50 - i), 'u' FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
      INSERT INTO tab_items (id, tab_id, name, line_total, discount_amount, created_at, bill_id)
      SELECT 'mi-' || i, 'many-' || (i % 40 + 1), 'N', i * 0.1, (i % 3) * 0.05, 'c' || (i % 7),
             CASE WHEN i % 4 = 0 THEN 'mb-' || (i % 40 + 1) END FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
      INSERT INTO bills (id, tab_id, name, created_at, updated_at)
      SELECT 'mb-' || i, 'many-' || i, 'B', 'b' || (i % 3), 'u' FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
      INSERT INTO tab_item_extras (id, tab_item_id, name, price)
      SELECT 'mx-' || i, 'mi-' || (i % 200 + 1), 'E', i FROM n;
    )sql"},
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the two pointers.
void PrintTo(const Fixture& fixture, std::ostream* out) { *out << fixture.name; }

class TextViews : public testing::VenueFixture, public ::testing::WithParamInterface<Fixture> {
 protected:
  // The base class goes first, because the script alters tables and rows of the venue it sets up.
  void SetUp() override {
    VenueFixture::SetUp();
    run_sql(GetParam().sql);
  }

  // Returns the first column's text values and skips others, so a row whose id is a blob or NULL
  // is not asked for by id. It opens its own connection, which keeps this query out of the counter
  // attached to the test's connection.
  std::vector<std::string> column_texts(std::string_view sql) {
    std::vector<std::string> texts;
    auto rows = connect().query(sql);
    if (!rows) return texts;  // the table is gone in this fixture
    for (const Row& row : *rows) {
      if (const auto* text = std::get_if<std::string>(&row.values()[0])) texts.push_back(*text);
    }
    return texts;
  }
};

// Flattens each outcome to one string, so a single comparison covers success, absence and failure,
// and two errors match only if their messages do. The `if constexpr` is needed because std::string
// has no value_or.
template <class T>
std::string shown(const std::expected<T, std::string>& value) {
  if (!value) return "error: " + value.error();
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return value->value_or("none");
  }
}

// The statement the text views run in place of the Json views' statement of
// the extras or the allergen overrides: the same rows, looked up id by id in a
// sorted list rather than through an IN list. Any other statement is the same
// on both sides.
std::string as_id_lookup(const std::string& statement) {
  // The first group is the child table and the second its link column. Only these two tables are
  // listed, and regex_match has to cover the whole statement, so the selections' IN list, for
  // example, passes through unchanged.
  static const std::regex in_list(R"(SELECT \* FROM (tab_item_extras|tab_item_allergen_overrides) )"
                                  R"(WHERE (\w+) IN \(SELECT value FROM json_each\(\?\)\))");
  std::smatch parts;
  if (!std::regex_match(statement, parts, in_list)) return statement;
  // For the extras this gives `... CROSS JOIN tab_item_extras AS c ON c.tab_item_id = j.value`. In
  // SQLite CROSS JOIN keeps the left table as the outer loop, so rows arrive in the order of the
  // id list. The text has to match the view's statement byte for byte.
  return "SELECT c.* FROM json_each(?) AS j CROSS JOIN " + parts[1].str() + " AS c ON c." + parts[2].str() +
         " = j.value";
}

std::vector<std::string> as_id_lookups(std::vector<std::string> statements) {
  for (std::string& statement : statements) statement = as_id_lookup(statement);
  return statements;
}

// Runs each Json view and then its text view on one connection, and compares both the written text
// and, for tabs and the open list, the statements in order. Neither side writes, so both read the
// same rows. Comparing statements catches a text view that gives the right answer with extra reads
// or in another sequence.
TEST_P(TextViews, EqualTheWrittenJsonViewsStatementForStatement) {
  auto conn = connect();
  testing::StatementCounter counter(conn);
  std::vector<std::string> tab_ids = column_texts("SELECT id FROM tabs");
  // No tab is expected under this id, so the not-found path runs even when the fixture leaves no
  // text ids to loop over. For such a tab both sides should show "none" after one statement.
  tab_ids.push_back("nope");
  for (const std::string& id : tab_ids) {
    counter.clear();
    const std::string expected = shown(json_tab_view(conn, id));
    const auto expected_statements = as_id_lookups(counter.texts());
    // The counter gathers statements until it is cleared. Without this the text view's list would
    // begin with those of the Json view.
    counter.clear();
    EXPECT_EQ(shown(find_tab_view_text(conn, id)), expected) << "tab " << id;
    EXPECT_EQ(counter.texts(), expected_statements) << "tab " << id;
  }

  counter.clear();
  const std::string expected_list = shown(json_open_tabs(conn));
  const auto list_statements = as_id_lookups(counter.texts());
  counter.clear();
  EXPECT_EQ(shown(open_tabs_view_text(conn)), expected_list);
  EXPECT_EQ(counter.texts(), list_statements);

  // Bills are compared by text alone. When the fixture has dropped the table, the list holds just
  // "nope", and the check becomes that both sides report the same database error.
  std::vector<std::string> bill_ids = column_texts("SELECT id FROM bills");
  bill_ids.push_back("nope");
  for (const std::string& id : bill_ids) {
    EXPECT_EQ(shown(load_bill_view_text(conn, id)), shown(json_bill_view(conn, id))) << "bill " << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TextViews, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavolin::server
