#include "server/routes/core/tab_views.h"

#include "common/json_reader.h"
#include "common/propagate.h"
#include "common/text_hash.h"
#include "common/utf8.h"
#include "platform/os/allocator.h"
#include "server/routes/core/row_text.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

namespace tavolin::server {
namespace {

// The statements of the views, in the order they run. A child statement
// takes its parents' ids as one list, sorted without repeats. The extras and
// the allergen overrides, whose links the schema indexes, look each id up in
// turn: their rows come out as `link IN (ids)` gives them (by link, each
// link's rows in table order) without SQLite first building a temporary index
// of the list. The other child tables have no such index, so they keep the IN
// list, which scans them once (and not at all while they are empty) rather
// than once per id.
constexpr std::string_view kTabSql = "SELECT * FROM tabs WHERE id = ?";
constexpr std::string_view kTabItemsSql =
    "SELECT * FROM tab_items WHERE tab_id = ? AND is_deleted = 0 ORDER BY created_at ASC, id ASC";
constexpr std::string_view kItemExtrasSql =
    "SELECT c.* FROM json_each(?) AS j CROSS JOIN tab_item_extras AS c ON c.tab_item_id = j.value";
constexpr std::string_view kSelectionsSql =
    "SELECT * FROM tab_meal_deal_selections WHERE tab_item_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kSelectionExtrasSql =
    "SELECT * FROM tab_meal_deal_selection_extras WHERE tab_meal_deal_selection_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kOverridesSql =
    "SELECT c.* FROM json_each(?) AS j CROSS JOIN tab_item_allergen_overrides AS c "
    "ON c.tab_item_id = j.value";
constexpr std::string_view kUpsellsSql =
    "SELECT * FROM tab_combo_upsells WHERE tab_item_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellItemsSql =
    "SELECT * FROM tab_combo_upsell_items WHERE tab_combo_upsell_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellItemExtrasSql =
    "SELECT * FROM tab_combo_upsell_item_extras WHERE tab_combo_upsell_item_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kNoticesSql = "SELECT * FROM tab_allergen_notices WHERE tab_id = ?";
constexpr std::string_view kTabBillsSql = "SELECT * FROM bills WHERE tab_id = ? ORDER BY created_at ASC";
constexpr std::string_view kBillSql = "SELECT * FROM bills WHERE id = ?";
constexpr std::string_view kBillSubtotalSql =
    "SELECT COALESCE(SUM(line_total - COALESCE(discount_amount, 0)), 0) FROM tab_items "
    "WHERE bill_id = ? AND is_deleted = 0";
constexpr std::string_view kBillCountSql =
    "SELECT COUNT(*) FROM tab_items WHERE bill_id = ? AND is_deleted = 0";
// The open-tabs list: the tabs, then the statements above for their items,
// then these two.
constexpr std::string_view kOpenTabsSql = "SELECT * FROM tabs WHERE status = 'Open'";
constexpr std::string_view kOpenTabItemsSql =
    "SELECT * FROM tab_items WHERE tab_id IN (SELECT value FROM json_each(?)) AND is_deleted = 0 "
    "ORDER BY created_at ASC";
constexpr std::string_view kOpenTabBillsSql =
    "SELECT * FROM bills WHERE tab_id IN (SELECT value FROM json_each(?)) ORDER BY created_at ASC";
constexpr std::string_view kOpenTabNoticesSql =
    "SELECT * FROM tab_allergen_notices WHERE tab_id IN (SELECT value FROM json_each(?))";

// ---- Members of the rows --------------------------------------------------------
//
// The joins and sums read a row's member as its converted object would hold
// it: the value of the last column with that key, by the conversion's rules
// (a flag column holding INTEGER or NULL is a boolean, so neither a text nor
// a number). No key read here (`id`, links, amounts) is a diner column's
// `diner` or `diners`, so those count as neither.

struct MemberColumn {
  std::size_t index = 0;
  bool flag = false;
  bool diner = false;
};

std::optional<MemberColumn> member_column(const RowTextPlan& plan, std::string_view key) {
  std::optional<MemberColumn> found;
  const auto& keys = plan.column_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].key == key) found = MemberColumn{i, keys[i].flag, keys[i].diner};
  }
  return found;
}

