#pragma once
// The tab routes of the LAN API, under /api behind the device gate:
//   GET /api/tabs      list_open_tabs: every open tab as a TabDto
//   GET /api/tabs/:id  get_tab: one tab, whatever its status
// Both only read epos.db, on the pool, without the writer lock and outside
// any transaction. Error answers are json_error objects.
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

// Adds the tab routes built so far to `router` as device-tier routes; each
// request gets its own copy of `*state`.
void register_tab_routes(Router& router, std::shared_ptr<const AppState> state);

}  // namespace tavolin::server
