#include "server/routes/tab_items.h"

#include "common/ids.h"
#include "common/json_reader.h"
#include "server/request_checks.h"
#include "server/routes/row_json.h"
#include "server/routes/tab_dto.h"
#include "server/routes/item_pricing.h"
#include "server/routes/mutations.h"
#include "common/propagate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

namespace tavolin::server {

namespace {

constexpr std::string_view kFindOperationSql =
    "SELECT target_id, request_json, result_json FROM lan_operations WHERE id = ?";
constexpr std::string_view kRecordOperationSql =
    "INSERT INTO lan_operations (id, target_id, request_json, result_json) VALUES (?, ?, ?, ?)";
constexpr std::string_view kDinersSql = "SELECT diners_json FROM tabs WHERE id = ?";
constexpr std::string_view kBillNameSql = "SELECT name FROM bills WHERE id = ? AND tab_id = ?";
constexpr std::string_view kEventFlagSql = "SELECT COALESCE(use_event_pricing, 0) FROM tabs WHERE id = ?";
// The tab's status for the open-tab check and its flag as kEventFlagSql reads
// it, in one statement.
constexpr std::string_view kTabCheckSql =
    "SELECT status, COALESCE(use_event_pricing, 0) FROM tabs WHERE id = ?";
constexpr std::string_view kServiceTypeSql = "SELECT retail_service_type FROM products WHERE id = ?";
constexpr std::string_view kInsertItemSql =
    "INSERT INTO tab_items (id, tab_id, product_id, quantity, unit_price, extras_total, line_total, "
    "product_name, size_name, size_option_name, notes, category_id, course_group_id, "
    "course_group_name, course_group_sort_order, discount_type, discount_value, discount_amount, "
    "bill_id, is_printed, is_deleted, created_at, price_tier, vat_percentage, applied_offer_id, "
    "applied_offer_name, retail_service_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, 0, 0, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kItemDinerSql = "UPDATE tab_items SET diner_json = ? WHERE id = ?";
constexpr std::string_view kInsertExtraSql =
    "INSERT INTO tab_item_extras (id, tab_item_id, name, category_name, price, quantity, is_free) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertSelectionSql =
    "INSERT INTO tab_meal_deal_selections (id, tab_item_id, slot_name, product_name, price, "
    "sort_order, product_id) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertSelectionExtraSql =
    "INSERT INTO tab_meal_deal_selection_extras (id, tab_meal_deal_selection_id, name, "
    "category_name, price, quantity, is_free) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertComboSql =
    "INSERT INTO tab_combo_upsells (id, tab_item_id, name, price) VALUES (?, ?, ?, ?)";
constexpr std::string_view kInsertComboItemSql =
    "INSERT INTO tab_combo_upsell_items (id, tab_combo_upsell_id, slot_name, product_name, "
    "sort_order, product_id) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertComboItemExtraSql =
    "INSERT INTO tab_combo_upsell_item_extras (id, tab_combo_upsell_item_id, name, category_name, "
    "price, quantity, is_free) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kStampSql = "UPDATE tabs SET updated_at = ? WHERE id = ?";

// ---- The reading rules of item objects ----

std::optional<std::string> read_text(const Json& object, std::string_view key) {
  return text_member(object, key);
}
std::optional<double> read_number(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}
std::optional<std::int64_t> read_integer(const Json& object, std::string_view key) {
  return json_i64(json_member(object, key));
}
std::optional<bool> read_flag(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}
const Json* read_array(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  return value.is_array() ? &value : nullptr;
}

// The members of a priced item that its insert reads, found in one walk of
// the object instead of a look-up each: its keys come in byte order, as these
// do. A key of this list is named by a literal, checked when compiled.
constexpr std::array<std::string_view, 22> kItemKeys = {
    "appliedOfferId", "appliedOfferName", "billId",      "categoryId",    "comboUpsell",
    "courseGroupId",  "courseGroupName",  "courseGroupSortOrder",        "discountType",
    "discountValue",  "extrasTotal",      "lineTotal",   "mealDealSelections", "notes",
    "priceTier",      "productId",        "productName", "quantity",      "sizeName",
    "sizeOptionName", "unitPrice",        "vatPercentage",
};
static_assert(std::ranges::is_sorted(kItemKeys));

struct ItemKey {
  template <std::size_t N>
  consteval ItemKey(const char (&key)[N]) : index(kItemKeys.size()) {  // NOLINT: literals only
    for (std::size_t i = 0; i < kItemKeys.size(); ++i)
      if (kItemKeys[i] == std::string_view(key, N - 1)) index = i;
    if (index == kItemKeys.size()) throw "not a key of kItemKeys";
  }
  std::size_t index;
};

class ItemMembers {
 public:
  explicit ItemMembers(const Json& item) {
    static const Json absent;
    values_.fill(&absent);
    if (!item.is_object()) return;
    std::size_t at = 0;
    for (auto member = item.begin(); member != item.end() && at < kItemKeys.size(); ++member) {
      const std::string_view key = member.key();
      while (at < kItemKeys.size() && kItemKeys[at] < key) ++at;
      if (at < kItemKeys.size() && kItemKeys[at] == key) values_[at++] = &*member;
    }
  }
  const Json& operator[](ItemKey key) const { return *values_[key.index]; }

