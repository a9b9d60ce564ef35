/*
 * Builds the JSON text of one tab, of all open tabs and of one bill straight from database rows,
 * and gives the same views read back as parsed objects. A tab view fetches its items, then one
 * statement per child table for all items together, groups the children's text by parent id from
 * the innermost table outwards, and splices the groups into each item. TabWriter then joins items,
 * bills and notices into the tab and adds the sums. Database errors pass up as text in
 * `std::expected`. The functions at the end do the same sums over items already parsed.
 */
#include "server/routes/tab_dto.h"

#include "common/json_reader.h"
#include "common/utf8.h"
#include "server/routes/row_text.h"

#include <cmath>
#include <span>
#include <unordered_map>
#include <utility>

namespace tavolin::server {
namespace {

// The statements of the views, in the order they run.
constexpr std::string_view kTabSql = "SELECT * FROM tabs WHERE id = ?";
// `id` breaks ties between items created at the same time, so their order is the same on each
// read. This order becomes the order of the view's `items` array.
constexpr std::string_view kTabItemsSql =
    "SELECT * FROM tab_items WHERE tab_id = ? AND is_deleted = 0 ORDER BY created_at ASC, id ASC";
// The ids arrive as one JSON array in one parameter, which `json_each` unpacks. The statement text
// thus stays the same for any number of ids and does not meet SQLite's limit on bound variables.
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
// SUM over no rows is NULL, which the outer COALESCE turns into 0; the inner one lets an item
// without a discount count in full. Items of 12.50 with no discount and 8.00 with 1.50 off give
// 19.00.
constexpr std::string_view kBillSubtotalSql =
    "SELECT COALESCE(SUM(line_total - COALESCE(discount_amount, 0)), 0) FROM tab_items "
    "WHERE bill_id = ? AND is_deleted = 0";
constexpr std::string_view kBillCountSql =
    "SELECT COUNT(*) FROM tab_items WHERE bill_id = ? AND is_deleted = 0";
// The open-tabs list: the tabs, then the statements above for their items,
// then these two.
constexpr std::string_view kOpenTabsSql = "SELECT * FROM tabs WHERE status = 'Open'";
constexpr std::string_view kOpenTabItemsSql =
    "SELECT * FROM tab_items WHERE tab_id IN (SELECT value FROM json_each(?)) AND is_deleted = 0 "
    "ORDER BY created_at ASC";
constexpr std::string_view kOpenTabBillsSql =
    "SELECT * FROM bills WHERE tab_id IN (SELECT value FROM json_each(?)) ORDER BY created_at ASC";
constexpr std::string_view kOpenTabNoticesSql =
    "SELECT * FROM tab_allergen_notices WHERE tab_id IN (SELECT value FROM json_each(?))";

// ---- Members of the rows --------------------------------------------------------
//
// The joins and sums read a row's member as its converted object would hold
// it: the value of the last column with that key, by the conversion's rules.
// Every key read here (`id`, links, amounts, `billId`) is a general column's;
// a diner or flag column never has one of them.

struct MemberColumn {
  // Position in the column list it was looked up in; valid only for rows of that same result.
  std::size_t index = 0;
  // Set for a column that is_flag_column accepts, but not for a diner column. Its integers and
  // NULLs are shown as booleans, so they count neither as text nor as number here.
  bool flag = false;
  // Set for `diner_json` and `diners_json`, whose value is a record or a list and so is not read
  // as a plain text or number.
  bool diner = false;
};

// The loop runs to the end instead of stopping at the first match, so that of two columns with the
// same key the later one wins. The two diner columns are matched by their own short keys, `diner`
// and `diners`; other names go through camel_case_key. No match gives an empty optional, which the
// readers below take as an absent member.
std::optional<MemberColumn> member_column(const std::vector<std::string>& names,
                                          std::string_view key) {
  std::optional<MemberColumn> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const bool diner = name == "diner_json" || name == "diners_json";
    const bool same = diner ? key == (name == "diner_json" ? "diner" : "diners")
                            : camel_case_key(name) == key;
    if (same) found = MemberColumn{i, !diner && is_flag_column(name), diner};
  }
  return found;
}

// Depends on the value as well as the column: in a flag column an integer or NULL becomes a
// boolean, while a text or REAL stored there is still read as what it is.
bool shown_as_boolean(const SqlValue& value, const MemberColumn& column) {
  return column.flag &&
         (std::holds_alternative<std::monostate>(value) || std::holds_alternative<std::int64_t>(value));
}

// The member when it is a text (TEXT holding UTF-8).
std::optional<std::string> member_text(const SqlValue& value, const std::optional<MemberColumn>& column) {
  if (!column || column->diner || shown_as_boolean(value, *column)) return std::nullopt;
  const auto* text = std::get_if<std::string>(&value);
  // Text that is not UTF-8 counts as no text at all. A child row with such a link is therefore
  // dropped, and a parent row with such an id gets the empty key.
  if (!text || !is_utf8(*text)) return std::nullopt;
  return *text;
}

// The member as a number: an INTEGER or a finite REAL; 0 for anything else.
double member_number(const SqlValue& value, const std::optional<MemberColumn>& column) {
  if (!column || column->diner || shown_as_boolean(value, *column)) return 0;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return static_cast<double>(*integer);
  // NaN and infinity fall through to 0, so that one bad amount does not spoil the whole sum of a
  // tab or bill.
  if (const auto* real = std::get_if<double>(&value); real && std::isfinite(*real)) return *real;
  return 0;
}

// The index is not checked against the row's size: `column` must come from the column names of the
// result that `row` belongs to.
const SqlValue& value_of(const Row& row, const MemberColumn& column) {
  return row.values()[column.index];
}

std::optional<std::string> row_text(const Row& row, const std::optional<MemberColumn>& column) {
  if (!column) return std::nullopt;
  return member_text(value_of(row, *column), column);
}

// ---- Fetching ---------------------------------------------------------------------

// Parent id → the text of its children's objects, comma-separated, in query
// order.
using Groups = std::unordered_map<std::string, std::string>;

// Appends the group of `key` as an array and takes it out of `groups`: each
// group goes to one parent at most.
void append_group(std::string& out, Groups& groups, const std::string& key) {
  out += '[';
  // A key without a group still yields `[]`, so the array is present for a parent with no
  // children. A second parent with the same key also gets `[]`, as the first one took the group.
  if (auto found = groups.find(key); found != groups.end()) {
    out += found->second;
    groups.erase(found);
  }
  out += ']';
}

// Gives the group ready for one more object: the comma is added whenever something is already
// there. The caller must write exactly one object next, or the text is no longer valid as array
// content. With `{a}` in the group, the call leaves `{a},` and the caller's `{b}` completes it.
std::string& group_of(Groups& groups, std::string key) {
  std::string& group = groups[std::move(key)];
  if (!group.empty()) group += ',';
  return group;
}

// The rows of a table whose rows have children, read once.
struct Parents {
  Rows rows;
  // Looked up once for all rows. It is empty when the result has no `id` column, and in the
  // default Parents that stands for no rows.
  std::optional<MemberColumn> id;

