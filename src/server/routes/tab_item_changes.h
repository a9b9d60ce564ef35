#pragma once
// Changing and removing the items of an open tab from a paired tablet. Each
// change runs in one transaction under DB_WRITE_LOCK behind the tab and item
// guards (routes/core/mutations.h), is announced with TabUpdated after the commit
// and answered 200 with the tab's view read afresh; a view that cannot be
// read then is answered as a failed change though the change stands.
//
//   PUT    /api/tabs/:id/items/:itemId       quantity, notes, line discount
//   DELETE /api/tabs/:id/items/:itemId       an item the kitchen has not seen
//   POST   /api/tabs/:id/items/:itemId/void  any item, with a reason; a sent
//                                            one leaves its kitchen void row
//                                            (routes/core/kitchen_voids.h)
//
// Update body (any JSON value, read key by key; a key of another type counts
// as absent): `quantity` integer, absent 1 (not "unchanged"); `notes` text,
// absent keeps the stored notes; `discountType` text, absent "None";
// `discountValue` number, absent 0. Prices are never taken from the tablet:
// the line total is the stored unit price and extras total times the new
// quantity. A sent item keeps its quantity and notes (409), and a tablet may
// only keep or clear a line discount (check_tablet_discount); a retail
// service line always ends without one.
//
// Removal is a soft delete (`is_deleted` = 1). Removing an item that already
// has its kitchen void row changes nothing and answers the current view, so
// a void may be sent again; both removal routes also raise the window event
// "kitchen-request" {"tabId"} for the till to drain the tab's kitchen work.
// Void body: any JSON value; only a text `reason` is read (anything else is
// the empty reason), trimmed of Unicode white space, 1 to 500 characters.
#include "server/route_table.h"

#include <string_view>
#include <vector>

namespace tavolin::server {

inline constexpr std::string_view kInvalidItemChangeText = "Invalid quantity or discount";
inline constexpr std::string_view kSentItemChangeText =
    "Conflict: sent items must be voided and re-added to change preparation details.";
inline constexpr std::string_view kSentItemDeleteText =
    "Conflict: this item has been sent. Void it with a reason so the kitchen is notified.";
inline constexpr std::string_view kVoidReasonText = "Invalid: enter a void reason (up to 500 characters)";
inline constexpr std::size_t kMaxReasonLength = 500;

std::vector<RouteRow> tab_item_change_routes();

}  // namespace tavolin::server
