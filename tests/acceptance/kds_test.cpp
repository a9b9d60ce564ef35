// Kitchen display screens over the running till: the ticket list with its
// lines in course order and their extras, written exactly as displays read
// it; failures that never show tickets without their lines; the line
// statuses and the ticket status that follows them, bumps, and the order of
// the events displays receive.
#include "support/venue_till.h"

#include <gtest/gtest.h>

namespace tavolin::testing {
namespace {

// kt-early  InProgress 10:00: e-main (course 2, two extras), e-start (course
//           1, one extra), e-side (course 1, voided, a diner)
// kt-late   New 10:05: l-bad (a diner text that is not JSON), l-ok
// kt-ready  Ready 10:10, no lines
// kt-bumped Bumped 09:00, b-1 Fired; kt-odd 'Done' 09:30
// kt-s      New 11:00: s-a, s-b Fired; kt-v New 11:30: v-a Fired, v-b voided
constexpr std::string_view kKdsSql = R"sql(
INSERT INTO kds_tickets (id, tab_id, order_number, table_name, staff_name, status,
                         allergen_notices_json, created_at, updated_at) VALUES
  ('kt-late', 'tab-a', 'Table 1', 'Table 1', 'Ana', 'New', NULL, '2026-01-01T10:05:00.000Z', '2026-01-01T10:05:00.000Z'),
  ('kt-early', 'tab-a', 'Table 1', 'Table 1', 'Ana', 'InProgress', '[{"allergenId":"al-2"}]',
   '2026-01-01T10:00:00.000Z', '2026-01-01T10:01:00.000Z'),
  ('kt-ready', NULL, 'Tab', NULL, NULL, 'Ready', NULL, '2026-01-01T10:10:00.000Z', '2026-01-01T10:10:00.000Z'),
  ('kt-bumped', NULL, 'Tab', NULL, NULL, 'Bumped', NULL, '2026-01-01T09:00:00.000Z', '2026-01-01T09:00:00.000Z'),
  ('kt-odd', NULL, 'Tab', NULL, NULL, 'Done', NULL, '2026-01-01T09:30:00.000Z', '2026-01-01T09:30:00.000Z'),
  ('kt-s', NULL, 'Tab', NULL, NULL, 'New', NULL, '2026-01-01T11:00:00.000Z', '2026-01-01T11:00:00.000Z'),
  ('kt-v', NULL, 'Tab', NULL, NULL, 'New', NULL, '2026-01-01T11:30:00.000Z', '2026-01-01T11:30:00.000Z');
INSERT INTO kds_ticket_items (id, kds_ticket_id, tab_item_id, product_name, quantity,
                              course_group_sort_order, is_voided, diner_json, make_without_json,
                              fired_at) VALUES
  ('e-main', 'kt-early', 'item-1', 'Steak', 2, 2, 0, NULL, '[{"allergenId":"al-1"}]', '2026-01-01T10:00:00.000Z'),
  ('e-start', 'kt-early', NULL, 'Soup', 1, 1, 0, NULL, NULL, NULL),
  ('e-side', 'kt-early', NULL, 'Salad', 1, 1, 1, '{"id":"d1","name":"Bo"}', NULL, NULL),
  ('l-bad', 'kt-late', NULL, 'Tea', 1, 0, 0, 'not json', NULL, NULL),
  ('l-ok', 'kt-late', NULL, 'Cake', 1, 0, 0, NULL, NULL, NULL),
  ('b-1', 'kt-bumped', NULL, 'Pie', 1, 0, 0, NULL, NULL, NULL),
  ('s-a', 'kt-s', NULL, 'Fish', 1, 0, 0, NULL, NULL, '2026-01-01T11:00:00.000Z'),
  ('s-b', 'kt-s', NULL, 'Chips', 1, 0, 0, NULL, NULL, '2026-01-01T11:00:00.000Z'),
  ('v-a', 'kt-v', NULL, 'Fish', 1, 0, 0, NULL, NULL, NULL),
  ('v-b', 'kt-v', NULL, 'VOID: Chips', 1, 0, 1, NULL, NULL, NULL);
INSERT INTO kds_ticket_item_extras (id, kds_ticket_item_id, name, category_name, quantity) VALUES
  ('x-1', 'e-main', 'Pepper sauce', 'Sauces', 1),
  ('x-2', 'e-main', 'Chips', 'Side', 2),
  ('x-3', 'e-start', 'Bread', '', 1);
)sql";

// The five refused values in OnlyTheThreeStatusesOfAKnownLineAreAccepted must all answer with
// exactly this text, so a change of wording on either side fails that test.
constexpr std::string_view kInvalidStatusText = "Invalid status. Must be Fired, Preparing, or Ready.";

// Builds the JSON expected for one ticket. The list is compared as text, so a key with no value
// must still be present as null. The keys left out here (order number, table, staff, tab, status
// and the two times) must come from `fields` or be set by the caller. The seed sets neither
// orderType nor priority, so "DineIn" and 0 are what a row without them must read as.
Json ticket(std::string id, Json fields, Json items) {
  Json t = {{"activeCourseGroupId", nullptr},
            {"allergenNoticesJson", nullptr},
            {"customerName", nullptr},
            {"customerPhone", nullptr},
            {"deliveryAddress", nullptr},
            {"id", std::move(id)},
            {"notes", nullptr},
            {"orderId", nullptr},
            {"orderType", "DineIn"},
            {"priority", 0},
            {"items", std::move(items)}};
  // Runs last so that a caller's value replaces a default and an unknown key is added. `fields` is
  // a parameter and so outlives items(), which only refers to it.
  for (auto& [key, value] : fields.items()) t[key] = value;
  return t;
}

// Builds the JSON expected for one line, in the same way as ticket(). The seed gives no line a
// status, so "Fired" here is what such a row must read as. A line without extras has an empty
// array, not null.
Json line(std::string id, std::string ticket_id, Json fields, Json extras = Json::array()) {
  Json l = {{"allergenJson", nullptr},
            {"categoryId", nullptr},
            {"courseGroupId", nullptr},
            {"courseGroupName", nullptr},
            {"courseGroupSortOrder", 0},
            {"diner", nullptr},
            {"extras", std::move(extras)},
            {"firedAt", nullptr},
            {"id", std::move(id)},
            {"isVoided", false},
            {"kdsTicketId", std::move(ticket_id)},
            {"makeWithoutJson", nullptr},
            {"notes", nullptr},
            {"quantity", 1},
            {"readyAt", nullptr},
            {"sizeName", nullptr},
            {"sizeOptionName", nullptr},
            {"startedAt", nullptr},
            {"status", "Fired"},
            {"tabItemId", nullptr}};
  // For e-main this turns the default quantity 1 into 2 and course 0 into 2, and adds productName,
  // which has no default.
  for (auto& [key, value] : fields.items()) l[key] = value;
  return l;
}

// The category is passed through as it is: x-3 is seeded with an empty one and must be read back
// as "", not null.
Json extra(std::string id, std::string item, std::string name, std::string category, int quantity) {
  return {{"categoryName", std::move(category)},
          {"id", std::move(id)},
          {"kdsTicketItemId", std::move(item)},
          {"name", std::move(name)},
          {"quantity", quantity}};
}

// The whole text of an event about a ticket, for example
// {"type":"KdsTicketBumped","data":{"ticket_id":"kt-late"}}. The arguments are pasted in
// unescaped, so they must not hold quotes or backslashes.
std::string frame(std::string_view type, std::string_view ticket) {
  return R"({"type":")" + std::string(type) + R"(","data":{"ticket_id":")" + std::string(ticket) + R"("}})";
}
// The text of a line's status event. It is spelled out by hand, which fixes the key order as
// ticket_id, item_id, status.
std::string status_frame(std::string_view ticket, std::string_view item, std::string_view status) {
  return R"({"type":"KdsItemStatusChanged","data":{"ticket_id":")" + std::string(ticket) +
         R"(","item_id":")" + std::string(item) + R"(","status":")" + std::string(status) + R"("}})";
}