 private:
  std::array<const Json*, kItemKeys.size()> values_;
};

std::optional<std::string> read_text(const ItemMembers& item, ItemKey key) {
  const Json& value = item[key];
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}
std::optional<double> read_number(const ItemMembers& item, ItemKey key) {
  const Json& value = item[key];
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}
std::optional<std::int64_t> read_integer(const ItemMembers& item, ItemKey key) {
  return json_i64(item[key]);
}
const Json* read_array(const ItemMembers& item, ItemKey key) {
  const Json& value = item[key];
  return value.is_array() ? &value : nullptr;
}

SqlValue nullable(std::optional<std::string> text) {
  if (!text) return std::monostate{};
  return std::move(*text);
}

// The values of a statement, moved in where they can be: a braced list would
// copy each text once more on its way into the vector.
template <class... Values>
std::vector<SqlValue> sql_values(Values&&... values) {
  std::vector<SqlValue> all;
  all.reserve(sizeof...(values));
  (all.emplace_back(std::forward<Values>(values)), ...);
  return all;
}

// The kind of a JSON number for replay equality.
enum class NumberKind { non_negative, negative, fractional };
NumberKind number_kind(const Json& value) {
  if (value.is_number_unsigned()) return NumberKind::non_negative;
  if (value.is_number_integer())
    return value.get<std::int64_t>() < 0 ? NumberKind::negative : NumberKind::non_negative;
  return NumberKind::fractional;
}

// Runs one write of an item, adding the rows it changed itself to `written`.
std::expected<void, std::string> write_row(Connection& conn, std::string_view sql,
                                           const std::vector<SqlValue>& params, std::int64_t& written) {
  auto changed = conn.changes(sql, params);
  RETURN_IF_ERROR(changed);
  written += *changed;
  return {};
}

std::expected<void, std::string> insert_extra_rows(Connection& conn, std::string_view sql,
                                                   const std::string& parent_id, const Json& holder,
                                                   std::int64_t& written) {
  const Json* extras = read_array(holder, "extras");
  if (extras == nullptr) return {};
  for (const Json& extra : *extras) {
    const std::vector<SqlValue> params = {
        uuid_v4(),
        parent_id,
        read_text(extra, "name").value_or(""),
        read_text(extra, "categoryName").value_or(""),
        read_number(extra, "price").value_or(0.0),
        read_integer(extra, "quantity").value_or(1),
        std::int64_t{read_flag(extra, "isFree").value_or(false) ? 1 : 0},
    };
    if (auto done = write_row(conn, sql, params, written); !done) return done;
  }
  return {};
}

// The one row of a reading, none when there is none.
std::expected<const Row*, std::string> optional_row(Connection& conn, CatalogueReadings& readings,
                                                    std::string_view sql,
                                                    std::initializer_list<CatalogueReadings::Value> params) {
  auto rows = readings.rows(conn, sql, params);
  RETURN_IF_ERROR(rows);
  return (*rows)->empty() ? nullptr : &(**rows)[0];
}

// How a priced item is written: the id of its row, and whether the product's
// retail service type is known to be NULL (pricing refuses any other) so that
// it need not be read again.
struct ItemWrite {
  std::string item_id;
  bool service_type_null = false;
};

std::expected<void, std::string> insert_priced_item(Connection& conn, CatalogueReadings& readings,
                                                    std::string_view tab_id, const Json& priced,
                                                    const Clock& clock, ItemWrite how,
                                                    std::int64_t& written);

// What is made of an item before the writer's lock: its operation id, its
// `request_json` text and the id of the row it would become.
struct PreparedItem {
  std::optional<std::string> op_id;
  std::string request_json;
  std::string item_id;
};

std::vector<PreparedItem> prepare_items(const std::vector<Json>& items) {
  std::vector<PreparedItem> prepared;
  prepared.reserve(items.size());
  for (const Json& item : items) {
    auto op_id = operation_id(item);
    std::string text = op_id ? request_json_text(item) : std::string();
    prepared.push_back({std::move(op_id), std::move(text), uuid_v4()});
  }
  return prepared;
}

// `tab_flag`, when given, is the tab's kEventFlagSql value as the caller read
// it in this transaction. Each new item is priced in place: `items` ends up
// holding what was written, up to the first failure.
std::expected<void, AddItemsFailure> add_prepared_items(Connection& conn, std::string_view tab_id,
                                                        std::vector<Json>& items,
                                                        const std::vector<PreparedItem>& prepared,
                                                        const Clock& clock, const TimeZone& zone,
                                                        const SqlValue* tab_flag = nullptr);

std::unexpected<AddItemsFailure> stop(AddItemsFailure::Answer answer, std::string text) {
  return std::unexpected(AddItemsFailure{answer, std::move(text)});
}

}  // namespace

// ---- Pure parts ----------------------------------------------------------

bool same_request(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    const NumberKind kind = number_kind(a);
    if (kind != number_kind(b)) return false;
    switch (kind) {
      case NumberKind::non_negative:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case NumberKind::negative:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
      case NumberKind::fractional:
        return a.get<double>() == b.get<double>();
    }
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_request(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // Json keeps its members sorted, so equal key sets walk in step.
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_request(ia.value(), ib.value())) return false;
    return true;
  }
  return a == b;
}

