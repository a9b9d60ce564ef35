#include "server/routes/tabs.h"

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/propagate.h"
#include "server/events.h"
#include "server/route_answers.h"
#include "server/routes/core/mutations.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/core/tab_statements.h"
#include "server/routes/core/tab_views.h"

#include <optional>
#include <utility>

namespace tavolin::server {
namespace {

// ---- Statements ---------------------------------------------------------------

// A new tab: every column a tab is opened with, and one more of the route's.
#define INSERT_TAB_SQL(extra_column)                                                          \
  "INSERT INTO tabs (id, table_id, staff_name, pos_staff_member_id, status, discount_type, "  \
  "discount_value, discount_amount, booking_id, use_event_pricing, guest_count, created_at, " \
  "updated_at, " extra_column ") VALUES (?, ?, ?, ?, 'Open', 'None', 0, 0, ?, ?, ?, ?, ?, ?)"

constexpr std::string_view kInsertTabSql = INSERT_TAB_SQL("notes");
constexpr std::string_view kSplitInsertSql = INSERT_TAB_SQL("campaign_visit_id");
#undef INSERT_TAB_SQL
constexpr std::string_view kLiveItemsSql =
    "SELECT COUNT(*) FROM tab_items WHERE tab_id = ? AND is_deleted = 0";
constexpr std::string_view kAuditSql =
    "INSERT INTO pos_audit_events (id,kind,reason,detail,order_id,created_at) "
    "VALUES (?,'TabCleared',?,?,?,?)";
constexpr std::string_view kDeleteNoticesSql = "DELETE FROM tab_allergen_notices WHERE tab_id = ?";
constexpr std::string_view kCloseTabSql = "UPDATE tabs SET status = 'Closed', updated_at = ? WHERE id = ?";
constexpr std::string_view kMarkPrintedSql =
    "UPDATE tab_items SET is_printed = 1 WHERE tab_id = ? AND id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kNotesSql = "UPDATE tabs SET notes = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kLinkedTablesSql =
    "UPDATE tabs SET linked_table_ids = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kStoredDiscountSql = "SELECT discount_type, discount_value FROM tabs WHERE id = ?";
constexpr std::string_view kDiscountSql =
    "UPDATE tabs SET discount_type = ?, discount_value = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kInsertNoticeSql =
    "INSERT INTO tab_allergen_notices (id, tab_id, allergen_id, allergen_name, allergen_code, "
    "allergen_icon, allergen_colour, custom_note) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteOverridesSql =
    "DELETE FROM tab_item_allergen_overrides WHERE tab_item_id = ?";
constexpr std::string_view kInsertOverrideSql =
    "INSERT INTO tab_item_allergen_overrides (id, tab_item_id, allergen_id, allergen_name, "
    "allergen_code, allergen_icon, allergen_colour) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kActiveTableSql = "SELECT COUNT(*) FROM tables WHERE id=? AND is_active=1";
constexpr std::string_view kOccupiedSql =
    "SELECT COUNT(*) FROM tabs WHERE status='Open' AND id!=? AND (table_id=? OR EXISTS(SELECT 1 "
    "FROM json_each(COALESCE(NULLIF(linked_table_ids,''),'[]')) WHERE value=?))";
constexpr std::string_view kMoveSql = "UPDATE tabs SET table_id=?, updated_at=? WHERE id=?";
constexpr std::string_view kSplitSourceSql =
    "SELECT table_id, staff_name, pos_staff_member_id, booking_id, use_event_pricing, "
    "guest_count, campaign_visit_id FROM tabs WHERE id = ?";
constexpr std::string_view kCopyDinersSql =
    "UPDATE tabs SET diners_json = (SELECT diners_json FROM tabs WHERE id = ?) WHERE id = ?";
constexpr std::string_view kSplitItemsSql =
    "UPDATE tab_items SET tab_id = ?, bill_id = NULL WHERE id IN (SELECT value FROM json_each(?))";

// ---- Small steps ----------------------------------------------------------------

using Change = std::expected<void, Failure>;

// Runs one statement of a change; its failure under the route's policy.
Change run(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params) {
  if (auto done = conn.execute(sql, params); !done) return failed(std::move(done.error()));
  return {};
}

// The same for a write of one row the change answers for, which fails
// unless it changed that row (Connection::execute_one).
Change run_one(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params) {
  if (auto done = conn.execute_one(sql, params); !done) return failed(std::move(done.error()));
  return {};
}

std::vector<std::string> id_list(const Json& body, std::string_view key) {
  return collect_string_ids(json_member(body, key));
}

// The plan of a change of one open tab, in a transaction.
MutationPlan on_open_tab(std::string tab_id, FailurePolicy policy = FailurePolicy::mapped) {
  return {Guard::tab_open(std::move(tab_id)), MutationForm::transaction, policy};
}

// ---- Reading ----------------------------------------------------------------------

boost::asio::awaitable<Response> list_open_tabs(AppState state) {
  co_return co_await view_answer(state, [](Connection& conn) { return open_tabs_view_text(conn); });
}

// 404 "Not found" for an unknown id rather than the loader's "Tab not found";
// 500 with the database's or the view's text.
boost::asio::awaitable<Response> get_tab(AppState state, std::string tab_id) {
  using View = std::expected<std::optional<Response>, std::string>;  // none: no such tab
  auto read = [tab_id = std::move(tab_id)](Connection& conn) -> View {
    auto view = find_tab_view_text(conn, tab_id);
    RETURN_IF_ERROR(view);
    if (!*view) return std::optional<Response>{};
    return std::optional<Response>{Response::json_text(200, std::move(**view))};
  };
  auto view = co_await with_connection(state.pool, std::move(read));
  if (!view) co_return json_error(500, view.error());
  if (!*view) co_return json_error(404, "Not found");
  co_return std::move(**view);
}

// ---- Opening and closing --------------------------------------------------------

// One statement without a check of the table or the staff member: two open
// tabs on one table are allowed. Its failure: 500 with the database's text.
boost::asio::awaitable<Response> create_tab(AppState state, CreateTabRequest body) {
  if (auto refusal = check_max_length(body.staff_name, "staffName", 500)) co_return std::move(*refusal);
  if (body.notes) {
    if (auto refusal = check_max_length(*body.notes, "notes", 2000)) co_return std::move(*refusal);
  }
  const std::string tab_id = uuid_v4();
  const std::string opened_at = now_text(state);
  std::vector<SqlValue> params = {
      tab_id,
      optional_text(body.table_id),
      body.staff_name,
      optional_text(body.pos_staff_member_id),
      optional_text(body.booking_id),
      std::int64_t{body.use_event_pricing ? 1 : 0},
      body.guest_count ? SqlValue(*body.guest_count) : SqlValue(std::monostate{}),
      opened_at,
      opened_at,
      optional_text(body.notes),
  };
  MutationPlan plan{{}, MutationForm::lock_only, FailurePolicy::verbatim};
  plan.announce = TabOpened{tab_id};
  auto insert = [params = std::move(params)](Connection& conn) {
    return run_one(conn, kInsertTabSql, params);
  };
  TabViewOf view{tab_id, 201};
  auto answer = co_await run_mutation_with_view(state, std::move(plan), std::move(insert), std::move(view));
  if (!answer) co_return std::move(answer.error());
  co_return std::move(*answer);
}

// Closes a tab without live items or settled bills: an audit record
// "TabCleared", its allergen notices removed, status 'Closed'; the row stays.
// Failures mapped.
boost::asio::awaitable<Response> delete_tab(AppState state, std::string tab_id) {
  MutationPlan plan = on_open_tab(tab_id);
  auto close = [tab_id, clock = state.clock](Connection& conn) -> Change {
    const std::string closed_at = rfc3339_utc(clock->system_now());  // once the lock is ours
    auto paid = query_count(conn, kPaidBillsSql, {tab_id});
    if (!paid) return failed(std::move(paid.error()));
    if (*paid > 0) {
      return refused(409, "Conflict: this table has paid bills. Settle the remaining bills instead.");
    }
    auto items = query_count(conn, kLiveItemsSql, {tab_id});
    if (!items) return failed(std::move(items.error()));
    if (*items > 0) {
      return refused(409,
                     "Conflict: this tab still has items. Cancel the table with a reason, or clear "
                     "it at the till.");
    }
    const std::vector<SqlValue> audit = {uuid_v4(), std::string("Empty tab closed on a tablet"),
                                         std::string(R"({"itemCount":0,"source":"lan"})"), tab_id, closed_at};
    if (auto done = run_one(conn, kAuditSql, audit); !done) return done;
    if (auto done = run(conn, kDeleteNoticesSql, {tab_id}); !done) return done;
    return run_one(conn, kCloseTabSql, {closed_at, tab_id});
  };
  auto closed = co_await run_mutation(state, std::move(plan), std::move(close));
  if (!closed) co_return std::move(closed.error());
  publish_pos_event(state, TabClosed{tab_id});
  co_return Response::empty(204);
}

// ---- One column of the tab --------------------------------------------------------

// Sets is_printed on the listed items of the tab (removed ones too) with one
// statement; checks nothing about the tab and announces it even when no row
// changed. No ids: nothing happens at all. Its failure: 500 with the text.
boost::asio::awaitable<Response> mark_tab_items_printed(AppState state, std::string tab_id, Json body) {
  const auto item_ids = id_list(body, "itemIds");
  if (item_ids.empty()) co_return Response::empty(200);
  MutationPlan plan{{}, MutationForm::lock_only, FailurePolicy::verbatim};
  auto mark = [params = std::vector<SqlValue>{tab_id, id_list_param(item_ids)}](Connection& conn) {
    return run(conn, kMarkPrintedSql, params);
  };
  auto marked = co_await run_mutation(state, std::move(plan), std::move(mark));
  if (!marked) co_return std::move(marked.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return Response::empty(200);
}

// Notes and linked tables: one statement under the lock, right behind the
// committed open check, so nobody closes the tab in between. Failures: 500
// with the database's text, also when the tab's row was not written.
boost::asio::awaitable<Response> replace_tab_column(AppState state, std::string tab_id, std::string_view sql,
                                                    std::string value) {
  MutationPlan plan{{TabCheck::committed, tab_id, {}, {}}, MutationForm::lock_only, FailurePolicy::verbatim};
  auto write = [sql, params = std::vector<SqlValue>{std::move(value), now_text(state), tab_id}](
                   Connection& conn) { return run_one(conn, sql, params); };
  auto written = co_await run_mutation(state, std::move(plan), std::move(write));
  if (!written) co_return std::move(written.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return co_await tab_view_answer(state, tab_id);
}

boost::asio::awaitable<Response> set_tab_notes(AppState state, std::string tab_id, Json body) {
  std::string notes = text_member(body, "notes").value_or(std::string());
  if (auto refusal = check_max_length(notes, "notes", 2000)) co_return std::move(*refusal);
  co_return co_await replace_tab_column(std::move(state), std::move(tab_id), kNotesSql, std::move(notes));
}

boost::asio::awaitable<Response> set_linked_tables(AppState state, std::string tab_id, Json body) {
  const Json& linked = json_member(body, "linkedTableIds");
  std::string text = linked.is_array() ? write_json(linked) : std::string("[]");
  co_return co_await replace_tab_column(std::move(state), std::move(tab_id), kLinkedTablesSql,
                                        std::move(text));
}

// A device may keep or clear the till's discount, never set one
// (check_tablet_discount); discount_amount is left as stored. Failures mapped.
boost::asio::awaitable<Response> set_tab_discount(AppState state, std::string tab_id, Json body) {
  Discount requested{text_member(body, "discountType").value_or(std::string("None")), 0};
  if (const Json& value = json_member(body, "discountValue"); value.is_number()) {
    requested.value = value.get<double>();
  }
  const bool valid = is_valid_discount_type(requested.type) && requested.value >= 0 &&
                     (requested.type != "Percentage" || requested.value <= 100);
  if (!valid) co_return json_error(400, "Invalid discount");

  MutationPlan plan = on_open_tab(tab_id);
  auto change = [tab_id, requested, updated_at = now_text(state)](Connection& conn) -> Change {
    auto row = conn.query_optional(kStoredDiscountSql, {tab_id});
    if (!row) return failed(std::move(row.error()));
    if (!*row) return refused(404, "Not found: tab");
    auto type = (*row)->get_text(0);
    if (!type) return failed(std::move(type.error()));
    auto value = (*row)->get_double(1);
    if (!value) return failed(std::move(value.error()));
    if (auto refusal = check_tablet_discount({std::move(*type), *value}, requested)) {
      return refused(400, std::move(*refusal));
    }
    return run_one(conn, kDiscountSql, {requested.type, requested.value, updated_at, tab_id});
  };
  auto changed = co_await run_mutation(state, std::move(plan), std::move(change));
  if (!changed) co_return std::move(changed.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return co_await tab_view_answer(state, tab_id);
}

// ---- Allergen lists ---------------------------------------------------------------

// The tab's notices (with their notes) or one item's overrides: the whole
// list replaced in one transaction.
struct AllergenList {
  std::string_view key;  // of the body
  std::string_view delete_sql;
  std::string_view insert_sql;
  bool with_note = false;
};

constexpr AllergenList kNotices{"notices", kDeleteNoticesSql, kInsertNoticeSql, true};
constexpr AllergenList kOverrides{"overrides", kDeleteOverridesSql, kInsertOverrideSql, false};

// A member of one list element: its text, or the empty text for anything
// else (the element need not even be an object).
std::string element_text(const Json& element, std::string_view key) {
  return text_member(element, key).value_or(std::string());
}

std::vector<SqlValue> allergen_row(const Json& entry, const std::string& owner, bool with_note) {
  std::vector<SqlValue> params = {
      uuid_v4(),
      owner,
      element_text(entry, "allergenId"),
      element_text(entry, "allergenName"),
      element_text(entry, "allergenCode"),
      element_text(entry, "allergenIcon"),
      element_text(entry, "allergenColour"),
  };
  if (with_note) params.push_back(optional_text(text_member(entry, "customNote")));
  return params;
}

// The tab is checked open as committed before the lock is waited for, then
// again under it. `item_id` names the item whose overrides are replaced;
// none for the tab's notices. Database failures of the replacement: 500
// with their text.
boost::asio::awaitable<Response> replace_allergen_list(AppState state, std::string tab_id,
                                                       std::optional<std::string> item_id, Json body,
                                                       AllergenList list) {
  auto open = co_await require_open_tab(state, tab_id);
  if (!open) co_return std::move(open.error());
  const Json& entries = json_member(body, list.key);
  MutationPlan plan = on_open_tab(tab_id, FailurePolicy::verbatim);
  if (item_id) plan.guard.item_ids.push_back(*item_id);
  auto replace = [owner = item_id.value_or(tab_id), list,
                  entries = entries.is_array() ? entries : Json::array()](Connection& conn) -> Change {
    if (auto done = run(conn, list.delete_sql, {owner}); !done) return done;
    for (const Json& entry : entries) {
      if (auto done = run_one(conn, list.insert_sql, allergen_row(entry, owner, list.with_note)); !done) {
        return done;
      }
    }
    return {};
  };
  auto replaced = co_await run_mutation(state, std::move(plan), std::move(replace));
  if (!replaced) co_return std::move(replaced.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return Response::empty(200);
}

boost::asio::awaitable<Response> set_tab_allergen_notices(AppState state, std::string tab_id, Json body) {
  co_return co_await replace_allergen_list(std::move(state), std::move(tab_id), std::nullopt, std::move(body),
                                           kNotices);
}

boost::asio::awaitable<Response> set_item_allergen_overrides(AppState state, std::string tab_id,
                                                             std::string item_id, Json body) {
  co_return co_await replace_allergen_list(std::move(state), std::move(tab_id), std::move(item_id),
                                           std::move(body), kOverrides);
}

// ---- Moving and splitting ---------------------------------------------------------

// Puts an open tab on an active, unoccupied table, or on none without a text
// `tableId`. Failures mapped.
boost::asio::awaitable<Response> move_tab(AppState state, std::string tab_id, Json body) {
  MutationPlan plan = on_open_tab(tab_id);
  auto move = [tab_id, destination = text_member(body, "tableId"),
               clock = state.clock](Connection& conn) -> Change {
    const std::string moved_at = rfc3339_utc(clock->system_now());  // once the lock is ours
    if (destination) {
      auto active = query_count(conn, kActiveTableSql, {*destination});
      if (!active) return failed(std::move(active.error()));
      if (*active == 0) return refused(404, "Not found: destination table");
      auto holders = query_count(conn, kOccupiedSql, {tab_id, *destination, *destination});
      if (!holders) return failed(std::move(holders.error()));
      if (*holders > 0) return refused(409, "Conflict: destination table is now occupied");
    }
    return run_one(conn, kMoveSql, {optional_text(destination), moved_at, tab_id});
  };
  auto moved = co_await run_mutation(state, std::move(plan), std::move(move));
  if (!moved) co_return std::move(moved.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return co_await tab_view_answer(state, tab_id);
}

// The new tab inherits the source's table, staff, booking, pricing, guest
// count, campaign visit and diners; the listed items move to it off their
// bills. A source that cannot be read answers 404 "Not found"; the diners'
// copy fails mapped, every other statement with its own text. The guard has
// found each listed id a live item of the tab, so each of them moves.
Change split_items(Connection& conn, const std::string& tab_id, const std::string& new_tab_id,
                   const std::string& split_at, const std::vector<std::string>& item_ids) {
  auto source = conn.query_optional(kSplitSourceSql, {tab_id});
  if (!source || !*source) return refused(404, "Not found");
  std::vector<SqlValue> copied = (*source)->values();
  if (!std::holds_alternative<std::int64_t>(copied[4])) copied[4] = std::int64_t{0};
  std::vector<SqlValue> params = {new_tab_id};
  params.insert(params.end(), copied.begin(), copied.begin() + 6);
  params.insert(params.end(), {split_at, split_at, copied[6]});
  if (auto done = run_one(conn, kSplitInsertSql, params); !done) return done;
  if (auto done = conn.execute_one(kCopyDinersSql, {tab_id, new_tab_id}); !done) {
    return failed(std::move(done.error()), FailurePolicy::mapped);
  }
  const std::int64_t moving = distinct_count(item_ids);
  if (auto done = conn.execute_exactly(moving, kSplitItemsSql, {new_tab_id, id_list_param(item_ids)}); !done)
    return failed(std::move(done.error()));
  return run_one(conn, kStampSql, {split_at, tab_id});
}

boost::asio::awaitable<Response> split_tab(AppState state, std::string tab_id, Json body) {
  auto open = co_await require_open_tab(state, tab_id);
  if (!open) co_return std::move(open.error());
  auto item_ids = id_list(body, "itemIds");
  if (item_ids.empty()) co_return json_error(400, "No item IDs provided");
  const std::string new_tab_id = uuid_v4();
  MutationPlan plan = on_open_tab(tab_id, FailurePolicy::verbatim);
  plan.guard.item_ids = item_ids;
  auto split = [tab_id, new_tab_id, split_at = now_text(state), item_ids = std::move(item_ids)](
                   Connection& conn) { return split_items(conn, tab_id, new_tab_id, split_at, item_ids); };
  auto done = co_await run_mutation(state, std::move(plan), std::move(split));
  if (!done) co_return std::move(done.error());
  publish_pos_event(state, TabUpdated{tab_id});
  publish_pos_event(state, TabOpened{new_tab_id});
  co_return co_await tab_view_answer(state, new_tab_id);
}

}  // namespace

std::expected<Json, std::string> collect_open_tabs(Connection& conn) {
  auto text = open_tabs_view_text(conn);
  RETURN_IF_ERROR(text);
  auto tabs = parse_json(*text);
  if (!tabs) return std::unexpected(tabs.error().describe());
  return std::move(*tabs);
}

std::vector<RouteRow> tab_routes() {
  constexpr RouteTier kDevice = RouteTier::device;
  return {
      {"GET", "/api/tabs", kDevice, bind_route(list_open_tabs)},
      {"POST", "/api/tabs", kDevice, bind_route(create_tab)},
      {"GET", "/api/tabs/:id", kDevice, bind_route(get_tab, "id")},
      {"DELETE", "/api/tabs/:id", kDevice, bind_route(delete_tab, "id")},
      {"POST", "/api/tabs/:id/mark-printed", kDevice, bind_route(mark_tab_items_printed, "id")},
      {"POST", "/api/tabs/:id/notes", kDevice, bind_route(set_tab_notes, "id")},
      {"POST", "/api/tabs/:id/discount", kDevice, bind_route(set_tab_discount, "id")},
      {"POST", "/api/tabs/:id/linked-tables", kDevice, bind_route(set_linked_tables, "id")},
      {"PUT", "/api/tabs/:id/allergen-notices", kDevice, bind_route(set_tab_allergen_notices, "id")},
      {"PUT", "/api/tabs/:tabId/items/:itemId/allergen-overrides", kDevice,
       bind_route(set_item_allergen_overrides, "tabId", "itemId")},
      {"POST", "/api/tabs/:id/move", kDevice, bind_route(move_tab, "id")},
      {"POST", "/api/tabs/:id/split", kDevice, bind_route(split_tab, "id")},
  };
}

}  // namespace tavolin::server