  // The group key of a row: its text `id`, the empty text when it has none.
  std::string key(const Row& row) const { return row_text(row, id).value_or(std::string()); }

  // The text ids in row order, duplicates kept (collect_ids).
  std::vector<std::string> ids() const {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const Row& row : rows) {
      // Rows without a text id are skipped, so the list can be shorter than `rows` and its
      // positions must not be used as row indices.
      if (auto text = row_text(row, id)) ids.push_back(std::move(*text));
    }
    return ids;
  }
};

// The rows are moved into the result first and the `id` column is looked up there, since the
// parameter no longer holds them after the move.
Parents parents_of(Rows rows) {
  Parents parents{std::move(rows), {}};
  parents.id = member_column(parents.rows.columns(), "id");
  return parents;
}

// For statements the view cannot do without: a missing table or column is an error here, unlike in
// fetch_child_parents.
std::expected<Parents, std::string> fetch_parents(Connection& conn, std::string_view sql,
                                                  const std::vector<SqlValue>& params) {
  auto rows = conn.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return parents_of(std::move(*rows));
}

// A child statement: a table or column an older database lacks gives no rows.
std::expected<Parents, std::string> fetch_child_parents(Connection& conn, std::string_view sql,
                                                        const std::vector<SqlValue>& params) {
  auto rows = conn.query(sql, params);
  if (!rows && is_missing_schema_error(rows.error())) return Parents{};
  if (!rows) return std::unexpected(std::move(rows.error()));
  return parents_of(std::move(*rows));
}