std::string request_json_text(const Json& item) { return write_json(item); }

double item_discount_amount(std::string_view type, double value, double amount) {
  if (type == "Fixed" && value > 0) return std::isnan(amount) ? value : std::min(value, amount);
  if (type == "Percentage" && value > 0) return round_money(amount * (value / 100.0));
  return 0.0;
}

std::optional<std::string> operation_id(const Json& item) {
  auto id = read_text(item, "clientOpId");
  if (!id || id->empty() || id->size() > kMaxOperationIdBytes) return std::nullopt;
  return id;
}

// ---- On the transaction's connection ---------------------------------------

std::expected<std::optional<LanOperation>, std::string> find_lan_operation(Connection& conn,
                                                                           std::string_view id) {
  auto row = conn.query_optional(kFindOperationSql, sql_values(std::string(id)));
  RETURN_IF_ERROR(row);
  if (!*row) return std::optional<LanOperation>();
  LanOperation operation;
  for (auto [index, field] : {std::pair{0, &operation.target_id}, std::pair{1, &operation.request_json},
                              std::pair{2, &operation.result_json}}) {
    auto text = (*row)->get_text(static_cast<std::size_t>(index));
    RETURN_IF_ERROR(text);
    *field = std::move(*text);
  }
  return std::optional<LanOperation>(std::move(operation));
}