// A member of the statement's current row: its text when it is one (TEXT
// holding UTF-8), pointing into the row; its number when it is one (an
// INTEGER or a finite REAL), 0 for anything else.
struct Member {
  std::optional<std::string_view> text;
  double number = 0;
};

Member read_member(const Statement& stmt, const std::optional<MemberColumn>& column) {
  Member member;
  if (!column || column->diner) return member;
  const int index = static_cast<int>(column->index);
  const ColumnType type = stmt.column_type(index);
  if (column->flag && (type == ColumnType::integer || type == ColumnType::null)) return member;  // a boolean
  switch (type) {
    case ColumnType::integer: member.number = static_cast<double>(stmt.column_int64(index)); break;
    case ColumnType::real:
      if (const double real = stmt.column_double(index); std::isfinite(real)) member.number = real;
      break;
    case ColumnType::text: {
      const std::string_view view = stmt.column_text(index);
      if (is_utf8(view)) member.text = view;
      break;
    }
    default: break;
  }
  return member;
}

// ---- Fetching ---------------------------------------------------------------------

// Parent id → the text of its children's objects, comma-separated, in query
// order.
using Groups = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// The group of `key`, taken out of `groups`: each group goes to one parent
// at most. Empty when there is none.
std::string take_group(Groups& groups, std::string_view key) {
  if (groups.empty()) return {};
  auto found = groups.find(key);
  if (found == groups.end()) return {};
  std::string children = std::move(found->second);
  groups.erase(found);
  return children;
}

void append_array(std::string& out, std::string_view elements) {
  out += '[';
  out += elements;
  out += ']';
}

std::string& group_of(Groups& groups, std::string_view key) {
  auto found = groups.find(key);
  if (found == groups.end()) found = groups.emplace(std::string(key), std::string()).first;
  std::string& group = found->second;
  if (!group.empty()) group += ',';
  return group;
}

// How a statement of a view runs.
enum class Fetch {
  strict,   // every failure fails the view
  lenient,  // a table or column an older database lacks gives no rows
};

// The rows of a table whose objects get members of the view's own, written
// while the statement steps, before their children are read: where an extra
// key's value goes the text has a hole, filled as the object is copied into
// its place. A few members per row (`facts`) are kept for the joins and sums.
struct Written {
  struct Hole {
    std::size_t at = 0;     // in `text`
    std::size_t extra = 0;  // the extra key
  };
  struct Object {
    std::size_t begin = 0, end = 0;  // in `text`
    std::size_t first_hole = 0, holes = 0;
    std::size_t first_fact = 0;  // in `facts`, one per fact key
  };
  // A fact key's member (see Member), its text kept in `fact_text`.
  struct Fact {
    bool is_text = false;
    double number = 0;
    std::size_t at = 0, size = 0;
  };

  std::string text;
  std::vector<Hole> holes;
  std::vector<Object> objects;
  // The column of each fact key; fact 0 is always "id".
  std::vector<std::optional<MemberColumn>> fact_columns;
  std::vector<Fact> facts;
  std::string fact_text;

  std::optional<std::string_view> text_fact(const Object& object, std::size_t fact) const {
    const Fact& found = facts[object.first_fact + fact];
    if (!found.is_text) return std::nullopt;
    return std::string_view(fact_text).substr(found.at, found.size);
  }
  double number_fact(const Object& object, std::size_t fact) const {
    return facts[object.first_fact + fact].number;
  }
  // The group key of an object: its text `id`, the empty text when it has none.
  std::string_view key(const Object& object) const {
    return text_fact(object, 0).value_or(std::string_view());
  }
  // The parameters of a child statement of these rows: their text ids, in
  // byte order without repeats, as one list (IdListBlob); none when no row
  // has one.
  std::vector<SqlValue> id_list() const {
    std::vector<std::string_view> ids;
    ids.reserve(objects.size());
    for (const Object& object : objects) {
      if (const auto id = text_fact(object, 0)) ids.push_back(*id);
    }
    if (ids.empty()) return {};
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    IdListBlob list;
    for (std::string_view id : ids) list.add(id);
    std::vector<SqlValue> params;
    params.emplace_back(std::move(list).take());
    return params;
  }

