#pragma once
// The till's own price of a tab item. A tablet works out a price for every
// line it adds; the till does not trust it and prices the line again from its
// catalogue in epos.db, at the price tier in force for the tab at this moment.
//
// Tiers. "Standard", "Event" or "HappyHour", decided per call from the tab's
// `use_event_pricing` flag, the device settings "venue_event_override" and
// "happy_hour_override" ("on"/"off", byte for byte; anything else counts as
// neither), the booked venue-event windows and the happy-hour schedules. The
// windows and schedules hold the venue's local wall-clock time as text and are
// compared as text: "%Y-%m-%dT%H:%M:%S" against `venue_event_windows` (start
// inclusive, end exclusive), "%H:%M" against `happy_hour_schedules` with days
// 0 Sunday .. 6 Saturday. An event outranks happy hour.
//
// Money. Every cents value goes through `round_money`; totals are formed from
// the unrounded unit price and extras total, and rounded once.
//
// Refusals. Pricing runs its steps in a fixed order (product, selling unit,
// till-only product, line discount, tier, product price, size, size option,
// extras, meal deal, combo, quantity, totals, comparison with the tablet) and
// stops at the first failure. Input and catalogue mismatches are refusals 400
// with "Invalid: " texts; prices that no longer agree with the tablet's are
// the one refusal 409 "Conflict: " text; a failing statement is a database
// failure with the database's own text, and so is a catalogue the till cannot
// read (a required column missing or of another type, a price that is not a
// finite number), with a text saying what was wrong.
//
// Reading. Catalogue columns are read by a declared type: NULL reads as the
// empty text or 0, except in the columns read as nullable. JSON keys are read
// strictly: a key of another JSON type counts as absent, and an integer is a
// JSON integer written without fraction or exponent that fits 64 bits signed.
//
// Nothing here writes to the database or takes a lock, and the only state
// kept is the readings of a write transaction on its connection
// (`transaction_readings`): every statement is a SELECT on the connection
// given, which the caller normally holds inside its open write transaction.
#include "common/clock.h"
#include "common/db.h"
#include "common/json.h"
#include "common/local_time.h"
#include "common/text_hash.h"
#include "server/routes/core/failures.h"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tavolin::server {

inline constexpr std::string_view kTierStandard = "Standard";
inline constexpr std::string_view kTierEvent = "Event";
inline constexpr std::string_view kTierHappyHour = "HappyHour";

inline constexpr std::string_view kCatalogueMismatchText =
    "Invalid: selection is missing or ambiguous in the host catalogue";
inline constexpr std::string_view kWeighedText = "Invalid: weighted products must be weighed at the till";
inline constexpr std::string_view kTillOnlyText = "Invalid: this product must be sold at the till";
inline constexpr std::string_view kItemDiscountText = "Invalid: apply item discounts at the till";
inline constexpr std::string_view kUnexpectedSizeText = "Invalid: unexpected size";
inline constexpr std::string_view kExtraMismatchText = "Invalid: extra is missing or ambiguous";
inline constexpr std::string_view kDuplicateExtraText = "Invalid: duplicate extra";
inline constexpr std::string_view kExtraQuantityText = "Invalid: extra quantity";
inline constexpr std::string_view kCategoryMaximumText = "Invalid: too many extras in category";
inline constexpr std::string_view kMealDealSlotText = "Invalid: meal deal slot";
inline constexpr std::string_view kMealDealIncompleteText = "Invalid: meal deal selections are incomplete";
inline constexpr std::string_view kComboSelectionsText = "Invalid: combo selections";
inline constexpr std::string_view kComboSlotText = "Invalid: combo slot";
inline constexpr std::string_view kDuplicateComboSlotText = "Invalid: duplicate combo slot";
inline constexpr std::string_view kComboIncompleteText = "Invalid: combo selections are incomplete";
inline constexpr std::string_view kQuantityText = "Invalid: quantity";
inline constexpr std::string_view kStalePricesText =
    "Conflict: catalogue prices changed; refresh the tablet order before sending";

// Pricing's result: the value, or where it stopped (see the top): a refusal
// 400 with its "Invalid: " text, the refusal 409 kStalePricesText, or a
// database failure carrying the database's text or, for a catalogue fault,
// what was wrong (for the log only).
template <class T>
using Priced = std::expected<T, Failure>;

