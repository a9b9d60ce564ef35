// What tablets read of the till's offers over the running till: whether
// happy hour or a venue event is on, the restaurant's portions left, the
// running retail offers and the local sales-campaign snapshot; and the guest
// count of a table visit that they set. Each read route also on a database
// that lacks its tables, as an older till's would.
#include "support/venue_till.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavolin::testing {
namespace {

// Beside the venue of support/venue.h:
//   the restaurant profile p-r (and a shop p-s) with the portions of five
//   products, one of them no longer in the catalogue
//   retail offers of every kind of row the route must tell apart
//   a campaign visit cv-1 of tab-a, tab-b (closed) and tab-c, with
//   settlements, campaign products and quantity events
constexpr std::string_view kOffersSql = R"sql(
CREATE TABLE IF NOT EXISTS pos_profile (id TEXT PRIMARY KEY, business_type TEXT);
INSERT INTO pos_profile (id, business_type) VALUES ('p-s', 'Retail'), ('p-r', 'Restaurant');
INSERT INTO products (id, name) VALUES ('soup', 'Soup'), ('pie', 'Apple pie'), ('zest', 'Zest'),
  ('app', 'apple'), ('tea', 'Tea');
INSERT INTO restaurant_availability (profile_id, product_id, sold_out, remaining, revision, counted_at) VALUES
  ('p-r', 'soup', 0, NULL, 3, '2026-01-01T12:00:00.000Z'),
  ('p-r', 'pie', 1, 3, 7, NULL),
  ('p-r', 'zest', 2, 0, 1, 'x'),
  ('p-r', 'app', 0, 12, 0, NULL),
  ('p-r', 'gone', 1, 0, 9, NULL),
  ('p-s', 'tea', 1, 0, 1, NULL);

INSERT INTO retail_offers (id, name, offer_type, is_enabled, start_date, end_date, priority,
  percent_off, amount_off, promo_price, trigger_quantity, reward_quantity, updated_at, source,
  mechanic_pending) VALUES
  ('b', 'Two for one', 'BuyXGetY', 1, '2026-01-01', '2020-01-01', 1, NULL, NULL, NULL, 2, 1,
   '2026-01-02T00:00:00Z', 'BackOffice', 0),
  ('a', 'Ten off', 'PercentOff', 1, '', NULL, 1, 10, 0, NULL, NULL, NULL, NULL, 'Manual', NULL),
  ('z', 'Multibuy', 'Multibuy', 1, NULL, NULL, 0, 0, 0, 0, 0, 0, '', 'Manual', 0),
  ('off', 'Switched off', 'PriceDrop', 0, NULL, NULL, 0, 0, 0, 1, 0, 0, '', 'Manual', 0),
  ('pend', 'Not set up', 'PriceDrop', 1, NULL, NULL, 0, 0, 0, 1, 0, 0, '', 'Manual', 1),
  ('odd', 'Odd', 'AmountOff', 1, NULL, X'01', 2, 'lots', 1, 2, 'x', 2.5, X'01', X'01', 0);
INSERT INTO retail_offer_products (offer_id, product_id, role) VALUES
  ('z', 'cola', 'Both'), ('a', 'tea', 'Trigger'), ('z', 'fanta', 'Reward'), ('off', 'tea', 'Both'),
  ('odd', 'tea', X'01');
INSERT INTO retail_offer_categories (offer_id, category_id, role) VALUES ('a', 'drinks', 'Both');
INSERT INTO retail_offer_tiers (offer_id, quantity, tier_price) VALUES
  ('z', 3, 4.5), ('z', 2, 3), ('off', 2, 1);

UPDATE tabs SET campaign_visit_id = 'cv-1' WHERE id IN ('tab-a', 'tab-b', 'tab-c');
INSERT INTO campaign_cache (id, data, source_id) VALUES (1, '{"campaigns":[{"id":"c-1"}]}', 'bo-7');
INSERT INTO campaign_visits (id, staff_id, staff_name, guest_count, table_name, revision, synced_revision)
VALUES ('cv-1', 'st-1', 'Ana', 2, 'Table 1', 4, 3);
INSERT INTO orders (id, status, created_at) VALUES ('o-ok', 'completed', 'x'), ('o-x', 'Cancelled', 'x'),
  ('o-r', 'Rejected', 'x');
INSERT INTO campaign_settlements (item_id, order_id) VALUES ('item-1', 'o-ok'), ('item-2', 'o-x'),
  ('item-9', 'o-r');
INSERT INTO tab_items (id, tab_id, name, product_id, line_total, created_at)
VALUES ('item-c', 'tab-c', 'Tea', 'tea', 3, '2026-01-01T13:02:00+00:00');
INSERT INTO campaign_products (item_id, product_id, category_ids) VALUES ('item-c', 'tea', '["drinks","hot"]');
INSERT INTO campaign_quantity_events (id, item_id, ordered_at, quantity, products) VALUES
  (5, 'item-c', '2026-01-01T13:03:00Z', -1, '["tea"]'),
  (2, 'item-c', '2026-01-01T13:02:00Z', 2, '["tea"]');

INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-e', 'Eve', 'Open', '2026-01-01T17:00:00+00:00', '2026-01-01T17:00:00+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at)
VALUES ('item-e', 'tab-e', 'Gin', 7, '2026-01-01T17:01:00+00:00');
)sql";

