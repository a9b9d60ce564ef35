#include "server/routes/core/item_pricing.h"

#include "common/propagate.h"
#include "server/routes/core/row_objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <variant>

namespace tavolin::server {

namespace {

constexpr std::string_view kTabFlagSql = "SELECT COALESCE(use_event_pricing, 0) FROM tabs WHERE id = ?";
constexpr std::string_view kOverridesSql =
    "SELECT key, value FROM device_settings WHERE key IN "
    "('venue_event_override','happy_hour_override')";
constexpr std::string_view kEventWindowsSql =
    "SELECT COUNT(*) FROM venue_event_windows WHERE starts_at <= ? AND ? < ends_at";
constexpr std::string_view kSchedulesSql =
    "SELECT COUNT(*) FROM happy_hour_schedules WHERE is_active = 1 AND day_of_week = ? AND "
    "start_time <= ? AND ? < end_time";
constexpr std::string_view kPricedExtrasSql =
    "SELECT pe.*, pec.id AS category_id, pec.category_name, pec.number_of_free, pec.maximum "
    "FROM product_extras pe JOIN product_extra_categories pec ON pec.id = "
    "pe.product_extra_category_id WHERE pec.product_id = ? AND pe.is_enabled = 1";
constexpr std::string_view kActiveProductSql = "SELECT * FROM products WHERE id = ? AND is_active = 1";
constexpr std::string_view kProductSizesSql = "SELECT * FROM product_sizes WHERE product_id = ?";
constexpr std::string_view kSizeOptionSql =
    "SELECT * FROM product_size_options WHERE product_size_id = ? AND name = ?";
constexpr std::string_view kProductDealOptionsSql = "SELECT * FROM meal_deal_options WHERE product_id = ?";
constexpr std::string_view kMealDealProductSql =
    "SELECT mdop.*, COALESCE(p.epos_price, mdop.base_price) AS pos_price FROM "
    "meal_deal_option_products mdop LEFT JOIN products p ON p.id = mdop.product_id WHERE "
    "mdop.meal_deal_option_id = ? AND mdop.product_name = ? AND mdop.is_enabled = 1";
constexpr std::string_view kComboSql = "SELECT * FROM combo_upsells WHERE product_id = ? AND name = ?";
constexpr std::string_view kComboSlotsSql = "SELECT * FROM combo_upsell_items WHERE combo_upsell_id = ?";
constexpr std::string_view kComboSlotProductSql =
    "SELECT * FROM combo_upsell_item_products WHERE combo_upsell_item_id = ? AND product_name = ? "
    "AND is_enabled = 1";

constexpr double kPriceTolerance = 0.001;
constexpr std::int64_t kMaxQuantity = 1000;
constexpr std::int64_t kMaxExtraQuantity = 100;

// A catalogue the till cannot read is a fault of the venue's data, answered
// as a failed statement is: the device is not told what was wrong.
std::unexpected<Failure> bad_column(std::string_view column, const SqlValue* value, std::string_view wanted) {
  if (value == nullptr) return failed(fmt::format("catalogue has no column `{}`", column));
  return failed(
      fmt::format("catalogue column `{}` holds {}, expected {}", column, storage_class_name(*value), wanted));
}

// Typed reads of catalogue columns, as described at the top of the header.
Priced<std::string> text_column(const Row& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  if (value != nullptr) {
    if (std::holds_alternative<std::monostate>(*value)) return std::string();
    if (const auto* text = std::get_if<std::string>(value)) return *text;
  }
  return bad_column(column, value, "TEXT");
}

Priced<std::optional<std::string>> nullable_text_column(const Row& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  if (value != nullptr) {
    if (std::holds_alternative<std::monostate>(*value)) return std::optional<std::string>();
    if (const auto* text = std::get_if<std::string>(value)) return std::optional<std::string>(*text);
  }
  return bad_column(column, value, "TEXT or NULL");
}

Priced<std::int64_t> int_column(const Row& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  if (value != nullptr) {
    if (std::holds_alternative<std::monostate>(*value)) return std::int64_t{0};
    if (const auto* number = std::get_if<std::int64_t>(value)) return *number;
  }
  return bad_column(column, value, "INTEGER");
}

Priced<std::optional<double>> nullable_real_column(const Row& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  if (value != nullptr) {
    if (std::holds_alternative<std::monostate>(*value)) return std::optional<double>();
    if (const auto* real = std::get_if<double>(value)) return std::optional<double>(*real);
    if (const auto* number = std::get_if<std::int64_t>(value))
      return std::optional<double>(static_cast<double>(*number));
  }
  return bad_column(column, value, "REAL or NULL");
}

Priced<double> real_column(const Row& row, std::string_view column) {
  auto real = nullable_real_column(row, column);
  if (!real) return bad_column(column, row.find(column), "REAL");
  return real->value_or(0.0);
}

// A price about to be written into the item: what is not a finite number
// would reach the device as null and the stored line as garbage.
Priced<double> finite_price(double value, std::string_view what) {
  if (std::isfinite(value)) return value;
  return failed(fmt::format("{} is not a finite number", what));
}

using ReadingValues = std::initializer_list<CatalogueReadings::Value>;

// Every catalogue statement goes through the request's readings.
Priced<const Rows*> query_rows(Connection& conn, CatalogueReadings& readings, std::string_view sql,
                               ReadingValues params) {
  auto rows = readings.rows(conn, sql, params);
  if (!rows) return failed(std::move(rows.error()));
  return *rows;
}

Priced<const Row*> query_single(Connection& conn, CatalogueReadings& readings, std::string_view sql,
                                ReadingValues params) {
  auto rows = query_rows(conn, readings, sql, params);
  RETURN_IF_ERROR(rows);
  if ((*rows)->size() != 1) return refused(400, kCatalogueMismatchText);
  return &(**rows)[0];
}

Priced<std::int64_t> count_query(Connection& conn, CatalogueReadings& readings, std::string_view sql,
                                 ReadingValues params) {
  auto rows = query_rows(conn, readings, sql, params);
  RETURN_IF_ERROR(rows);
  if ((*rows)->empty()) return failed("Query returned no rows");
  auto count = (**rows)[0].get_int(0);
  if (!count) return failed(std::move(count.error()));
  return *count;
}

// The values of a reading as one key, written into `key`: each by its
// storage class, the bytes of a number, the length and bytes of a text, so
// that no two lists share one.
void write_values_key(ReadingValues params, std::string& key) {
  key.clear();
  auto append_bytes = [&key](const auto& value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    key.append(bytes, sizeof bytes);
  };
  for (const CatalogueReadings::Value& value : params) {
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      key.push_back('T');
      append_bytes(text->size());
      key.append(*text);
    } else {
      key.push_back('I');
      append_bytes(std::get<std::int64_t>(value));
    }
  }
}

// The values as the database binds them.
std::vector<SqlValue> sql_values(ReadingValues params) {
  std::vector<SqlValue> values;
  values.reserve(params.size());
  for (const CatalogueReadings::Value& value : params) {
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      values.emplace_back(std::string(*text));
    } else {
      values.emplace_back(std::get<std::int64_t>(value));
    }
  }
  return values;
}

