// Rearranging tabs over the running till, as paired tablets do it: replacing
// a tab's allergen notices and an item's allergen overrides, moving a tab to
// another table and splitting items off into a new tab, with the refusals of
// each, the rollback of a change the database refuses half-way, and several
// tablets racing for the same items or the same tab.
#include "support/venue_till.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace tavolin::testing {
namespace {

// Beside the venue of support/venue.h:
//   tab-a   also a booking, a staff member, event pricing, a campaign visit,
//           notes and table-8 joined to it; its kitchen request is 'Ready'
//   item-2  one allergen override of its own
//   tab-c   diners, an empty text as its joined tables, one notice and one
//           item (item-c, on bill-3)
//   tab-o   open on table-4 with table-5 joined
//   tab-x   closed, on table-6 with table-7 joined
//   tab-k   its kitchen request is 'Processing'; item-k
//   tab-p   item-p on the paid bill-p, item-g on a bill that is gone
//   tab-e   open and empty
constexpr std::string_view kRearrangeSql = R"sql(
INSERT INTO tables (id, name, capacity, is_active) VALUES
  ('table-4', 'Table 4', 2, 1), ('table-5', 'Table 5', 2, 1), ('table-6', 'Table 6', 2, 1),
  ('table-7', 'Table 7', 2, 1), ('table-8', 'Table 8', 2, 1);
UPDATE tabs SET booking_id = 'bk-1', pos_staff_member_id = 'st-1', use_event_pricing = 1,
                campaign_visit_id = 'cv-1', notes = 'Window', linked_table_ids = '["table-8"]'
WHERE id = 'tab-a';
INSERT INTO kitchen_requests (tab_id, status) VALUES ('tab-a', 'Ready');
INSERT INTO tab_item_allergen_overrides (id, tab_item_id, allergen_id, allergen_name,
                                         allergen_code, allergen_icon, allergen_colour)
VALUES ('ov-2', 'item-2', 'al-3', 'Milk', 'MI', 'milk', '#fff');

UPDATE tabs SET diners_json = '[{"id":"d7","name":"Di"}]', linked_table_ids = ''
WHERE id = 'tab-c';
INSERT INTO tab_allergen_notices (id, tab_id, allergen_id, allergen_name, allergen_code,
                                  allergen_icon, allergen_colour, custom_note)
VALUES ('n-c', 'tab-c', 'al-1', 'Gluten', 'GL', 'wheat', '#fa0', NULL);
INSERT INTO tab_items (id, tab_id, name, line_total, created_at, bill_id)
VALUES ('item-c', 'tab-c', 'Tea', 3, '2026-01-01T13:02:00+00:00', 'bill-3');

INSERT INTO tabs (id, table_id, staff_name, status, created_at, updated_at, linked_table_ids)
VALUES ('tab-o', 'table-4', 'Ola', 'Open', '2026-01-01T14:00:00+00:00',
        '2026-01-01T14:00:00+00:00', '["table-5"]');
INSERT INTO tabs (id, table_id, staff_name, status, created_at, updated_at, linked_table_ids)
VALUES ('tab-x', 'table-6', 'Xu', 'Closed', '2026-01-01T10:00:00+00:00',
        '2026-01-01T10:30:00+00:00', '["table-7"]');

INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-k', 'Kim', 'Open', '2026-01-01T15:00:00+00:00', '2026-01-01T15:00:00+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at)
VALUES ('item-k', 'tab-k', 'Stew', 8, '2026-01-01T15:01:00+00:00');
INSERT INTO kitchen_requests (tab_id, status) VALUES ('tab-k', 'Processing');

INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-p', 'Pat', 'Open', '2026-01-01T16:00:00+00:00', '2026-01-01T16:00:00+00:00');
INSERT INTO bills (id, tab_id, name, status, created_at, updated_at)
VALUES ('bill-p', 'tab-p', 'Bill 1', 'Paid', '2026-01-01T16:01:00+00:00',
        '2026-01-01T16:01:00+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at, bill_id)
VALUES ('item-p', 'tab-p', 'Pie', 6, '2026-01-01T16:02:00+00:00', 'bill-p');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at, bill_id)
VALUES ('item-g', 'tab-p', 'Gin', 7, '2026-01-01T16:03:00+00:00', 'bill-gone');

INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-e', 'Eve', 'Open', '2026-01-01T17:00:00+00:00', '2026-01-01T17:00:00+00:00');
)sql";

constexpr std::string_view kKitchenText =
    "Conflict: kitchen delivery is in progress; wait before editing items";
constexpr std::string_view kClosedText = "This tab has been closed on another device.";
constexpr std::string_view kSoldOut =
    "Item sold out or insufficient portions. Check availability at the till.";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A paired tablet that speaks from a loopback address of its own.
class TabRearrange : public VenueTill {
 protected:
  std::string extra_sql() const override { return std::string(kRearrangeSql); }

  // Every row the routes here could touch, to show that a refusal left
  // everything as it was.
  Json snapshot() {
    Json all = Json::array();
    for (const char* table : {"tabs", "tab_items", "bills", "tab_allergen_notices",
                              "tab_item_allergen_overrides", "pos_audit_events"})
      all.push_back(db().rows("SELECT * FROM " + std::string(table) + " ORDER BY id"));
    return all;
  }

  Json rows_of(const std::vector<std::string>& statements) {
    Json all = Json::array();
    for (const auto& sql : statements) all.push_back(db().rows(sql));
    return all;
  }
};

// ---------------------------------------------------------------------------
// Allergen notices and item allergen overrides

// One route that replaces a list: where its rows are, how to put a row back
// into the list before a case, and what it must leave alone.
struct ListRoute {
  std::string target;
  std::string key;
  std::string rows_sql;  // id first, then the element's values
  std::string seed_sql;
  std::vector<std::string> untouched_sql;
  bool has_note;
  Json (*in_view)(const Json& tab_view);
};

const ListRoute kNoticesRoute = {
    "/api/tabs/tab-a/allergen-notices",
    "notices",
    "SELECT id, allergen_id, allergen_name, allergen_code, allergen_icon, allergen_colour, "
    "custom_note FROM tab_allergen_notices WHERE tab_id = 'tab-a' ORDER BY rowid",
    "DELETE FROM tab_allergen_notices WHERE tab_id = 'tab-a';"
    "INSERT INTO tab_allergen_notices (id, tab_id, allergen_id, allergen_name, allergen_code,"
    " allergen_icon, allergen_colour, custom_note)"
    " VALUES ('seed', 'tab-a', 'al-9', 'Seed', 'SE', 'seed', '#000', 'Old')",
    {"SELECT * FROM tab_allergen_notices WHERE tab_id != 'tab-a' ORDER BY id",
     "SELECT * FROM tab_item_allergen_overrides ORDER BY id", "SELECT * FROM tabs ORDER BY id",
     "SELECT * FROM tab_items ORDER BY id"},
    true,
    [](const Json& view) { return view.at("allergenNotices"); },
};

const ListRoute kOverridesRoute = {
    "/api/tabs/tab-a/items/item-1/allergen-overrides",
    "overrides",
    "SELECT id, allergen_id, allergen_name, allergen_code, allergen_icon, allergen_colour "
    "FROM tab_item_allergen_overrides WHERE tab_item_id = 'item-1' ORDER BY rowid",
    "DELETE FROM tab_item_allergen_overrides WHERE tab_item_id = 'item-1';"
    "INSERT INTO tab_item_allergen_overrides (id, tab_item_id, allergen_id, allergen_name,"
    " allergen_code, allergen_icon, allergen_colour)"
    " VALUES ('seed', 'item-1', 'al-9', 'Seed', 'SE', 'seed', '#000')",
    {"SELECT * FROM tab_item_allergen_overrides WHERE tab_item_id != 'item-1' ORDER BY id",
     "SELECT * FROM tab_allergen_notices ORDER BY id", "SELECT * FROM tabs ORDER BY id",
     "SELECT * FROM tab_items ORDER BY id"},
    false,
    [](const Json& view) {
      for (const Json& item : view.at("items"))
        if (item.at("id") == "item-1") return item.at("allergenOverrides");
      return Json();
    },
};

// A body, where "@key" stands for the route's key and "@Key" for it with a
// capital, and the rows it leaves: allergen id, name, code, icon, colour and
// note (the overrides have no note).
struct ListCase {
  const char* name;
  const char* body;
  const char* rows;
};

