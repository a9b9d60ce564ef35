#include "server/routes/tabs.h"

#include "common/ids.h"
#include "server/answers.h"
#include "server/body_reader.h"
#include "server/events.h"
#include "server/routes/helpers.h"
#include "server/routes/mutations.h"
#include "server/routes/tab_dto.h"

#include <optional>
#include <utility>

namespace tavolin::server {

std::expected<Json, std::string> collect_open_tabs(Connection& conn) {
  auto tabs = query_json_objects(conn, kOpenTabsSql, {}, DinerText::as_null);
  if (!tabs) return std::unexpected(std::move(tabs.error()));
  Json answer = Json::array();
  if (tabs->empty()) return answer;

  const auto tab_ids = collect_ids(*tabs);
  auto items = query_children_in(conn, kOpenTabItemsSql, tab_ids, kOpenTabItemsSuffix);
  if (!items) return std::unexpected(std::move(items.error()));
  if (auto attached = attach_item_children(conn, *items); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  auto bills = query_children_in(conn, kOpenTabBillsSql, tab_ids, kOpenTabBillsSuffix);
  if (!bills) return std::unexpected(std::move(bills.error()));
  auto notices = query_children_in(conn, kOpenTabNoticesSql, tab_ids);
  if (!notices) return std::unexpected(std::move(notices.error()));

  GroupMap items_by_tab;
  group_by(items_by_tab, std::move(*items), "tabId");
  GroupMap bills_by_tab;
  group_by(bills_by_tab, std::move(*bills), "tabId");
  GroupMap notices_by_tab;
  group_by(notices_by_tab, std::move(*notices), "tabId");

  for (Json& tab : *tabs) {
    auto tab_items = take_group(items_by_tab, tab);
    auto tab_bills = take_group(bills_by_tab, tab);
    auto tab_notices = take_group(notices_by_tab, tab);
    add_bill_totals(tab_bills, tab_items);
    tab["subTotal"] = amount_json(items_subtotal(tab_items));
    tab["items"] = Json(std::move(tab_items));
    tab["bills"] = Json(std::move(tab_bills));
    tab["allergenNotices"] = Json(std::move(tab_notices));
    answer.push_back(std::move(tab));
  }
  return answer;
}

// The answer text is written on the blocking pool too: the views are built,
// written and freed on one thread, and the io thread only sends the text.
boost::asio::awaitable<Response> list_open_tabs(AppState state) {
  auto collect = [](Connection& conn) -> std::expected<Response, std::string> {
    auto tabs = collect_open_tabs(conn);
    if (!tabs) return std::unexpected(std::move(tabs.error()));
    return Response::json(200, *tabs);
  };
  auto answer = co_await with_connection(state.pool, std::move(collect));
  if (!answer) co_return json_error(500, answer.error());
  co_return std::move(*answer);
}

boost::asio::awaitable<Response> get_tab(AppState state, std::string tab_id) {
  // None: no such tab. The route reads the row itself so that an unknown
  // tab is "Not found" here rather than the loader's "Tab not found".
  using View = std::expected<std::optional<Response>, std::string>;
  auto read = [tab_id = std::move(tab_id)](Connection& conn) -> View {
    auto row = conn.query_optional(kTabSql, {tab_id});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Response>{};
    auto tab = row_to_json_object(**row, DinerText::as_null);
    if (!tab) return std::unexpected(std::move(tab.error()));
    auto view = build_tab_dto(conn, std::move(*tab));
    if (!view) return std::unexpected(std::move(view.error()));
    return std::optional<Response>{Response::json(200, *view)};
  };
  auto view = co_await with_connection(state.pool, std::move(read));
  if (!view) co_return json_error(500, view.error());
  if (!*view) co_return json_error(404, "Not found");
  co_return std::move(**view);
}

// ---- Writing routes ---------------------------------------------------------

namespace {

constexpr std::string_view kInsertTabSql =
    "INSERT INTO tabs (id, table_id, staff_name, pos_staff_member_id, status, notes, "
    "discount_type, discount_value, discount_amount, booking_id, use_event_pricing, guest_count, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, 'Open', ?, 'None', 0, 0, ?, ?, ?, ?, ?)";
constexpr std::string_view kPaidBillsSql =
    "SELECT COUNT(*) FROM bills WHERE tab_id = ? AND status != 'Open'";
constexpr std::string_view kLiveItemsSql =
    "SELECT COUNT(*) FROM tab_items WHERE tab_id = ? AND is_deleted = 0";
constexpr std::string_view kAuditSql =
    "INSERT INTO pos_audit_events (id,kind,reason,detail,order_id,created_at) "
    "VALUES (?,'TabCleared',?,?,?,?)";
constexpr std::string_view kDeleteNoticesSql = "DELETE FROM tab_allergen_notices WHERE tab_id = ?";
constexpr std::string_view kCloseTabSql = "UPDATE tabs SET status = 'Closed', updated_at = ? WHERE id = ?";
constexpr std::string_view kMarkPrintedSql =
    "UPDATE tab_items SET is_printed = 1 WHERE tab_id = ? AND id IN (";
constexpr std::string_view kNotesSql = "UPDATE tabs SET notes = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kLinkedTablesSql =
    "UPDATE tabs SET linked_table_ids = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kStoredDiscountSql =
    "SELECT discount_type, discount_value FROM tabs WHERE id = ?";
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
constexpr std::string_view kActiveTableSql =
    "SELECT COUNT(*) FROM tables WHERE id=? AND is_active=1";
constexpr std::string_view kOccupiedSql =
    "SELECT COUNT(*) FROM tabs WHERE status='Open' AND id!=? AND (table_id=? OR EXISTS(SELECT 1 "
    "FROM json_each(COALESCE(NULLIF(linked_table_ids,''),'[]')) WHERE value=?))";
constexpr std::string_view kMoveSql = "UPDATE tabs SET table_id=?, updated_at=? WHERE id=?";
constexpr std::string_view kSplitSourceSql =
    "SELECT table_id, staff_name, pos_staff_member_id, booking_id, use_event_pricing, "
    "campaign_visit_id, guest_count FROM tabs WHERE id = ?";
constexpr std::string_view kSplitInsertSql =
    "INSERT INTO tabs (id, table_id, staff_name, pos_staff_member_id, status, discount_type, "
    "discount_value, discount_amount, booking_id, use_event_pricing, campaign_visit_id, "
    "guest_count, created_at, updated_at) VALUES (?, ?, ?, ?, 'Open', 'None', 0, 0, ?, ?, ?, ?, "
    "?, ?)";
constexpr std::string_view kCopyDinersSql =
    "UPDATE tabs SET diners_json = (SELECT diners_json FROM tabs WHERE id = ?) WHERE id = ?";
constexpr std::string_view kSplitItemsSql = "UPDATE tab_items SET tab_id = ?, bill_id = NULL WHERE id IN (";
constexpr std::string_view kStampSql = "UPDATE tabs SET updated_at = ? WHERE id = ?";

// How a failure inside a change reaches the device. The routes were built
// at different times against different answers, and devices rely on them.
struct Failure {
  enum class Answer {
    mapped,     // lan_error_response
    verbatim,   // 500 with the text itself
    not_found,  // 404 "Not found"
  };
  // Implicit, so that a plain failure text (of the transaction itself) is
  // mapped like any other.
  Failure(std::string text, Answer answer = Answer::mapped)  // NOLINT(google-explicit-constructor)
      : answer(answer), text(std::move(text)) {}

  Answer answer;
  std::string text;
};

using Change = std::expected<void, Failure>;

std::unexpected<Failure> mapped(std::string text) {
  return std::unexpected(Failure(std::move(text)));
}
std::unexpected<Failure> verbatim(std::string text) {
  return std::unexpected(Failure(std::move(text), Failure::Answer::verbatim));
}

Response failure_response(Failure failure) {
  switch (failure.answer) {
    case Failure::Answer::verbatim:
      return json_error(500, failure.text);
    case Failure::Answer::not_found:
      return json_error(404, "Not found");
    case Failure::Answer::mapped:
      break;
  }
  return lan_error_response(std::move(failure.text));
}

SqlValue optional_text(const std::optional<std::string>& value) {
  if (!value) return std::monostate{};
  return *value;
}

std::vector<std::string> id_list(const Json& body, std::string_view key) {
  return collect_string_ids(json_member(body, key));
}

std::string now_text(const AppState& state) { return rfc3339_utc(state.clock->system_now()); }

std::expected<std::int64_t, std::string> count(Connection& conn, std::string_view sql,
                                               const std::vector<SqlValue>& params) {
  auto row = conn.query_optional(sql, params);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return 0;
  return (*row)->get_int(0);
}

// 200 (or `status`) with the tab's view read afresh, or 500 with the
// loader's text; the change it follows stands either way. As for the list,
// the view is written out on the blocking pool, not on the io thread.
boost::asio::awaitable<Response> view_answer(const AppState& state, std::string tab_id,
                                             unsigned status = 200) {
  auto load = [tab_id = std::move(tab_id),
               status](Connection& conn) -> std::expected<Response, std::string> {
    auto view = load_tab_dto(conn, tab_id);
    if (!view) return std::unexpected(std::move(view.error()));
    return Response::json(status, *view);
  };
  auto answer = co_await with_connection(state.pool, std::move(load));
  if (!answer) co_return json_error(500, answer.error());
  co_return std::move(*answer);
}

// One statement on the pool, outside any transaction, while the writer lock
// is held; the number of rows it changed.
boost::asio::awaitable<std::expected<std::int64_t, std::string>> write_one(
    const AppState& state, std::string_view sql, std::vector<SqlValue> params) {
  AsyncMutexGuard guard = co_await state.db_write_lock->lock();
  auto write = [sql = std::string(sql), params = std::move(params)](Connection& conn) {
    return conn.changes(sql, params);
  };
  auto changed = co_await with_connection(state.pool, std::move(write));
  guard.release();
  co_return changed;
}

// Runs `change` (Connection& → Change) on the mutation's transaction and
// commits. Whatever fails is rolled back before the lock goes, and the lock
// is free on return either way. A failed commit is answered as `on_commit`.
template <class F>
boost::asio::awaitable<Change> apply(TabMutation& mutation, F change,
                                     Failure::Answer on_commit = Failure::Answer::mapped) {
  auto done = co_await mutation.tx.run(std::move(change));
  if (!done) {
    co_await mutation.abandon();
    co_return std::unexpected(std::move(done.error()));
  }
  auto committed = co_await mutation.commit();
  if (!committed) {
    Failure failure(std::move(committed.error()), on_commit);
    co_return std::unexpected(std::move(failure));
  }
  co_return Change{};
}

}  // namespace

boost::asio::awaitable<Response> create_tab(AppState state, Request request) {
  auto body = read_json_body<CreateTabRequest>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = check_max_length(body->staff_name, "staffName", 500)) {
    co_return std::move(*refusal);
  }
  if (body->notes) {
    if (auto refusal = check_max_length(*body->notes, "notes", 2000)) co_return std::move(*refusal);
  }
  const std::string tab_id = uuid_v4();
  const std::string opened_at = now_text(state);
  std::vector<SqlValue> params = {
      tab_id,
      optional_text(body->table_id),
      body->staff_name,
      optional_text(body->pos_staff_member_id),
      optional_text(body->notes),
      optional_text(body->booking_id),
      std::int64_t{body->use_event_pricing ? 1 : 0},
      body->guest_count ? SqlValue(*body->guest_count) : SqlValue(std::monostate{}),
      opened_at,
      opened_at,
  };
  auto inserted = co_await write_one(state, kInsertTabSql, std::move(params));
  if (!inserted) co_return json_error(500, inserted.error());
  publish_pos_event(state, TabOpened{tab_id});
  co_return co_await view_answer(state, tab_id, 201);
}

boost::asio::awaitable<Response> delete_tab(AppState state, std::string tab_id) {
  auto mutation = co_await begin_tab_mutation(state, tab_id);
  if (!mutation) co_return std::move(mutation.error());
  const std::string closed_at = now_text(state);
  auto close = [tab_id, closed_at](Connection& conn) -> Change {
    const std::vector<SqlValue> tab = {tab_id};
    auto paid = count(conn, kPaidBillsSql, tab);
    if (!paid) return mapped(std::move(paid.error()));
    if (*paid > 0) return mapped("Conflict: this table has paid bills. Settle the remaining bills instead.");
    auto items = count(conn, kLiveItemsSql, tab);
    if (!items) return mapped(std::move(items.error()));
    if (*items > 0) {
      return mapped(
          "Conflict: this tab still has items. Cancel the table with a reason, or clear it at the "
          "till.");
    }
    const std::vector<SqlValue> audit = {uuid_v4(), std::string("Empty tab closed on a tablet"),
                                         std::string(R"({"itemCount":0,"source":"lan"})"), tab_id,
                                         closed_at};
    if (auto done = conn.execute(kAuditSql, audit); !done) return mapped(std::move(done.error()));
    if (auto done = conn.execute(kDeleteNoticesSql, tab); !done) return mapped(std::move(done.error()));
    if (auto done = conn.execute(kCloseTabSql, {closed_at, tab_id}); !done) {
      return mapped(std::move(done.error()));
    }
    return {};
  };
  auto closed = co_await apply(*mutation, std::move(close));
  if (!closed) co_return failure_response(std::move(closed.error()));
  publish_pos_event(state, TabClosed{tab_id});
  co_return Response::empty(204);
}

boost::asio::awaitable<Response> mark_tab_items_printed(AppState state, std::string tab_id,
                                                        Request request) {
  auto body = read_json_value(request);
  if (!body) co_return std::move(body.error());
  const auto item_ids = id_list(*body, "itemIds");
  if (item_ids.empty()) co_return Response::empty(200);
  std::vector<SqlValue> params = {tab_id};
  for (const auto& id : item_ids) params.emplace_back(id);
  auto marked = co_await write_one(state, in_list_sql(kMarkPrintedSql, item_ids), std::move(params));
  if (!marked) co_return json_error(500, marked.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return Response::empty(200);
}

namespace {

// Notes and linked tables: one column of an open tab, replaced by a single
// statement with the open check under the same hold of the writer lock.
boost::asio::awaitable<Response> replace_tab_column(AppState state, std::string tab_id,
                                                    std::string_view sql, std::string value) {
  const std::string updated_at = now_text(state);  // before the wait for the lock
  AsyncMutexGuard guard = co_await state.db_write_lock->lock();
  auto open = co_await require_open_tab(state, tab_id);
  if (!open) {
    guard.release();
    co_return std::move(open.error());
  }
  auto write = [sql = std::string(sql), params = std::vector<SqlValue>{std::move(value), updated_at,
                                                                        tab_id}](Connection& conn) {
    return conn.changes(sql, params);
  };
  auto changed = co_await with_connection(state.pool, std::move(write));
  guard.release();
  if (!changed) co_return json_error(500, changed.error());
  if (*changed == 0) co_return json_error(404, "Not found");
  publish_pos_event(state, TabUpdated{tab_id});
  co_return co_await view_answer(state, tab_id);
}

}  // namespace

boost::asio::awaitable<Response> set_tab_notes(AppState state, std::string tab_id,
                                               Request request) {
  auto body = read_json_value(request);
  if (!body) co_return std::move(body.error());
  std::string notes = text_member(*body, "notes").value_or(std::string());
  if (auto refusal = check_max_length(notes, "notes", 2000)) co_return std::move(*refusal);
  co_return co_await replace_tab_column(std::move(state), std::move(tab_id), kNotesSql,
                                        std::move(notes));
}

boost::asio::awaitable<Response> set_linked_tables(AppState state, std::string tab_id,
                                                   Request request) {
  auto body = read_json_value(request);
  if (!body) co_return std::move(body.error());
  const Json& linked = json_member(*body, "linkedTableIds");
  std::string text = linked.is_array() ? write_json(linked) : std::string("[]");
  co_return co_await replace_tab_column(std::move(state), std::move(tab_id), kLinkedTablesSql,
                                        std::move(text));
}

boost::asio::awaitable<Response> set_tab_discount(AppState state, std::string tab_id,
                                                  Request request) {
  auto body = read_json_value(request);
  if (!body) co_return std::move(body.error());
  Discount requested{text_member(*body, "discountType").value_or(std::string("None")), 0};
  if (const Json& value = json_member(*body, "discountValue"); value.is_number()) {
    requested.value = value.get<double>();
  }
  const bool known_type = requested.type == "Percentage" || requested.type == "Fixed" ||
                          requested.type == "None";
  const bool valid = known_type && requested.value >= 0 &&
                     (requested.type != "Percentage" || requested.value <= 100);
  if (!valid) co_return json_error(400, "Invalid discount");

  const std::string updated_at = now_text(state);
  auto mutation = co_await begin_tab_mutation(state, tab_id);
  if (!mutation) co_return std::move(mutation.error());
  auto change = [tab_id, requested, updated_at](Connection& conn) -> Change {
    auto row = conn.query_optional(kStoredDiscountSql, {tab_id});
    if (!row) return mapped(std::move(row.error()));
    if (!*row) return mapped("Not found: tab");
    auto type = (*row)->get_text(0);
    if (!type) return mapped(std::move(type.error()));
    auto value = (*row)->get_double(1);
    if (!value) return mapped(std::move(value.error()));
    if (auto refusal = check_tablet_discount({std::move(*type), *value}, requested)) {
      return mapped(std::move(*refusal));
    }
    const std::vector<SqlValue> params = {requested.type, requested.value, updated_at, tab_id};
    if (auto done = conn.execute(kDiscountSql, params); !done) return mapped(std::move(done.error()));
    return {};
  };
  auto changed = co_await apply(*mutation, std::move(change));
  if (!changed) co_return failure_response(std::move(changed.error()));
  publish_pos_event(state, TabUpdated{tab_id});
  co_return co_await view_answer(state, tab_id);
}

namespace {

// A member of one list element: its text, or the empty text for anything
// else (the element need not even be an object).
std::string element_text(const Json& element, std::string_view key) {
  return text_member(element, key).value_or(std::string());
}

// The list under `key` when the body is an object holding an array there;
// otherwise the empty list, which clears.
std::vector<Json> list_member(const Json& body, std::string_view key) {
  const Json& list = json_member(body, key);
  if (!list.is_array()) return {};
  return list.get<std::vector<Json>>();
}

// begin_tab_mutation for the routes that answer a failure to begin with the
// database's own text (the allergen lists and the split) rather than mapping
// it: the writer lock, a transaction, then the open check, mapped as usual.
boost::asio::awaitable<std::expected<TabMutation, Response>> begin_checked_change(
    const AppState& state, std::string tab_id) {
  AsyncMutexGuard guard = co_await state.db_write_lock->lock();
  auto tx = co_await Transaction::begin(state.pool);
  if (!tx) {
    guard.release();
    co_return std::unexpected(json_error(500, tx.error()));
  }
  TabMutation mutation{std::move(guard), std::move(*tx)};
  auto open = co_await ensure_tab_open(mutation.tx, std::move(tab_id));
  if (!open) {
    Response refusal = lan_error_response(std::move(open.error()));
    co_await mutation.abandon();
    co_return std::unexpected(std::move(refusal));
  }
  co_return std::move(mutation);
}

}  // namespace

namespace {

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

// `item_id` names the item whose overrides are replaced; none for the
// tab's notices.
boost::asio::awaitable<Response> replace_allergen_list(AppState state, std::string tab_id,
                                                       std::optional<std::string> item_id,
                                                       Request request, AllergenList list) {
  auto body = read_json_value(request);
  if (!body) co_return std::move(body.error());
  auto open = co_await require_open_tab(state, tab_id);
  if (!open) co_return std::move(open.error());
  auto entries = list_member(*body, list.key);

  auto mutation = co_await begin_checked_change(state, tab_id);
  if (!mutation) co_return std::move(mutation.error());
  auto replace = [tab_id, item_id, list, entries = std::move(entries)](Connection& conn) -> Change {
    if (item_id) {
      if (auto editable = check_item_editable(conn, tab_id, *item_id); !editable) {
        return mapped(std::move(editable.error()));
      }
    }
    const std::string& owner = item_id ? *item_id : tab_id;
    if (auto done = conn.execute(list.delete_sql, {owner}); !done) {
      return verbatim(std::move(done.error()));
    }
    for (const Json& entry : entries) {
      std::vector<SqlValue> params = {
          uuid_v4(),
          owner,
          element_text(entry, "allergenId"),
          element_text(entry, "allergenName"),
          element_text(entry, "allergenCode"),
          element_text(entry, "allergenIcon"),
          element_text(entry, "allergenColour"),
      };
      if (list.with_note) {
        auto note = text_member(entry, "customNote");
        if (note) {
          params.emplace_back(std::move(*note));
        } else {
          params.emplace_back(std::monostate{});
        }
      }
      if (auto done = conn.execute(list.insert_sql, params); !done) {
        return verbatim(std::move(done.error()));
      }
    }
    return {};
  };
  auto replaced = co_await apply(*mutation, std::move(replace), Failure::Answer::verbatim);
  if (!replaced) co_return failure_response(std::move(replaced.error()));
  publish_pos_event(state, TabUpdated{tab_id});
  co_return Response::empty(200);
}

}  // namespace

boost::asio::awaitable<Response> set_tab_allergen_notices(AppState state, std::string tab_id,
                                                          Request request) {
  co_return co_await replace_allergen_list(std::move(state), std::move(tab_id), std::nullopt,
                                           std::move(request), kNotices);
}

boost::asio::awaitable<Response> set_item_allergen_overrides(AppState state, std::string tab_id,
                                                             std::string item_id,
                                                             Request request) {
  co_return co_await replace_allergen_list(std::move(state), std::move(tab_id), std::move(item_id),
                                           std::move(request), kOverrides);
}

boost::asio::awaitable<Response> move_tab(AppState state, std::string tab_id, Request request) {
  auto body = read_json_value(request);
  if (!body) co_return std::move(body.error());
  auto destination = text_member(*body, "tableId");

  auto mutation = co_await begin_tab_mutation(state, tab_id);
  if (!mutation) co_return std::move(mutation.error());
  const std::string moved_at = now_text(state);
  auto move = [tab_id, destination, moved_at](Connection& conn) -> Change {
    if (destination) {
      auto active = count(conn, kActiveTableSql, {*destination});
      if (!active) return mapped(std::move(active.error()));
      if (*active == 0) return mapped("Not found: destination table");
      auto holders = count(conn, kOccupiedSql, {tab_id, *destination, *destination});
      if (!holders) return mapped(std::move(holders.error()));
      if (*holders > 0) return mapped("Conflict: destination table is now occupied");
    }
    const std::vector<SqlValue> params = {optional_text(destination), moved_at, tab_id};
    if (auto done = conn.execute(kMoveSql, params); !done) return mapped(std::move(done.error()));
    return {};
  };
  auto moved = co_await apply(*mutation, std::move(move));
  if (!moved) co_return failure_response(std::move(moved.error()));
  publish_pos_event(state, TabUpdated{tab_id});
  co_return co_await view_answer(state, tab_id);
}

boost::asio::awaitable<Response> split_tab(AppState state, std::string tab_id, Request request) {
  auto body = read_json_value(request);
  if (!body) co_return std::move(body.error());
  auto open = co_await require_open_tab(state, tab_id);
  if (!open) co_return std::move(open.error());
  auto item_ids = id_list(*body, "itemIds");
  if (item_ids.empty()) co_return json_error(400, "No item IDs provided");
  const std::string new_tab_id = uuid_v4();
  const std::string split_at = now_text(state);  // before the wait for the lock

  auto mutation = co_await begin_checked_change(state, tab_id);
  if (!mutation) co_return std::move(mutation.error());
  auto split = [tab_id, new_tab_id, split_at, item_ids](Connection& conn) -> Change {
    for (const auto& item_id : item_ids) {
      if (auto editable = check_item_editable(conn, tab_id, item_id); !editable) {
        return mapped(std::move(editable.error()));
      }
    }
    auto source = conn.query_optional(kSplitSourceSql, {tab_id});
    if (!source || !*source) return std::unexpected(Failure("", Failure::Answer::not_found));
    std::vector<SqlValue> copied = (*source)->values();
    if (!std::holds_alternative<std::int64_t>(copied[4])) copied[4] = std::int64_t{0};
    const std::vector<SqlValue> params = {new_tab_id, copied[0], copied[1], copied[2], copied[3],
                                          copied[4],  copied[5], copied[6], split_at,  split_at};
    if (auto done = conn.execute(kSplitInsertSql, params); !done) {
      return verbatim(std::move(done.error()));
    }
    if (auto done = conn.execute(kCopyDinersSql, {tab_id, new_tab_id}); !done) {
      return mapped(std::move(done.error()));
    }
    std::vector<SqlValue> moved = {new_tab_id};
    for (const auto& id : item_ids) moved.emplace_back(id);
    if (auto done = conn.execute(in_list_sql(kSplitItemsSql, item_ids), moved); !done) {
      return verbatim(std::move(done.error()));
    }
    if (auto done = conn.execute(kStampSql, {split_at, tab_id}); !done) {
      return verbatim(std::move(done.error()));
    }
    return {};
  };
  auto done = co_await apply(*mutation, std::move(split), Failure::Answer::verbatim);
  if (!done) co_return failure_response(std::move(done.error()));
  publish_pos_event(state, TabUpdated{tab_id});
  publish_pos_event(state, TabOpened{new_tab_id});
  co_return co_await view_answer(state, new_tab_id);
}

void register_tab_routes(Router& router, std::shared_ptr<const AppState> state) {
  using Handler = boost::asio::awaitable<Response> (*)(AppState, std::string, Request);
  // Routes on one tab that read the body.
  auto on_tab = [&router, &state](std::string method, std::string path, Handler handler) {
    router.add(
        std::move(method), std::move(path),
        [state, handler](Request request) {
          std::string tab_id = std::move(request.params["id"]);
          return handler(*state, std::move(tab_id), std::move(request));
        },
        RouteTier::device);
  };
  router.add(
      "GET", "/api/tabs", [state](Request) { return list_open_tabs(*state); }, RouteTier::device);
  router.add(
      "POST", "/api/tabs",
      [state](Request request) { return create_tab(*state, std::move(request)); },
      RouteTier::device);
  router.add(
      "GET", "/api/tabs/:id",
      [state](Request request) { return get_tab(*state, std::move(request.params["id"])); },
      RouteTier::device);
  router.add(
      "DELETE", "/api/tabs/:id",
      [state](Request request) { return delete_tab(*state, std::move(request.params["id"])); },
      RouteTier::device);
  on_tab("POST", "/api/tabs/:id/mark-printed", mark_tab_items_printed);
  on_tab("POST", "/api/tabs/:id/notes", set_tab_notes);
  on_tab("POST", "/api/tabs/:id/discount", set_tab_discount);
  on_tab("POST", "/api/tabs/:id/linked-tables", set_linked_tables);
  on_tab("PUT", "/api/tabs/:id/allergen-notices", set_tab_allergen_notices);
  router.add(
      "PUT", "/api/tabs/:tabId/items/:itemId/allergen-overrides",
      [state](Request request) {
        std::string tab_id = std::move(request.params["tabId"]);
        std::string item_id = std::move(request.params["itemId"]);
        return set_item_allergen_overrides(*state, std::move(tab_id), std::move(item_id),
                                           std::move(request));
      },
      RouteTier::device);
  on_tab("POST", "/api/tabs/:id/move", move_tab);
  on_tab("POST", "/api/tabs/:id/split", split_tab);
}

}  // namespace tavolin::server