// The IEEE total order of doubles as a signed integer key: negative numbers
// reversed below positive ones, -0.0 just below +0.0.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

struct PricedExtra {
  std::string category_id;
  double unit_price = 0;
  std::int64_t quantity = 1;
  bool is_free = false;
  std::int64_t number_of_free = 0;
};

// Extras quantity: a JSON integer within 64 bits signed, else 1.
std::int64_t extra_quantity(const Json& entry) {
  auto found = entry.find("quantity");
  if (found == entry.end()) return 1;
  return json_i64(*found).value_or(1);
}

}  // namespace

// ---- Pure parts ----------------------------------------------------------

double round_money(double x) {
  const double y = x * 100.0;
  if (std::isnan(y)) return y;
  const double nudge = std::signbit(y) ? -1e-7 : 1e-7;
  return std::round(y + nudge) / 100.0;
}

std::string json_str(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

std::optional<std::string> setting_value(const std::vector<std::pair<std::string, std::string>>& settings,
                                         std::string_view key) {
  for (const auto& [name, value] : settings)
    if (name == key) return value;
  return std::nullopt;
}

bool override_or_calendar(const std::optional<std::string>& override_value, std::int64_t matches) {
  if (override_value == "on") return true;
  return override_value != "off" && matches > 0;
}

bool event_tier_applies(std::int64_t tab_flag,
                        const std::vector<std::pair<std::string, std::string>>& settings,
                        std::int64_t event_windows) {
  if (tab_flag == 1) return true;
  return override_or_calendar(setting_value(settings, "venue_event_override"), event_windows);
}

std::string_view decide_price_tier(std::int64_t tab_flag,
                                   const std::vector<std::pair<std::string, std::string>>& settings,
                                   std::int64_t event_windows, std::int64_t schedules) {
  if (event_tier_applies(tab_flag, settings, event_windows)) return kTierEvent;
  if (override_or_calendar(setting_value(settings, "happy_hour_override"), schedules)) return kTierHappyHour;
  return kTierStandard;
}

Priced<double> tier_price(const Row& row, std::string_view fallback_column, std::string_view tier) {
  // epos_price is optional in every sense: absent, NULL or unreadable all
  // mean "no till price of its own".
  std::optional<double> base;
  if (auto epos = nullable_real_column(row, "epos_price"); epos && *epos) base = **epos;
  if (!base) {
    auto fallback = real_column(row, fallback_column);
    RETURN_IF_ERROR(fallback);
    base = *fallback;
  }
  auto event = nullable_real_column(row, "event_price");
  RETURN_IF_ERROR(event);
  auto happy = nullable_real_column(row, "happy_hour_price");
  RETURN_IF_ERROR(happy);
  if (tier == kTierHappyHour) return happy->value_or(*base);
  if (tier == kTierEvent) return event->value_or(*base);
  return *base;
}

Priced<bool> extra_matches(const Row& row, const Json& entry) {
  if (!entry.is_object()) return false;
  auto extra_id = entry.find("extraId");
  if (extra_id != entry.end() && extra_id->is_string() && !extra_id->get_ref<const std::string&>().empty()) {
    auto id = text_column(row, "extra_id");
    RETURN_IF_ERROR(id);
    return *id == extra_id->get_ref<const std::string&>();
  }
  const std::string name = json_str(entry, "name");
  auto extra_name = text_column(row, "extra_name");
  RETURN_IF_ERROR(extra_name);
  if (*extra_name == name) return true;
  auto override_name = nullable_text_column(row, "name_override");
  RETURN_IF_ERROR(override_name);
  return *override_name && **override_name == name;
}

Priced<bool> slot_matches(const Row& row, const Json& entry) {
  if (!entry.is_object()) return false;
  auto name = text_column(row, "name");
  RETURN_IF_ERROR(name);
  return *name == json_str(entry, "slotName");
}

Priced<Row> single_row(const Rows& rows) {
  if (rows.size() != 1) return refused(400, kCatalogueMismatchText);
  return rows[0];
}

// ---- On the database ---------------------------------------------------

std::size_t CatalogueReadings::SqlHash::operator()(std::string_view sql) const {
  std::size_t hash = sql.size();
  if (sql.empty()) return hash;
  for (std::size_t at : {std::size_t{0}, sql.size() / 2, sql.size() - std::min<std::size_t>(sql.size(), 8)}) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, sql.data() + at, std::min<std::size_t>(8, sql.size() - at));
    hash = (hash ^ bytes) * 0x9E3779B97F4A7C15ull;
  }
  return hash ^ (hash >> 29);
}