// Runs each test against a till whose venue also holds the rows of kOffersSql. Tests here drop
// tables, delete rows and rewrite columns that other tests read, so each one has to start from a
// database of its own.
class Offers : public VenueTill {
 protected:
  // Adds the rows above to the venue's own; the expected answers below are worked out from both
  // sets, so a changed row here usually changes an answer there.
  std::string extra_sql() const override { return std::string(kOffersSql); }

  // Reads a route that must answer 200 with a JSON body. The checks are EXPECTs, so a failure does
  // not stop the caller: it gets a null Json instead, and an error body is never handed to the
  // parser, which would throw on plain text.
  Json get_json(const std::string& target) {
    const auto reply = api("GET", target);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
    // Null stands for a failed request, so a caller that goes on to use at() should first make
    // sure it got an object.
    return reply.status == 200 ? Json::parse(reply.body) : Json();
  }

  // Checks that a missing table surfaces as a 500 that names it, rather than as an empty list. The
  // caller drops the table first. The ASSERT inside leaves this helper alone, and the test that
  // called it carries on.
  void expect_database_failure(const std::string& target, std::string_view table) {
    const auto reply = api("GET", target);
    EXPECT_EQ(reply.status, 500u) << reply.body;
    // With exceptions switched off, a body that is not JSON gives a discarded value, which fails
    // the is_object check below and prints the body instead of throwing.
    const Json body = Json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.body;
    const std::string text = body.value("error", "");
    EXPECT_NE(text.find("no such table: " + std::string(table)), std::string::npos) << text;
    // The same text is sent under both keys, so a client may read either one.
    EXPECT_EQ(body.value("message", ""), text);
  }
};

// ---------------------------------------------------------------------------
// Happy hour. The till reads its own clock here, so the schedules and
// windows below either hold every moment or none.

constexpr std::string_view kEveryDayAllDay =
    "INSERT INTO happy_hour_schedules (id, day_of_week, start_time, end_time, is_active) VALUES "
    "('d0',0,'00:00','24:00',1),('d1',1,'00:00','24:00',1),('d2',2,'00:00','24:00',1),"
    "('d3',3,'00:00','24:00',1),('d4',4,'00:00','24:00',1),('d5',5,'00:00','24:00',1),"
    "('d6',6,'00:00','24:00',1)";