  // Appends the object with `fill(extra, out)` writing each extra value.
  template <class Fill>
  void append(std::string& out, const Object& object, Fill&& fill) const {
    std::size_t from = object.begin;
    for (std::size_t h = object.first_hole; h < object.first_hole + object.holes; ++h) {
      out.append(text, from, holes[h].at - from);
      fill(holes[h].extra, out);
      from = holes[h].at;
    }
    out.append(text, from, object.end - from);
  }
};

// Appends the statement's current row to `written` by `plan`: its text, with
// a hole for each extra value, and its facts.
std::expected<void, std::string> append_row(Written& written, Statement& stmt, const RowTextPlan& plan) {
  auto mark_hole = [&](std::size_t extra, std::string& out) { written.holes.push_back({out.size(), extra}); };
  Written::Object object;
  object.begin = written.text.size();
  object.first_hole = written.holes.size();
  auto done = plan.append(written.text, stmt, DinerText::as_null, mark_hole);
  RETURN_IF_ERROR(done);
  object.end = written.text.size();
  object.holes = written.holes.size() - object.first_hole;
  object.first_fact = written.facts.size();
  for (const auto& column : written.fact_columns) {
    const Member member = read_member(stmt, column);
    Written::Fact& fact = written.facts.emplace_back();
    fact.number = member.number;
    if (member.text) {
      fact.is_text = true;
      fact.at = written.fact_text.size();
      fact.size = member.text->size();
      written.fact_text += *member.text;
    }
  }
  written.objects.push_back(object);
  return {};
}

// What a statement's rows took the last time they were written, on any
// thread. The next run reserves that much at once: a buffer grown by
// doubling is, for a large list, a fresh mapping faulted in page by page and
// a copy at every step. Room reserved and not used is never touched, so it
// costs no memory.
struct WrittenSizes {
  std::size_t text = 0, holes = 0, objects = 0, facts = 0, fact_text = 0;

  static WrittenSizes of(const Written& written) {
    return {written.text.size(), written.holes.size(), written.objects.size(), written.facts.size(),
            written.fact_text.size()};
  }
  void reserve(Written& written) const {
    written.text.reserve(text);
    platform::prefer_huge_pages(written.text.data(), written.text.capacity());
    written.holes.reserve(holes);
    written.objects.reserve(objects);
    written.facts.reserve(facts);
    written.fact_text.reserve(fact_text);
  }
};