// ---- Pure parts ----------------------------------------------------------

// Cents: y = x × 100; NaN stays NaN; else round half away from zero of
// y + 1e-7 with the sign of y (by its sign bit), divided by 100. The nudge
// carries sums such as 4.35 × 0.5 (217.49999999999997 cents) over the half.
double round_money(double x);

// The text under `key`, or the empty text when it is absent, not a text, or
// `object` is not an object.
std::string json_str(const Json& object, std::string_view key);

// The value when it is a JSON integer that fits 64 bits signed; none for a
// fraction or exponent (2.0, 1e2), a larger integer, or any other type.
std::optional<std::int64_t> json_i64(const Json& value);

// The value of the first pair whose key is `key`.
std::optional<std::string> setting_value(const std::vector<std::pair<std::string, std::string>>& settings,
                                         std::string_view key);

// Whether a staff override or the calendar puts happy hour (or the venue
// event) on: exactly "on" yes, exactly "off" no, anything else (none, other
// spellings) when `matches` (the count of schedules or windows) is above 0.
bool override_or_calendar(const std::optional<std::string>& override_value, std::int64_t matches);

// The tier from the readings of one moment. `schedules` is the count of
// live happy-hour schedules matching the moment; the caller need not count
// them when the tier is an event (`event_tier_applies`).
bool event_tier_applies(std::int64_t tab_flag,
                        const std::vector<std::pair<std::string, std::string>>& settings,
                        std::int64_t event_windows);
std::string_view decide_price_tier(std::int64_t tab_flag,
                                   const std::vector<std::pair<std::string, std::string>>& settings,
                                   std::int64_t event_windows, std::int64_t schedules);

// The price of a catalogue row (a product with fallback `base_price`, a size
// with fallback `price`) at `tier`: the base is `epos_price` when readable
// and not NULL, else the fallback column; the tier's own column
// (`event_price`, `happy_hour_price`) when not NULL, else the base. A missing
// fallback or tier column is a catalogue fault.
Priced<double> tier_price(const Row& row, std::string_view fallback_column, std::string_view tier);

// Whether catalogue extra `row` (of the extras statement) is the one `entry`
// names: by `extraId` when it is a non-empty text, else by `name` against
// `extra_name` or a non-NULL `name_override`. An entry that is not an object
// names nothing.
Priced<bool> extra_matches(const Row& row, const Json& entry);

// Whether `row`'s `name` is byte for byte the text of the entry's `slotName`.
Priced<bool> slot_matches(const Row& row, const Json& entry);

// The one row of `rows`; none or several give kCatalogueMismatchText.
Priced<Row> single_row(const Rows& rows);

// ---- On the database ---------------------------------------------------

// The catalogue readings of one request, shared by its items, so that a batch
// of 200 lines of one product reads that product once. Inside the request's
// write transaction nobody else writes, so a statement run again with the
// same values reads the same rows unless the request itself changed them: the
// adders `forget` everything whenever a write of theirs changed more rows than
// it wrote itself (a trigger). Lives no longer than the request.
class CatalogueReadings {
 public:
  // A value of a reading, INTEGER or TEXT: viewed, and copied only when the
  // reading goes to the database.
  using Value = std::variant<std::int64_t, std::string_view>;

  // The rows of `sql` with `params`, from the database on the first call;
  // the database's text on failure, which is not kept. `sql` must outlive
  // the readings (the statements are constants); the pointer holds until
  // `forget`.
  std::expected<const Rows*, std::string> rows(Connection& conn, std::string_view sql,
                                               std::initializer_list<Value> params);
  // Notes `rows` as the reading of `sql` with `params`, which the caller read
  // itself (with other columns, in a statement of its own) in this
  // transaction; a reading already held stays.
  void remember(std::string_view sql, std::initializer_list<Value> params, Rows rows);
  // A value the caller worked out from these readings alone, noted under
  // `key` and forgotten with them; none when not noted.
  const std::string* derived(std::string_view key) const;
  void derive(std::string key, std::string value);
  void forget() {
    rows_.clear();
    derived_.clear();
  }