constexpr const char* kFullList = R"({"@key":[
  {"allergenId":"al-1","allergenName":"Gluten","allergenCode":"GL","allergenIcon":"wheat",
   "allergenColour":"#fa0","customNote":"Coeliac"},
  {"allergenId":"al-3","allergenName":"Milk","allergenCode":"MI","allergenIcon":"milk",
   "allergenColour":"#fff"},
  {"allergenId":"al-1","allergenName":"Gluten","allergenCode":"GL","allergenIcon":"wheat",
   "allergenColour":"#fa0","customNote":""}]})";
constexpr const char* kFullRows = R"([["al-1","Gluten","GL","wheat","#fa0","Coeliac"],
  ["al-3","Milk","MI","milk","#fff",null],["al-1","Gluten","GL","wheat","#fa0",""]])";

const ListCase kListCases[] = {
    {"elements in order, duplicates kept", kFullList, kFullRows},
    {"the same list again", kFullList, kFullRows},
    {"values of other types",
     R"({"@key":[{"allergenId":7,"allergenName":"Milk","allergenCode":true,"allergenIcon":null,
                  "allergenColour":{"hex":"#fff"},"customNote":3},
                 {"allergenId":["al-1"],"customNote":null},
                 {"allergenName":"Soy","customNote":[]}]})",
     R"([["","Milk","","","",null],["","","","","",null],["","Soy","","","",null]])"},
    {"elements that are not objects", R"({"@key":["al-1",5,null,[],true]})",
     R"([["","","","","",null],["","","","","",null],["","","","","",null],
         ["","","","","",null],["","","","","",null]])"},
    {"other keys ignored",
     R"({"id":"x","tabId":"tab-c","@key":[{"id":"mine","tabId":"tab-c","tabItemId":"item-2",
        "allergenId":"al-2","allergenName":"Nuts","allergenCode":"NU","allergenIcon":"nut",
        "allergenColour":"#a50","customNote":"Mild","extra":1}]})",
     R"([["al-2","Nuts","NU","nut","#a50","Mild"]])"},
    {"an empty list", R"({"@key":[]})", "[]"},
    {"no key", "{}", "[]"},
    {"the key with a capital", R"({"@Key":[{"allergenId":"al-1"}]})", "[]"},
    {"null", R"({"@key":null})", "[]"},
    {"an object", R"({"@key":{"0":{"allergenId":"al-1"}}})", "[]"},
    {"a text", R"({"@key":"al-1"})", "[]"},
    {"a number", R"({"@key":1})", "[]"},
    {"a boolean", R"({"@key":true})", "[]"},
    {"a body that is an array", R"([{"@key":[{"allergenId":"al-1"}]}])", "[]"},
    {"a body that is a text", R"("@key")", "[]"},
};

TEST_F(TabRearrange, AllergenListsAreReplacedByWhatTheBodyReadsAs) {
  std::set<std::string> ids;  // every row of every replacement gets a new one
  for (const ListRoute* route : {&kNoticesRoute, &kOverridesRoute}) {
    const Json untouched = rows_of(route->untouched_sql);
    std::string capital = route->key;
    capital[0] = static_cast<char>(std::toupper(capital[0]));
    for (const ListCase& c : kListCases) {
      SCOPED_TRACE(route->key + ": " + c.name);
      db().exec(route->seed_sql);
      const std::string body = replace_all(replace_all(c.body, "@key", route->key), "@Key", capital);
      const auto reply = api("PUT", route->target, body.c_str());
      EXPECT_EQ(reply.status, 200u) << reply.body;
      EXPECT_EQ(reply.body, "");
      expect_events({{"TabUpdated", "tab-a"}});

      Json values = Json::array();
      for (Json row : db().rows(route->rows_sql)) {
        const std::string id = row[0].get<std::string>();
        EXPECT_TRUE(is_uuid_v4(id)) << id;
        EXPECT_TRUE(ids.insert(id).second) << "row id used twice: " << id;
        row.erase(0);
        values.push_back(std::move(row));
      }
      Json expected = Json::parse(c.rows);
      if (!route->has_note)
        for (Json& row : expected) row.erase(row.size() - 1);
      EXPECT_EQ(values, expected);
      // The tab's updated_at included: these lists do not stamp the tab.
      EXPECT_EQ(rows_of(route->untouched_sql), untouched);
      EXPECT_EQ(route->in_view(tab_view("tab-a")).size(), expected.size());
    }
  }
}