std::expected<const Rows*, std::string> CatalogueReadings::rows(Connection& conn, std::string_view sql,
                                                                std::initializer_list<Value> params) {
  auto& of_sql = rows_[sql];
  write_values_key(params, key_);
  if (auto found = of_sql.find(std::string_view(key_)); found != of_sql.end()) return &found->second;
  auto read = conn.query(sql, sql_values(params));
  RETURN_IF_ERROR(read);
  return &of_sql.emplace(key_, std::move(*read)).first->second;
}

const std::string* CatalogueReadings::derived(std::string_view key) const {
  auto found = derived_.find(key);
  return found == derived_.end() ? nullptr : &found->second;
}

void CatalogueReadings::derive(std::string key, std::string value) {
  derived_.insert_or_assign(std::move(key), std::move(value));
}

void CatalogueReadings::remember(std::string_view sql, std::initializer_list<Value> params, Rows rows) {
  auto& of_sql = rows_[sql];
  write_values_key(params, key_);
  if (of_sql.find(std::string_view(key_)) == of_sql.end()) of_sql.emplace(key_, std::move(rows));
}

namespace {

constexpr std::string_view kKeptReadingsName = "tavolin.transaction_readings";

}  // namespace

CatalogueReadings& transaction_readings(Connection& conn) {
  auto& kept = conn.transaction_slot<CatalogueReadings>(kKeptReadingsName);
  if (!kept.take(conn)) kept.value.forget();
  return kept.value;
}

void keep_transaction_readings(Connection& conn) {
  conn.transaction_slot<CatalogueReadings>(kKeptReadingsName).keep(conn);
}

namespace {

Priced<TierOverrides> read_tier_overrides(Connection& conn, CatalogueReadings& readings) {
  auto rows = query_rows(conn, readings, kOverridesSql, {});
  RETURN_IF_ERROR(rows);
  TierOverrides settings;
  for (const Row& row : **rows) {
    auto key = row.get_text(0);
    if (!key) return failed(std::move(key.error()));
    auto value = row.get_text(1);
    if (!value) return failed(std::move(value.error()));
    settings.emplace_back(std::move(*key), std::move(*value));
  }
  return settings;
}

Priced<std::int64_t> count_event_windows(Connection& conn, CatalogueReadings& readings,
                                         const LocalTime& now) {
  return count_query(conn, readings, kEventWindowsSql, {now.date_time, now.date_time});
}

Priced<std::int64_t> count_happy_hour_schedules(Connection& conn, CatalogueReadings& readings,
                                                const LocalTime& now) {
  return count_query(conn, readings, kSchedulesSql, {std::int64_t{now.weekday}, now.hh_mm, now.hh_mm});
}

Priced<double> price_item_extras(Connection& conn, CatalogueReadings& readings, std::string_view product_id,
                                 Json& holder, double extra_surplus, bool for_selection);

}  // namespace

