#pragma once
// The views with which the LAN API answers about tabs and bills.
//
//   TabDto      the `tabs` row, converted (routes/core/row_objects.h), plus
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
// Keys are written in ascending byte order; an added key replaces a column
// with the same key. Sums are doubles taken in item order from -0.0 and
// never rounded, so an empty tab shows -0.0 and a non-finite sum null; a
// member counts as its number when it is one and as 0 otherwise; the tab's
// and bills' own discountAmount is not subtracted. Children are fetched one
// statement per table, the parents' ids passed as one parameter
// (id_list_param), and joined in memory by the text of their link member
// (`tabItemId`, ...) to the first parent whose text `id` it is (a parent
// without one: the empty text); a child whose link is not a text, or whose
// parent was not fetched, shows nowhere. A view costs a fixed number of
// statements (at most eleven for a tab, three for a bill) whatever its size.
//
// The views are written straight from the rows as JSON text (row_text.h),
// byte for byte what write_json gives for the same view built as a `Json`.
// The Json forms below are that text read back, for callers that look into
// a view.
//
// Older databases: a child statement that fails because its table or column
// does not exist yet leaves its arrays empty (a bill's sums 0). Any other
// failure of any statement fails the view with the database's text, so a
// device never gets a 200 with children silently left out. A stored diner
// text that does not parse shows as null on its own row and hides nothing
// else.
//
// A tab's view and a bill's view are each one snapshot: the statement that
// found the tab or bill is left not done until the view is written, and in
// autocommit a connection keeps its read transaction while any statement is
// not done, so the later statements read what the first one saw (and begin
// no read transaction of their own). No BEGIN is run: the statements are
// the same. The open-tabs list runs each statement in a read transaction of
// its own; a change committed between two of them may show in a later part
// and not in an earlier one. Inside a caller's transaction every view sees
// that transaction.
#include "common/db.h"
#include "common/json.h"
#include "server/routes/core/row_objects.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::server {

using TabDto = Json;
using TabItemDto = Json;
using BillDto = Json;

// The tab's view as JSON text; none when there is no such tab. Reads on
// `conn` only, statement after statement; the caller holds no lock and,
// normally, no transaction. Fails with the database layer's text. A closed
// tab is loaded like an open one.
std::expected<std::optional<std::string>, std::string> find_tab_view_text(Connection& conn,
                                                                          std::string_view tab_id);
// The same failing with "Tab not found" when there is no such tab.
std::expected<std::string, std::string> load_tab_view_text(Connection& conn, std::string_view tab_id);

// The array of the views of the tabs whose status is 'Open', in the order the
// database gives the tabs; items within a tab by created_at only. Each kind
// of row is fetched once for all tabs and joined by `tabId`; at most eleven
// statements (one when no tab is open). Unlike a single view, a missing
// tab_items table leaves every tab without items.
std::expected<std::string, std::string> open_tabs_view_text(Connection& conn);

// The bill's view as JSON text; fails with "Bill not found" when there is
// no such bill.
std::expected<std::string, std::string> load_bill_view_text(Connection& conn, std::string_view bill_id);

// The views above read back as a `Json`.
std::expected<TabDto, std::string> load_tab_dto(Connection& conn, std::string_view tab_id);
std::expected<BillDto, std::string> load_bill_dto(Connection& conn, std::string_view bill_id);

// The sums above over views held as `Json`:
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

}  // namespace tavolin::server