// ---------------------------------------------------------------------------
// Moving a tab

struct MoveCase {
  const char* name;
  const char* body;
  Json table;
};

TEST_F(TabRearrange, MoveSetsTheTableAndStampsTheTabOnly) {
  const MoveCase cases[] = {
      {"its own table", R"({"tableId":"table-1"})", "table-1"},
      {"a free table", R"({"tableId":"table-2"})", "table-2"},
      {"where a closed tab sat", R"({"tableId":"table-6"})", "table-6"},
      {"joined to a closed tab", R"({"tableId":"table-7"})", "table-7"},
      {"joined to this tab only", R"({"tableId":"table-8"})", "table-8"},
      {"no tableId", "{}", nullptr},
      {"tableId null", R"({"tableId":null})", nullptr},
      {"tableId a number", R"({"tableId":4})", nullptr},
      {"a body that is not an object", R"(["table-2"])", nullptr},
  };
  const std::string rest_sql =
      "SELECT id, table_name, staff_name, status, guest_count, notes, created_at, closed_at, "
      "discount_type, discount_value, diners_json, booking_id, use_event_pricing, "
      "pos_staff_member_id, discount_amount, linked_table_ids, campaign_visit_id "
      "FROM tabs WHERE id = 'tab-a'";
  const std::vector<std::string> others_sql = {
      "SELECT * FROM tabs WHERE id != 'tab-a' ORDER BY id", "SELECT * FROM tab_items ORDER BY id",
      "SELECT * FROM bills ORDER BY id", "SELECT * FROM tab_allergen_notices ORDER BY id"};
  const Json rest = db().rows(rest_sql);
  const Json others = rows_of(others_sql);
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    db().exec(
        "UPDATE tabs SET table_id = 'table-1', updated_at = '2026-01-01T12:05:00+00:00' "
        "WHERE id = 'tab-a'");
    const auto reply = api("POST", "/api/tabs/tab-a/move", c.body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    expect_events({{"TabUpdated", "tab-a"}});
    EXPECT_EQ(Json::parse(reply.body), tab_view("tab-a"));
    EXPECT_EQ(Json::parse(reply.body).at("tableId"), c.table);

    EXPECT_EQ(db_value("SELECT table_id FROM tabs WHERE id = 'tab-a'"), c.table);
    const std::string stamp = db_value("SELECT updated_at FROM tabs WHERE id = 'tab-a'").get<std::string>();
    EXPECT_TRUE(is_utc_time(stamp)) << stamp;
    EXPECT_NE(stamp, "2026-01-01T12:05:00+00:00");
    EXPECT_EQ(db().rows(rest_sql), rest);
    EXPECT_EQ(rows_of(others_sql), others);
  }
}

// ---------------------------------------------------------------------------
// Splitting a tab

struct SplitCase {
  const char* source;
  const char* body;
  std::vector<std::string> moved;
};

const Json* find_item(const Json& view, const std::string& id) {
  for (const Json& item : view.at("items"))
    if (item.at("id") == id) return &item;
  return nullptr;
}

