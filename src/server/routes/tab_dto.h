#pragma once
// The views with which the LAN API answers about tabs and bills.
//
//   TabDto      the `tabs` row, converted (routes/row_json.h), plus
//               items            its live items (is_deleted = 0) as TabItemDto,
//                                by created_at then id
//               bills            every bill of the tab, by created_at, each
//                                with subTotal and itemCount from `items`
//               allergenNotices  its tab_allergen_notices rows
//               subTotal         sum of lineTotal - discountAmount over items
//   TabItemDto  the `tab_items` row plus four arrays, always present:
//               extras, mealDealSelections (each with extras), comboUpsells
//               (each with items, each of those with extras), allergenOverrides
//   BillDto     the `bills` row plus subTotal and itemCount, summed by the
//               database over the bill's live items
//
// Keys are written in ascending byte order (`Json`). Sums are doubles taken
// in item order from -0.0 and never rounded, so an empty tab shows -0.0 and a
// non-finite sum null; the tab's and bills' own discountAmount is not
// subtracted. Children are fetched one statement per table, the parents' ids
// passed as one parameter (id_list_param), and joined in memory, so a view
// costs a fixed number of statements (at most eleven for a tab, three for a
// bill) whatever its size.
//
// Older databases: a child statement that fails because its table or column
// does not exist yet leaves its arrays empty (a bill's sums 0). Any other
// failure of any statement fails the view with the database's text, so a
// device never gets a 200 with children silently left out. A stored diner
// text that does not parse shows as null on its own row and hides nothing
// else.
//
// Every statement runs outside a transaction and sees committed data only; a
// change committed between two statements of one view may show in a later
// part and not in an earlier one.
#include "common/db.h"
#include "common/json.h"
#include "server/routes/row_json.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::server {

using TabDto = Json;
using TabItemDto = Json;
using BillDto = Json;

// Reads on `conn` only, statement after statement; the caller holds no lock
// and, normally, no transaction. Fails with "Tab not found" when there is no
// such tab, else with the database layer's text. A closed tab is loaded like
// an open one.
std::expected<TabDto, std::string> load_tab_dto(Connection& conn, std::string_view tab_id);
// The same with none for no such tab.
std::expected<std::optional<TabDto>, std::string> find_tab_dto(Connection& conn, std::string_view tab_id);

// The view of the converted `tabs` row `tab` (taken over, returned with the
// four added keys). Fails when its items cannot be read, or as described at
// the top.
std::expected<TabDto, std::string> build_tab_dto(Connection& conn, Json tab);

// Fails with "Bill not found" when there is no such bill.
std::expected<BillDto, std::string> load_bill_dto(Connection& conn, std::string_view bill_id);

// Tab item id → that item's combo upsells, each with `items`, each of those
// with `extras`. Runs nothing for no ids.
std::expected<GroupMap, std::string> load_combo_upsells(Connection& conn,
                                                        const std::vector<std::string>& item_ids);

// The same on one connection of the state's pool, on the blocking pool; what
// a route awaits. Nothing here takes the writer lock.
boost::asio::awaitable<std::expected<TabDto, std::string>> load_tab_dto(const AppState& state,
                                                                         std::string tab_id);
boost::asio::awaitable<std::expected<TabDto, std::string>> build_tab_dto(const AppState& state,
                                                                          Json tab);
boost::asio::awaitable<std::expected<BillDto, std::string>> load_bill_dto(const AppState& state,
                                                                           std::string bill_id);

// lineTotal - discountAmount of one item object; each counts as its number
// (integer or not) and as 0 when missing or not a number.
double item_net_amount(const Json& item);
// Sum of item_net_amount in item order, from -0.0.
double items_subtotal(const std::vector<Json>& items);
// The same over the items whose `billId` is the text `bill_id`.
double bill_items_subtotal(const std::vector<Json>& items, std::string_view bill_id);
// The number of items whose `billId` is the text `bill_id`.
std::int64_t bill_item_count(const std::vector<Json>& items, std::string_view bill_id);

// A sum as a JSON number, null when it is not finite.
Json amount_json(double amount);

// The rows of a child statement of a view, converted with diner texts read
// leniently; none when the statement fails with is_missing_schema_error.
std::expected<std::vector<Json>, std::string> query_child_rows(
    Connection& conn, std::string_view sql, const std::vector<SqlValue>& params);

// query_child_rows of `sql`, whose one parameter is the id list
// (id_list_param); none without a statement when `ids` is empty.
std::expected<std::vector<Json>, std::string> query_children_in(Connection& conn,
                                                                std::string_view sql,
                                                                const std::vector<std::string>& ids);

// Hangs extras, mealDealSelections, comboUpsells and allergenOverrides on
// every item of `items`, with one statement per child table for all of them.
std::expected<void, std::string> attach_item_children(Connection& conn, std::vector<Json>& items);

// Sets subTotal and itemCount on each bill from `items`.
void add_bill_totals(std::vector<Json>& bills, const std::vector<Json>& items);

}  // namespace tavolin::server