// Overrides and calendar are reported apart. An override of happy hour changes isHappyHour and
// leaves scheduleActive telling what the calendar says: off with an all-day schedule gives false
// and true. The event has no such second flag, so its override changes venueEventActive itself.
// Neither of the two moves the other.
TEST_F(Offers, HappyHourAnswersTheOverridesAndTheCalendarApart) {
  struct Case {
    const char* name;
    std::string sql;
    const char* answer;
  };
  // Put before the rows of each case, so that no override, schedule or window of the case before
  // it carries over.
  const std::string clear =
      "DELETE FROM device_settings; DELETE FROM happy_hour_schedules; DELETE FROM venue_event_windows;";
  // The value must be exactly 'on' or 'off'. The cases with 'On' and 'schedule' show that another
  // value leaves the decision to the schedules.
  const std::string on = "INSERT INTO device_settings VALUES ('happy_hour_override', 'on');";
  const std::string off = "INSERT INTO device_settings VALUES ('happy_hour_override', 'off');";
  // The constant ends without a semicolon, which is added here because cases append further
  // statements. The seven days run from 0 to 6, and an end of 24:00 keeps the last minute of the
  // day inside.
  const std::string schedules = std::string(kEveryDayAllDay) + ";";
  // A window wide enough to hold whatever the clock of the machine says.
  const std::string window =
      "INSERT INTO venue_event_windows VALUES ('bk-1', '2000-01-01T00:00:00', '2999-01-01T00:00:00', 'Gala');";
  // Answers are compared as text, so key order counts. In the midnight case 22:00 to 02:00 is on
  // all seven days and still gives false at any hour: an end before the start matches nothing,
  // neither the evening nor the early morning. 00:00 to 00:00 is empty likewise, and day 7 is not
  // taken for another name of Sunday. If such schedules began to wrap, this case would fail only
  // when run between 22:00 and 02:00.
  const Case cases[] = {
      {"nothing", "", R"({"isHappyHour":false,"scheduleActive":false,"venueEventActive":false})"},
      {"forced on without a schedule", on,
       R"({"isHappyHour":true,"scheduleActive":false,"venueEventActive":false})"},
      {"a schedule", schedules, R"({"isHappyHour":true,"scheduleActive":true,"venueEventActive":false})"},
      {"forced off in a schedule", off + schedules,
       R"({"isHappyHour":false,"scheduleActive":true,"venueEventActive":false})"},
      {"other spellings follow the schedule",
       "INSERT INTO device_settings VALUES ('happy_hour_override', 'On');" + schedules,
       R"({"isHappyHour":true,"scheduleActive":true,"venueEventActive":false})"},
      {"'schedule' without one", "INSERT INTO device_settings VALUES ('happy_hour_override', 'schedule');",
       R"({"isHappyHour":false,"scheduleActive":false,"venueEventActive":false})"},
      {"schedules switched off", schedules + "UPDATE happy_hour_schedules SET is_active = 0;",
       R"({"isHappyHour":false,"scheduleActive":false,"venueEventActive":false})"},
      {"over midnight or empty, and day 7",
       "INSERT INTO happy_hour_schedules (id, day_of_week, start_time, end_time) VALUES "
       "('m0',0,'22:00','02:00'),('m1',1,'22:00','02:00'),('m2',2,'22:00','02:00'),('m3',3,'22:00','02:00'),"
       "('m4',4,'22:00','02:00'),('m5',5,'22:00','02:00'),('m6',6,'22:00','02:00'),('e',3,'00:00','00:00'),"
       "('s',7,'00:00','24:00');",
       R"({"isHappyHour":false,"scheduleActive":false,"venueEventActive":false})"},
      {"an event window", window, R"({"isHappyHour":false,"scheduleActive":false,"venueEventActive":true})"},
      {"the event forced off in its window, happy hour on its own",
       window + on + "INSERT INTO device_settings VALUES ('venue_event_override', 'off');",
       R"({"isHappyHour":true,"scheduleActive":false,"venueEventActive":false})"},
      {"the event forced on", "INSERT INTO device_settings VALUES ('venue_event_override', 'on');",
       R"({"isHappyHour":false,"scheduleActive":false,"venueEventActive":true})"},
      {"a window that is over",
       "INSERT INTO venue_event_windows VALUES ('bk-2', '2000-01-01T00:00:00', "
       "'2000-01-01T01:00:00', NULL);",
       R"({"isHappyHour":false,"scheduleActive":false,"venueEventActive":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing and filling go to the database in one call, while the till is running. The next
    // request must see the new rows, so this also fails if the till keeps an earlier answer.
    db().exec(clear + c.sql);
    const auto reply = api("GET", "/api/happy-hour");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.answer);
  }
  // Placed after the loop so that it covers the requests of all the cases: reading the state tells
  // no tablet that something changed.
  expect_no_events();
}