// The sizes of the last run of each statement; the views' statements are a
// fixed few, and each is looked up twice a run.
class LastSizes {
 public:
  WrittenSizes get(std::string_view sql) {
    std::lock_guard lock(mutex_);
    auto found = sizes_.find(sql);
    return found == sizes_.end() ? WrittenSizes() : found->second;
  }
  void set(std::string_view sql, const WrittenSizes& sizes) {
    std::lock_guard lock(mutex_);
    auto found = sizes_.find(sql);
    if (found == sizes_.end()) found = sizes_.emplace(std::string(sql), sizes).first;
    found->second = sizes;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, WrittenSizes, TextHash, std::equal_to<>> sizes_;
};

LastSizes& last_sizes() {
  static auto* sizes = new LastSizes();  // never destroyed: pool threads may outlive statics
  return *sizes;
}

// Runs `sql` and writes its rows as described at Written. `first_only`
// stops after the first row, as a look-up of one row by its id does, and
// then leaves the statement in `*hold`, not yet done (see ViewSnapshot).
std::expected<Written, std::string> write_rows(Connection& conn, std::string_view sql,
                                               const std::vector<SqlValue>& params, Fetch fetch,
                                               std::initializer_list<std::string_view> extra_keys,
                                               std::initializer_list<std::string_view> fact_keys,
                                               bool first_only = false,
                                               std::optional<Statement>* hold = nullptr) {
  Written written;
  written.fact_columns.resize(fact_keys.size());
  auto missing = [&](const std::string& error) {
    return fetch == Fetch::lenient && is_missing_schema_error(error);
  };
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    if (missing(stmt.error())) return written;
    return std::unexpected(std::move(stmt.error()));
  }
  auto bound = stmt->bind_all(params);
  RETURN_IF_ERROR(bound);
  // A look-up of one row keeps no sizes: it has no list to grow.
  if (!first_only) last_sizes().get(sql).reserve(written);
  std::shared_ptr<const RowTextPlan> plan;
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      if (missing(more.error())) {
        Written none;
        none.fact_columns = std::move(written.fact_columns);
        return none;
      }
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) {
      if (!first_only) last_sizes().set(sql, WrittenSizes::of(written));
      break;
    }
    if (!plan) {
      plan = row_text_plan_of(*stmt, extra_keys);
      std::size_t fact = 0;
      for (std::string_view key : fact_keys) written.fact_columns[fact++] = member_column(*plan, key);
    }
    auto appended = append_row(written, *stmt, *plan);
    RETURN_IF_ERROR(appended);
    if (first_only) {
      if (hold) hold->emplace(std::move(*stmt));
      break;
    }
  }
  return written;
}

// write_rows of a child statement whose one parameter is the id list
// (Written::id_list); no statement for no ids.
std::expected<Written, std::string> write_children_in(Connection& conn, std::string_view sql,
                                                      const std::vector<SqlValue>& id_list,
                                                      std::initializer_list<std::string_view> extra_keys,
                                                      std::initializer_list<std::string_view> fact_keys) {
  if (id_list.empty()) {
    Written none;
    none.fact_columns.resize(fact_keys.size());
    return none;
  }
  return write_rows(conn, sql, id_list, Fetch::lenient, extra_keys, fact_keys);
}

// A child statement whose rows have no children of their own: each row is
// written from the statement into the group of its text `link_key`, a row
// without one dropped. The id list is its one parameter; no ids, no
// statement.
std::expected<Groups, std::string> fetch_leaf_groups(Connection& conn, std::string_view sql,
                                                     const std::vector<SqlValue>& params,
                                                     std::string_view link_key) {
  Groups groups;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    if (is_missing_schema_error(stmt.error())) return groups;
    return std::unexpected(std::move(stmt.error()));
  }
  auto bound = stmt->bind_all(params);
  RETURN_IF_ERROR(bound);
  std::shared_ptr<const RowTextPlan> plan;
  std::optional<MemberColumn> link;
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      if (is_missing_schema_error(more.error())) return Groups{};
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) break;
    if (!plan) {
      plan = row_text_plan_of(*stmt);
      link = member_column(*plan, link_key);
    }
    if (!link) continue;
    const auto parent = read_member(*stmt, link).text;
    if (!parent) continue;
    if (auto written = plan->append(group_of(groups, *parent), *stmt, DinerText::as_null); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return groups;
}

std::expected<Groups, std::string> fetch_leaf_groups_in(Connection& conn, std::string_view sql,
                                                        const std::vector<SqlValue>& id_list,
                                                        std::string_view link_key) {
  if (id_list.empty()) return Groups{};
  return fetch_leaf_groups(conn, sql, id_list, link_key);
}

// The parents (fact 1: their link) into the groups of their links, each with
// its own group of `children` as its one extra member. Every parent takes
// its group, in order, even one then dropped for want of a text link.
Groups group_parents(const Written& parents, Groups& children) {
  Groups groups;
  for (const Written::Object& object : parents.objects) {
    const std::string own = take_group(children, parents.key(object));
    const auto link = parents.text_fact(object, 1);
    if (!link) continue;
    parents.append(group_of(groups, *link), object,
                   [&](std::size_t, std::string& out) { append_array(out, own); });
  }
  return groups;
}