Priced<TierOverrides> read_tier_overrides(Connection& conn) {
  CatalogueReadings readings;
  return read_tier_overrides(conn, readings);
}

Priced<std::int64_t> count_event_windows(Connection& conn, const LocalTime& now) {
  CatalogueReadings readings;
  return count_event_windows(conn, readings, now);
}

Priced<std::int64_t> count_happy_hour_schedules(Connection& conn, const LocalTime& now) {
  CatalogueReadings readings;
  return count_happy_hour_schedules(conn, readings, now);
}

Priced<std::string> current_price_tier(Connection& conn, std::string_view tab_id, const Clock& clock,
                                       const TimeZone& zone) {
  CatalogueReadings readings;
  return current_price_tier(conn, readings, tab_id, clock, zone);
}

Priced<std::string> current_price_tier(Connection& conn, CatalogueReadings& readings, std::string_view tab_id,
                                       const Clock& clock, const TimeZone& zone) {
  const LocalTime now = zone.local(clock.system_now());

  auto flag = count_query(conn, readings, kTabFlagSql, {tab_id});
  RETURN_IF_ERROR(flag);

  // Beside the flag, the tier rests on readings of `now` alone (its date and
  // time give its weekday and minute): the tabs of one transaction that are
  // priced within the same second share it.
  std::string key = fmt::format("tier {} {}", *flag, now.date_time);
  if (const std::string* tier = readings.derived(key)) return *tier;

  auto settings = read_tier_overrides(conn, readings);
  RETURN_IF_ERROR(settings);

  auto windows = count_event_windows(conn, readings, now);
  RETURN_IF_ERROR(windows);
  std::string tier(kTierEvent);
  if (!event_tier_applies(*flag, *settings, *windows)) {
    auto schedules = count_happy_hour_schedules(conn, readings, now);
    RETURN_IF_ERROR(schedules);
    tier = decide_price_tier(*flag, *settings, *windows, *schedules);
  }
  readings.derive(std::move(key), tier);
  return tier;
}

Priced<double> price_item_extras(Connection& conn, std::string_view product_id, Json& holder,
                                 double extra_surplus, bool for_selection) {
  CatalogueReadings readings;
  return price_item_extras(conn, readings, product_id, holder, extra_surplus, for_selection);
}