// Each of the three tables may be missing without taking the others' answers along, unlike the
// routes below that answer 500.
TEST_F(Offers, HappyHourWithoutItsTablesStillAnswers) {
  // The all-day schedules go in and are then dropped with their table, so scheduleActive turns
  // false for want of the table, while the override and the event window still count.
  db().exec(
      std::string(kEveryDayAllDay) + ";" +
      "INSERT INTO device_settings VALUES ('happy_hour_override', 'on');"
      "INSERT INTO venue_event_windows VALUES ('bk-1', '2000-01-01T00:00:00', '2999-01-01T00:00:00', NULL);"
      "DROP TABLE happy_hour_schedules;");
  auto reply = api("GET", "/api/happy-hour");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"isHappyHour":true,"scheduleActive":false,"venueEventActive":true})");
  // With the override and the window gone too, all three answers fall back to false and the status
  // stays 200.
  db().exec("DROP TABLE device_settings; DROP TABLE venue_event_windows;");
  reply = api("GET", "/api/happy-hour");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"isHappyHour":false,"scheduleActive":false,"venueEventActive":false})");
}

// ---------------------------------------------------------------------------
// Restaurant availability

TEST_F(Offers, AvailabilityListsTheRestaurantsPortionsByName) {
  // The order is by bytes, capitals first: Apple pie, Soup, Zest, then apple. soldOut is true for
  // a stored 1 alone, so zest with 2 reads false, and it does not follow from the count: pie is
  // sold out with 3 left, zest is not with 0. A null count stays null rather than becoming 0. The
  // product missing from the catalogue and the shop's tea are left out, and countedAt passes
  // through unparsed, as 'x' shows.
  auto reply = api("GET", "/api/restaurant-availability");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"([{"countedAt":null,"productId":"pie","productName":"Apple pie","remaining":3,"revision":7,"soldOut":true},)"
      R"({"countedAt":"2026-01-01T12:00:00.000Z","productId":"soup","productName":"Soup","remaining":null,"revision":3,"soldOut":false},)"
      R"({"countedAt":"x","productId":"zest","productName":"Zest","remaining":0,"revision":1,"soldOut":false},)"
      R"({"countedAt":null,"productId":"app","productName":"apple","remaining":12,"revision":0,"soldOut":false}])");
  // The business type is matched with its capital, so 'restaurant' leaves no restaurant profile
  // and the list is empty, not an error.
  db().exec("UPDATE pos_profile SET business_type = 'restaurant' WHERE id = 'p-r'");
  reply = api("GET", "/api/restaurant-availability");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "[]");
  // No profile matches at this point, yet the missing table must still be reported instead of
  // giving the empty list of the step before.
  db().exec("DROP TABLE restaurant_availability");
  expect_database_failure("/api/restaurant-availability", "restaurant_availability");
}

// ---------------------------------------------------------------------------
// Retail offers