TEST_F(TabRearrange, SplitMovesTheItemsToANewTabThatInheritsTheSource) {
  const SplitCase cases[] = {
      // Duplicates and elements that are not texts: item-1 once, item-2 stays.
      {"tab-a", R"({"itemIds":["item-1","item-1",7,null]})", {"item-1"}},
      // Every live item, from a tab without table, guest count or pricing.
      {"tab-c", R"({"itemIds":["item-c"],"tableId":"table-2"})", {"item-c"}},
  };
  const std::string inherited =
      "SELECT table_id, staff_name, pos_staff_member_id, booking_id, use_event_pricing, "
      "campaign_visit_id, guest_count, diners_json FROM tabs WHERE id = ";
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string source = c.source;
    const std::string quoted = "'" + source + "'";
    const Json source_before = tab_view(source);
    const Json inherited_before = db().rows(inherited + quoted);
    const Json source_row = db().rows("SELECT * FROM tabs WHERE id = " + quoted);
    const std::string kept_sql = "SELECT id FROM tab_items WHERE tab_id = " + quoted + " ORDER BY id";
    Json kept = Json::array();
    for (const Json& row : db().rows(kept_sql))
      if (std::find(c.moved.begin(), c.moved.end(), row[0]) == c.moved.end()) kept.push_back(row);
    const std::string bills_sql = "SELECT * FROM bills WHERE tab_id = " + quoted + " ORDER BY id";
    const Json bills = db().rows(bills_sql);
    const Json notices =
        db().rows("SELECT * FROM tab_allergen_notices WHERE tab_id = " + quoted + " ORDER BY id");

    const auto reply = api("POST", "/api/tabs/" + source + "/split", c.body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const Json view = Json::parse(reply.body);
    const std::string fresh = view.at("id").get<std::string>();
    const std::string fresh_quoted = "'" + fresh + "'";
    EXPECT_TRUE(is_uuid_v4(fresh)) << fresh;
    expect_events({{"TabUpdated", source}, {"TabOpened", fresh}});
    EXPECT_EQ(view, tab_view(fresh));

    // The new tab.
    EXPECT_EQ(db().rows(inherited + fresh_quoted), inherited_before);
    EXPECT_EQ(db().rows("SELECT status, discount_type, discount_value, discount_amount, notes, "
                        "linked_table_ids FROM tabs WHERE id = " +
                        fresh_quoted),
              Json::parse(R"([["Open","None",0,0,null,null]])"));
    EXPECT_EQ(view.at("bills"), Json::array());
    EXPECT_EQ(view.at("allergenNotices"), Json::array());
    const Json times = db().rows(
        "SELECT n.created_at, n.updated_at, s.updated_at FROM tabs n, "
        "tabs s WHERE n.id = " +
        fresh_quoted + " AND s.id = " + quoted)[0];
    EXPECT_TRUE(is_utc_time(times[0].get<std::string>())) << times;
    EXPECT_EQ(times[1], times[0]);
    EXPECT_EQ(times[2], times[0]);

    // The moved items: off their bill, everything else follows them.
    ASSERT_EQ(view.at("items").size(), c.moved.size());
    for (const std::string& id : c.moved) {
      SCOPED_TRACE(id);
      EXPECT_EQ(db().rows("SELECT tab_id, bill_id FROM tab_items WHERE id = '" + id + "'"),
                Json::array({Json::array({fresh, nullptr})}));
      const Json* before = find_item(source_before, id);
      const Json* after = find_item(view, id);
      ASSERT_TRUE(before && after);
      Json expected = *before;
      expected["tabId"] = fresh;
      expected["billId"] = nullptr;
      EXPECT_EQ(*after, expected);
    }

    // The source: open, with what was not moved, its bills, notices and diners.
    EXPECT_EQ(db().rows(kept_sql), kept);
    EXPECT_EQ(db_value("SELECT status FROM tabs WHERE id = " + quoted), "Open");
    EXPECT_EQ(db().rows(inherited + quoted), inherited_before);
    EXPECT_EQ(db().rows(bills_sql), bills);
    EXPECT_EQ(db().rows("SELECT * FROM tab_allergen_notices WHERE tab_id = " + quoted + " ORDER BY id"),
              notices);
    EXPECT_NE(db().rows("SELECT * FROM tabs WHERE id = " + quoted), source_row);
  }
}

// ---------------------------------------------------------------------------
// Refusals of all four routes

struct Refusal {
  const char* method;
  const char* target;
  const char* body;
  unsigned status;
  std::string_view text;
};

constexpr const char* kOneNotice =
    R"({"notices":[{"allergenId":"al-3","allergenName":"Milk","allergenCode":"MI",
        "allergenIcon":"milk","allergenColour":"#fff"}]})";
constexpr const char* kOneOverride =
    R"({"overrides":[{"allergenId":"al-3","allergenName":"Milk","allergenCode":"MI",
        "allergenIcon":"milk","allergenColour":"#fff"}]})";
constexpr std::string_view kItemText = "Not found: item on this tab";
constexpr std::string_view kPaidText = "Conflict: this bill is already paid";
constexpr std::string_view kNoBillText = "Not found: bill on this tab";
constexpr std::string_view kOccupiedText = "Conflict: destination table is now occupied";
constexpr std::string_view kNoTableText = "Not found: destination table";
constexpr std::string_view kGuardClosedText = "Conflict: this tab has been closed on another device";