namespace {

// The one row of `rows` that `entry` names by `matches`; `refusal` for none
// or several.
Priced<const Row*> one_matching_row(const Rows& rows, const Json& entry,
                                    Priced<bool> (*matches)(const Row&, const Json&),
                                    std::string_view refusal) {
  const Row* match = nullptr;
  int count = 0;
  for (const Row& row : rows) {
    auto hit = matches(row, entry);
    RETURN_IF_ERROR(hit);
    if (*hit) {
      match = &row;
      ++count;
    }
  }
  if (count != 1) return refused(400, refusal);
  return match;
}

// What the extras of one holder have chosen so far: each extra once, and the
// quantities taken per category.
struct ExtraChoices {
  std::set<std::string> chosen;
  std::map<std::string, std::int64_t> per_category;
};

// Counts `quantity` of extra `row` into `choices`, refusing the same extra
// twice, a quantity the extra does not take and a category over its maximum.
// Gives the extra's category id.
Priced<std::string> count_extra_choice(const Row& row, std::int64_t quantity, ExtraChoices& choices) {
  auto id = text_column(row, "id");
  RETURN_IF_ERROR(id);
  if (!choices.chosen.insert(*id).second) return refused(400, kDuplicateExtraText);
  if (quantity < 1 || quantity > kMaxExtraQuantity) return refused(400, kExtraQuantityText);
  auto has_quantity = int_column(row, "has_quantity");
  RETURN_IF_ERROR(has_quantity);
  if (quantity > 1 && *has_quantity == 0) return refused(400, kExtraQuantityText);

  auto category_id = text_column(row, "category_id");
  RETURN_IF_ERROR(category_id);
  auto maximum = int_column(row, "maximum");
  RETURN_IF_ERROR(maximum);
  std::int64_t& count = choices.per_category[*category_id];
  // Saturating: quantities are at most 100 each, but a count must never wrap.
  count = count > std::numeric_limits<std::int64_t>::max() - quantity
              ? std::numeric_limits<std::int64_t>::max()
              : count + quantity;
  if (*maximum > 0 && count > *maximum) return refused(400, kCategoryMaximumText);
  return std::move(*category_id);
}

// The unit price of a chosen extra before any allowance (see the header).
Priced<double> extra_unit_price(const Row& row, bool is_free, double extra_surplus, bool for_selection) {
  double unit_price = 0;
  if (!is_free) {
    auto extra_price = real_column(row, "extra_price");
    RETURN_IF_ERROR(extra_price);
    if (for_selection) {
      unit_price = *extra_price;
    } else {
      auto override_price = nullable_real_column(row, "price_override");
      RETURN_IF_ERROR(override_price);
      unit_price = override_price->value_or(*extra_price) + extra_surplus;
    }
  }
  auto checked = finite_price(unit_price, "an extra's price");
  RETURN_IF_ERROR(checked);
  return unit_price;
}

// Prices `entry` as catalogue extra `row` and writes the catalogue's fields
// into it.
Priced<PricedExtra> price_extra_entry(const Row& row, Json& entry, ExtraChoices& choices,
                                      double extra_surplus, bool for_selection) {
  const std::int64_t quantity = extra_quantity(entry);
  auto category_id = count_extra_choice(row, quantity, choices);
  RETURN_IF_ERROR(category_id);
  auto is_free = int_column(row, "is_free");
  RETURN_IF_ERROR(is_free);
  auto unit_price = extra_unit_price(row, *is_free != 0, extra_surplus, for_selection);
  RETURN_IF_ERROR(unit_price);

  auto extra_name = text_column(row, "extra_name");
  RETURN_IF_ERROR(extra_name);
  auto category_name = text_column(row, "category_name");
  RETURN_IF_ERROR(category_name);
  auto number_of_free = int_column(row, "number_of_free");
  RETURN_IF_ERROR(number_of_free);

  entry["name"] = std::move(*extra_name);
  entry["categoryName"] = std::move(*category_name);
  entry["price"] = *unit_price;
  entry["isFree"] = *is_free != 0;
  return PricedExtra{std::move(*category_id), *unit_price, quantity, *is_free != 0, *number_of_free};
}

// The cents-rounded charge of one unit's extras: each category's free
// allowance goes to its cheapest extras first (stable: equal prices in
// request order); selections get none.
double extras_charge(std::vector<PricedExtra> priced, bool for_selection) {
  std::stable_sort(priced.begin(), priced.end(), [](const PricedExtra& a, const PricedExtra& b) {
    return total_order_key(a.unit_price) < total_order_key(b.unit_price);
  });
  std::map<std::string, std::int64_t> remaining_free;
  double sum = 0;
  for (const PricedExtra& extra : priced) {
    auto [slot, first] = remaining_free.try_emplace(extra.category_id, 0);
    if (first) slot->second = for_selection ? 0 : extra.number_of_free;
    const std::int64_t free_here = extra.is_free ? 0 : std::min(slot->second, extra.quantity);
    slot->second -= free_here;
    sum += extra.unit_price * static_cast<double>(extra.quantity - free_here);
  }
  return round_money(sum);
}

Priced<double> price_item_extras(Connection& conn, CatalogueReadings& readings, std::string_view product_id,
                                 Json& holder, double extra_surplus, bool for_selection) {
  if (!holder.is_object()) return 0.0;
  auto extras = holder.find("extras");
  if (extras == holder.end() || !extras->is_array()) return 0.0;

  auto read = query_rows(conn, readings, kPricedExtrasSql, {product_id});
  RETURN_IF_ERROR(read);
  ExtraChoices choices;
  std::vector<PricedExtra> priced;
  for (Json& entry : *extras) {
    auto row = one_matching_row(**read, entry, extra_matches, kExtraMismatchText);
    RETURN_IF_ERROR(row);
    auto extra = price_extra_entry(**row, entry, choices, extra_surplus, for_selection);
    RETURN_IF_ERROR(extra);
    priced.push_back(std::move(*extra));
  }
  return extras_charge(std::move(priced), for_selection);
}

// The charge of one meal-deal selection of deal option `option` (id
// `option_id`), written into it with the chosen product and the sort order.
Priced<double> price_meal_deal_selection(Connection& conn, CatalogueReadings& readings, const Row& option,
                                         const std::string& option_id, Json& selection) {
  auto choice =
      query_single(conn, readings, kMealDealProductSql, {option_id, json_str(selection, "productName")});
  RETURN_IF_ERROR(choice);
  auto chosen_product = text_column(**choice, "product_id");
  RETURN_IF_ERROR(chosen_product);
  selection["productId"] = *chosen_product;

  auto option_price = real_column(option, "price");
  RETURN_IF_ERROR(option_price);
  auto item_surplus = int_column(option, "show_item_surplus");
  RETURN_IF_ERROR(item_surplus);
  auto extra_surplus = int_column(option, "show_extra_surplus");
  RETURN_IF_ERROR(extra_surplus);
  auto sort_order = int_column(option, "sort_order");
  RETURN_IF_ERROR(sort_order);

  double price = 0;
  if (*option_price > 0) {
    price = *option_price;
  } else if (*item_surplus != 0) {
    auto pos_price = real_column(**choice, "pos_price");
    RETURN_IF_ERROR(pos_price);
    price = *pos_price;
  }
  auto extras = price_item_extras(conn, readings, *chosen_product, selection, 0.0, true);
  RETURN_IF_ERROR(extras);
  auto charge = finite_price(price + (*extra_surplus != 0 ? *extras : 0.0), "a meal-deal price");
  RETURN_IF_ERROR(charge);
  selection["price"] = *charge;
  selection["sortOrder"] = *sort_order;
  return *charge;
}

// Step 10: every option (slot) of the deal chosen exactly once; the charge of
// each selection goes on the item's extras total.
Priced<double> price_meal_deal(Connection& conn, CatalogueReadings& readings, const std::string& product_id,
                               Json& item) {
  auto read = query_rows(conn, readings, kProductDealOptionsSql, {product_id});
  RETURN_IF_ERROR(read);
  const Rows* options = *read;
  std::map<std::string, int> chosen;
  double charged = 0;

  auto selections = item.find("mealDealSelections");
  if (selections != item.end() && selections->is_array()) {
    for (Json& selection : *selections) {
      auto option = one_matching_row(*options, selection, slot_matches, kMealDealSlotText);
      RETURN_IF_ERROR(option);
      auto option_id = text_column(**option, "id");
      RETURN_IF_ERROR(option_id);
      ++chosen[*option_id];
      auto charge = price_meal_deal_selection(conn, readings, **option, *option_id, selection);
      RETURN_IF_ERROR(charge);
      charged += *charge;
    }
  }

  for (const Row& option : *options) {
    auto option_id = text_column(option, "id");
    RETURN_IF_ERROR(option_id);
    auto found = chosen.find(*option_id);
    if (found == chosen.end() || found->second != 1) return refused(400, kMealDealIncompleteText);
  }
  return charged;
}

// The product of combo slot `slot` (id `slot_id`) for `entry`: the slot's
// fixed product, whose name is written into the entry, or the one the entry
// picked.
Priced<std::string> combo_slot_product(Connection& conn, CatalogueReadings& readings, const Row& slot,
                                       const std::string& slot_id, Json& entry) {
  auto fixed_product = nullable_text_column(slot, "fixed_product_id");
  RETURN_IF_ERROR(fixed_product);
  if (!*fixed_product) {
    auto pick = query_single(conn, readings, kComboSlotProductSql, {slot_id, json_str(entry, "productName")});
    RETURN_IF_ERROR(pick);
    return text_column(**pick, "product_id");
  }
  auto fixed_name = nullable_text_column(slot, "fixed_product_name");
  RETURN_IF_ERROR(fixed_name);
  entry["productName"] = *fixed_name ? Json(**fixed_name) : Json(nullptr);
  return std::move(**fixed_product);
}

// The charge of one combo item, the extras of its slot's product; each slot
// is chosen once.
Priced<double> price_combo_item(Connection& conn, CatalogueReadings& readings, const Rows& slots, Json& entry,
                                std::set<std::string>& chosen) {
  auto slot = one_matching_row(slots, entry, slot_matches, kComboSlotText);
  RETURN_IF_ERROR(slot);
  auto slot_id = text_column(**slot, "id");
  RETURN_IF_ERROR(slot_id);
  if (!chosen.insert(*slot_id).second) return refused(400, kDuplicateComboSlotText);

  auto slot_product = combo_slot_product(conn, readings, **slot, *slot_id, entry);
  RETURN_IF_ERROR(slot_product);
  auto sort_order = int_column(**slot, "sort_order");
  RETURN_IF_ERROR(sort_order);
  entry["sortOrder"] = *sort_order;
  entry["productId"] = *slot_product;
  return price_item_extras(conn, readings, *slot_product, entry, 0.0, true);
}

// Step 11: the combo's price plus the extras of its slot items; the slot
// products themselves are in the combo price.
Priced<double> price_combo(Connection& conn, CatalogueReadings& readings, const std::string& product_id,
                           Json& combo) {
  auto upsell = query_single(conn, readings, kComboSql, {product_id, json_str(combo, "name")});
  RETURN_IF_ERROR(upsell);
  auto combo_price = real_column(**upsell, "price");
  RETURN_IF_ERROR(combo_price);
  auto checked = finite_price(*combo_price, "a combo price");
  RETURN_IF_ERROR(checked);
  combo["price"] = *combo_price;
  double charged = *combo_price;

  auto combo_id = text_column(**upsell, "id");
  RETURN_IF_ERROR(combo_id);
  auto read = query_rows(conn, readings, kComboSlotsSql, {*combo_id});
  RETURN_IF_ERROR(read);
  const Rows* slots = *read;

  auto items = combo.find("items");
  if (items == combo.end() || !items->is_array()) return refused(400, kComboSelectionsText);
  std::set<std::string> chosen;
  for (Json& entry : *items) {
    auto charge = price_combo_item(conn, readings, *slots, entry, chosen);
    RETURN_IF_ERROR(charge);
    charged += *charge;
  }
  if (chosen.size() != slots->size()) return refused(400, kComboIncompleteText);
  return charged;
}

// Step 14: the tablet's figure must be a number that, once both sides are
// rounded to cents, lies within the tolerance of the till's.
Priced<void> agree_with_tablet(Json& item, std::string_view key, double till_value) {
  auto sent = item.find(key);
  if (sent == item.end() || !sent->is_number()) {
    return refused(409, kStalePricesText);
  }
  const double tablet = round_money(sent->get<double>());
  const double till = round_money(till_value);
  // Written so that a NaN on either side is a disagreement too.
  if (!(std::fabs(tablet - till) <= kPriceTolerance)) {
    return refused(409, kStalePricesText);
  }
  *sent = till;
  return {};
}

// Steps 1 to 4: the product, when a tablet may sell it as `item` asks: sold by
// the piece, not the till's alone, and without a line discount.
Priced<const Row*> sellable_product(Connection& conn, CatalogueReadings& readings,
                                    const std::string& product_id, const Json& item) {
  // 1. The product.
  auto found = query_single(conn, readings, kActiveProductSql, {product_id});
  RETURN_IF_ERROR(found);
  const Row* product = *found;

  // 2. Only products sold by the piece: a missing or unreadable unit is one.
  std::string selling_unit = "each";
  if (auto unit = nullable_text_column(*product, "selling_unit"); unit && *unit) selling_unit = **unit;
  if (selling_unit != "each") return refused(400, kWeighedText);

  // 3. Products that only the till may sell.
  auto ad_hoc = int_column(*product, "is_ad_hoc");
  RETURN_IF_ERROR(ad_hoc);
  const SqlValue* service = product->find("retail_service_type");
  if (service == nullptr) return bad_column("retail_service_type", service, "TEXT or NULL");
  if (*ad_hoc != 0 || !std::holds_alternative<std::monostate>(*service)) return refused(400, kTillOnlyText);

  // 4. Line discounts are the till's to give.
  if (item.is_object()) {
    auto discount = item.find("discountValue");
    if (discount != item.end() && discount->is_number() && discount->get<double>() != 0)
      return refused(400, kItemDiscountText);
  }
  return product;
}

// The unit price before extras, and the surplus each extra of the item costs.
struct BasePrice {
  double unit_price = 0;
  double extra_surplus = 0;
};

// Steps 7 and 8: a size replaces the product price; its option adds a
// surplus.
Priced<BasePrice> sized_price(Connection& conn, CatalogueReadings& readings, const Rows& sizes,
                              const Json& item, std::string_view tier) {
  auto named = filter_size_rows(sizes, item);
  if (!named) return failed(std::move(named.error()));
  auto size = single_row(*named);
  RETURN_IF_ERROR(size);
  auto size_price = tier_price(*size, "price", tier);
  RETURN_IF_ERROR(size_price);
  auto surplus = real_column(*size, "extra_surplus");
  RETURN_IF_ERROR(surplus);
  BasePrice base{*size_price, *surplus};

  const std::string size_option = json_str(item, "sizeOptionName");
  if (!size_option.empty()) {
    auto size_id = text_column(*size, "id");
    RETURN_IF_ERROR(size_id);
    auto option = query_single(conn, readings, kSizeOptionSql, {*size_id, size_option});
    RETURN_IF_ERROR(option);
    auto option_surplus = real_column(**option, "surplus");
    RETURN_IF_ERROR(option_surplus);
    base.unit_price += *option_surplus;
  }
  return base;
}

// Steps 6 to 8: the product's price at `tier`, or its size's when it has
// sizes.
Priced<BasePrice> base_price(Connection& conn, CatalogueReadings& readings, const Row& product,
                             const std::string& product_id, const Json& item, std::string_view tier) {
  // 6. The product's price at that tier.
  auto product_price = tier_price(product, "base_price", tier);
  RETURN_IF_ERROR(product_price);
  auto read_sizes = query_rows(conn, readings, kProductSizesSql, {product_id});
  RETURN_IF_ERROR(read_sizes);
  const Rows* sizes = *read_sizes;
  if (!sizes->empty()) return sized_price(conn, readings, *sizes, item, tier);
  if (!json_str(item, "sizeName").empty() || !json_str(item, "sizeOptionName").empty())
    return refused(400, kUnexpectedSizeText);
  return BasePrice{*product_price, 0.0};
}

// Steps 9 to 11: the item's own extras, its meal-deal slots (also checked
// when none were sent) and a combo upsell when one was chosen; their total,
// unrounded.
Priced<double> price_choices(Connection& conn, CatalogueReadings& readings, const std::string& product_id,
                             Json& priced, double extra_surplus) {
  auto extras = price_item_extras(conn, readings, product_id, priced, extra_surplus, false);
  RETURN_IF_ERROR(extras);
  double extras_total = *extras;
  auto meal_deal = price_meal_deal(conn, readings, product_id, priced);
  RETURN_IF_ERROR(meal_deal);
  extras_total += *meal_deal;
  if (auto combo = priced.find("comboUpsell"); combo != priced.end() && combo->is_object()) {
    auto combo_charge = price_combo(conn, readings, product_id, *combo);
    RETURN_IF_ERROR(combo_charge);
    extras_total += *combo_charge;
  }
  return extras_total;
}

// Steps 13 and 14: the totals from the unrounded unit price and extras, and
// the tablet's figures compared with them in the order unit, extras, line.
Priced<void> agree_totals(Json& priced, std::int64_t quantity, double unit_price, double extras_total) {
  const double line = round_money(static_cast<double>(quantity) * (unit_price + extras_total));
  const double extras_rounded = round_money(extras_total);
  for (auto [value, what] :
       {std::pair{unit_price, "the unit price"}, std::pair{extras_rounded, "the extras total"},
        std::pair{line, "the line total"}}) {
    auto checked = finite_price(value, what);
    RETURN_IF_ERROR(checked);
  }
  for (const auto& [key, figure] : {std::pair{"unitPrice", unit_price},
                                    std::pair{"extrasTotal", extras_rounded}, std::pair{"lineTotal", line}}) {
    auto agreed = agree_with_tablet(priced, key, figure);
    RETURN_IF_ERROR(agreed);
  }
  return {};
}

// Step 15: what the till decides, whatever the tablet said.
Priced<void> write_till_decisions(Json& priced, const Row& product, std::string tier) {
  auto name = text_column(product, "name");
  RETURN_IF_ERROR(name);
  auto vat = real_column(product, "vat_percentage");
  RETURN_IF_ERROR(vat);
  auto vat_checked = finite_price(*vat, "the VAT percentage");
  RETURN_IF_ERROR(vat_checked);
  priced["priceTier"] = std::move(tier);
  priced["productName"] = std::move(*name);
  priced["vatPercentage"] = *vat;
  priced["appliedOfferId"] = nullptr;
  priced["appliedOfferName"] = nullptr;
  return {};
}

}  // namespace

