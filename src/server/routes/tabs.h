#pragma once
// The tab routes of the LAN API, under /api behind the device gate.
//
// Reading (on the pool, without the writer lock, outside any transaction):
//   GET  /api/tabs                    list_open_tabs: every open tab as a TabDto
//   GET  /api/tabs/:id                get_tab: one tab, whatever its status
// Writing (under DB_WRITE_LOCK; the event is published after the lock is
// released, and the view answered is read afresh afterwards):
//   POST /api/tabs                    create_tab             201 TabDto, TabOpened
//   DELETE /api/tabs/:id              delete_tab             204, TabClosed
//   POST /api/tabs/:id/mark-printed   mark_tab_items_printed 200 empty, TabUpdated
//   POST /api/tabs/:id/notes          set_tab_notes          200 TabDto, TabUpdated
//   POST /api/tabs/:id/discount       set_tab_discount       200 TabDto, TabUpdated
//   POST /api/tabs/:id/linked-tables  set_linked_tables      200 TabDto, TabUpdated
//   PUT  /api/tabs/:id/allergen-notices
//                                     set_tab_allergen_notices    200 empty, TabUpdated
//   PUT  /api/tabs/:tabId/items/:itemId/allergen-overrides
//                                     set_item_allergen_overrides 200 empty, TabUpdated
//   POST /api/tabs/:id/move           move_tab               200 TabDto, TabUpdated
//   POST /api/tabs/:id/split          split_tab              200 new TabDto,
//                                                            TabUpdated then TabOpened
// Error answers are json_error objects. The routes do not all answer a
// database failure alike: some hand it to lan_error_response (logged, 500
// "Unable to save changes on the host"), others answer 500 with the
// database's own text; each function below says which. Devices have been
// built against both, so neither is folded into the other.
#include "common/db.h"
#include "common/json.h"
#include "server/http.h"
#include "server/router.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavolin::server {

inline constexpr std::string_view kOpenTabsSql = "SELECT * FROM tabs WHERE status = 'Open'";
inline constexpr std::string_view kOpenTabItemsSql = "SELECT * FROM tab_items WHERE tab_id IN (";
inline constexpr std::string_view kOpenTabItemsSuffix = ") AND is_deleted = 0 ORDER BY created_at ASC";
inline constexpr std::string_view kOpenTabBillsSql = "SELECT * FROM bills WHERE tab_id IN (";
inline constexpr std::string_view kOpenTabBillsSuffix = ") ORDER BY created_at ASC";
inline constexpr std::string_view kOpenTabNoticesSql =
    "SELECT * FROM tab_allergen_notices WHERE tab_id IN (";

// The array of the open tabs' views, in the order the database returns the
// tabs; items within a tab by created_at only. At most eleven statements
// whatever the number of tabs and items (one when no tab is open): each
// kind of row is fetched for all tabs at once and joined in memory by
// `tabId`, `tabItemId` and the like. Fails with the database's text; a
// child table or column an older database lacks leaves its arrays empty.
std::expected<Json, std::string> collect_open_tabs(Connection& conn);

// 200 with collect_open_tabs, or 500 with its text. Reads nothing of the
// request: a query string asking for other tabs still gets the open ones.
boost::asio::awaitable<Response> list_open_tabs(AppState state);

// 200 with the TabDto; 404 "Not found" for an unknown id; 500 with the
// database's or the view's text.
boost::asio::awaitable<Response> get_tab(AppState state, std::string tab_id);

// POST /api/tabs. Checks staffName (500) and notes (2000 characters), then
// inserts the tab under the writer lock as one statement; its failure is
// answered 500 with the database's text. Two open tabs on one table are
// allowed: the route checks neither the table nor the staff member.
boost::asio::awaitable<Response> create_tab(AppState state, Request request);

// DELETE /api/tabs/:id closes a tab without live items or settled bills: an
// audit record "TabCleared", its allergen notices removed, status 'Closed'.
// The row stays. Failures through lan_error_response.
boost::asio::awaitable<Response> delete_tab(AppState state, std::string tab_id);

// Sets is_printed on the listed items of the tab (removed ones too) with one
// statement; checks nothing about the tab and announces it even when no row
// changed. No ids: nothing happens at all.
boost::asio::awaitable<Response> mark_tab_items_printed(AppState state, std::string tab_id,
                                                        Request request);

// Replace one column of an open tab; require_open_tab runs under the writer
// lock right before the single UPDATE, so nobody closes the tab in between.
boost::asio::awaitable<Response> set_tab_notes(AppState state, std::string tab_id,
                                               Request request);
boost::asio::awaitable<Response> set_linked_tables(AppState state, std::string tab_id,
                                                   Request request);

// A device may keep or clear the till's discount, never set one
// (check_tablet_discount). discount_amount is left as stored.
boost::asio::awaitable<Response> set_tab_discount(AppState state, std::string tab_id,
                                                  Request request);

// Replace the whole list in one transaction; database failures of the
// replacement are answered 500 with their text, the guards' through
// lan_error_response.
boost::asio::awaitable<Response> set_tab_allergen_notices(AppState state, std::string tab_id,
                                                          Request request);
boost::asio::awaitable<Response> set_item_allergen_overrides(AppState state, std::string tab_id,
                                                             std::string item_id,
                                                             Request request);

// Puts an open tab on an active, unoccupied table, or on none without a text
// `tableId`. Every failure through lan_error_response.
boost::asio::awaitable<Response> move_tab(AppState state, std::string tab_id, Request request);

// Moves the listed live items (off their bills) to a new open tab that
// inherits the source's table, staff, booking, pricing, campaign visit,
// guest count and diners.
boost::asio::awaitable<Response> split_tab(AppState state, std::string tab_id, Request request);

// Adds the tab routes to `router` as device-tier routes; each
// request gets its own copy of `*state`.
void register_tab_routes(Router& router, std::shared_ptr<const AppState> state);

}  // namespace tavolin::server
