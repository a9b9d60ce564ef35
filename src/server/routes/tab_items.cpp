#include "server/routes/tab_items.h"

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/propagate.h"
#include "server/route_answers.h"
#include "server/routes/core/item_pricing.h"
#include "server/routes/core/mutations.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/core/tab_statements.h"
#include "server/routes/core/tab_views.h"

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
    "appliedOfferId",
    "appliedOfferName",
    "billId",
    "categoryId",
    "comboUpsell",
    "courseGroupId",
    "courseGroupName",
    "courseGroupSortOrder",
    "discountType",
    "discountValue",
    "extrasTotal",
    "lineTotal",
    "mealDealSelections",
    "notes",
    "priceTier",
    "productId",
    "productName",
    "quantity",
    "sizeName",
    "sizeOptionName",
    "unitPrice",
    "vatPercentage",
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
std::optional<std::int64_t> read_integer(const ItemMembers& item, ItemKey key) { return json_i64(item[key]); }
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

// The insert has always answered its statements' failures with their own
// text, whatever the route's policy.
constexpr FailurePolicy kInsertPolicy = FailurePolicy::item;

using Inserted = std::expected<void, Failure>;

// Runs one write of an item, a row of its own, counting it in `written`.
Inserted write_row(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params,
                   std::int64_t& written) {
  if (auto done = conn.execute_one(sql, params); !done) return failed(std::move(done.error()), kInsertPolicy);
  ++written;
  return {};
}

Inserted insert_extra_rows(Connection& conn, std::string_view sql, const std::string& parent_id,
                           const Json& holder, std::int64_t& written) {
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
    auto done = write_row(conn, sql, params, written);
    RETURN_IF_ERROR(done);
  }
  return {};
}

// The one row of a reading, none when there is none.
std::expected<const Row*, Failure> optional_row(Connection& conn, CatalogueReadings& readings,
                                                std::string_view sql,
                                                std::initializer_list<CatalogueReadings::Value> params) {
  auto rows = readings.rows(conn, sql, params);
  if (!rows) return failed(std::move(rows.error()), kInsertPolicy);
  return (*rows)->empty() ? nullptr : &(**rows)[0];
}

// How a priced item is written: the id of its row, and whether the product's
// retail service type is known to be NULL (pricing refuses any other) so that
// it need not be read again.
struct ItemWrite {
  std::string item_id;
  bool service_type_null = false;
};

Inserted insert_priced_item(Connection& conn, CatalogueReadings& readings, std::string_view tab_id,
                            const Json& priced, const Clock& clock, ItemWrite how, std::int64_t& written);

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
std::expected<void, Failure> add_prepared_items(Connection& conn, std::string_view tab_id,
                                                std::vector<Json>& items,
                                                const std::vector<PreparedItem>& prepared, const Clock& clock,
                                                const TimeZone& zone, const SqlValue* tab_flag = nullptr);

}  // namespace

// ---- Pure parts ----------------------------------------------------------

