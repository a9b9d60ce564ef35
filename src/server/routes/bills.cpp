/*
 * Lists, creates, renames, deletes, discounts, assigns and merges the bills of a tab. Each
 * changing handler takes its input from the path and body, describes what must hold as a guarded
 * plan, and passes run_mutation a closure that does its SQL on one connection and ends by stamping
 * the tab. Only after that succeeds does it publish TabUpdated and answer, with a freshly loaded
 * view or, on creation and deletion, without reading back. The closures own their copies of the
 * ids and input, so they do not depend on the handler's locals.
 */
#include "server/routes/bills.h"

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/propagate.h"
#include "server/events.h"
#include "server/route_answers.h"
#include "server/routes/core/mutations.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/core/row_text.h"
#include "server/routes/core/tab_statements.h"
#include "server/routes/core/tab_views.h"
#include "server/routes/tab_items.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tavolin::server {
namespace {

// The list answers the stored rows as they are; the tab view adds totals.
constexpr std::string_view kTabBillsSql = "SELECT * FROM bills WHERE tab_id = ? ORDER BY created_at ASC";

// ---- Statements ---------------------------------------------------------------

constexpr std::string_view kNextSortOrderSql =
    "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM bills WHERE tab_id = ?";
// The fixed values make a new bill open and without a discount; the six parameters are id, tab,
// name, order and the two times.
constexpr std::string_view kInsertBillSql =
    "INSERT INTO bills (id, tab_id, name, sort_order, status, discount_type, discount_value, "
    "discount_amount, created_at, updated_at) VALUES (?, ?, ?, ?, 'Open', 'None', 0, 0, ?, ?)";
// The tab id in the condition keeps a bill id from another tab from matching.
constexpr std::string_view kRenameBillSql =
    "UPDATE bills SET name = ?, updated_at = ? WHERE id = ? AND tab_id = ?";
constexpr std::string_view kReleaseItemsSql = "UPDATE tab_items SET bill_id = NULL WHERE bill_id = ?";
constexpr std::string_view kDeleteBillSql = "DELETE FROM bills WHERE id = ? AND tab_id = ?";
constexpr std::string_view kStoredDiscountSql =
    "SELECT discount_type, discount_value FROM bills WHERE id = ? AND tab_id = ?";
constexpr std::string_view kSetDiscountSql =
    "UPDATE bills SET discount_type = ?, discount_value = ?, updated_at = ? WHERE id = ? AND "
    "tab_id = ?";
// json_each turns one bound JSON array into rows, so the statement is the same for every number of
// ids, and an id listed twice still updates its row once.
constexpr std::string_view kAssignItemsSql =
    "UPDATE tab_items SET bill_id = ? WHERE id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kMoveMergedItemsSql =
    "UPDATE tab_items SET bill_id = ? WHERE bill_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kDeleteMergedSql =
    "DELETE FROM bills WHERE id IN (SELECT value FROM json_each(?))";

// The per-bill work of a merge.
constexpr std::string_view kBillDiscountSql = "SELECT discount_type, discount_value FROM bills WHERE id = ?";
// Sums live items after their own discounts, leaving out those with a retail service type: lines
// of 10 less 1 and 5 with a NULL discount give 14. A bill without such items gives 0.0, not NULL.
constexpr std::string_view kDiscountBaseSql =
    "SELECT COALESCE(SUM(line_total - COALESCE(discount_amount, 0)), 0.0) FROM tab_items "
    "WHERE bill_id = ? AND is_deleted = 0 AND COALESCE(retail_service_type, '') = ''";
// Items that already name a person keep it.
constexpr std::string_view kGiveItemsPersonSql =
    "UPDATE tab_items SET diner_json = ? WHERE bill_id = ? AND diner_json IS NULL";
constexpr std::string_view kMergedDiscountSql =
    "UPDATE bills SET discount_type = ?, discount_value = ?, discount_amount = ? WHERE id = ?";
constexpr std::string_view kSaveDinersSql = "UPDATE tabs SET diners_json = ? WHERE id = ?";

constexpr std::size_t kMaxNameLength = 500;
constexpr std::string_view kInvalidDiscountText = "Invalid discount";
constexpr std::string_view kNoRowsText = "Query returned no rows";

// ---- Small steps ----------------------------------------------------------------

template <class T = void>
using Change = std::expected<T, Failure>;

// Columns read by a declared type: NULL gives the empty text or 0.
std::expected<std::string, std::string> text_or_empty(const Row& row, std::size_t index) {
  if (row.is_null(index)) return std::string();
  return row.get_text(index);
}
std::expected<double, std::string> real_or_zero(const Row& row, std::size_t index) {
  if (row.is_null(index)) return 0.0;
  return row.get_double(index);
}

struct StoredDiscount {
  std::string type;
  double value = 0;
};

// The discount columns of the first row of `sql`; a missing row fails.
std::expected<StoredDiscount, std::string> read_discount(Connection& conn, std::string_view sql,
                                                         const std::vector<SqlValue>& params) {
  // The outer result tells a failed query, the inner one a missing row; both end as an error text,
  // so the caller gets a discount only from a real row.
  auto row = conn.query_optional(sql, params);
  RETURN_IF_ERROR(row);
  if (!*row) return std::unexpected(std::string(kNoRowsText));
  auto type = text_or_empty(**row, 0);
  RETURN_IF_ERROR(type);
  auto value = real_or_zero(**row, 1);
  RETURN_IF_ERROR(value);
  return StoredDiscount{std::move(*type), *value};
}

// Runs on the caller's connection, so the time is written together with the change it marks.
Change<> stamp_tab(Connection& conn, const std::string& tab_id, const Clock& clock) {
  if (auto done = conn.execute_one(kStampSql, {rfc3339_utc(clock.system_now()), tab_id}); !done)
    return failed(std::move(done.error()));
  return {};
}

// Without bill_id the guard covers the tab alone, as creating and merging need. Steps that pass
// FailurePolicy::verbatim to failed depart from the mapped policy set here, for that one failure.
MutationPlan bill_plan(std::string tab_id, std::optional<std::string> bill_id = std::nullopt) {
  Guard guard = Guard::tab_open(std::move(tab_id));
  guard.bill_id = std::move(bill_id);
  return {std::move(guard), MutationForm::transaction, FailurePolicy::mapped};
}

boost::asio::awaitable<Response> bill_view_answer(const AppState& state, std::string bill_id) {
  auto load = [bill_id = std::move(bill_id)](Connection& conn) { return load_bill_view_text(conn, bill_id); };
  co_return co_await view_answer(state, std::move(load));
}

// ---- Listing, creating, renaming, deleting ------------------------------------------

// Not looked up first: an unknown tab lists no bills. Failure: 500 with the text.
boost::asio::awaitable<Response> list_tab_bills(AppState state, std::string tab_id) {
  auto load = [tab_id = std::move(tab_id)](Connection& conn) -> std::expected<std::string, std::string> {
    std::string bills;
    auto written = append_rows_json(bills, conn, kTabBillsSql, {tab_id}, DinerText::as_null);
    RETURN_IF_ERROR(written);
    return bills;
  };
  co_return co_await view_answer(state, std::move(load));
}

// Not idempotent: every request makes a bill. The answer is built from what
// was inserted, not read back.
boost::asio::awaitable<Response> create_bill(AppState state, std::string tab_id, Json body) {
  std::string name = text_member(body, "name").value_or(std::string("Bill"));
  MutationPlan plan = bill_plan(tab_id);
  auto create = [tab_id, name = std::move(name), clock = state.clock](Connection& conn) -> Change<Json> {
    // Checked inside the mutation, so the tab guard answers first and an overlong name on a closed
    // tab gets the guard's refusal.
    if (auto refusal = max_length_text(name, "name", kMaxNameLength)) return refused(400, *refusal);
    const std::string bill_id = uuid_v4();
    const std::string created_at = rfc3339_utc(clock->system_now());
    // A failed read only costs the ordering: the bill still goes first.
    std::int64_t sort_order = 0;
    // On a tab without bills MAX is NULL, so -1 + 1 gives 0; with orders 0 and 3 the next is 4,
    // and gaps stay open.
    if (auto next = conn.query_optional(kNextSortOrderSql, {tab_id}); next && *next) {
      if (auto value = (*next)->get_int(0)) sort_order = *value;
    }
    const std::vector<SqlValue> row = {bill_id, tab_id, name, sort_order, created_at, created_at};
    if (auto done = conn.execute_one(kInsertBillSql, row); !done)
      return failed(std::move(done.error()), FailurePolicy::verbatim);
    auto done = stamp_tab(conn, tab_id, *clock);
    RETURN_IF_ERROR(done);
    // Count and subtotal are 0 without a query: the id is new, so no item can be on the bill yet.
    return Json{{"createdAt", created_at},
                {"discountAmount", 0},
                {"discountType", "None"},
                {"discountValue", 0},
                {"id", bill_id},
                {"itemCount", 0},
                {"name", name},
                {"sortOrder", sort_order},
                {"status", "Open"},
                {"subTotal", 0},
                {"tabId", tab_id},
                {"updatedAt", created_at}};
  };
  auto created = co_await run_mutation(state, std::move(plan), std::move(create));
  if (!created) co_return std::move(created.error());
  // Published after the mutation has succeeded, so a listener that reloads the tab finds the new
  // bill.
  publish_pos_event(state, TabUpdated{tab_id});
  co_return Response::json(200, *created);
}

boost::asio::awaitable<Response> rename_bill(AppState state, std::string tab_id, std::string bill_id,
                                             Json body) {
  // Where creating falls back to "Bill", a missing name here becomes the empty text; the stored
  // name is not kept.
  std::string name = text_member(body, "name").value_or(std::string());
  MutationPlan plan = bill_plan(tab_id, bill_id);
  auto rename = [tab_id, bill_id, name = std::move(name), clock = state.clock](Connection& conn) -> Change<> {
    if (auto refusal = max_length_text(name, "name", kMaxNameLength)) return refused(400, *refusal);
    const std::vector<SqlValue> params = {name, rfc3339_utc(clock->system_now()), bill_id, tab_id};
    // The guard found the bill on the tab: a row left unchanged was skipped.
    if (auto done = conn.execute_one(kRenameBillSql, params); !done)
      return failed(std::move(done.error()), FailurePolicy::verbatim);
    return stamp_tab(conn, tab_id, *clock);
  };
  auto renamed = co_await run_mutation(state, std::move(plan), std::move(rename));
  if (!renamed) co_return std::move(renamed.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return co_await bill_view_answer(state, bill_id);
}

// The bill's items, removed lines too, fall back to the tab on no bill first.
boost::asio::awaitable<Response> delete_bill(AppState state, std::string tab_id, std::string bill_id) {
  MutationPlan plan = bill_plan(tab_id, bill_id);
  auto remove = [tab_id, bill_id, clock = state.clock](Connection& conn) -> Change<> {
    // Items go first so that none is left pointing at a deleted bill. A bill may have no items,
    // hence execute here and execute_one for the bill itself.
    if (auto done = conn.execute(kReleaseItemsSql, {bill_id}); !done)
      return failed(std::move(done.error()), FailurePolicy::verbatim);
    if (auto done = conn.execute_one(kDeleteBillSql, {bill_id, tab_id}); !done)
      return failed(std::move(done.error()), FailurePolicy::verbatim);
    return stamp_tab(conn, tab_id, *clock);
  };
  auto removed = co_await run_mutation(state, std::move(plan), std::move(remove));
  if (!removed) co_return std::move(removed.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return Response::empty(204);
}

// ---- Discount -------------------------------------------------------------------------

// The requested discount as the body gives it, and whether it is one at all.
// Checked only after the tab and bill guards, so a paid bill answers 409
// whatever the body holds.
struct RequestedDiscount {
  Discount discount;
  bool well_formed = true;
};

RequestedDiscount read_requested_discount(const Json& body) {
  // A body without the two fields reads as "None" with 0, a request to clear. A value that is not
  // a number also leaves 0.
  RequestedDiscount requested{{text_member(body, "discountType").value_or(std::string("None")), 0}};
  if (const Json& value = json_member(body, "discountValue"); value.is_number()) {
    requested.discount.value = value.get<double>();
  }
  const Discount& d = requested.discount;
  // Only percentages have an upper limit: "Percentage" 100 passes and 100.5 does not, while
  // "Fixed" 250 passes. A negative value or an unknown type fails.
  requested.well_formed =
      d.value >= 0 && is_valid_discount_type(d.type) && (d.type != "Percentage" || d.value <= 100);
  return requested;
}

// A device keeps or clears the till's discount (check_tablet_discount). The
// amount in money stays as stored: the till works it out.
boost::asio::awaitable<Response> set_bill_discount(AppState state, std::string tab_id, std::string bill_id,
                                                   Json body) {
  MutationPlan plan = bill_plan(tab_id, bill_id);
  auto change = [tab_id, bill_id, requested = read_requested_discount(body),
                 clock = state.clock](Connection& conn) -> Change<> {
    if (!requested.well_formed) return refused(400, kInvalidDiscountText);
    // Read inside the mutation, so the comparison is with the discount stored when the update
    // runs, not with an earlier view of it.
    auto current = read_discount(conn, kStoredDiscountSql, {bill_id, tab_id});
    if (!current) return failed(std::move(current.error()));
    const Discount& wanted = requested.discount;
    if (auto refusal = check_tablet_discount({current->type, current->value}, wanted))
      return refused(400, *refusal);
    const std::vector<SqlValue> params = {wanted.type, wanted.value, rfc3339_utc(clock->system_now()),
                                          bill_id, tab_id};
    if (auto done = conn.execute_one(kSetDiscountSql, params); !done)
      return failed(std::move(done.error()), FailurePolicy::verbatim);
    return stamp_tab(conn, tab_id, *clock);
  };
  auto changed = co_await run_mutation(state, std::move(plan), std::move(change));
  if (!changed) co_return std::move(changed.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return co_await bill_view_answer(state, bill_id);
}

// ---- Assigning ------------------------------------------------------------------------

// Each listed id passes ensure_item_editable (so is a live item of this tab
// on no bill or an open one) before any moves, so each of them moves; nothing
// else of the items or of the bills' stored amounts changes.
boost::asio::awaitable<Response> assign_bill_items(AppState state, std::string tab_id, std::string bill_id,
                                                   Json body) {
  auto item_ids = collect_string_ids(json_member(body, "itemIds"));
  MutationPlan plan = bill_plan(tab_id, bill_id);
  // A copy, made before item_ids is moved into the closure: the guard checks the ids and the
  // closure moves the items, and both need the full list.
  plan.guard.item_ids = item_ids;
  auto assign = [tab_id, bill_id, item_ids = std::move(item_ids),
                 clock = state.clock](Connection& conn) -> Change<> {
    // An empty list moves nothing but still stamps the tab and is announced.
    if (!item_ids.empty()) {
      // The ids may repeat: for a, a, b two rows change, so the expected count is 2 and not 3. Any
      // other count fails the assignment.
      const std::int64_t moving = distinct_count(item_ids);
      if (auto done = conn.execute_exactly(moving, kAssignItemsSql, {bill_id, id_list_param(item_ids)});
          !done)
        return failed(std::move(done.error()));
    }
    return stamp_tab(conn, tab_id, *clock);
  };
  auto assigned = co_await run_mutation(state, std::move(plan), std::move(assign));
  if (!assigned) co_return std::move(assigned.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return co_await tab_view_answer(state, tab_id);
}

// ---- Merging --------------------------------------------------------------------------

struct MergeRequest {
  std::vector<std::string> sources;  // sorted, no duplicates
  std::optional<std::string> target;
};

MergeRequest read_merge_request(const Json& body) {
  MergeRequest request{collect_string_ids(json_member(body, "sourceBillIds")),
                       text_member(body, "targetBillId")};
  // Sorting serves twice: unique only removes neighbours, and binary_search in the merge needs
  // order. From b3, b1, b3 remain b1, b3.
  std::ranges::sort(request.sources);
  const auto duplicates = std::ranges::unique(request.sources);
  request.sources.erase(duplicates.begin(), duplicates.end());
  return request;
}

// The body is checked after the tab, in the order of the refusals, then the
// bills, sources first.
Change<> merge_in_transaction(Connection& conn, const std::string& tab_id, const MergeRequest& request,
                              const Clock& clock) {
  if (request.sources.empty()) return refused(400, kNoSourcesText);
  if (!request.target) return refused(400, kNoTargetText);
  const std::string& target = *request.target;
  // A target among the sources would be deleted along with them, after the merged items had been
  // moved onto it.
  if (std::ranges::binary_search(request.sources, target)) return refused(400, kMergeIntoItselfText);
  // Every source is checked against this tab here, which is why the later statements can select by
  // bill id alone.
  for (const std::string& source : request.sources) {
    if (auto open = ensure_bill_open(conn, tab_id, source); !open) return open;
  }
  if (auto open = ensure_bill_open(conn, tab_id, target); !open) return open;

  // Must come before the items move: the discount bases and the people are worked out per bill_id,
  // and afterwards all items would count as the target's.
  if (auto merged = merge_bill_diners_and_discounts(conn, tab_id, request.sources, target); !merged)
    return merged;
  const SqlValue sources = id_list_param(request.sources);
  if (auto done = conn.execute(kMoveMergedItemsSql, {target, sources}); !done)
    return failed(std::move(done.error()), FailurePolicy::verbatim);
  // The sources are distinct and each was checked on the tab, so exactly that many rows must go;
  // another count fails the merge. Their items have already moved to the target.
  if (auto done = conn.execute_exactly(std::ssize(request.sources), kDeleteMergedSql, {sources}); !done)
    return failed(std::move(done.error()), FailurePolicy::verbatim);
  return stamp_tab(conn, tab_id, clock);
}

boost::asio::awaitable<Response> merge_bills(AppState state, std::string tab_id, Json body) {
  MutationPlan plan = bill_plan(tab_id);
  auto merge = [tab_id, request = read_merge_request(body), clock = state.clock](Connection& conn) {
    return merge_in_transaction(conn, tab_id, request, *clock);
  };
  auto merged = co_await run_mutation(state, std::move(plan), std::move(merge));
  if (!merged) co_return std::move(merged.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return co_await tab_view_answer(state, tab_id);
}

}  // namespace

double merged_bill_discount(std::string_view type, double value, double base) {
  const double amount = item_discount_amount(type, value, base);
  // Negative and NaN amounts become 0, so no bill can lower the merged total.
  return amount > 0 ? amount : 0.0;
}

// Reads the tab's diners once, goes through the bills to add up discounts and attach people, then
// writes the target's discount and the diner list at the end. Expects the items still on their own
// bills and the bills already checked. A failure returns at once and undoes nothing itself, so
// earlier writes are left to the caller's transaction.
std::expected<void, Failure> merge_bill_diners_and_discounts(Connection& conn, std::string_view tab_id,
                                                             const std::vector<std::string>& sources,
                                                             std::string_view target) {
  const std::string tab(tab_id);
  auto stored = conn.query_optional(kDinersSql, {tab});
  if (!stored) return failed(std::move(stored.error()));
  if (!*stored) return failed(std::string(kNoRowsText));
  auto text = text_or_empty(**stored, 0);
  if (!text) return failed(std::move(text.error()));
  auto diners = parse_json_array(*text);
  if (!diners) return failed(std::move(diners.error()));

  // The target comes last, so people new to the tab are appended in the order of the sources, then
  // the target's.
  std::vector<std::string> bills = sources;
  bills.emplace_back(target);
  double total = 0.0;
  for (const std::string& bill : bills) {
    auto discount = read_discount(conn, kBillDiscountSql, {bill});
    if (!discount) return failed(std::move(discount.error()));
    auto base_row = conn.query_optional(kDiscountBaseSql, {bill});
    if (!base_row) return failed(std::move(base_row.error()));
    if (!*base_row) return failed(std::string(kNoRowsText));
    auto base = real_or_zero(**base_row, 0);
    if (!base) return failed(std::move(base.error()));
    // Percentages of different bases cannot be added, so each discount is first turned into money
    // on its own bill's base.
    total += merged_bill_discount(discount->type, discount->value, *base);

    auto person = resolve_item_diner(conn, tab_id, Json{{"billId", bill}});
    RETURN_IF_ERROR(person);
    // JSON text, used twice: parsed for the tab's list and stored as it is on the items.
    const std::string record = person->value_or(std::string("null"));
    // A person who stands for a bill has the bill's id as their own; the check keeps a repeat off
    // the list.
    const bool listed = std::ranges::any_of(*diners, [&](const Json& diner) {
      auto id = text_member(diner, "id");
      return id && *id == bill;
    });
    if (!listed) {
      auto parsed = parse_json(record);
      if (!parsed) return failed(parsed.error().describe());
      diners->push_back(std::move(*parsed));
    }
    // May change no rows, when every item already has a person or the bill is empty.
    if (auto done = conn.execute(kGiveItemsPersonSql, {record, bill}); !done)
      return failed(std::move(done.error()));
  }

  // If the bills work out to 4 and 3, the target gets "Fixed" with 7 as both value and amount; a
  // total of 0 gives "None" with 0 and 0.
  const std::string type = total > 0 ? "Fixed" : "None";
  if (auto done = conn.execute_one(kMergedDiscountSql, {type, total, total, std::string(target)}); !done)
    return failed(std::move(done.error()));
  if (auto done = conn.execute_one(kSaveDinersSql, {write_json(Json(std::move(*diners))), tab}); !done)
    return failed(std::move(done.error()));
  return {};
}

// The names follow each handler's parameter order after the state. "merge" is a literal beside
// :billId, so a PUT to ".../bills/merge" that passes the gate is answered 405 and never renames a
// bill with that id.
std::vector<RouteRow> bill_routes() {
  constexpr RouteTier kDevice = RouteTier::device;
  return {
      {"GET", "/api/tabs/:tabId/bills", kDevice, bind_route(list_tab_bills, "tabId")},
      {"POST", "/api/tabs/:tabId/bills", kDevice, bind_route(create_bill, "tabId")},
      {"POST", "/api/tabs/:tabId/bills/merge", kDevice, bind_route(merge_bills, "tabId")},
      {"PUT", "/api/tabs/:tabId/bills/:billId", kDevice, bind_route(rename_bill, "tabId", "billId")},
      {"DELETE", "/api/tabs/:tabId/bills/:billId", kDevice, bind_route(delete_bill, "tabId", "billId")},
      {"POST", "/api/tabs/:tabId/bills/:billId/discount", kDevice,
       bind_route(set_bill_discount, "tabId", "billId")},
      {"POST", "/api/tabs/:tabId/bills/:billId/assign-items", kDevice,
       bind_route(assign_bill_items, "tabId", "billId")},
  };
}

}  // namespace tavolin::server