const Refusal kRefusals[] = {
    {"PUT", "/api/tabs/tab-b/allergen-notices", kOneNotice, 409, kClosedText},
    {"PUT", "/api/tabs/tab-z/allergen-notices", kOneNotice, 404, "Not found"},

    {"PUT", "/api/tabs/tab-b/items/item-9/allergen-overrides", kOneOverride, 409, kClosedText},
    {"PUT", "/api/tabs/tab-z/items/item-1/allergen-overrides", kOneOverride, 404, "Not found"},
    {"PUT", "/api/tabs/tab-a/items/item-3/allergen-overrides", kOneOverride, 404, kItemText},
    {"PUT", "/api/tabs/tab-a/items/item-9/allergen-overrides", kOneOverride, 404, kItemText},
    {"PUT", "/api/tabs/tab-a/items/item-z/allergen-overrides", kOneOverride, 404, kItemText},
    {"PUT", "/api/tabs/tab-k/items/item-k/allergen-overrides", kOneOverride, 409, kKitchenText},
    {"PUT", "/api/tabs/tab-k/items/item-z/allergen-overrides", kOneOverride, 409, kKitchenText},
    {"PUT", "/api/tabs/tab-p/items/item-p/allergen-overrides", kOneOverride, 409, kPaidText},
    {"PUT", "/api/tabs/tab-p/items/item-g/allergen-overrides", kOneOverride, 404, kNoBillText},

    {"POST", "/api/tabs/tab-a/move", R"({"tableId":"table-4"})", 409, kOccupiedText},
    {"POST", "/api/tabs/tab-a/move", R"({"tableId":"table-5"})", 409, kOccupiedText},
    {"POST", "/api/tabs/tab-a/move", R"({"tableId":"table-3"})", 404, kNoTableText},
    {"POST", "/api/tabs/tab-a/move", R"({"tableId":"table-z"})", 404, kNoTableText},
    {"POST", "/api/tabs/tab-a/move", R"({"tableId":""})", 404, kNoTableText},
    {"POST", "/api/tabs/tab-b/move", R"({"tableId":"table-z"})", 409, kGuardClosedText},
    {"POST", "/api/tabs/tab-b/move", "{}", 409, kGuardClosedText},
    {"POST", "/api/tabs/tab-z/move", R"({"tableId":"table-2"})", 404, "Not found: tab"},

    {"POST", "/api/tabs/tab-b/split", R"({"itemIds":[]})", 409, kClosedText},
    {"POST", "/api/tabs/tab-b/split", R"({"itemIds":["item-9"]})", 409, kClosedText},
    {"POST", "/api/tabs/tab-z/split", R"({"itemIds":["item-1"]})", 404, "Not found"},
    {"POST", "/api/tabs/tab-a/split", R"({"itemIds":[]})", 400, "No item IDs provided"},
    {"POST", "/api/tabs/tab-a/split", "{}", 400, "No item IDs provided"},
    {"POST", "/api/tabs/tab-a/split", R"({"itemIds":"item-1"})", 400, "No item IDs provided"},
    {"POST", "/api/tabs/tab-a/split", R"({"itemIds":[1,null,{"id":"item-1"}]})", 400, "No item IDs provided"},
    {"POST", "/api/tabs/tab-a/split", R"(["item-1"])", 400, "No item IDs provided"},
    {"POST", "/api/tabs/tab-a/split", R"({"itemIds":["item-2","item-9"]})", 404, kItemText},
    {"POST", "/api/tabs/tab-a/split", R"({"itemIds":["item-1","item-3"]})", 404, kItemText},
    {"POST", "/api/tabs/tab-k/split", R"({"itemIds":["item-k"]})", 409, kKitchenText},
    {"POST", "/api/tabs/tab-p/split", R"({"itemIds":["item-p"]})", 409, kPaidText},
    {"POST", "/api/tabs/tab-p/split", R"({"itemIds":["item-g"]})", 404, kNoBillText},
};

TEST_F(TabRearrange, RefusalsChangeAndAnnounceNothing) {
  const Json before = snapshot();
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const auto reply = api(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, error_body(c.text));
    EXPECT_EQ(snapshot(), before);
  }
  expect_no_events();
}