bool same_request(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    const NumberKind kind = number_kind(a);
    if (kind != number_kind(b)) return false;
    switch (kind) {
      case NumberKind::non_negative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case NumberKind::negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
      case NumberKind::fractional: return a.get<double>() == b.get<double>();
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

namespace {

// The person an item names: its `dinerId`, else its `billId`; none when both
// are absent or null.
const Json* item_person(const Json& item) {
  if (const Json& diner = json_member(item, "dinerId"); !diner.is_null()) return &diner;
  if (const Json& bill = json_member(item, "billId"); !bill.is_null()) return &bill;
  return nullptr;
}

// The tab's diner with `person_id`, as compact JSON text; none when the list
// does not hold one.
std::expected<std::optional<std::string>, Failure> listed_diner(Connection& conn, std::string_view tab_id,
                                                                const std::string& person_id) {
  auto row = conn.query_optional(kDinersSql, {std::string(tab_id)});
  if (!row) return failed(std::move(row.error()));
  if (!*row) return failed("Query returned no rows");
  std::string stored;
  if (!(*row)->is_null(0)) {
    auto text = (*row)->get_text(0);
    if (!text) return failed(std::move(text.error()));
    stored = std::move(*text);
  }
  auto diners = parse_json_array(stored);
  if (!diners) return failed(std::move(diners.error()));
  for (const Json& diner : *diners) {
    if (auto id = text_member(diner, "id"); id && *id == person_id)
      return std::optional<std::string>(write_json(diner));
  }
  return std::optional<std::string>();
}

// The record made from the tab's bill `person_id`; kPersonNotOnTableText when
// the tab has no such bill.
std::expected<std::string, Failure> bill_person(Connection& conn, std::string_view tab_id,
                                                const std::string& person_id) {
  auto bill = conn.query_optional(kBillNameSql, {person_id, std::string(tab_id)});
  if (!bill) return failed(std::move(bill.error()));
  if (!*bill) return refused(400, kPersonNotOnTableText);
  std::string name;
  if (!(*bill)->is_null(0)) {
    auto text = (*bill)->get_text(0);
    if (!text) return failed(std::move(text.error()));
    name = std::move(*text);
  }
  OrderedJson record = OrderedJson::object();
  record["allergies"] = OrderedJson::array();
  record["id"] = person_id;
  record["name"] = std::move(name);
  return write_json(record);
}

}  // namespace

std::expected<std::optional<std::string>, Failure> resolve_item_diner(Connection& conn,
                                                                      std::string_view tab_id,
                                                                      const Json& item) {
  const Json* person = item_person(item);
  if (person == nullptr) return std::optional<std::string>();
  if (!person->is_string()) return refused(400, kPersonIdText);
  const auto& person_id = person->get_ref<const std::string&>();
  auto listed = listed_diner(conn, tab_id, person_id);
  RETURN_IF_ERROR(listed);
  if (*listed) return listed;
  auto record = bill_person(conn, tab_id, person_id);
  RETURN_IF_ERROR(record);
  return std::optional<std::string>(std::move(*record));
}

std::expected<void, Failure> insert_tab_item(Connection& conn, std::string_view tab_id, const Json& priced,
                                             const Clock& clock) {
  CatalogueReadings readings;
  std::int64_t written = 0;
  return insert_priced_item(conn, readings, tab_id, priced, clock, ItemWrite{uuid_v4()}, written);
}

namespace {

// A step of the insert that a route shares with other changes answers its
// refusals as they are and its failures by the insert's policy.
Failure as_insert_failure(Failure failure) {
  if (failure.is_refusal()) return failure;
  return Failure::database(failure.text(), kInsertPolicy);
}

// The tier the line is stored at: an event-priced tab stores every line at
// the event tier, whatever the item was priced at.
std::expected<std::string, Failure> stored_tier(Connection& conn, CatalogueReadings& readings,
                                                std::string_view tab_id, const ItemMembers& members) {
  std::string tier = read_text(members, "priceTier").value_or(std::string(kTierStandard));
  auto flag = optional_row(conn, readings, kEventFlagSql, {tab_id});
  RETURN_IF_ERROR(flag);
  if (*flag) {
    auto value = (*flag)->get_int(0);
    if (!value) return failed(std::move(value.error()), kInsertPolicy);
    if (*value == 1) tier = kTierEvent;
  }
  return tier;
}

// The product's retail service type; none when it is NULL or the product is
// gone.
std::expected<std::optional<std::string>, Failure> retail_service_type(Connection& conn,
                                                                       CatalogueReadings& readings,
                                                                       const std::string& product_id) {
  auto service = optional_row(conn, readings, kServiceTypeSql, {product_id});
  RETURN_IF_ERROR(service);
  if (!*service || (*service)->is_null(0)) return std::optional<std::string>();
  auto text = (*service)->get_text(0);
  if (!text) return failed(std::move(text.error()), kInsertPolicy);
  return std::optional<std::string>(std::move(*text));
}

// The values of the line's own row, read from the priced item in the order
// the insert's checks need them.
struct ItemLine {
  std::string product_id;
  std::int64_t quantity = 1;
  double unit_price = 0.0;
  double extras_total = 0.0;
  double line_total = 0.0;
  std::string product_name;
  std::optional<std::string> notes;
  std::optional<std::string> bill_id;
  std::string discount_type;
  double discount_value = 0.0;
};

ItemLine read_item_line(const ItemMembers& members) {
  ItemLine line;
  line.product_id = read_text(members, "productId").value_or("");
  line.quantity = read_integer(members, "quantity").value_or(1);
  line.unit_price = read_number(members, "unitPrice").value_or(0.0);
  line.extras_total = read_number(members, "extrasTotal").value_or(0.0);
  line.line_total = read_number(members, "lineTotal").value_or(0.0);
  line.product_name = read_text(members, "productName").value_or("");
  line.notes = read_text(members, "notes");
  line.bill_id = read_text(members, "billId");
  line.discount_type = read_text(members, "discountType").value_or("None");
  line.discount_value = read_number(members, "discountValue").value_or(0.0);
  return line;
}

// The field checks of a stored line, in their fixed order.
std::expected<void, Failure> check_item_line(const ItemLine& line) {
  if (line.quantity <= 0) return refused(400, "quantity must be greater than 0");
  if (line.unit_price < 0) return refused(400, "unitPrice must not be negative");
  if (line.discount_value < 0) return refused(400, "discountValue must not be negative");
  if (auto refusal = max_length_text(line.product_name, "productName", 500)) return refused(400, *refusal);
  if (line.notes) {
    if (auto refusal = max_length_text(*line.notes, "notes", 2000)) return refused(400, *refusal);
  }
  return {};
}

// What the till decides of a line beside the tablet's figures.
struct LineDecisions {
  std::string tier;
  double vat = 0.0;
  std::optional<std::string> service_type;
};

std::vector<SqlValue> item_row(const std::string& item_id, std::string_view tab_id, ItemLine line,
                               LineDecisions decided, const ItemMembers& members, std::string created_at) {
  const double discount_amount =
      item_discount_amount(line.discount_type, line.discount_value, line.line_total);
  return sql_values(
      item_id, std::string(tab_id), std::move(line.product_id), line.quantity, line.unit_price,
      line.extras_total, line.line_total, std::move(line.product_name),
      nullable(read_text(members, "sizeName")), nullable(read_text(members, "sizeOptionName")),
      nullable(std::move(line.notes)), nullable(read_text(members, "categoryId")),
      nullable(read_text(members, "courseGroupId")), nullable(read_text(members, "courseGroupName")),
      read_integer(members, "courseGroupSortOrder").value_or(0), std::move(line.discount_type),
      line.discount_value, discount_amount, nullable(std::move(line.bill_id)), std::move(created_at),
      std::move(decided.tier), decided.vat, nullable(read_text(members, "appliedOfferId")),
      nullable(read_text(members, "appliedOfferName")), nullable(std::move(decided.service_type)));
}

// Each meal-deal selection, followed at once by its extras.
Inserted insert_selection_rows(Connection& conn, const std::string& item_id, const ItemMembers& members,
                               std::int64_t& written) {
  const Json* selections = read_array(members, "mealDealSelections");
  if (selections == nullptr) return {};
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
    auto done = write_row(conn, kInsertSelectionSql, params, written);
    RETURN_IF_ERROR(done);
    auto extras = insert_extra_rows(conn, kInsertSelectionExtraSql, selection_id, selection, written);
    RETURN_IF_ERROR(extras);
  }
  return {};
}

// The combo upsell, then each of its items followed at once by its extras.
Inserted insert_combo_rows(Connection& conn, const std::string& item_id, const ItemMembers& members,
                           std::int64_t& written) {
  const Json& combo = members["comboUpsell"];
  if (!combo.is_object()) return {};
  const std::string combo_id = uuid_v4();
  const std::vector<SqlValue> params = {combo_id, item_id, read_text(combo, "name").value_or(""),
                                        read_number(combo, "price").value_or(0.0)};
  auto done = write_row(conn, kInsertComboSql, params, written);
  RETURN_IF_ERROR(done);
  const Json* items = read_array(combo, "items");
  if (items == nullptr) return {};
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
    auto written_entry = write_row(conn, kInsertComboItemSql, entry_params, written);
    RETURN_IF_ERROR(written_entry);
    auto extras = insert_extra_rows(conn, kInsertComboItemExtraSql, entry_id, entry, written);
    RETURN_IF_ERROR(extras);
  }
  return {};
}

// The till's decisions on the line: its stored tier, its VAT within 0..100,
// and for a retail-service product its type, which never carries a line
// discount.
std::expected<LineDecisions, Failure> decide_line(Connection& conn, CatalogueReadings& readings,
                                                  std::string_view tab_id, const ItemMembers& members,
                                                  const ItemWrite& how, ItemLine& line) {
  LineDecisions decided;
  auto tier = stored_tier(conn, readings, tab_id, members);
  RETURN_IF_ERROR(tier);
  decided.tier = std::move(*tier);
  decided.vat = std::clamp(read_number(members, "vatPercentage").value_or(0.0), 0.0, 100.0);
  if (!how.service_type_null) {
    auto service = retail_service_type(conn, readings, line.product_id);
    RETURN_IF_ERROR(service);
    decided.service_type = std::move(*service);
  }
  if (decided.service_type) {
    line.discount_type = "None";
    line.discount_value = 0.0;
  }
  return decided;
}

Inserted insert_priced_item(Connection& conn, CatalogueReadings& readings, std::string_view tab_id,
                            const Json& priced, const Clock& clock, ItemWrite how, std::int64_t& written) {
  auto diner = resolve_item_diner(conn, tab_id, priced);
  if (!diner) return std::unexpected(as_insert_failure(std::move(diner.error())));
  const ItemMembers members(priced);
  const std::string item_id = std::move(how.item_id);
  std::string created_at = rfc3339_utc(clock.system_now());
  ItemLine line = read_item_line(members);
  auto decided = decide_line(conn, readings, tab_id, members, how, line);
  RETURN_IF_ERROR(decided);
  auto checked = check_item_line(line);
  RETURN_IF_ERROR(checked);
  if (line.bill_id) {
    if (auto open = ensure_bill_open(conn, tab_id, *line.bill_id); !open)
      return std::unexpected(as_insert_failure(std::move(open.error())));
  }
  const std::vector<SqlValue> row =
      item_row(item_id, tab_id, std::move(line), std::move(*decided), members, std::move(created_at));
  auto done = write_row(conn, kInsertItemSql, row, written);
  RETURN_IF_ERROR(done);
  if (*diner) {
    auto given = write_row(conn, kItemDinerSql, {**diner, item_id}, written);
    RETURN_IF_ERROR(given);
  }
  // Each parent is followed at once by its own children.
  auto extras = insert_extra_rows(conn, kInsertExtraSql, item_id, priced, written);
  RETURN_IF_ERROR(extras);
  auto selections = insert_selection_rows(conn, item_id, members, written);
  RETURN_IF_ERROR(selections);
  return insert_combo_rows(conn, item_id, members, written);
}

}  // namespace