// Tests change tickets through the HTTP routes and then look at the rows through db(), so the
// answer, the stored state and the events are each checked on their own.
class KitchenDisplay : public VenueTill {
 protected:
  std::string extra_sql() const override { return std::string(kKdsSql); }

  // Takes the body as raw text so that a test can also send what set_status_to cannot: a number,
  // an empty object or the same key twice.
  HttpReply set_status(std::string_view ticket, std::string_view item, std::string body) {
    return api("PUT", "/api/kds/tickets/" + std::string(ticket) + "/items/" + std::string(item) + "/status",
               std::move(body));
  }
  HttpReply set_status_to(std::string_view ticket, std::string_view item, std::string_view status) {
    return set_status(ticket, item, R"({"status":")" + std::string(status) + R"("})");
  }
  // Reads the stored status rather than the list, because a bumped ticket is missing from the list
  // and its status could not be seen there.
  Json ticket_status(std::string_view id) {
    return db_value("SELECT status FROM kds_tickets WHERE id = '" + std::string(id) + "'");
  }
  // The result is indexed by position: 0 is status, 1 fired_at, 2 started_at, 3 ready_at. Changing
  // the column order breaks the callers without a compile error. The line must exist, since the
  // first row is taken without a check.
  Json line_row(std::string_view id) {
    return db().rows("SELECT status, fired_at, started_at, ready_at FROM kds_ticket_items WHERE id = '" +
                     std::string(id) + "'")[0];
  }
  // Gives the ids in the order of the reply, so callers check the sorting as well as the
  // selection. The status check is an EXPECT because an ASSERT cannot be used in a function that
  // returns a value.
  std::vector<std::string> listed_ids() {
    auto reply = api("GET", "/api/kds/tickets");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    std::vector<std::string> ids;
    for (const Json& t : Json::parse(reply.body)) ids.push_back(t["id"]);
    return ids;
  }
};