std::expected<std::optional<std::string>, std::string> resolve_item_diner(Connection& conn,
                                                                          std::string_view tab_id,
                                                                          const Json& item) {
  const Json* person = nullptr;
  if (const Json& diner = json_member(item, "dinerId"); !diner.is_null()) {
    person = &diner;
  } else if (const Json& bill = json_member(item, "billId"); !bill.is_null()) {
    person = &bill;
  }
  if (person == nullptr) return std::optional<std::string>();
  if (!person->is_string()) return std::unexpected(std::string(kPersonIdText));
  const auto& person_id = person->get_ref<const std::string&>();

  auto row = conn.query_optional(kDinersSql, {std::string(tab_id)});
  RETURN_IF_ERROR(row);
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  std::string stored;
  if (!(*row)->is_null(0)) {
    auto text = (*row)->get_text(0);
    RETURN_IF_ERROR(text);
    stored = std::move(*text);
  }
  auto diners = parse_json_array(stored);
  RETURN_IF_ERROR(diners);
  for (const Json& diner : *diners) {
    if (auto id = text_member(diner, "id"); id && *id == person_id)
      return std::optional<std::string>(write_json(diner));
  }

  auto bill = conn.query_optional(kBillNameSql, {person_id, std::string(tab_id)});
  RETURN_IF_ERROR(bill);
  if (!*bill) return std::unexpected(std::string(kPersonNotOnTableText));
  std::string name;
  if (!(*bill)->is_null(0)) {
    auto text = (*bill)->get_text(0);
    RETURN_IF_ERROR(text);
    name = std::move(*text);
  }
  OrderedJson record = OrderedJson::object();
  record["allergies"] = OrderedJson::array();
  record["id"] = person_id;
  record["name"] = std::move(name);
  return std::optional<std::string>(write_json(record));
}

std::expected<void, std::string> insert_tab_item(Connection& conn, std::string_view tab_id,
                                                 const Json& priced, const Clock& clock) {
  CatalogueReadings readings;
  std::int64_t written = 0;
  return insert_priced_item(conn, readings, tab_id, priced, clock, ItemWrite{uuid_v4()}, written);
}