TEST_F(Offers, RetailOffersComeWithTheirLinksAndTiersByPriority) {
  // Offers z, a, b and odd come back. The switched-off one and the one whose mechanic is pending
  // are left out, while b stays although its end date is long past: the route does not judge
  // dates.
  const Json offers = get_json("/api/retail-offers");
  // Priority decides the order, 0, 1, 1, 2, and a comes before b though it was inserted after it.
  // Missing values get defaults: b's null percent reads 0.0, a's null updated_at an empty text,
  // its empty start date null. Values of the wrong type do not fail the row: in odd, 'lots', 'x'
  // and 2.5 in a whole-number field read null, and blobs read null for the end date, "Manual" for
  // the source and "Both" for the role. Tiers are sorted by quantity, 2 before 3. Product names
  // stay empty even for tea, which the catalogue has.
  const Json expected = Json::parse(R"([
    {"amountOff":0.0,"categories":[],"endDate":null,"id":"z","isEnabled":true,"mechanicPending":false,
     "name":"Multibuy","percentOff":0.0,"priority":0,
     "products":[{"productId":"cola","productName":"","role":"Both"},{"productId":"fanta","productName":"","role":"Reward"}],
     "promoPrice":0.0,"rewardQuantity":0,"source":"Manual","startDate":null,
     "tiers":[{"quantity":2,"tierPrice":3.0},{"quantity":3,"tierPrice":4.5}],"triggerQuantity":0,
     "type":"Multibuy","updatedAt":""},
    {"amountOff":0.0,"categories":[{"categoryId":"drinks","categoryName":"","role":"Both"}],"endDate":null,
     "id":"a","isEnabled":true,"mechanicPending":false,"name":"Ten off","percentOff":10.0,"priority":1,
     "products":[{"productId":"tea","productName":"","role":"Trigger"}],"promoPrice":0.0,"rewardQuantity":0,
     "source":"Manual","startDate":null,"tiers":[],"triggerQuantity":0,"type":"PercentOff","updatedAt":""},
    {"amountOff":0.0,"categories":[],"endDate":"2020-01-01","id":"b","isEnabled":true,"mechanicPending":false,
     "name":"Two for one","percentOff":0.0,"priority":1,"products":[],"promoPrice":0.0,"rewardQuantity":1,
     "source":"BackOffice","startDate":"2026-01-01","tiers":[],"triggerQuantity":2,"type":"BuyXGetY",
     "updatedAt":"2026-01-02T00:00:00Z"},
    {"amountOff":1.0,"categories":[],"endDate":null,"id":"odd","isEnabled":true,"mechanicPending":false,
     "name":"Odd","percentOff":null,"priority":2,"products":[{"productId":"tea","productName":"","role":"Both"}],
     "promoPrice":2.0,"rewardQuantity":null,"source":"Manual","startDate":null,"tiers":[],"triggerQuantity":null,
     "type":"AmountOff","updatedAt":""}])");
  // Json holds 3 and 3.0 to be equal, so this comparison cannot notice a price sent as an integer;
  // the search in the raw body below does that.
  EXPECT_EQ(offers, expected);
  // Integers and reals are told apart on the wire.
  EXPECT_NE(api("GET", "/api/retail-offers").body.find(R"("tiers":[{"quantity":2,"tierPrice":3.0})"),
            std::string::npos);
}

// An offers table that is missing or lacks a column means no offers, but a missing table of links
// or tiers is an error, since the offers would otherwise go out incomplete.
TEST_F(Offers, RetailOffersOfAnOlderDatabaseAreEmptyButBrokenLinksFail) {
  // This step has to come first, while the offers themselves can still be read; once they cannot,
  // the tiers no longer matter.
  db().exec("DROP TABLE retail_offer_tiers");
  expect_database_failure("/api/retail-offers", "retail_offer_tiers");
  // The tiers table is still gone here, yet the answer is an empty list and not the 500 of the
  // step before: the unreadable offers settle the answer.
  db().exec("ALTER TABLE retail_offers DROP COLUMN mechanic_pending");
  auto reply = api("GET", "/api/retail-offers");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "[]");
  db().exec("DROP TABLE retail_offers");
  reply = api("GET", "/api/retail-offers");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "[]");
}

// ---------------------------------------------------------------------------
// Sales campaigns