// The same with the ids as its one parameter; no statement for no ids.
std::expected<Parents, std::string> fetch_children_in(Connection& conn, std::string_view sql,
                                                      const std::vector<std::string>& ids) {
  if (ids.empty()) return Parents{};
  return fetch_child_parents(conn, sql, {id_list_param(ids)});
}

// A child statement whose rows have no children of their own: each row is
// written from the statement into the group of its text `link_key`, a row
// without one dropped.
std::expected<Groups, std::string> fetch_leaf_groups(Connection& conn, std::string_view sql,
                                                     const std::vector<std::string>& ids,
                                                     std::string_view link_key) {
  // Rows go from the statement straight into text without being collected first, which works
  // because nothing further has to be looked up by their own ids.
  Groups groups;
  if (ids.empty()) return groups;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    // A missing table or column shows up when the statement is prepared. The empty result makes
    // append_group write `[]` for every parent.
    if (is_missing_schema_error(stmt.error())) return groups;
    return std::unexpected(std::move(stmt.error()));
  }
  if (auto bound = stmt->bind_all({id_list_param(ids)}); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(stmt->column_count()));
  // The names are read once before the first step; the writing plan and the link's index both rest
  // on this column order.
  for (int i = 0; i < stmt->column_count(); ++i) names.push_back(stmt->column_name(i));
  const RowTextPlan plan(names);
  const auto link = member_column(names, link_key);
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      // Returns new, empty groups rather than `groups`, so that rows written before the error do
      // not appear as a partial list.
      if (is_missing_schema_error(more.error())) return Groups{};
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) break;
    // Without a link column nothing can be grouped, but the statement is still stepped to its end,
    // so an error on a later row is reported all the same.
    if (!link) continue;
    auto parent = member_text(stmt->column(static_cast<int>(link->index)), link);
    if (!parent) continue;
    // group_of may already have added a comma when the write fails. That does no harm to a view,
    // because the error discards all groups.
    if (auto written = plan.append(group_of(groups, std::move(*parent)), *stmt, DinerText::as_null);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return groups;
}