// ---- Items --------------------------------------------------------------------------

// The facts kept of an item, in this order.
const std::initializer_list<std::string_view> kItemFacts = {"id", "tabId", "billId", "lineTotal",
                                                            "discountAmount"};
const std::initializer_list<std::string_view> kItemExtras = {"extras", "mealDealSelections", "comboUpsells",
                                                             "allergenOverrides"};

// What a tab and its bills read of an item, and its four arrays' elements.
struct ItemFacts {
  double net = 0;                     // lineTotal - discountAmount
  std::array<std::string, 4> arrays;  // by extra key (kItemExtras)
};

// The items' objects as written from their rows, each completed with its
// arrays as it is copied into the view (no text of its own in between).
struct WrittenItems {
  Written rows;
  std::vector<ItemFacts> items;  // in query order, one per object of `rows`

  // The text tabId and billId of item `i`.
  std::optional<std::string_view> tab_id(std::size_t i) const { return rows.text_fact(rows.objects[i], 1); }
  std::optional<std::string_view> bill_id(std::size_t i) const { return rows.text_fact(rows.objects[i], 2); }

  std::size_t text_size() const {
    std::size_t size = rows.text.size();
    for (const ItemFacts& item : items) {
      for (const std::string& array : item.arrays) size += array.size() + 2;
    }
    return size;
  }
  void append(std::string& out, std::size_t i) const {
    const ItemFacts& item = items[i];
    rows.append(out, rows.objects[i],
                [&](std::size_t extra, std::string& text) { append_array(text, item.arrays[extra]); });
  }
};

// Every item with its four arrays, children fetched one statement per table
// (statements 2 to 8 of the view, none without items). Each array's group
// is taken in query order of the items, as take_group says.
std::expected<WrittenItems, std::string> write_items(Connection& conn, Written items) {
  const auto item_ids = items.id_list();
  auto extras = fetch_leaf_groups_in(conn, kItemExtrasSql, item_ids, "tabItemId");
  RETURN_IF_ERROR(extras);
  auto selections = write_children_in(conn, kSelectionsSql, item_ids, {"extras"}, {"id", "tabItemId"});
  RETURN_IF_ERROR(selections);
  auto selection_extras =
      fetch_leaf_groups_in(conn, kSelectionExtrasSql, selections->id_list(), "tabMealDealSelectionId");
  RETURN_IF_ERROR(selection_extras);
  auto overrides = fetch_leaf_groups_in(conn, kOverridesSql, item_ids, "tabItemId");
  RETURN_IF_ERROR(overrides);
  Groups upsells_by_item;
  if (!item_ids.empty()) {
    auto upsells = write_children_in(conn, kUpsellsSql, item_ids, {"items"}, {"id", "tabItemId"});
    RETURN_IF_ERROR(upsells);
    auto upsell_items =
        write_children_in(conn, kUpsellItemsSql, upsells->id_list(), {"extras"}, {"id", "tabComboUpsellId"});
    RETURN_IF_ERROR(upsell_items);
    auto upsell_item_extras =
        fetch_leaf_groups_in(conn, kUpsellItemExtrasSql, upsell_items->id_list(), "tabComboUpsellItemId");
    RETURN_IF_ERROR(upsell_item_extras);
    Groups items_by_upsell = group_parents(*upsell_items, *upsell_item_extras);
    upsells_by_item = group_parents(*upsells, items_by_upsell);
  }
  Groups selections_by_item = group_parents(*selections, *selection_extras);
  Groups* const arrays[] = {&*extras, &selections_by_item, &upsells_by_item, &*overrides};

  WrittenItems written;
  written.items.reserve(items.objects.size());
  for (const Written::Object& object : items.objects) {
    const std::string_view key = items.key(object);
    ItemFacts facts;
    facts.net = items.number_fact(object, 3) - items.number_fact(object, 4);
    for (std::size_t a = 0; a < facts.arrays.size(); ++a) facts.arrays[a] = take_group(*arrays[a], key);
    written.items.push_back(std::move(facts));
  }
  written.rows = std::move(items);
  return written;
}