// The checks that come before the writer lock answer while the till's own
// interface holds it (a route that waited for it would run into the
// client's guard time-out instead).
TEST_F(TabRearrange, PreChecksAnswerWhileTheInterfaceHoldsTheWriterLock) {
  const Refusal cases[] = {
      {"PUT", "/api/tabs/tab-b/allergen-notices", kOneNotice, 409, kClosedText},
      {"PUT", "/api/tabs/tab-z/allergen-notices", kOneNotice, 404, "Not found"},
      {"PUT", "/api/tabs/tab-b/items/item-9/allergen-overrides", kOneOverride, 409, kClosedText},
      {"POST", "/api/tabs/tab-b/split", R"({"itemIds":[]})", 409, kClosedText},
      {"POST", "/api/tabs/tab-a/split", R"({"itemIds":[]})", 400, "No item IDs provided"},
  };
  auto held = till().call("db_write_lock_acquire");
  ASSERT_TRUE(held) << held.error();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = api(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, error_body(c.text));
  }
  auto released = till().call("db_write_lock_release");
  ASSERT_TRUE(released) << released.error();
}

// ---------------------------------------------------------------------------
// A change the database refuses half-way leaves nothing behind

constexpr std::string_view kRefusingSql = R"sql(
INSERT INTO tables (id, name, capacity, is_active) VALUES
  ('table-9', 'Table 9', 2, 1), ('table-10', 'Table 10', 2, 1);
INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-f', 'Fay', 'Open', '2026-01-01T18:00:00+00:00', '2026-01-01T18:00:00+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at)
VALUES ('item-f', 'tab-f', 'Fig', 4, '2026-01-01T18:01:00+00:00');
INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-g', 'Gus', 'Open', '2026-01-01T19:00:00+00:00', '2026-01-01T19:00:00+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at)
VALUES ('item-h', 'tab-g', 'Ham', 5, '2026-01-01T19:01:00+00:00');

CREATE TRIGGER refuse_notice BEFORE INSERT ON tab_allergen_notices
WHEN NEW.allergen_name = 'boom' BEGIN SELECT RAISE(ABORT, 'boom refused'); END;
CREATE TRIGGER sold_out_notice BEFORE INSERT ON tab_allergen_notices
WHEN NEW.allergen_name = 'gone' BEGIN SELECT RAISE(ABORT, 'Unavailable: gone'); END;
CREATE TRIGGER refuse_override BEFORE INSERT ON tab_item_allergen_overrides
WHEN NEW.allergen_name = 'boom' BEGIN SELECT RAISE(ABORT, 'boom refused'); END;
CREATE TRIGGER sold_out_move BEFORE UPDATE OF tab_id ON tab_items
WHEN OLD.id = 'item-2' BEGIN SELECT RAISE(ABORT, 'Unavailable: Meal deal'); END;
CREATE TRIGGER refuse_new_tab BEFORE INSERT ON tabs
WHEN NEW.staff_name = 'Fay' BEGIN SELECT RAISE(ABORT, 'Unavailable: no new tab for Fay'); END;
CREATE TRIGGER sold_out_diners BEFORE UPDATE OF diners_json ON tabs
WHEN NEW.staff_name = 'Cy' BEGIN SELECT RAISE(ABORT, 'Unavailable: no seats for Cy'); END;
CREATE TRIGGER refuse_diners BEFORE UPDATE OF diners_json ON tabs
WHEN NEW.staff_name = 'Gus' BEGIN SELECT RAISE(ABORT, 'diners refused'); END;
CREATE TRIGGER sold_out_table BEFORE UPDATE OF table_id ON tabs
WHEN NEW.table_id = 'table-9' BEGIN SELECT RAISE(ABORT, 'Unavailable: table-9 is being laid'); END;
CREATE TRIGGER refuse_table BEFORE UPDATE OF table_id ON tabs
WHEN NEW.table_id = 'table-10' BEGIN SELECT RAISE(ABORT, 'table refused'); END;
)sql";

class TabRearrangeRefused : public TabRearrange {
 protected:
  std::string extra_sql() const override { return std::string(kRearrangeSql) + std::string(kRefusingSql); }
};

struct Failure {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  unsigned status;
  std::string_view text;
  bool verbatim;  // the database's own text, somewhere in the answer's text
};