// Writes each parent into the group of its text `link_key` with its own
// group of `children` under `child_key`. Every parent takes its group, in
// order, even one that is then dropped for want of a link.
std::expected<Groups, std::string> group_parents(const Parents& parents, std::string_view link_key,
                                                 std::string_view child_key, Groups& children) {
  Groups groups;
  const RowTextPlan plan(parents.rows.columns(), {child_key});
  const auto link = member_column(parents.rows.columns(), link_key);
  for (const Row& row : parents.rows) {
    std::string own;
    // Taken before the link is checked, so the outcome for rows with equal ids depends only on row
    // order: the first takes the children, even if it is dropped, and the second gets `[]`.
    append_group(own, children, parents.key(row));
    auto parent = row_text(row, link);
    if (!parent) continue;
    // There is a single extra key, so the callback ignores its index and writes the array prepared
    // in `own`.
    auto written = plan.append(group_of(groups, std::move(*parent)), row, DinerText::as_null,
                               [&](std::size_t, std::string& out) { out += own; });
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return groups;
}

// ---- Items --------------------------------------------------------------------------

// What a tab and its bills read of an item.
struct ItemFacts {
  double net = 0;                      // lineTotal - discountAmount
  std::optional<std::string> bill_id;  // the text billId
  std::optional<std::string> tab_id;   // the text tabId
  // Half-open range, kept as offsets because the text grows while further items are written and
  // may move in memory.
  std::size_t begin = 0, end = 0;      // its object in WrittenItems::text
};

struct WrittenItems {
  // The objects stand back to back without commas or brackets, so this is not JSON by itself. The
  // `begin` and `end` of each item cut it up, and TabWriter adds the separators for the tab that
  // shows them.
  std::string text;
  std::vector<ItemFacts> items;  // in query order
};

// Every item written with its four arrays, children fetched one statement
// per table (statements 2 to 8 of the view, none without items).
std::expected<WrittenItems, std::string> write_items(Connection& conn, const Parents& items) {
  // Deeper tables can only be read after their parents, whose ids they are selected by: selections
  // before their extras, and upsells before upsell items before the extras of those.
  const auto item_ids = items.ids();
  auto extras = fetch_leaf_groups(conn, kItemExtrasSql, item_ids, "tabItemId");
  if (!extras) return std::unexpected(std::move(extras.error()));
  auto selections = fetch_children_in(conn, kSelectionsSql, item_ids);
  if (!selections) return std::unexpected(std::move(selections.error()));
  auto selection_extras =
      fetch_leaf_groups(conn, kSelectionExtrasSql, selections->ids(), "tabMealDealSelectionId");
  if (!selection_extras) return std::unexpected(std::move(selection_extras.error()));
  auto overrides = fetch_leaf_groups(conn, kOverridesSql, item_ids, "tabItemId");
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  // Stays empty when no item has a text id, and each item then shows an empty `comboUpsells`.
  Groups upsells_by_item;
  if (!item_ids.empty()) {
    auto upsells = fetch_children_in(conn, kUpsellsSql, item_ids);
    if (!upsells) return std::unexpected(std::move(upsells.error()));
    auto upsell_items = fetch_children_in(conn, kUpsellItemsSql, upsells->ids());
    if (!upsell_items) return std::unexpected(std::move(upsell_items.error()));
    auto upsell_item_extras = fetch_leaf_groups(conn, kUpsellItemExtrasSql, upsell_items->ids(),
                                                "tabComboUpsellItemId");
    if (!upsell_item_extras) return std::unexpected(std::move(upsell_item_extras.error()));
    // Grouping runs from the inside out, as a parent's text must contain its finished children:
    // extras go into upsell items here, and those into upsells below, which are then grouped by
    // item.
    auto items_by_upsell =
        group_parents(*upsell_items, "tabComboUpsellId", "extras", *upsell_item_extras);
    if (!items_by_upsell) return std::unexpected(std::move(items_by_upsell.error()));
    auto by_item = group_parents(*upsells, "tabItemId", "items", *items_by_upsell);
    if (!by_item) return std::unexpected(std::move(by_item.error()));
    upsells_by_item = std::move(*by_item);
  }
  auto selections_by_item = group_parents(*selections, "tabItemId", "extras", *selection_extras);
  if (!selections_by_item) return std::unexpected(std::move(selections_by_item.error()));

  const auto& columns = items.rows.columns();
  const RowTextPlan plan(columns, {"extras", "mealDealSelections", "comboUpsells", "allergenOverrides"});
  const auto line_total = member_column(columns, "lineTotal");
  const auto discount = member_column(columns, "discountAmount");
  const auto bill = member_column(columns, "billId");
  const auto tab = member_column(columns, "tabId");
  // Must keep the order of the extra keys given to `plan` above, because the callback picks the
  // array by the key's index: 0 is `extras`, 1 `mealDealSelections`, 2 `comboUpsells` and 3
  // `allergenOverrides`.
  Groups* const arrays[] = {&*extras, &*selections_by_item, &upsells_by_item, &*overrides};

  WrittenItems written;
  written.items.reserve(items.rows.size());
  for (const Row& row : items.rows) {
    const std::string key = items.key(row);
    ItemFacts facts;
    // A missing column or a value that is not a number counts as 0: a line total of 12.50 with a
    // discount of 1.50 gives 11.00, and with a NULL discount 12.50.
    facts.net = (line_total ? member_number(value_of(row, *line_total), line_total) : 0.0) -
                (discount ? member_number(value_of(row, *discount), discount) : 0.0);
    facts.bill_id = row_text(row, bill);
    facts.tab_id = row_text(row, tab);
    facts.begin = written.text.size();
    auto done = plan.append(written.text, row, DinerText::as_null, [&](std::size_t extra, std::string& out) {
      append_group(out, *arrays[extra], key);
    });
    if (!done) return std::unexpected(std::move(done.error()));
    facts.end = written.text.size();
    written.items.push_back(std::move(facts));
  }
  return written;
}

// ---- Tabs and bills --------------------------------------------------------------------

void append_amount(std::string& out, double amount) { append_json_float(out, amount); }

// The items of one tab: indices into a WrittenItems.
using ItemsOfTab = std::vector<std::size_t>;

// Holds references to the items and bills, so both must outlive the writer. One writer serves all
// tabs of a list: the bill plan is built once, and each call says by index which items and bills
// belong to its tab.
struct TabWriter {
  const WrittenItems& items;
  const Parents& bills;
  RowTextPlan bill_plan;

  TabWriter(const WrittenItems& items, const Parents& bills)
      : items(items), bills(bills), bill_plan(bills.rows.columns(), {"subTotal", "itemCount"}) {}

  // The array of a tab's bills (`rows` into `bills`), each with its sums
  // over the tab's items.
  std::expected<void, std::string> append_bills(std::string& out, std::span<const std::size_t> rows,
                                                const ItemsOfTab& tab_items) const {
    out += '[';
    for (std::size_t n = 0; n < rows.size(); ++n) {
      const Row& bill = bills.rows[rows[n]];
      const std::string id = bills.key(bill);
      // Negative zero is the start that changes nothing: -0.0 + x is x even when x is -0.0,
      // whereas starting from 0.0 would lose that sign. A bill without items keeps -0.0. The sums
      // over Json below start the same way, so both give equal results.
      double sum = -0.0;
      std::int64_t count = 0;
      // Only the items of this tab are searched, so an item of another tab that names this bill
      // adds nothing to its sum or count.
      for (std::size_t i : tab_items) {
        const ItemFacts& item = items.items[i];
        if (item.bill_id && *item.bill_id == id) {
          sum += item.net;
          ++count;
        }
      }
      if (n > 0) out += ',';
      auto written = bill_plan.append(out, bill, DinerText::as_null, [&](std::size_t extra, std::string& text) {
        // Index 0 is `subTotal` and the other is `itemCount`, by the order of the keys given to
        // `bill_plan`.
        if (extra == 0) return append_amount(text, sum);
        append_json_int(text, count);
      });
      if (!written) return written;
    }
    out += ']';
    return {};
  }

  std::expected<void, std::string> append_tab(std::string& out, const RowTextPlan& plan, const Row& tab,
                                              const ItemsOfTab& tab_items,
                                              std::span<const std::size_t> bill_rows,
                                              std::string_view notices) const {
    double sub_total = -0.0;
    // Every item of the tab counts, whether or not it sits on a bill, so this can be more than the
    // bills' sums together. Items of 10.00 on a bill and 5.00 on none give 15.00 here but 10.00
    // for the bill.
    for (std::size_t i : tab_items) sub_total += items.items[i].net;
    std::string bills_text;
    // Written to a separate text beforehand because it can fail, and the callback below has no way
    // to return an error.
    if (auto written = append_bills(bills_text, bill_rows, tab_items); !written) return written;
    return plan.append(out, tab, DinerText::as_null, [&](std::size_t extra, std::string& text) {
      // The case numbers are positions in the key list of tab_plan, with `subTotal` as the
      // default; a key added or moved there needs the same change here.
      switch (extra) {
        case 0:
          text += '[';
          for (std::size_t n = 0; n < tab_items.size(); ++n) {
            if (n > 0) text += ',';
            const ItemFacts& item = items.items[tab_items[n]];
            text.append(items.text, item.begin, item.end - item.begin);
          }
          text += ']';
          return;
        case 1: text += bills_text; return;
        // Copied in as the member's value unchanged, so the caller must pass a complete JSON
        // array, brackets included.
        case 2: text.append(notices); return;
        default: append_amount(text, sub_total);
      }
    });
  }
};

// Shared by the single view and the list so that both have the same members. The order of the keys
// is what append_tab switches on.
RowTextPlan tab_plan(const std::vector<std::string>& columns) {
  return RowTextPlan(columns, {"items", "bills", "allergenNotices", "subTotal"});
}

// For the single view, where the statements have already limited the rows to one tab: a size of 3
// gives 0, 1, 2.
std::vector<std::size_t> all_indices(std::size_t size) {
  std::vector<std::size_t> indices(size);
  for (std::size_t i = 0; i < size; ++i) indices[i] = i;
  return indices;
}

// Passes on an error that `text` already holds; otherwise parses the text, and a parse failure
// becomes an error described in words. The parsed objects thus come from the same text as the
// views and cannot differ from it in content.
template <class T>
std::expected<T, std::string> read_back(const std::expected<std::string, std::string>& text) {
  if (!text) return std::unexpected(text.error());
  auto value = parse_json(*text);
  if (!value) return std::unexpected(value.error().describe());
  return std::move(*value);
}

}  // namespace