// ---- Tabs and bills --------------------------------------------------------------------

const std::initializer_list<std::string_view> kTabExtras = {"items", "bills", "allergenNotices", "subTotal"};
const std::initializer_list<std::string_view> kBillExtras = {"subTotal", "itemCount"};

// The items of one tab: indices into a WrittenItems.
using ItemsOfTab = std::vector<std::size_t>;

std::vector<std::size_t> all_indices(std::size_t size) {
  std::vector<std::size_t> indices(size);
  for (std::size_t i = 0; i < size; ++i) indices[i] = i;
  return indices;
}

// Appends the tab's object (`tabs` holds it) with its items, its bills
// (objects of `bills` with their sums over these items) and its notices.
void append_tab(std::string& out, const Written& tabs, const Written::Object& tab, const WrittenItems& items,
                const ItemsOfTab& tab_items, const Written& bills, std::span<const std::size_t> tab_bills,
                std::string_view notices) {
  tabs.append(out, tab, [&](std::size_t extra, std::string& text) {
    switch (extra) {
      case 0: {
        text += '[';
        for (std::size_t n = 0; n < tab_items.size(); ++n) {
          if (n > 0) text += ',';
          items.append(text, tab_items[n]);
        }
        text += ']';
        return;
      }
      case 1: {
        text += '[';
        for (std::size_t n = 0; n < tab_bills.size(); ++n) {
          const Written::Object& bill = bills.objects[tab_bills[n]];
          const std::string_view id = bills.key(bill);
          double sum = -0.0;
          std::int64_t count = 0;
          for (std::size_t i : tab_items) {
            if (const auto bill_id = items.bill_id(i); bill_id && *bill_id == id) {
              sum += items.items[i].net;
              ++count;
            }
          }
          if (n > 0) text += ',';
          bills.append(text, bill, [&](std::size_t bill_extra, std::string& member) {
            if (bill_extra == 0) return append_json_float(member, sum);
            append_json_int(member, count);
          });
        }
        text += ']';
        return;
      }
      case 2: return append_array(text, notices);
      default: {
        double sub_total = -0.0;
        for (std::size_t i : tab_items) sub_total += items.items[i].net;
        append_json_float(text, sub_total);
      }
    }
  });
}

// At least the room append_tab takes for `tabs`, with `items`, `bills` and
// notices of `notices_size` bytes, and the list's brackets and commas
// around them: the text is reserved once, as a text that grows past its
// room is a second buffer of its full size and a copy.
std::size_t tabs_room(const Written& tabs, const WrittenItems& items, const Written& bills,
                      std::size_t notices_size) {
  // Per tab a comma, three arrays' brackets and the sum; per item a comma;
  // per bill a comma and its two numbers.
  return 2 + tabs.text.size() + tabs.objects.size() * (7 + kJsonNumberRoom) + items.text_size() +
         items.items.size() + bills.text.size() + bills.objects.size() * (1 + 2 * kJsonNumberRoom) +
         notices_size;
}

template <class T>
std::expected<T, std::string> read_back(const std::expected<std::string, std::string>& text) {
  if (!text) return std::unexpected(text.error());
  auto value = parse_json(*text);
  if (!value) return std::unexpected(value.error().describe());
  return std::move(*value);
}

}  // namespace