// The seed inserts kt-late before kt-early, yet the reply must run by creation time: 10:00, 10:05,
// 10:10, 11:00, 11:30. kt-bumped (09:00) and kt-odd (09:30) are older than all of these and must
// not appear, so only New, InProgress and Ready tickets count as open.
TEST_F(KitchenDisplay, OpenTicketsAreListedWithTheirLinesInCourseOrder) {
  auto reply = api("GET", "/api/kds/tickets");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const Json common = {
      {"orderNumber", "Table 1"}, {"tableName", "Table 1"}, {"staffName", "Ana"}, {"tabId", "tab-a"}};
  // e-main is seeded first but belongs to course 2, so it comes last. Within course 1, e-start
  // stays ahead of e-side as seeded, although by id e-side would sort first. The voided line is
  // still listed. Its diner is expected as a parsed object, while makeWithoutJson remains a string
  // holding JSON.
  Json early =
      ticket("kt-early", common,
             Json::array({line("e-start", "kt-early", {{"productName", "Soup"}, {"courseGroupSortOrder", 1}},
                               Json::array({extra("x-3", "e-start", "Bread", "", 1)})),
                          line("e-side", "kt-early",
                               {{"productName", "Salad"},
                                {"courseGroupSortOrder", 1},
                                {"isVoided", true},
                                {"diner", {{"id", "d1"}, {"name", "Bo"}}}}),
                          line("e-main", "kt-early",
                               {{"productName", "Steak"},
                                {"quantity", 2},
                                {"courseGroupSortOrder", 2},
                                {"tabItemId", "item-1"},
                                {"makeWithoutJson", R"([{"allergenId":"al-1"}])"},
                                {"firedAt", "2026-01-01T10:00:00.000Z"}},
                               Json::array({extra("x-1", "e-main", "Pepper sauce", "Sauces", 1),
                                            extra("x-2", "e-main", "Chips", "Side", 2)}))}));
  early["status"] = "InProgress";
  // Replaces the null default. Like makeWithoutJson, the notices go out as the stored text, not as
  // a nested array.
  early["allergenNoticesJson"] = R"([{"allergenId":"al-2"}])";
  early["createdAt"] = "2026-01-01T10:00:00.000Z";
  early["updatedAt"] = "2026-01-01T10:01:00.000Z";
  // The line whose diner text does not parse shows null there, and only there.
  Json late = ticket("kt-late", common,
                     Json::array({line("l-bad", "kt-late", {{"productName", "Tea"}}),
                                  line("l-ok", "kt-late", {{"productName", "Cake"}})}));
  late["status"] = "New";
  late["createdAt"] = late["updatedAt"] = "2026-01-01T10:05:00.000Z";
  // For tickets without a tab, the empty columns must appear as null and not be dropped from the
  // object.
  const Json tab_less = {
      {"orderNumber", "Tab"}, {"tableName", nullptr}, {"staffName", nullptr}, {"tabId", nullptr}};
  // A ticket with no lines is still listed, with an empty items array.
  Json ready = ticket("kt-ready", tab_less, Json::array());
  ready["status"] = "Ready";
  ready["createdAt"] = ready["updatedAt"] = "2026-01-01T10:10:00.000Z";
  Json s =
      ticket("kt-s", tab_less,
             Json::array(
                 {line("s-a", "kt-s", {{"productName", "Fish"}, {"firedAt", "2026-01-01T11:00:00.000Z"}}),
                  line("s-b", "kt-s", {{"productName", "Chips"}, {"firedAt", "2026-01-01T11:00:00.000Z"}})}));
  s["status"] = "New";
  s["createdAt"] = s["updatedAt"] = "2026-01-01T11:00:00.000Z";
  Json v = ticket("kt-v", tab_less,
                  Json::array({line("v-a", "kt-v", {{"productName", "Fish"}}),
                               line("v-b", "kt-v", {{"productName", "VOID: Chips"}, {"isVoided", true}})}));
  v["status"] = "New";
  v["createdAt"] = v["updatedAt"] = "2026-01-01T11:30:00.000Z";
  // Comparing the text and not the parsed values also catches a changed key order, an extra key or
  // different spacing.
  EXPECT_EQ(reply.body, write_json(Json::array({early, late, ready, s, v})));
}