std::expected<void, Failure> add_items_in_transaction(Connection& conn, std::string_view tab_id,
                                                      std::vector<Json> items, const Clock& clock,
                                                      const TimeZone& zone) {
  const std::vector<PreparedItem> prepared = prepare_items(items);
  return add_prepared_items(conn, tab_id, items, prepared, clock, zone);
}

namespace {

constexpr std::string_view kNoResultJson = "null";

// The replay checks and their reading of the stored record answer their
// failures as a failed change, whatever the route's policy.
constexpr FailurePolicy kReplayPolicy = FailurePolicy::mapped;

// Whether `item` replays a stored operation: false when `op_id` has no
// record; refused as changed when the record is of another tab or request.
std::expected<bool, Failure> is_replay(Connection& conn, std::string_view tab_id, const std::string& op_id,
                                       const Json& item) {
  auto recorded = find_lan_operation(conn, op_id);
  if (!recorded) return failed(std::move(recorded.error()), kReplayPolicy);
  if (!*recorded) return false;
  const LanOperation& operation = **recorded;
  if (operation.target_id != tab_id) return refused(409, kChangedReplayText);
  auto request = parse_json(operation.request_json);
  if (!request) return failed(request.error().describe(), kReplayPolicy);
  if (!same_request(*request, item)) return refused(409, kChangedReplayText);
  auto result = parse_json(operation.result_json);
  if (!result) return failed(result.error().describe(), kReplayPolicy);
  return true;
}

// Prices, inserts and records one new item, in place. `only_own_writes` is
// cleared when a trigger changed rows beside the item's own, which may have
// touched what the readings hold.
std::expected<void, Failure> add_new_item(Connection& conn, CatalogueReadings& readings,
                                          std::string_view tab_id, Json& item, const PreparedItem& made,
                                          const Clock& clock, const TimeZone& zone, bool& only_own_writes) {
  // The tablet's item is not read again: a later replay of its operation
  // compares with the recorded text.
  auto priced = price_tab_item(conn, readings, tab_id, std::move(item), clock, zone);
  RETURN_IF_ERROR(priced);
  // Kept, so that it goes with the change, after the writer's turn.
  item = std::move(*priced);
  const std::int64_t before = conn.total_changes();
  std::int64_t written = 0;
  auto inserted =
      insert_priced_item(conn, readings, tab_id, item, clock, ItemWrite{made.item_id, true}, written);
  RETURN_IF_ERROR(inserted);
  auto record = sql_values(*made.op_id, std::string(tab_id), made.request_json, std::string(kNoResultJson));
  if (auto done = conn.execute_one(kRecordOperationSql, record); !done)
    return failed(std::move(done.error()), kReplayPolicy);
  // The record is one row; anything else changed was a trigger's.
  if (conn.total_changes() - before != written + 1) {
    readings.forget();
    only_own_writes = false;
  }
  return {};
}

// Notes the tab's event flag as the caller read it, so that pricing does not
// read it again.
void remember_tab_flag(CatalogueReadings& readings, std::string_view tab_id, const SqlValue& tab_flag) {
  static const auto names =
      std::make_shared<const std::vector<std::string>>(1, "COALESCE(use_event_pricing, 0)");
  Rows flag(names);
  flag.push_back({tab_flag});
  readings.remember(kEventFlagSql, {tab_id}, std::move(flag));
}

std::expected<void, Failure> add_prepared_items(Connection& conn, std::string_view tab_id,
                                                std::vector<Json>& items,
                                                const std::vector<PreparedItem>& prepared, const Clock& clock,
                                                const TimeZone& zone, const SqlValue* tab_flag) {
  CatalogueReadings& readings = transaction_readings(conn);
  if (tab_flag != nullptr) remember_tab_flag(readings, tab_id, *tab_flag);
  bool only_own_writes = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!prepared[i].op_id) return refused(400, kMissingOperationText);
    auto replay = is_replay(conn, tab_id, *prepared[i].op_id, items[i]);
    RETURN_IF_ERROR(replay);
    if (*replay) continue;
    auto added = add_new_item(conn, readings, tab_id, items[i], prepared[i], clock, zone, only_own_writes);
    RETURN_IF_ERROR(added);
  }
  const std::int64_t before = conn.total_changes();
  if (auto done =
          conn.execute_one(kStampSql, sql_values(rfc3339_utc(clock.system_now()), std::string(tab_id)));
      !done)
    return failed(std::move(done.error()), kReplayPolicy);
  // Readings taken after a trigger's write would not survive this request
  // being rolled back alone, so they are not kept for the next one.
  if (only_own_writes && conn.total_changes() - before <= 1) keep_transaction_readings(conn);
  return {};
}

}  // namespace

// ---- Routes ------------------------------------------------------------------

namespace {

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
    if (!tab) return failed(std::move(tab.error()), FailurePolicy::mapped);
    if (auto open = tab_open_answer(*tab); !open) return open;
    const SqlValue* flag = (*tab)->find(std::size_t{1});
    auto added = add_prepared_items(conn, tab_id, items, prepared, *clock, *zone, flag);
    return added;
  };
  // The items stay whatever happens in the view.
  CommittedTabView view{tab_id};
  auto answer = co_await run_mutation_with_view(state, std::move(plan), std::move(change), std::move(view));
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
