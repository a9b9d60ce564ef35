#pragma once
// What the kitchen has seen of a tab's items, and the rows that tell it to
// stop. No routes of its own: the item void (tab_item_changes.h) and the
// cancel (tab_cancellation.h) write here, the till's interface drains it.
//
// Sent item: an item counts as sent when its `tab_items.is_printed` is set,
// or a `kitchen_station_items` row names it for its tab, or a
// `kds_ticket_items` row names it as `tab_item_id` (a kitchen-display line of
// any ticket).
//
// Kitchen void row (`kitchen_voids`, one of the shared LAN tables):
//   id          the removed item's id, so an item has at most one row
//   tab_id      its tab
//   reason      the waiter's reason, trimmed
//   created_at  when it was removed, RFC 3339 UTC
//   status      left to its default 'Pending', `error` to NULL, for the
//               interface to drain
// Rows are only ever inserted here, never changed.
#include "common/db.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavolin::server {

// Whether the live item `item_id` of `tab_id` is sent. A missing item row is
// an error ("Query returned no rows"), not false: callers ask only after
// ensure_item_editable found the item on the tab in the same transaction.
std::expected<bool, std::string> item_already_sent(Connection& conn, std::string_view tab_id,
                                                   std::string_view item_id);

// Whether `item_id` of `tab_id` already has its kitchen void row.
std::expected<bool, std::string> has_kitchen_void(Connection& conn, std::string_view tab_id,
                                                  std::string_view item_id);

// Inserts the kitchen void row of one item; fails unless the row was
// written (Connection::execute_one).
std::expected<void, std::string> insert_kitchen_void(Connection& conn, std::string_view tab_id,
                                                     std::string_view item_id, std::string_view reason,
                                                     std::string_view created_at);

// One kitchen void row for every live, sent item of `tab_id`; an item that
// has one already keeps it unchanged.
std::expected<void, std::string> void_sent_items_of_tab(Connection& conn, std::string_view tab_id,
                                                        std::string_view reason, std::string_view created_at);

}  // namespace tavolin::server
