#pragma once
// Adding items to an open tab from a paired tablet: one item per request or a
// batch of 1 to 200, priced again by the till (routes/core/item_pricing.h) and
// written with their child rows in one transaction under DB_WRITE_LOCK.
//
// Routes (under /api behind the device gate; the body any JSON value):
//   POST /api/tabs/:id/items        one item object
//   POST /api/tabs/:id/items/batch  a JSON array of 1 to 200 item objects;
//                                   anything else 400 kBatchSizeText before
//                                   the lock is taken or the tab read
// Both answer 200 with the tab's view read after the commit, and publish
// TabUpdated, also when every item was a replay (a tablet that lost the
// answer gets the current view and `updated_at` is stamped again). A request
// stores all its items or, at its first failure, none of them.
//
// Replay records. Every item carries the tablet's operation id `clientOpId`
// (a text of 1 to 128 bytes). The first request that adds it leaves one row
// in `lan_operations`:
//   id            the clientOpId as sent
//   target_id     the tab the item went to
//   request_json  the item as received (before pricing), compact JSON with
//                 the keys of every object in ascending byte order and every
//                 float in a form that reads back to the same double
//   result_json   the text "null"
// A later item with the same id is a replay: skipped when it is for the same
// tab and `same_request` as the stored one, otherwise the whole request is
// refused as changed. Records are never changed or removed here.
//
// Item objects are read leniently, key by key: a key of another JSON type
// than expected counts as absent and takes its default (an integer written
// with a fraction or exponent is not an integer).
#include "common/clock.h"
#include "common/db.h"
#include "common/json.h"
#include "common/local_time.h"
#include "server/route_table.h"
#include "server/routes/core/failures.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::server {

inline constexpr std::size_t kMaxBatchItems = 200;
inline constexpr std::size_t kMaxOperationIdBytes = 128;
inline constexpr std::string_view kBatchSizeText = "Expected between 1 and 200 items";
inline constexpr std::string_view kMissingOperationText =
    "Invalid: missing operation ID; update the tablet and retry";
inline constexpr std::string_view kChangedReplayText =
    "Conflict: an already saved request was changed; refresh the tab before continuing";
inline constexpr std::string_view kPersonIdText = "Invalid: person identifier";
inline constexpr std::string_view kPersonNotOnTableText =
    "Invalid: this bill is not on the table. Reopen the table before ordering.";

// ---- Pure parts ----------------------------------------------------------

// JSON value equality for replays: same type; texts byte for byte; numbers
// only within one kind (non-negative integers, negative integers, numbers
// written with a fraction or exponent) and then by value, so 1 differs from
// 1.0 and 100 from 1e2 while -0.0 equals 0.0; arrays element by element;
// objects by their sets of keys, whatever the order they were written in.
bool same_request(const Json& a, const Json& b);

// The `request_json` text of an item (see the top).
std::string request_json_text(const Json& item);

// The line discount: "Fixed" above 0 the smaller of value and amount (the
// value when the amount is not a number); "Percentage" above 0 round_money of
// amount × (value ÷ 100), not capped at 100; anything else (other spellings
// too) 0.
double item_discount_amount(std::string_view type, double value, double amount);

// The item's `clientOpId` when it is a text of 1 to 128 bytes.
std::optional<std::string> operation_id(const Json& item);

// ---- On the transaction's connection ---------------------------------------

struct LanOperation {
  std::string target_id;
  std::string request_json;
  std::string result_json;
};

// The replay record of `id`, none when there is none; the database's text on
// failure.
std::expected<std::optional<LanOperation>, std::string> find_lan_operation(Connection& conn,
                                                                           std::string_view id);

// The diner record of an item, as compact JSON text: the tab's diner named by
// `dinerId` (else `billId`) or, failing that, a record made from the bill of
// the tab with that id ({"allergies":[],"id":..,"name":..}). None when the
// item names no person. Refusals 400 kPersonIdText and kPersonNotOnTableText;
// a failed statement, or a stored diner list that is not a JSON array (the
// reader's text), is a database failure under the route's policy.
std::expected<std::optional<std::string>, Failure> resolve_item_diner(Connection& conn,
                                                                      std::string_view tab_id,
                                                                      const Json& item);

// Writes the priced item with its extras, meal-deal selections (each followed
// by its extras) and combo upsell (each item followed by its extras), all with
// new ids, `created_at` from `clock`. Refusals, in order: the person texts
// (400), the field checks (400: "quantity must be greater than 0", "unitPrice
// must not be negative", "discountValue must not be negative", "productName
// must not exceed 500 characters", "notes must not exceed 2000 characters"),
// then the bill's (404 "Not found: bill on this tab", 409 "Conflict: this bill
// is already paid"). Any other failure is a database failure answered by
// FailurePolicy::item whatever the route's policy (an availability trigger's
// text contains "Unavailable:").
std::expected<void, Failure> insert_tab_item(Connection& conn, std::string_view tab_id, const Json& priced,
                                             const Clock& clock);

// The items of one request, in order, on the connection of the caller's open
// transaction (the caller holds DB_WRITE_LOCK and has checked the tab is
// open), then the tab's `updated_at`. New items are priced, inserted and
// recorded; replays are skipped; the first failure stops everything and the
// caller rolls back. Failures: 400 kMissingOperationText, 409
// kChangedReplayText, pricing's and insert_tab_item's as they are; the replay
// record's, the recording's and the stamp's statements (and a stored record
// that does not read as JSON) are database failures answered by
// FailurePolicy::mapped. Each item's tier is decided afresh. What a request reads
// of the catalogue serves the later requests of the same transaction on
// `conn` (transaction_readings in routes/core/item_pricing.h). A rollback to a
// savepoint that holds one change (as the writer sets them) is safe; one
// that takes back a request together with writes made before it in the same
// savepoint is not seen, and the next request would read what they wrote.
std::expected<void, Failure> add_items_in_transaction(Connection& conn, std::string_view tab_id,
                                                      std::vector<Json> items, const Clock& clock,
                                                      const TimeZone& zone);

// The rows of the two adding routes.
std::vector<RouteRow> tab_item_routes();

}  // namespace tavolin::server