Priced<Json> price_tab_item(Connection& conn, std::string_view tab_id, Json item, const Clock& clock,
                            const TimeZone& zone) {
  CatalogueReadings readings;
  return price_tab_item(conn, readings, tab_id, std::move(item), clock, zone);
}

Priced<Json> price_tab_item(Connection& conn, CatalogueReadings& readings, std::string_view tab_id, Json item,
                            const Clock& clock, const TimeZone& zone) {
  // Priced in place. The steps read only keys that no earlier step wrote, so
  // reading `item` is reading the tablet's own values.
  Json& priced = item;
  const std::string product_id = json_str(item, "productId");
  auto product = sellable_product(conn, readings, product_id, item);
  RETURN_IF_ERROR(product);

  // 5. The tier, from one reading of the clock.
  auto tier = current_price_tier(conn, readings, tab_id, clock, zone);
  RETURN_IF_ERROR(tier);
  auto base = base_price(conn, readings, **product, product_id, item, *tier);
  RETURN_IF_ERROR(base);
  auto extras_total = price_choices(conn, readings, product_id, priced, base->extra_surplus);
  RETURN_IF_ERROR(extras_total);

  // 12. Quantity.
  std::optional<std::int64_t> quantity;
  if (auto sent = item.find("quantity"); sent != item.end()) quantity = json_i64(*sent);
  if (!quantity || *quantity < 1 || *quantity > kMaxQuantity) return refused(400, kQuantityText);

  auto agreed = agree_totals(priced, *quantity, base->unit_price, *extras_total);
  RETURN_IF_ERROR(agreed);
  auto decided = write_till_decisions(priced, **product, std::move(*tier));
  RETURN_IF_ERROR(decided);
  return item;
}

}  // namespace tavolin::server