TEST_F(Offers, CampaignSnapshotHoldsTheCacheAndTheRawRows) {
  // The visit, its items and their products and quantities go out as stored rows with column names
  // as keys, and the cache as one string that is not parsed, hence the escaped quotes below.
  Json snapshot = get_json("/api/sales-campaigns/local");
  ASSERT_TRUE(snapshot.is_object());
  EXPECT_TRUE(is_utc_time(snapshot.at("capturedAt"))) << snapshot.at("capturedAt");
  // The time of capture differs on each run, so only its form is checked and the key is taken out
  // before the whole snapshot is compared.
  snapshot.erase("capturedAt");
  // Live items of the visit's tabs, the closed one's too, less item-2
  // (settled into a cancelled order) and item-9 (a rejected one); item-3
  // is removed and item-e's tab has no visit.
  const Json expected = Json::parse(R"({
    "cache":"{\"campaigns\":[{\"id\":\"c-1\"}]}",
    "items":[{"id":"item-1","order_id":"o-ok","product_id":null,"visit_id":"cv-1"},
             {"id":"item-c","order_id":null,"product_id":"tea","visit_id":"cv-1"}],
    "products":[{"category_ids":"[\"drinks\",\"hot\"]","item_id":"item-c","product_id":"tea"}],
    "quantities":[{"item_id":"item-c","ordered_at":"2026-01-01T13:02:00Z","products":"[\"tea\"]","quantity":2},
                  {"item_id":"item-c","ordered_at":"2026-01-01T13:03:00Z","products":"[\"tea\"]","quantity":-1}],
    "sourceId":"bo-7",
    "visits":[{"guest_count":2,"id":"cv-1","revision":4,"staff_id":"st-1","staff_name":"Ana",
               "synced_revision":3,"table_name":"Table 1"}]})");
  // The order of the items is left open, so they are sorted by id before comparing. The quantities
  // are not: event 2 must come before event 5, although it was inserted after it.
  Json items = snapshot.at("items");
  std::sort(items.begin(), items.end(), [](const Json& a, const Json& b) { return a.at("id") < b.at("id"); });
  snapshot["items"] = items;
  EXPECT_EQ(snapshot, expected);

  // Without a cached campaign document both of its fields are null, and the visits are still sent.
  db().exec("DELETE FROM campaign_cache");
  snapshot = get_json("/api/sales-campaigns/local");
  EXPECT_EQ(snapshot.at("cache"), nullptr);
  EXPECT_EQ(snapshot.at("sourceId"), nullptr);
  EXPECT_EQ(snapshot.at("visits").size(), 1u);

  // A missing table fails the whole snapshot, so a tablet does not take a partial one for
  // complete.
  db().exec("DROP TABLE campaign_quantity_events");
  expect_database_failure("/api/sales-campaigns/local", "campaign_quantity_events");
}

// The count belongs to the visit: setting it through tab-c also sets tab-a and the closed tab-b,
// and leaves tab-e, which has no visit, at null.
TEST_F(Offers, GuestCountGoesOnEveryTabOfTheVisit) {
  const std::string stamps_sql = "SELECT id, updated_at, status FROM tabs ORDER BY id";
  // Taken before the first write, to show later that neither the time stamps nor the statuses
  // moved.
  const Json stamps = db().rows(stamps_sql);
  // An unknown key beside the count is ignored. The last body sets 1, the smallest count allowed,
  // so the rows checked after the loop also show that a later count replaces a higher one.
  for (const char* body : {R"({"guestCount":3})", R"({"guestCount":3,"other":"x"})", R"({"guestCount":1})"}) {
    SCOPED_TRACE(body);
    const auto reply = api("PUT", "/api/tabs/tab-c/guests", body);
    EXPECT_EQ(reply.status, 204u) << reply.body;
    EXPECT_EQ(reply.body, "");
    expect_events({{"TabUpdated", "tab-c"}});  // one, for the addressed tab
  }
  EXPECT_EQ(db().rows("SELECT id, guest_count FROM tabs ORDER BY id"),
            Json::parse(R"([["tab-a",1],["tab-b",1],["tab-c",1],["tab-e",null]])"));
  EXPECT_EQ(db().rows(stamps_sql), stamps);  // not stamped, closed or not

  // The largest signed 64-bit number is accepted and stored exactly; one more is refused in
  // GuestCountRefusals. It is read back from tab-b, which was not the tab addressed.
  ASSERT_EQ(api("PUT", "/api/tabs/tab-a/guests", R"({"guestCount":9223372036854775807})").status, 204u);
  expect_events({{"TabUpdated", "tab-a"}});
  EXPECT_EQ(db_value("SELECT guest_count FROM tabs WHERE id = 'tab-b'"), 9223372036854775807);
}