namespace {

std::expected<void, std::string> insert_priced_item(Connection& conn, CatalogueReadings& readings,
                                                    std::string_view tab_id, const Json& priced,
                                                    const Clock& clock, ItemWrite how,
                                                    std::int64_t& written) {
  // 1. The person the item is for.
  auto diner = resolve_item_diner(conn, tab_id, priced);
  RETURN_IF_ERROR(diner);

  // 2 and 3. The new row's identity and the item's keys.
  const ItemMembers members(priced);
  const std::string item_id = std::move(how.item_id);
  std::string created_at = rfc3339_utc(clock.system_now());
  std::string product_id = read_text(members, "productId").value_or("");
  const std::int64_t quantity = read_integer(members, "quantity").value_or(1);
  const double unit_price = read_number(members, "unitPrice").value_or(0.0);
  const double extras_total = read_number(members, "extrasTotal").value_or(0.0);
  const double line_total = read_number(members, "lineTotal").value_or(0.0);
  std::string product_name = read_text(members, "productName").value_or("");
  const auto notes = read_text(members, "notes");
  const auto bill_id = read_text(members, "billId");

  // 4. An event-priced tab stores every line at the event tier.
  std::string tier = read_text(members, "priceTier").value_or(std::string(kTierStandard));
  auto flag = optional_row(conn, readings, kEventFlagSql, {tab_id});
  RETURN_IF_ERROR(flag);
  if (*flag) {
    auto value = (*flag)->get_int(0);
    RETURN_IF_ERROR(value);
    if (*value == 1) tier = kTierEvent;
  }

  // 5. VAT within 0..100.
  const double vat = std::clamp(read_number(members, "vatPercentage").value_or(0.0), 0.0, 100.0);

  // 6. Retail-service lines never carry a line discount.
  std::optional<std::string> service_type;
  if (!how.service_type_null) {
    auto service = optional_row(conn, readings, kServiceTypeSql, {product_id});
    RETURN_IF_ERROR(service);
    if (*service && !(*service)->is_null(0)) {
      auto text = (*service)->get_text(0);
      RETURN_IF_ERROR(text);
      service_type = std::move(*text);
    }
  }
  std::string discount_type = read_text(members, "discountType").value_or("None");
  double discount_value = read_number(members, "discountValue").value_or(0.0);
  if (service_type) {
    discount_type = "None";
    discount_value = 0.0;
  }

  // 7. Field checks.
  if (quantity <= 0) return std::unexpected(std::string("quantity must be greater than 0"));
  if (unit_price < 0) return std::unexpected(std::string("unitPrice must not be negative"));
  if (discount_value < 0) return std::unexpected(std::string("discountValue must not be negative"));
  if (auto refusal = max_length_text(product_name, "productName", 500)) return std::unexpected(*refusal);
  if (notes) {
    if (auto refusal = max_length_text(*notes, "notes", 2000)) return std::unexpected(*refusal);
  }

  // 8 and 9. The discount amount, and the bill the line goes on.
  const double discount_amount = item_discount_amount(discount_type, discount_value, line_total);
  if (bill_id) {
    // Its refusals carry their category prefix, so the item's answer rule
    // gives them their status; a database failure stays the database's text.
    if (auto open = ensure_bill_open(conn, tab_id, *bill_id); !open)
      return std::unexpected(open.error().text());
  }

  // 10 and 11. The line itself.
  const std::vector<SqlValue> row = sql_values(
      item_id,
      std::string(tab_id),
      std::move(product_id),
      quantity,
      unit_price,
      extras_total,
      line_total,
      std::move(product_name),
      nullable(read_text(members, "sizeName")),
      nullable(read_text(members, "sizeOptionName")),
      nullable(notes),
      nullable(read_text(members, "categoryId")),
      nullable(read_text(members, "courseGroupId")),
      nullable(read_text(members, "courseGroupName")),
      read_integer(members, "courseGroupSortOrder").value_or(0),
      std::move(discount_type),
      discount_value,
      discount_amount,
      nullable(bill_id),
      std::move(created_at),
      std::move(tier),
      vat,
      nullable(read_text(members, "appliedOfferId")),
      nullable(read_text(members, "appliedOfferName")),
      nullable(std::move(service_type)));
  if (auto done = write_row(conn, kInsertItemSql, row, written); !done) return done;
  if (*diner) {
    if (auto done = write_row(conn, kItemDinerSql, {**diner, item_id}, written); !done) return done;
  }

  // 12 to 14. Children, each parent followed at once by its own children.
  if (auto done = insert_extra_rows(conn, kInsertExtraSql, item_id, priced, written); !done) return done;
  if (const Json* selections = read_array(members, "mealDealSelections")) {
    for (const Json& selection : *selections) {
      const std::string selection_id = uuid_v4();
      const std::vector<SqlValue> params = {
          selection_id,
          item_id,
          read_text(selection, "slotName").value_or(""),
          read_text(selection, "productName").value_or(""),
          read_number(selection, "price").value_or(0.0),
          read_integer(selection, "sortOrder").value_or(0),
          nullable(read_text(selection, "productId")),
      };
      if (auto done = write_row(conn, kInsertSelectionSql, params, written); !done) return done;
      if (auto done = insert_extra_rows(conn, kInsertSelectionExtraSql, selection_id, selection, written);
          !done)
        return done;
    }
  }
  if (const Json& combo = members["comboUpsell"]; combo.is_object()) {
    const std::string combo_id = uuid_v4();
    const std::vector<SqlValue> params = {combo_id, item_id, read_text(combo, "name").value_or(""),
                                          read_number(combo, "price").value_or(0.0)};
    if (auto done = write_row(conn, kInsertComboSql, params, written); !done) return done;
    if (const Json* items = read_array(combo, "items")) {
      for (const Json& entry : *items) {
        const std::string entry_id = uuid_v4();
        const std::vector<SqlValue> entry_params = {
            entry_id,
            combo_id,
            read_text(entry, "slotName").value_or(""),
            read_text(entry, "productName").value_or(""),
            read_integer(entry, "sortOrder").value_or(0),
            nullable(read_text(entry, "productId")),
        };
        if (auto done = write_row(conn, kInsertComboItemSql, entry_params, written); !done) return done;
        if (auto done = insert_extra_rows(conn, kInsertComboItemExtraSql, entry_id, entry, written); !done)
          return done;
      }
    }
  }
  return {};
}

}  // namespace