// ---- Views as text -----------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> find_tab_view_text(Connection& conn,
                                                                          std::string_view tab_id) {
  // Not done until the view is written, so that it holds one read
  // transaction for every statement of the view (core/tab_views.h).
  std::optional<Statement> snapshot;
  auto tab =
      write_rows(conn, kTabSql, {std::string(tab_id)}, Fetch::strict, kTabExtras, {"id"}, true, &snapshot);
  RETURN_IF_ERROR(tab);
  if (tab->objects.empty()) return std::optional<std::string>();
  const std::string id(tab->key(tab->objects[0]));

  auto item_rows = write_rows(conn, kTabItemsSql, {id}, Fetch::strict, kItemExtras, kItemFacts);
  RETURN_IF_ERROR(item_rows);
  auto items = write_items(conn, std::move(*item_rows));
  RETURN_IF_ERROR(items);
  std::string notices;
  if (auto written = append_rows_json_if_present(notices, conn, kNoticesSql, {id}, DinerText::as_null);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The array's elements only: append_tab writes the brackets.
  const std::string_view notice_elements = std::string_view(notices).substr(1, notices.size() - 2);
  auto bills = write_rows(conn, kTabBillsSql, {id}, Fetch::lenient, kBillExtras, {"id"});
  RETURN_IF_ERROR(bills);

  std::string text;
  const std::size_t room = tabs_room(*tab, *items, *bills, notices.size());
  text.reserve(room);
  append_tab(text, *tab, tab->objects[0], *items, all_indices(items->items.size()), *bills,
             all_indices(bills->objects.size()), notice_elements);
  assert(text.size() <= room);
  return std::optional<std::string>(std::move(text));
}

std::expected<std::string, std::string> load_tab_view_text(Connection& conn, std::string_view tab_id) {
  auto text = find_tab_view_text(conn, tab_id);
  RETURN_IF_ERROR(text);
  if (!*text) return std::unexpected(std::string("Tab not found"));
  return std::move(**text);
}

std::expected<std::string, std::string> open_tabs_view_text(Connection& conn) {
  auto tabs = write_rows(conn, kOpenTabsSql, {}, Fetch::strict, kTabExtras, {"id"});
  RETURN_IF_ERROR(tabs);
  if (tabs->objects.empty()) return std::string("[]");

  const auto tab_ids = tabs->id_list();
  auto item_rows = write_children_in(conn, kOpenTabItemsSql, tab_ids, kItemExtras, kItemFacts);
  RETURN_IF_ERROR(item_rows);
  auto items = write_items(conn, std::move(*item_rows));
  RETURN_IF_ERROR(items);
  auto bills = write_children_in(conn, kOpenTabBillsSql, tab_ids, kBillExtras, {"id", "tabId"});
  RETURN_IF_ERROR(bills);
  auto notices = fetch_leaf_groups_in(conn, kOpenTabNoticesSql, tab_ids, "tabId");
  RETURN_IF_ERROR(notices);

  // Items and bills by the text of their tabId, in query order.
  std::unordered_map<std::string_view, ItemsOfTab> items_by_tab;
  for (std::size_t i = 0; i < items->items.size(); ++i) {
    if (const auto tab = items->tab_id(i)) items_by_tab[*tab].push_back(i);
  }
  std::unordered_map<std::string_view, std::vector<std::size_t>> bills_by_tab;
  for (std::size_t i = 0; i < bills->objects.size(); ++i) {
    if (auto tab = bills->text_fact(bills->objects[i], 1)) bills_by_tab[*tab].push_back(i);
  }

  std::string text;
  std::size_t notices_size = 0;
  for (const auto& [tab, group] : *notices) notices_size += group.size();
  const std::size_t room = tabs_room(*tabs, *items, *bills, notices_size);
  text.reserve(room);
  platform::prefer_huge_pages(text.data(), text.capacity());
  text += '[';
  for (std::size_t n = 0; n < tabs->objects.size(); ++n) {
    const Written::Object& tab = tabs->objects[n];
    const std::string_view key = tabs->key(tab);
    ItemsOfTab tab_items;
    if (auto found = items_by_tab.find(key); found != items_by_tab.end()) {
      tab_items = std::move(found->second);
      items_by_tab.erase(found);
    }
    std::vector<std::size_t> tab_bills;
    if (auto found = bills_by_tab.find(key); found != bills_by_tab.end()) {
      tab_bills = std::move(found->second);
      bills_by_tab.erase(found);
    }
    if (n > 0) text += ',';
    append_tab(text, *tabs, tab, *items, tab_items, *bills, tab_bills, take_group(*notices, key));
  }
  text += ']';
  assert(text.size() <= room);
  return text;
}

std::expected<std::string, std::string> load_bill_view_text(Connection& conn, std::string_view bill_id) {
  const std::vector<SqlValue> params = {std::string(bill_id)};
  // The bill's row stays current until its object is written last: the
  // statement, not done, holds one read transaction for the three
  // statements (core/tab_views.h).
  auto bill = conn.prepare(kBillSql);
  RETURN_IF_ERROR(bill);
  auto bound = bill->bind_all(params);
  RETURN_IF_ERROR(bound);
  auto found = bill->step();
  RETURN_IF_ERROR(found);
  if (!*found) return std::unexpected(std::string("Bill not found"));

  // Read as a view's children: an older database gives 0, anything else fails.
  auto scalar = [&](std::string_view sql) -> std::expected<std::optional<SqlValue>, std::string> {
    auto value = conn.query_optional(sql, params);
    if (!value) {
      if (is_missing_schema_error(value.error())) return std::nullopt;
      return std::unexpected(std::move(value.error()));
    }
    if (!*value || (*value)->size() == 0) return std::nullopt;
    return (*value)->values()[0];
  };
  auto sum = scalar(kBillSubtotalSql);
  RETURN_IF_ERROR(sum);
  auto count = scalar(kBillCountSql);
  RETURN_IF_ERROR(count);

  double sub_total = 0.0;
  if (*sum) {
    if (const auto* real = std::get_if<double>(&**sum)) sub_total = *real;
    if (const auto* integer = std::get_if<std::int64_t>(&**sum)) sub_total = static_cast<double>(*integer);
  }
  std::int64_t item_count = 0;
  if (*count) {
    if (const auto* integer = std::get_if<std::int64_t>(&**count)) item_count = *integer;
  }
  const auto plan = row_text_plan_of(*bill, kBillExtras);
  std::string text;
  auto written = plan->append(text, *bill, DinerText::as_null, [&](std::size_t extra, std::string& out) {
    if (extra == 0) return append_json_float(out, sub_total);
    append_json_int(out, item_count);
  });
  RETURN_IF_ERROR(written);
  return text;
}

// ---- Views read back ---------------------------------------------------------------------

std::expected<TabDto, std::string> load_tab_dto(Connection& conn, std::string_view tab_id) {
  return read_back<TabDto>(load_tab_view_text(conn, tab_id));
}

std::expected<BillDto, std::string> load_bill_dto(Connection& conn, std::string_view bill_id) {
  return read_back<BillDto>(load_bill_view_text(conn, bill_id));
}

// ---- Sums over Json views ----------------------------------------------------------------

namespace {

double number_member(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  return value.is_number() ? value.get<double>() : 0;
}

bool on_bill(const Json& item, std::string_view bill_id) {
  if (!item.is_object()) return false;
  auto found = item.find("billId");
  return found != item.end() && found->is_string() && found->get_ref<const std::string&>() == bill_id;
}

}  // namespace

double item_net_amount(const Json& item) {
  return number_member(item, "lineTotal") - number_member(item, "discountAmount");
}

double items_subtotal(const std::vector<Json>& items) {
  double sum = -0.0;
  for (const Json& item : items) sum += item_net_amount(item);
  return sum;
}

double bill_items_subtotal(const std::vector<Json>& items, std::string_view bill_id) {
  double sum = -0.0;
  for (const Json& item : items) {
    if (on_bill(item, bill_id)) sum += item_net_amount(item);
  }
  return sum;
}

std::int64_t bill_item_count(const std::vector<Json>& items, std::string_view bill_id) {
  std::int64_t count = 0;
  for (const Json& item : items) count += on_bill(item, bill_id) ? 1 : 0;
  return count;
}

Json amount_json(double amount) { return std::isfinite(amount) ? Json(amount) : Json(nullptr); }

}  // namespace tavolin::server