// Three kinds of refusal: 422 when the body does not hold one whole number in range, 400 when the
// number is below 1, and 404 when there is no tab or the tab has no visit.
TEST_F(Offers, GuestCountRefusals) {
  struct Case {
    const char* name;
    const char* target;
    const char* body;
    unsigned status;
    const char* text;  // the JSON error's, or the start of the reader's plain text
  };
  // The written form decides, not the value: 3.0 and 1e1 are whole numbers and are still refused
  // as fractions are. A key given twice is refused too, instead of letting the last one win. The
  // two 404 cases share one text, so the answer does not tell an unknown tab from one without a
  // visit.
  const Case cases[] = {
      {"zero", "/api/tabs/tab-a/guests", R"({"guestCount":0})", 400, "Enter a positive guest count."},
      {"negative", "/api/tabs/tab-a/guests", R"({"guestCount":-2})", 400, "Enter a positive guest count."},
      {"no such tab", "/api/tabs/nope/guests", R"({"guestCount":2})", 404, "Table visit not found."},
      {"a tab without a visit", "/api/tabs/tab-e/guests", R"({"guestCount":2})", 404,
       "Table visit not found."},
      {"a fraction", "/api/tabs/tab-a/guests", R"({"guestCount":2.5})", 422, nullptr},
      {"a whole number with a fraction", "/api/tabs/tab-a/guests", R"({"guestCount":3.0})", 422, nullptr},
      {"an exponent", "/api/tabs/tab-a/guests", R"({"guestCount":1e1})", 422, nullptr},
      {"a text", "/api/tabs/tab-a/guests", R"({"guestCount":"3"})", 422, nullptr},
      {"missing", "/api/tabs/tab-a/guests", R"({"guests":3})", 422, nullptr},
      {"null", "/api/tabs/tab-a/guests", R"({"guestCount":null})", 422, nullptr},
      {"given twice", "/api/tabs/tab-a/guests", R"({"guestCount":2,"guestCount":3})", 422, nullptr},
      {"too large", "/api/tabs/tab-a/guests", R"({"guestCount":9223372036854775808})", 422, nullptr},
  };
  // Whole rows are kept, so a refused request that touched any column of any tab would show at the
  // end.
  const Json before = db().rows("SELECT * FROM tabs ORDER BY id");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = api("PUT", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A null text marks the refusals that come from reading the body. They are plain text and not
    // JSON, and only their fixed start is compared, because the rest depends on the fault found.
    if (c.text) {
      EXPECT_EQ(reply.body, error_body(c.text));
    } else {
      EXPECT_TRUE(reply.body.starts_with("Failed to deserialize the JSON body into the target type: "))
          << reply.body;
    }
  }
  EXPECT_EQ(db().rows("SELECT * FROM tabs ORDER BY id"), before);
  // Checked once for all the cases: a refused count must not make tablets reload a tab.
  expect_no_events();
}

// The requests go out with no Authorization header, and the refusal has an empty body, without the
// JSON error that other refusals carry.
TEST_F(Offers, EveryReadRouteWantsADeviceToken) {
  for (const char* target : {"/api/happy-hour", "/api/restaurant-availability", "/api/retail-offers",
                             "/api/sales-campaigns/local"}) {
    const auto reply = raw_request("GET", target, {});
    EXPECT_EQ(reply.status, 401u) << target;
    EXPECT_EQ(reply.body, "") << target;
  }
  // The body and media type are valid and tab-a has a visit, so the missing token is the one thing
  // left to refuse.
  EXPECT_EQ(raw_request("PUT", "/api/tabs/tab-a/guests", {{"Content-Type", "application/json"}},
                        R"({"guestCount":2})")
                .status,
            401u);
}

}  // namespace
}  // namespace tavolin::testing