// A list that cannot read its lines or extras must fail as a whole, since a display would
// otherwise show a ticket with parts missing.
TEST_F(KitchenDisplay, AFailingStatementAnswersWithTheDatabaseText) {
  struct Step {
    std::string sql;
    std::string_view table;
  };
  // The steps add up: at the second one both tables are gone. The message must then name
  // kds_ticket_items, and the extras table's name does not contain that text, so an error about
  // the extras cannot pass for it.
  const Step steps[] = {{"DROP TABLE kds_ticket_item_extras", "kds_ticket_item_extras"},
                        {"DROP TABLE kds_ticket_items", "kds_ticket_items"}};
  for (const auto& step : steps) {
    db().exec(step.sql);
    auto reply = api("GET", "/api/kds/tickets");
    EXPECT_EQ(reply.status, 500u) << step.sql;
    const Json body = Json::parse(reply.body);
    // The same text is sent under both keys. Only the table name is looked for in it, because the
    // rest is the database's own wording.
    EXPECT_EQ(body["error"], body["message"]);
    EXPECT_NE(body["error"].get<std::string>().find(step.table), std::string::npos) << reply.body;
  }
  // With no ticket open the list is the first statement alone.
  db().exec("UPDATE kds_tickets SET status = 'Bumped'");
  // Both tables are still missing here, so a 200 shows that lines and extras are not read when
  // there is no ticket to read them for.
  auto empty = api("GET", "/api/kds/tickets");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "[]");
}

// Takes kt-s and its two lines through the ticket's states: New becomes InProgress when s-a is
// started, stays so while s-b is Fired, and becomes Ready once both lines are.
TEST_F(KitchenDisplay, TheTicketFollowsItsLines) {
  auto reply = set_status_to("kt-s", "s-a", "Preparing");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(ticket_status("kt-s"), "InProgress");
  const Json a = line_row("s-a");
  EXPECT_EQ(a[0], "Preparing");
  // Starting a line sets started_at and must leave the seeded fired_at alone.
  EXPECT_EQ(a[1], "2026-01-01T11:00:00.000Z");
  EXPECT_TRUE(is_utc_time(a[2]));
  EXPECT_TRUE(is_utc_time(db_value("SELECT updated_at FROM kds_tickets WHERE id = 'kt-s'")));
  // The ticket went from New to InProgress, yet only the line's event is sent. KdsTicketUpdated is
  // kept for a change that leaves no line unfinished.
  expect_frames({status_frame("kt-s", "s-a", "Preparing")});

  ASSERT_EQ(set_status_to("kt-s", "s-a", "Ready").status, 200u);
  EXPECT_EQ(ticket_status("kt-s"), "InProgress");
  expect_frames({status_frame("kt-s", "s-a", "Ready")});

  ASSERT_EQ(set_status_to("kt-s", "s-b", "Ready").status, 200u);
  EXPECT_EQ(ticket_status("kt-s"), "Ready");
  // The ticket's event comes before the event of the line that caused it.
  expect_frames({frame("KdsTicketUpdated", "kt-s"), status_frame("kt-s", "s-b", "Ready")});

  // Back to Fired: the line moves, the ticket stays Ready.
  ASSERT_EQ(set_status_to("kt-s", "s-a", "Fired").status, 200u);
  EXPECT_EQ(ticket_status("kt-s"), "Ready");
  EXPECT_TRUE(is_utc_time(line_row("s-a")[1]));
  expect_frames({status_frame("kt-s", "s-a", "Fired")});
  // Kitchen-display events raise no window event: the marker comes first.
  expect_no_events();
}

// Both lines of kt-v start as Fired, but v-b is voided and does not count, so finishing v-a alone
// makes the ticket Ready.
TEST_F(KitchenDisplay, VoidedLinesAreNeverUnfinished) {
  ASSERT_EQ(set_status_to("kt-v", "v-a", "Ready").status, 200u);
  EXPECT_EQ(ticket_status("kt-v"), "Ready");
  expect_frames({frame("KdsTicketUpdated", "kt-v"), status_frame("kt-v", "v-a", "Ready")});
  // A voided line still takes its status.
  ASSERT_EQ(set_status_to("kt-v", "v-b", "Preparing").status, 200u);
  EXPECT_EQ(line_row("v-b")[0], "Preparing");
  EXPECT_EQ(ticket_status("kt-v"), "Ready");
  // The ticket was Ready already, but with no unfinished line left the change sends
  // KdsTicketUpdated again. The event therefore does not prove that the status moved.
  expect_frames({frame("KdsTicketUpdated", "kt-v"), status_frame("kt-v", "v-b", "Preparing")});
}