 private:
  // The texts are a handful of constants that differ in length or in the
  // bytes sampled: hashing them whole on every reading costs more than the
  // rare collision.
  struct SqlHash {
    std::size_t operator()(std::string_view sql) const;
  };
  using RowsByValues = std::unordered_map<std::string, Rows, TextHash, std::equal_to<>>;
  // By the text, then by the values written as one key.
  std::unordered_map<std::string_view, RowsByValues, SqlHash> rows_;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> derived_;
  std::string key_;  // the key of the last reading, its buffer kept for the next
};

// The readings of one write transaction, kept on its connection so that the
// requests written together in one commit read the catalogue once. They hold
// while nothing has been written on the connection since the last request
// that kept them (its total change count, triggers included, is what it was
// then), nothing was committed since, by it or by anyone (SQLite's data
// version of the file is what it was then) and no transaction was rolled
// back on it since; otherwise `transaction_readings` hands them out empty.
// Each hand-out takes the keeping back, so a request that does not keep them
// leaves the next one to read afresh. The readings go with the connection;
// they take its rollback hook (nothing else here sets one). A rollback to a
// savepoint is not seen: a request may keep them only when nothing but its own
// rows was written while it read (no trigger), so that undoing it alone
// leaves what it read standing. What one transaction read stays in memory
// until the next request on the connection finds it stale.
CatalogueReadings& transaction_readings(Connection& conn);
// After a request whose own writes were all it changed: the readings stay
// good for the next request of the same transaction.
void keep_transaction_readings(Connection& conn);

// The readings the tier rests on, each one statement. The tablets' happy-hour
// status reads the same ones.
using TierOverrides = std::vector<std::pair<std::string, std::string>>;
// The rows of 'venue_event_override' and 'happy_hour_override' in
// device_settings, as (key, value).
Priced<TierOverrides> read_tier_overrides(Connection& conn);
// Venue-event windows holding `now` (start inclusive, end exclusive).
Priced<std::int64_t> count_event_windows(Connection& conn, const LocalTime& now);
// Live happy-hour schedules of `now`'s weekday holding its minute.
Priced<std::int64_t> count_happy_hour_schedules(Connection& conn, const LocalTime& now);

// The tier for `tab_id` at `clock`'s present moment, as the wall clock of
// `zone` shows it (read once). The tab row must exist. SELECTs only.
Priced<std::string> current_price_tier(Connection& conn, std::string_view tab_id, const Clock& clock,
                                       const TimeZone& zone);
Priced<std::string> current_price_tier(Connection& conn, CatalogueReadings& readings, std::string_view tab_id,
                                       const Clock& clock, const TimeZone& zone);

// Prices the `extras` array of `holder` (the item, a meal-deal selection or a
// combo slot item) against the enabled extras of `product_id`, writing
// `name`, `categoryName`, `price` (the unit price before any allowance) and
// `isFree` into each entry, and gives the cents-rounded total for one unit.
// Non-free extras cost their override (else their price) plus `extra_surplus`;
// with `for_selection` they cost their plain price and get no free allowance.
// The category allowance goes to the cheapest extras first (stable: equal
// prices in request order). No `extras` array: 0 without a statement. On
// failure the entries already written stay written; callers drop the copy.
Priced<double> price_item_extras(Connection& conn, std::string_view product_id, Json& holder,
                                 double extra_surplus, bool for_selection);

// `item` priced (see the top): taken by value, so that a caller that no
// longer needs the tablet's own item moves it in and nothing is copied. Keys
// written: unitPrice,
// extrasTotal, lineTotal (the till's cents values, after they agree with the
// tablet's to within 0.001 once both are rounded), priceTier, productName,
// vatPercentage, appliedOfferId and appliedOfferName (null), the extras'
// catalogue fields, and on meal-deal selections productId, price, sortOrder,
// on the combo price, on its items productId, sortOrder and (fixed slots)
// productName. Every other key stays as the tablet sent it.
Priced<Json> price_tab_item(Connection& conn, std::string_view tab_id, Json item, const Clock& clock,
                            const TimeZone& zone);
// The same, reading through the request's `readings`.
Priced<Json> price_tab_item(Connection& conn, CatalogueReadings& readings, std::string_view tab_id, Json item,
                            const Clock& clock, const TimeZone& zone);

}  // namespace tavolin::server