TEST_F(TabRearrangeRefused, AFailedStatementRollsTheWholeChangeBack) {
  const Failure cases[] = {
      {"a notice after one that was written", "PUT", "/api/tabs/tab-a/allergen-notices",
       R"({"notices":[{"allergenName":"Milk"},{"allergenName":"boom"}]})", 500, "boom refused", true},
      // The lists answer their own failures: a sold-out text stays a 500.
      {"a sold-out notice", "PUT", "/api/tabs/tab-a/allergen-notices",
       R"({"notices":[{"allergenName":"Milk"},{"allergenName":"gone"}]})", 500, "Unavailable: gone", true},
      {"an override after one that was written", "PUT", "/api/tabs/tab-a/items/item-1/allergen-overrides",
       R"({"overrides":[{"allergenName":"Milk"},{"allergenName":"boom"}]})", 500, "boom refused", true},
      {"split: moving the items", "POST", "/api/tabs/tab-a/split", R"({"itemIds":["item-1","item-2"]})", 500,
       "Unavailable: Meal deal", true},
      {"split: the new tab", "POST", "/api/tabs/tab-f/split", R"({"itemIds":["item-f"]})", 500,
       "Unavailable: no new tab for Fay", true},
      {"split: copying the diners, sold out", "POST", "/api/tabs/tab-c/split", R"({"itemIds":["item-c"]})",
       409, kSoldOut, false},
      {"split: copying the diners", "POST", "/api/tabs/tab-g/split", R"({"itemIds":["item-h"]})", 500,
       "Unable to save changes on the host", false},
      {"move, sold out", "POST", "/api/tabs/tab-a/move", R"({"tableId":"table-9"})", 409, kSoldOut, false},
      {"move", "POST", "/api/tabs/tab-a/move", R"({"tableId":"table-10"})", 500,
       "Unable to save changes on the host", false},
  };
  const Json before = snapshot();
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = api(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.verbatim) {
      const Json body = Json::parse(reply.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << reply.body;
      EXPECT_EQ(body.value("message", ""), body.value("error", "-"));
      EXPECT_NE(body.value("error", "").find(c.text), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.body, error_body(c.text));
    }
    EXPECT_EQ(snapshot(), before);
  }
  expect_no_events();
}

// ---------------------------------------------------------------------------
// Tablets racing

TEST_F(TabRearrange, OfEightSimultaneousSplitsOneTakesTheItems) {
  const auto tablets = pair_tablets(8);
  const auto tabs_before = db_value("SELECT COUNT(*) FROM tabs");
  const auto replies = race(tablets, "POST", "/api/tabs/tab-a/split", R"({"itemIds":["item-1","item-2"]})");
  std::vector<std::string> fresh;
  for (const auto& reply : replies) {
    if (reply.status == 200) {
      fresh.push_back(Json::parse(reply.body).at("id").get<std::string>());
    } else {
      EXPECT_EQ(reply.status, 404u);
      EXPECT_EQ(reply.body, error_body(kItemText));
    }
  }
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM tabs"), tabs_before.get<int>() + 1);
  EXPECT_EQ(db().rows("SELECT DISTINCT tab_id FROM tab_items WHERE id IN ('item-1', 'item-2')"),
            Json::array({Json::array({fresh[0]})}));
  expect_events({{"TabUpdated", "tab-a"}, {"TabOpened", fresh[0]}});
  expect_no_events();
}

TEST_F(TabRearrange, OfEightSimultaneousClosesOneClosesTheTab) {
  const auto tablets = pair_tablets(8);
  const auto replies = race(tablets, "DELETE", "/api/tabs/tab-e", "");
  int closed = 0;
  for (const auto& reply : replies) {
    if (reply.status == 204) {
      ++closed;
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(reply.status, 409u);
      EXPECT_EQ(reply.body, error_body(kGuardClosedText));
    }
  }
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(db().rows("SELECT kind, order_id FROM pos_audit_events"),
            Json::parse(R"([["TabCleared","tab-e"]])"));
  EXPECT_EQ(db_value("SELECT status FROM tabs WHERE id = 'tab-e'"), "Closed");
  expect_events({{"TabClosed", "tab-e"}});
  expect_no_events();
}

}  // namespace
}  // namespace tavolin::testing