TEST_F(KitchenDisplay, OnlyTheThreeStatusesOfAKnownLineAreAccepted) {
  // A copy of every column of every line, so that a refused request that still wrote something
  // shows up below. The fixed order makes the two reads comparable.
  const Json before = db().rows("SELECT * FROM kds_ticket_items ORDER BY id");
  struct Case {
    std::string ticket, item, body;
    unsigned status;
    std::string text;  // the JSON error text; empty for the reader's plain refusals
  };
  // Values are matched exactly, without trimming or ignoring case. s-a exists but belongs to kt-s,
  // so asking for it under kt-v is a 404. A wrong type, a missing key and a repeated key give 422,
  // the last even though both of its values would be valid alone.
  const Case cases[] = {
      {"kt-s", "s-a", R"({"status":"ready"})", 400, std::string(kInvalidStatusText)},
      {"kt-s", "s-a", R"({"status":" Ready"})", 400, std::string(kInvalidStatusText)},
      {"kt-s", "s-a", R"({"status":"Pending"})", 400, std::string(kInvalidStatusText)},
      {"kt-s", "s-a", R"({"status":"Served"})", 400, std::string(kInvalidStatusText)},
      {"kt-s", "s-a", R"({"status":""})", 400, std::string(kInvalidStatusText)},
      {"kt-v", "s-a", R"({"status":"Ready"})", 404, "KDS ticket item not found"},
      {"kt-s", "none", R"({"status":"Ready"})", 404, "KDS ticket item not found"},
      {"kt-s", "s-a", R"({"status":1})", 422, ""},
      {"kt-s", "s-a", R"({})", 422, ""},
      {"kt-s", "s-a", R"({"status":"Ready","status":"Fired"})", 422, ""},
  };
  for (const auto& c : cases) {
    auto reply = set_status(c.ticket, c.item, c.body);
    EXPECT_EQ(reply.status, c.status) << c.ticket << " " << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, error_body(c.text)) << c.body;
    }
  }
  EXPECT_EQ(db().rows("SELECT * FROM kds_ticket_items ORDER BY id"), before);
  EXPECT_EQ(ticket_status("kt-s"), "New");
  expect_no_events();
}

// A bump changes the ticket and not its lines: both lines of kt-late are still Fired afterwards,
// which the later steps depend on.
TEST_F(KitchenDisplay, BumpingClearsATicketAndItsLastLineBringsItBack) {
  auto missing = api("POST", "/api/kds/tickets/no-ticket/bump");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, error_body("Not found"));

  // The second round bumps a ticket that is already Bumped. It must succeed and send its event
  // just the same.
  for (int bump = 0; bump < 2; ++bump) {
    auto reply = api("POST", "/api/kds/tickets/kt-late/bump");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(ticket_status("kt-late"), "Bumped");
    EXPECT_TRUE(is_utc_time(db_value("SELECT updated_at FROM kds_tickets WHERE id = 'kt-late'")));
    expect_frames({frame("KdsTicketBumped", "kt-late")});
  }
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"kt-early", "kt-ready", "kt-s", "kt-v"}));

  // A line change on a bumped ticket with lines left keeps it bumped ...
  ASSERT_EQ(set_status_to("kt-late", "l-ok", "Ready").status, 200u);
  EXPECT_EQ(ticket_status("kt-late"), "Bumped");
  // l-bad is still Fired, so one of the two lines is unfinished: the ticket is not touched and
  // only the line's event goes out.
  expect_frames({status_frame("kt-late", "l-ok", "Ready")});
  // ... and its last line makes it Ready and listed again.
  ASSERT_EQ(set_status_to("kt-late", "l-bad", "Ready").status, 200u);
  EXPECT_EQ(ticket_status("kt-late"), "Ready");
  expect_frames({frame("KdsTicketUpdated", "kt-late"), status_frame("kt-late", "l-bad", "Ready")});
  // The ticket returns to its place by creation time, 10:05, between kt-early and kt-ready, and
  // not to the end of the list.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"kt-early", "kt-late", "kt-ready", "kt-s", "kt-v"}));
  expect_no_events();
}

}  // namespace
}  // namespace tavolin::testing