// ---- Views as text -----------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> find_tab_view_text(Connection& conn,
                                                                          std::string_view tab_id) {
  auto found = conn.query_optional(kTabSql, {std::string(tab_id)});
  if (!found) return std::unexpected(std::move(found.error()));
  // An unknown tab is a success with an empty optional, so that callers can tell it from a
  // database error.
  if (!*found) return std::optional<std::string>();
  const Row& row = **found;
  const auto id_column = member_column(row.names(), "id");
  // The further statements use the id as the row holds it, not the argument. A row without a text
  // id is looked up with the empty text.
  const std::string id = row_text(row, id_column).value_or(std::string());

  auto item_rows = fetch_parents(conn, kTabItemsSql, {id});
  if (!item_rows) return std::unexpected(std::move(item_rows.error()));
  auto items = write_items(conn, *item_rows);
  if (!items) return std::unexpected(std::move(items.error()));
  std::string notices;
  if (auto written = append_rows_json_if_present(notices, conn, kNoticesSql, {id}, DinerText::as_null);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto bills = fetch_child_parents(conn, kTabBillsSql, {id});
  if (!bills) return std::unexpected(std::move(bills.error()));

  const TabWriter writer(*items, *bills);
  std::string text;
  // All indices are passed because both results were selected by this tab's id, so no matching by
  // `tabId` is needed as in the open-tabs list.
  auto written = writer.append_tab(text, tab_plan(row.names()), row, all_indices(items->items.size()),
                                   all_indices(bills->rows.size()), notices);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::optional<std::string>(std::move(text));
}

// Turns the empty optional of find_tab_view_text into the error "Tab not found", for callers to
// whom a missing tab is a failure.
std::expected<std::string, std::string> load_tab_view_text(Connection& conn, std::string_view tab_id) {
  auto text = find_tab_view_text(conn, tab_id);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(std::string("Tab not found"));
  return std::move(**text);
}

std::expected<std::string, std::string> open_tabs_view_text(Connection& conn) {
  auto tabs = fetch_parents(conn, kOpenTabsSql, {});
  if (!tabs) return std::unexpected(std::move(tabs.error()));
  // With no open tabs the result is complete, and none of the other statements is run.
  if (tabs->rows.empty()) return std::string("[]");

  const auto tab_ids = tabs->ids();
  auto item_rows = fetch_children_in(conn, kOpenTabItemsSql, tab_ids);
  if (!item_rows) return std::unexpected(std::move(item_rows.error()));
  auto items = write_items(conn, *item_rows);
  if (!items) return std::unexpected(std::move(items.error()));
  auto bills = fetch_children_in(conn, kOpenTabBillsSql, tab_ids);
  if (!bills) return std::unexpected(std::move(bills.error()));
  auto notices = fetch_leaf_groups(conn, kOpenTabNoticesSql, tab_ids, "tabId");
  if (!notices) return std::unexpected(std::move(notices.error()));

  // Items and bills by the text of their tabId, in query order.
  std::unordered_map<std::string, ItemsOfTab> items_by_tab;
  // One pass sorts the items by tab, so each tab finds its own without searching the full list. An
  // item without a text `tabId` is put under no tab and does not appear.
  for (std::size_t i = 0; i < items->items.size(); ++i) {
    if (const auto& tab = items->items[i].tab_id) items_by_tab[*tab].push_back(i);
  }
  std::unordered_map<std::string, std::vector<std::size_t>> bills_by_tab;
  const auto bill_tab = member_column(bills->rows.columns(), "tabId");
  for (std::size_t i = 0; i < bills->rows.size(); ++i) {
    if (auto tab = row_text(bills->rows[i], bill_tab)) bills_by_tab[*tab].push_back(i);
  }

  const TabWriter writer(*items, *bills);
  const RowTextPlan plan = tab_plan(tabs->rows.columns());
  std::string text = "[";
  for (std::size_t n = 0; n < tabs->rows.size(); ++n) {
    const Row& tab = tabs->rows[n];
    const std::string key = tabs->key(tab);
    ItemsOfTab tab_items;
    if (auto found = items_by_tab.find(key); found != items_by_tab.end()) {
      // Moved out and erased, as append_group does with its groups: if two tab rows had the same
      // id, only the first would show the items, and likewise the bills.
      tab_items = std::move(found->second);
      items_by_tab.erase(found);
    }
    std::vector<std::size_t> tab_bills;
    if (auto found = bills_by_tab.find(key); found != bills_by_tab.end()) {
      tab_bills = std::move(found->second);
      bills_by_tab.erase(found);
    }
    std::string tab_notices;
    append_group(tab_notices, *notices, key);
    if (n > 0) text += ',';
    auto written = writer.append_tab(text, plan, tab, tab_items, tab_bills, tab_notices);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  text += ']';
  return text;
}

// Here the database does the summing and counting, as the bill's items are not otherwise loaded.
// An unknown bill is an error, not an empty result.
std::expected<std::string, std::string> load_bill_view_text(Connection& conn, std::string_view bill_id) {
  const std::vector<SqlValue> params = {std::string(bill_id)};
  auto bill = conn.query_optional(kBillSql, params);
  if (!bill) return std::unexpected(std::move(bill.error()));
  if (!*bill) return std::unexpected(std::string("Bill not found"));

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
  // SQLite gives an integer when all summed values are integers, or for the 0 of a bill without
  // items, and a REAL otherwise; both must be accepted. A result of 19 becomes 19.0, and without a
  // value the sum stays 0.
  if (*sum) {
    if (const auto* real = std::get_if<double>(&**sum)) sub_total = *real;
    if (const auto* integer = std::get_if<std::int64_t>(&**sum)) sub_total = static_cast<double>(*integer);
  }
  std::int64_t item_count = 0;
  if (*count) {
    if (const auto* integer = std::get_if<std::int64_t>(&**count)) item_count = *integer;
  }
  const RowTextPlan plan((*bill)->names(), {"subTotal", "itemCount"});
  std::string text;
  auto written = plan.append(text, **bill, DinerText::as_null, [&](std::size_t extra, std::string& out) {
    if (extra == 0) return append_amount(out, sub_total);
    append_json_int(out, item_count);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return text;
}

// ---- Views read back ---------------------------------------------------------------------

std::expected<TabDto, std::string> load_tab_dto(Connection& conn, std::string_view tab_id) {
  return read_back<TabDto>(load_tab_view_text(conn, tab_id));
}

std::expected<std::optional<TabDto>, std::string> find_tab_dto(Connection& conn,
                                                               std::string_view tab_id) {
  auto text = find_tab_view_text(conn, tab_id);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<TabDto>();
  // The text is known to be present here, so read_back can only fail on parsing; a missing tab has
  // already been returned as an empty optional.
  auto view = read_back<TabDto>(std::move(**text));
  if (!view) return std::unexpected(std::move(view.error()));
  return std::optional<TabDto>(std::move(*view));
}

std::expected<BillDto, std::string> load_bill_dto(Connection& conn, std::string_view bill_id) {
  return read_back<BillDto>(load_bill_view_text(conn, bill_id));
}

// ---- Sums over Json views ----------------------------------------------------------------

namespace {

// Anything but a number, such as null or a text, counts as 0, in line with member_number for rows.
double number_member(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  return value.is_number() ? value.get<double>() : 0;
}

// Only a text `billId` equal to the given id matches. An item whose `billId` is null or absent is
// on no bill.
bool on_bill(const Json& item, std::string_view bill_id) {
  if (!item.is_object()) return false;
  auto found = item.find("billId");
  return found != item.end() && found->is_string() &&
         found->get_ref<const std::string&>() == bill_id;
}

}  // namespace

// The counterpart of `ItemFacts::net` for a parsed item: 8.00 with a discount of 1.50 gives 6.50,
// and without a discount 8.00.
double item_net_amount(const Json& item) {
  return number_member(item, "lineTotal") - number_member(item, "discountAmount");
}

double items_subtotal(const std::vector<Json>& items) {
  double sum = -0.0;
  for (const Json& item : items) sum += item_net_amount(item);
  return sum;
}

// Items on other bills are passed over, and a bill with no items gives -0.0, as in `append_bills`.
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

// JSON has no NaN or infinity, so such an amount becomes null; 12.5 stays the number 12.5.
Json amount_json(double amount) { return std::isfinite(amount) ? Json(amount) : Json(nullptr); }

}  // namespace tavolin::server