std::expected<void, AddItemsFailure> add_items_in_transaction(Connection& conn,
                                                              std::string_view tab_id,
                                                              std::vector<Json> items,
                                                              const Clock& clock,
                                                              const TimeZone& zone) {
  const std::vector<PreparedItem> prepared = prepare_items(items);
  return add_prepared_items(conn, tab_id, items, prepared, clock, zone);
}

namespace {

constexpr std::string_view kNoResultJson = "null";

std::expected<void, AddItemsFailure> add_prepared_items(Connection& conn, std::string_view tab_id,
                                                        std::vector<Json>& items,
                                                        const std::vector<PreparedItem>& prepared,
                                                        const Clock& clock, const TimeZone& zone,
                                                        const SqlValue* tab_flag) {
  using Answer = AddItemsFailure::Answer;
  CatalogueReadings& readings = transaction_readings(conn);
  if (tab_flag != nullptr) {
    static const auto names =
        std::make_shared<const std::vector<std::string>>(1, "COALESCE(use_event_pricing, 0)");
    Rows flag(names);
    flag.push_back({*tab_flag});
    readings.remember(kEventFlagSql, {tab_id}, std::move(flag));
  }
  bool only_own_writes = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Json& item = items[i];
    const PreparedItem& made = prepared[i];
    if (!made.op_id) return stop(Answer::mutation, std::string(kMissingOperationText));
    const std::string& op_id = *made.op_id;

    auto recorded = find_lan_operation(conn, op_id);
    if (!recorded) return stop(Answer::mutation, std::move(recorded.error()));
    if (*recorded) {
      const LanOperation& operation = **recorded;
      if (operation.target_id != tab_id) return stop(Answer::mutation, std::string(kChangedReplayText));
      auto request = parse_json(operation.request_json);
      if (!request) return stop(Answer::mutation, request.error().describe());
      if (!same_request(*request, item)) return stop(Answer::mutation, std::string(kChangedReplayText));
      auto result = parse_json(operation.result_json);
      if (!result) return stop(Answer::mutation, result.error().describe());
      continue;
    }

    // The tablet's item is not read again: a later replay of its operation
    // compares with the recorded text.
    auto priced = price_tab_item(conn, readings, tab_id, std::move(item), clock, zone);
    if (!priced) return stop(Answer::mutation, std::move(priced.error().text));
    // Kept, so that it goes with the change, after the writer's turn.
    item = std::move(*priced);
    const std::int64_t before = conn.total_changes();
    std::int64_t written = 0;
    if (auto inserted = insert_priced_item(conn, readings, tab_id, item, clock,
                                           ItemWrite{made.item_id, true}, written);
        !inserted)
      return stop(Answer::insertion, std::move(inserted.error()));
    if (auto done = conn.execute(kRecordOperationSql, sql_values(op_id, std::string(tab_id), made.request_json,
                                                                 std::string(kNoResultJson)));
        !done)
      return stop(Answer::mutation, std::move(done.error()));
    // The record is one row; anything else changed was a trigger's, which
    // may have touched what the readings hold.
    if (conn.total_changes() - before != written + 1) {
      readings.forget();
      only_own_writes = false;
    }
  }
  const std::int64_t before = conn.total_changes();
  if (auto done = conn.execute(kStampSql, sql_values(rfc3339_utc(clock.system_now()), std::string(tab_id)));
      !done)
    return stop(Answer::mutation, std::move(done.error()));
  // Readings taken after a trigger's write would not survive this request
  // being rolled back alone, so they are not kept for the next one.
  if (only_own_writes && conn.total_changes() - before <= 1) keep_transaction_readings(conn);
  return {};
}

}  // namespace

