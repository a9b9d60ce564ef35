/*
 * Turns a tablet's request to update, delete or void one tab item into one database change. Bodies
 * are read and checked before any database work; the handler then passes a lambda to run_mutation,
 * which calls change_item or remove_item on the transaction's connection. Those two report a rule
 * that says no as a refusal with its own status, and a broken statement as a failure. Only after
 * run_mutation succeeds do the handlers publish events and read the view for the answer. Delete
 * and void share remove_tab_item and differ only in whether a reason is given.
 */
#include "server/routes/tab_item_changes.h"

#include "common/ids.h"
#include "common/propagate.h"
#include "server/events.h"
#include "server/route_answers.h"
#include "server/routes/core/item_pricing.h"
#include "server/routes/core/kitchen_voids.h"
#include "server/routes/core/mutations.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/core/tab_statements.h"
#include "server/routes/tab_items.h"

#include <optional>
#include <utility>

namespace tavolin::server {
namespace {

// read_stored_item reads these columns by position, 0 to 6, so a column added or moved here must
// be matched there.
constexpr std::string_view kStoredItemSql =
    "SELECT unit_price, extras_total, retail_service_type, quantity, notes, discount_type, "
    "discount_value FROM tab_items WHERE id = ? AND tab_id = ?";
// The placeholders are filled by position from `params` in change_item. Discount amount and line
// total are written along with the quantity they are computed from, so the row stays consistent.
constexpr std::string_view kUpdateItemSql =
    "UPDATE tab_items SET quantity = ?, notes = ?, discount_type = ?, discount_value = ?, "
    "discount_amount = ?, line_total = ? WHERE id = ? AND tab_id = ?";
constexpr std::string_view kRemoveItemSql = "UPDATE tab_items SET is_deleted = 1 WHERE id = ? AND tab_id = ?";

using Change = std::expected<void, Failure>;

// ---- Changing ------------------------------------------------------------------

struct ItemChange {
  std::int64_t quantity = 1;
  // None means the stored notes stay. An empty text is a value and replaces them.
  std::optional<std::string> notes;
  Discount discount{"None", 0};
};

// Fills in defaults but judges nothing: a negative quantity or an unknown discount type passes
// through here and is caught by is_valid_change.
ItemChange read_item_change(const Json& body) {
  ItemChange change;
  change.quantity = json_i64(json_member(body, "quantity")).value_or(1);
  change.notes = text_member(body, "notes");
  if (auto type = text_member(body, "discountType")) change.discount.type = std::move(*type);
  if (const Json& value = json_member(body, "discountValue"); value.is_number()) {
    change.discount.value = value.get<double>();
  }
  return change;
}

// Checks what can be judged without the stored row. Quantity 0 is refused, so an item cannot be
// taken off through an update. A percentage may be 0 to 100 inclusive; a fixed discount has no
// upper limit here because item_discount_amount caps it at the line total.
bool is_valid_change(const ItemChange& change) {
  const Discount& d = change.discount;
  if (d.value < 0 || change.quantity <= 0) return false;
  if (d.type != "None" && d.type != "Fixed" && d.type != "Percentage") return false;
  return d.type != "Percentage" || d.value <= 100;
}

struct StoredItem {
  double unit_price = 0;
  double extras_total = 0;
  // True when the row's `retail_service_type` is not NULL; the type itself is not needed here.
  bool retail_service = false;
  std::int64_t quantity = 0;
  std::optional<std::string> notes;
  Discount discount;
};

// A missing row is an error rather than an empty result, so change_item reports it as a failure,
// not a refusal.
std::expected<StoredItem, std::string> read_stored_item(Connection& conn, const std::string& tab_id,
                                                        const std::string& item_id) {
  auto row = conn.query_optional(kStoredItemSql, {item_id, tab_id});
  RETURN_IF_ERROR(row);
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  const Row& r = **row;
  StoredItem item;
  auto unit_price = r.get_double(std::size_t{0});
  auto extras_total = r.get_double(1);
  auto quantity = r.get_int(3);
  auto discount_type = r.get_text(5);
  auto discount_value = r.get_double(6);
  // Picks the first error in column order; past this loop all five values can be dereferenced
  // without another check.
  for (const std::string* error :
       {unit_price ? nullptr : &unit_price.error(), extras_total ? nullptr : &extras_total.error(),
        quantity ? nullptr : &quantity.error(), discount_type ? nullptr : &discount_type.error(),
        discount_value ? nullptr : &discount_value.error()}) {
    if (error) return std::unexpected(*error);
  }
  item.unit_price = *unit_price;
  item.extras_total = *extras_total;
  item.retail_service = !r.is_null(2);
  item.quantity = *quantity;
  // NULL notes must stay none rather than become an empty text, since change_item compares them
  // with the requested notes.
  if (!r.is_null(4)) {
    auto notes = r.get_text(4);
    RETURN_IF_ERROR(notes);
    item.notes = std::move(*notes);
  }
  item.discount = {std::move(*discount_type), *discount_value};
  return item;
}

// Compares the request with the stored row, applies the sent-item and discount rules, then
// recomputes the amounts from stored prices. Every check comes before the first write.
Change change_item(Connection& conn, const std::string& tab_id, const std::string& item_id,
                   const ItemChange& requested, const std::string& updated_at) {
  auto stored = read_stored_item(conn, tab_id, item_id);
  if (!stored) return failed(std::move(stored.error()));

  // Merged before the comparison below, so a request without notes does not count as changing
  // them. None and an empty text differ: sending "" for an item stored without notes is a change.
  const std::optional<std::string> notes = requested.notes ? requested.notes : stored->notes;
  // A tablet that sends the stored quantity and notes again changes nothing
  // the kitchen prepares, so a sent line can still keep or clear its discount.
  if (requested.quantity != stored->quantity || notes != stored->notes) {
    auto sent = item_already_sent(conn, tab_id, item_id);
    if (!sent) return failed(std::move(sent.error()));
    if (*sent) return refused(409, kSentItemChangeText);
  }

  // A retail service line skips the discount check altogether: a requested discount is dropped
  // silently, not refused.
  Discount discount{"None", 0};
  if (!stored->retail_service) {
    if (auto refusal = check_tablet_discount(stored->discount, requested.discount)) {
      return refused(400, *refusal);
    }
    discount = requested.discount;
  }

  // With unit price 4.50, extras 1.00 and quantity 3 the line total is 16.50. A 10 percent
  // discount then gives 1.65, and a fixed discount of 20 is cut to 16.50. The total is stored
  // before discount.
  const double line_total =
      round_money(static_cast<double>(requested.quantity) * (stored->unit_price + stored->extras_total));
  const double discount_amount = item_discount_amount(discount.type, discount.value, line_total);
  const std::vector<SqlValue> params = {
      requested.quantity, optional_text(notes), discount.type, discount.value,
      discount_amount,    line_total,           item_id,       tab_id};
  if (auto done = conn.execute_one(kUpdateItemSql, params); !done) return failed(std::move(done.error()));
  // Stamps the tab in the same transaction, so the item and its tab's time change together or not
  // at all.
  if (auto done = conn.execute_one(kStampSql, {updated_at, tab_id}); !done) {
    return failed(std::move(done.error()));
  }
  return {};
}

boost::asio::awaitable<Response> update_tab_item(AppState state, std::string tab_id, std::string item_id,
                                                 Json body) {
  ItemChange requested = read_item_change(body);
  if (!is_valid_change(requested)) co_return json_error(400, kInvalidItemChangeText);
  if (requested.notes) {
    if (auto refusal = check_max_length(*requested.notes, "notes", 2000)) co_return std::move(*refusal);
  }
  MutationPlan plan{Guard::tab_open(tab_id)};
  // Naming the item puts its checks into the guard, ahead of change_item. remove_tab_item leaves
  // this out on purpose.
  plan.guard.item_ids.push_back(item_id);
  // The ids are copied, not moved, because `tab_id` is needed again after the commit for the event
  // and the view.
  auto change = [tab_id, item_id, requested = std::move(requested),
                 clock = state.clock](Connection& conn) -> Change {
    return change_item(conn, tab_id, item_id, requested, rfc3339_utc(clock->system_now()));
  };
  auto changed = co_await run_mutation(state, std::move(plan), std::move(change));
  if (!changed) co_return std::move(changed.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return co_await committed_tab_view_answer(state, tab_id);
}

// ---- Removing --------------------------------------------------------------------

// The removal inside the transaction, after the tab guard: nothing at all
// when the item was voided before (its item checks are skipped, so a repeat
// succeeds even on a paid bill or during a kitchen delivery).
Change remove_item(Connection& conn, const std::string& tab_id, const std::string& item_id,
                   const std::optional<std::string>& reason, const Clock& clock) {
  auto voided = has_kitchen_void(conn, tab_id, item_id);
  if (!voided) return failed(std::move(voided.error()));
  if (*voided) return {};
  // Must stay after the void check above; run first, it could refuse a repeated void that should
  // succeed.
  if (auto editable = ensure_item_editable(conn, tab_id, item_id); !editable) return editable;

  auto sent = item_already_sent(conn, tab_id, item_id);
  if (!sent) return failed(std::move(sent.error()));
  // One time serves both the kitchen void row and the tab's stamp.
  const std::string removed_at = rfc3339_utc(clock.system_now());
  // A sent item without a reason is refused before anything is written. For an unsent item the
  // reason is not stored, even when the void route gave one.
  if (*sent) {
    if (!reason) return refused(409, kSentItemDeleteText);
    if (auto done = insert_kitchen_void(conn, tab_id, item_id, *reason, removed_at); !done) {
      return failed(std::move(done.error()));
    }
  }
  if (auto done = conn.execute_one(kRemoveItemSql, {item_id, tab_id}); !done) {
    return failed(std::move(done.error()));
  }
  if (auto done = conn.execute_one(kStampSql, {removed_at, tab_id}); !done) {
    return failed(std::move(done.error()));
  }
  return {};
}

// A repeat that changed nothing still counts as success, so both events go out again and the
// current view is answered.
boost::asio::awaitable<Response> remove_tab_item(AppState state, std::string tab_id, std::string item_id,
                                                 std::optional<std::string> reason) {
  MutationPlan plan{Guard::tab_open(tab_id)};
  auto change = [tab_id, item_id, reason = std::move(reason),
                 clock = state.clock](Connection& conn) -> Change {
    return remove_item(conn, tab_id, item_id, reason, *clock);
  };
  auto removed = co_await run_mutation(state, std::move(plan), std::move(change));
  if (!removed) co_return std::move(removed.error());
  publish_pos_event(state, TabUpdated{tab_id});
  emit_ui_event(state, "kitchen-request", Json{{"tabId", tab_id}});
  co_return co_await committed_tab_view_answer(state, tab_id);
}

// Passing no reason is what makes remove_item refuse an item already sent to the kitchen.
boost::asio::awaitable<Response> delete_tab_item(AppState state, std::string tab_id, std::string item_id) {
  std::optional<std::string> none;
  co_return co_await remove_tab_item(std::move(state), std::move(tab_id), std::move(item_id),
                                     std::move(none));
}

boost::asio::awaitable<Response> void_tab_item(AppState state, std::string tab_id, std::string item_id,
                                               Json body) {
  const std::string sent = text_member(body, "reason").value_or(std::string());
  std::string reason(trim_white_space(sent));
  // Measured after trimming, so a reason of blanks only is refused and surrounding blanks do not
  // count towards the limit.
  if (reason.empty() || text_length(reason) > kMaxReasonLength) {
    co_return json_error(400, kVoidReasonText);
  }
  std::optional<std::string> given(std::move(reason));
  co_return co_await remove_tab_item(std::move(state), std::move(tab_id), std::move(item_id),
                                     std::move(given));
}

}  // namespace

// The names given to bind_route follow the order of the handlers' parameters. Both ids are plain
// strings, so swapping them would still compile and look up the wrong rows.
std::vector<RouteRow> tab_item_change_routes() {
  constexpr RouteTier kDevice = RouteTier::device;
  return {
      {"PUT", "/api/tabs/:id/items/:itemId", kDevice, bind_route(update_tab_item, "id", "itemId")},
      {"DELETE", "/api/tabs/:id/items/:itemId", kDevice, bind_route(delete_tab_item, "id", "itemId")},
      {"POST", "/api/tabs/:id/items/:itemId/void", kDevice, bind_route(void_tab_item, "id", "itemId")},
  };
}

}  // namespace tavolin::server