// ---- Routes ------------------------------------------------------------------

namespace {

// The replay checks and pricing answer through lan_error_response, the
// insert's own refusals and database texts through item_error_response.
Failure to_failure(AddItemsFailure failure) {
  const FailurePolicy policy = failure.answer == AddItemsFailure::Answer::insertion
                                   ? FailurePolicy::item
                                   : FailurePolicy::mapped;
  return Failure::database(std::move(failure.text), policy);
}

boost::asio::awaitable<Response> apply_tab_item_additions(AppState state, std::string tab_id,
                                                          std::vector<Json> items) {
  // The tab is checked as Guard::tab_open checks it, by the change itself, so
  // that the same read gives pricing the tab's event flag.
  MutationPlan plan{Guard{}, MutationForm::transaction, FailurePolicy::mapped};
  plan.announce = TabUpdated{tab_id};
  // Made here, on the connection's thread, so that the writer only writes.
  std::vector<PreparedItem> prepared = prepare_items(items);
  // Mutable: the writer runs it once, and it prices the items in place.
  auto change = [tab_id, items = std::move(items), prepared = std::move(prepared), clock = state.clock,
                 zone = &TimeZone::current()](Connection& conn) mutable -> std::expected<void, Failure> {
    auto tab = conn.query_optional(kTabCheckSql, sql_values(tab_id));
    if (!tab) return std::unexpected(Failure::database(std::move(tab.error()), FailurePolicy::mapped));
    if (auto open = tab_open_answer(*tab); !open) return open;
    const SqlValue* flag = (*tab)->find(std::size_t{1});
    auto added = add_prepared_items(conn, tab_id, items, prepared, *clock, *zone, flag);
    if (!added) return std::unexpected(to_failure(std::move(added.error())));
    return {};
  };
  // The items stay whatever happens in the view.
  CommittedTabView view{tab_id};
  auto answer = co_await run_mutation_with_view(state, std::move(plan), std::move(change),
                                                std::move(view));
  if (!answer) co_return std::move(answer.error());
  co_return std::move(*answer);
}

boost::asio::awaitable<Response> add_tab_item(AppState state, std::string tab_id, Json body) {
  std::vector<Json> items;
  items.push_back(std::move(body));
  co_return co_await apply_tab_item_additions(std::move(state), std::move(tab_id), std::move(items));
}

boost::asio::awaitable<Response> add_tab_items(AppState state, std::string tab_id, Json body) {
  if (!body.is_array() || body.empty() || body.size() > kMaxBatchItems) {
    co_return json_error(400, kBatchSizeText);
  }
  std::vector<Json> items;
  items.reserve(body.size());
  for (Json& item : body) items.push_back(std::move(item));
  co_return co_await apply_tab_item_additions(std::move(state), std::move(tab_id), std::move(items));
}

}  // namespace

std::vector<RouteRow> tab_item_routes() {
  constexpr RouteTier kDevice = RouteTier::device;
  return {
      {"POST", "/api/tabs/:id/items", kDevice, bind_route(add_tab_item, "id")},
      {"POST", "/api/tabs/:id/items/batch", kDevice, bind_route(add_tab_items, "id")},
  };
}

}  // namespace tavolin::server
