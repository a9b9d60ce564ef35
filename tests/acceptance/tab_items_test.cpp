// Adding items over the running till, as paired tablets do it: one item or a
// batch, priced again by the till, the batch bounds, replays of a request
// that add nothing, changed replays and bad items that add nothing either,
// the events announced, twenty tablets sending the same batch at once, and
// changes of items and tabs whose writes a trigger skips.
#include "support/venue_catalogue.h"
#include "support/venue_till.h"

#include <gtest/gtest.h>

namespace tavolin::testing {
namespace {

// Only products whose price is the same at every moment (support/
// venue_catalogue.h): the till prices by its real clock here. A trigger
// stands for the interface's availability rules: soup is sold out.
constexpr std::string_view kSoldOutSoupSql = R"sql(
CREATE TRIGGER soup_sold_out BEFORE INSERT ON tab_items WHEN NEW.product_id = 'soup'
BEGIN SELECT RAISE(ABORT, 'Unavailable: soup'); END;
)sql";

// Compared whole through error_body, so a change of wording at the till must be made here too. It
// is a different 409 from a price conflict or a closed tab, which carry texts of their own.
constexpr std::string_view kChangedText =
    "Conflict: an already saved request was changed; refresh the tab before continuing";
// The same text answers a body that is no array at all: an object, a string or null is refused
// like an empty batch, not with a message about its type.
constexpr std::string_view kBatchText = "Expected between 1 and 200 items";

// The till checks the prices a tablet sends against its own, so the line total has to follow the
// quantity: cola("op-2", 3) sends 1.5 * 3 = 4.5. A fixed total would turn every test with another
// quantity into a price conflict.
Json cola(std::string op, std::int64_t quantity = 1) {
  return {{"clientOpId", std::move(op)},
          {"productId", "cola"},
          {"quantity", quantity},
          {"unitPrice", 1.5},
          {"extrasTotal", 0},
          {"lineTotal", 1.5 * static_cast<double>(quantity)}};
}

// A second product beside cola, so that a batch holds different lines. The tests make their bad
// items by changing one field of a valid item, which keeps the reason for a refusal down to that
// field.
Json tea(std::string op) {
  return {{"clientOpId", std::move(op)},
          {"productId", "tea"},
          {"quantity", 1},
          {"unitPrice", 4.5},
          {"extrasTotal", 0},
          {"lineTotal", 4.5}};
}

// A meal deal with one extra total for its three selections: unitPrice 8 plus extrasTotal 5 gives
// lineTotal 13. The selections carry names without prices or product ids; the till has to find
// those itself.
Json meal(std::string op) {
  Json item = Json::parse(R"({"productId":"meal","quantity":1,"mealDealSelections":[
      {"slotName":"Main","productName":"Veggie"},{"slotName":"Side","productName":"Chips"},
      {"slotName":"Drink","productName":"Cola"}],"unitPrice":8,"extrasTotal":5,"lineTotal":13})");
  item["clientOpId"] = std::move(op);
  return item;
}

// Adds the catalogue to the venue, without which nothing here could be priced. The helpers read
// the database directly, so that a test can check the stored rows apart from what the reply
// claims.
class TabItems : public VenueTill {
 protected:
  // A fixture derived from this one has to append to this result, as IgnoredWrites does. Replacing
  // it would lose the catalogue and with it the price of every item sent.
  std::string extra_sql() const override { return std::string(kCatalogueSql) + std::string(kSoldOutSoupSql); }

  // The query has to yield one number. The conversion throws on null or text, so a wrong query
  // fails the test instead of passing as zero.
  std::int64_t count(std::string_view sql) { return db_value(sql).get<std::int64_t>(); }
  // Removed items are counted as well, since the query does not look at is_deleted: tab-a starts
  // at 3 here while its view shows 2 items. The tab id is pasted into the SQL, so it must not
  // contain a single quote.
  std::int64_t items_of(std::string_view tab) {
    return count("SELECT COUNT(*) FROM tab_items WHERE tab_id = '" + std::string(tab) + "'");
  }
  // One row stands for one accepted item, not for one request: a batch of three leaves 3, and a
  // replay leaves the number as it was.
  std::int64_t operations() { return count("SELECT COUNT(*) FROM lan_operations"); }
};

TEST_F(TabItems, OneItemIsPricedStoredAndAnnounced) {
  // With a quantity of 2 the unit price 1.5 and the line total 3.0 differ, so a mix-up of the two
  // would show.
  Json sent = cola("op-1", 2);
  // The name and the offer are claims of the tablet that the till must not take over: the stored
  // item is expected to say "Cola" with no offer. The notes are the guest's own words and are
  // kept.
  sent["productName"] = "Fizzy";
  sent["appliedOfferId"] = "offer-9";
  sent["notes"] = "no ice";
  auto reply = api("POST", "/api/tabs/tab-c/items", sent);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const Json view = Json::parse(reply.body);
  EXPECT_EQ(view, tab_view("tab-c"));
  ASSERT_EQ(view["items"].size(), 1u);
  const Json& item = view["items"][0];
  // The id and the time are new on each run, so they are checked by their form here and left out
  // of the exact comparison below.
  EXPECT_TRUE(is_uuid_v4(item["id"]));
  EXPECT_TRUE(is_utc_time(item["createdAt"]));
  // Named: items() of a temporary would outlive it inside the loop.
  const Json priced = Json::parse(R"({"productName":"Cola","unitPrice":1.5,"lineTotal":3.0,
        "extrasTotal":0.0,"quantity":2,"priceTier":"Standard","appliedOfferId":null,"notes":"no ice",
        "isPrinted":false,"billId":null,"diner":null,"productId":"cola"})");
  // Only the listed keys are compared, so a field added to the view later does not break this
  // test.
  for (const auto& [key, value] : priced.items()) {
    EXPECT_EQ(item[key], value) << key;
  }
  EXPECT_EQ(view["subTotal"], 3.0);
  // The record keeps the request as it was sent, "Fizzy" and "offer-9" included, and not the
  // priced item. Its result column holds the text null, which is not the same as an SQL NULL.
  EXPECT_EQ(db().rows("SELECT id, target_id, request_json, result_json FROM lan_operations"),
            Json::array({Json::array({"op-1", "tab-c", write_json(sent), "null"})}));
  expect_events({{"TabUpdated", "tab-c"}});
}

TEST_F(TabItems, ABatchAddsEveryItemWithItsChildren) {
  auto reply =
      api("POST", "/api/tabs/tab-c/items/batch", Json::array({cola("op-1"), tea("op-2"), meal("op-3")}));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const Json view = Json::parse(reply.body);
  EXPECT_EQ(view, tab_view("tab-c"));
  ASSERT_EQ(view["items"].size(), 3u);
  // The sum is 19.0. Halves and whole numbers are exact in binary, so the doubles can be compared
  // without a tolerance.
  EXPECT_EQ(view["subTotal"], 1.5 + 4.5 + 13.0);
  // The prices and product ids are the till's own findings. 3.5 + 1.5 + 0.0 gives the 5 sent as
  // extrasTotal; the cola costs nothing extra inside the deal although it sells at 1.5 alone.
  // Sorting by sort_order checks that the slots keep the order in which they were sent.
  EXPECT_EQ(
      db().rows("SELECT slot_name, product_name, price, product_id FROM tab_meal_deal_selections "
                "WHERE tab_item_id IN (SELECT id FROM tab_items WHERE tab_id = 'tab-c') ORDER BY sort_order"),
      Json::parse(
          R"([["Main","Veggie",3.5,"veggie"],["Side","Chips",1.5,"chips"],["Drink","Cola",0.0,"cola"]])"));
  // Three records, one for each item, but a single event for the whole request.
  EXPECT_EQ(operations(), 3);
  expect_events({{"TabUpdated", "tab-c"}});
}

TEST_F(TabItems, ABatchHoldsOneToTwoHundredItems) {
  // Each item gets its own operation id, op-0 upwards. With a shared id the later items would be
  // replays of the first, and 200 items sent would not become 200 items stored.
  auto many = [](int n) {
    Json items = Json::array();
    for (int i = 0; i < n; ++i) items.push_back(cola("op-" + std::to_string(i)));
    return items.dump();
  };
  struct Case {
    std::string body;
  };
  // The wrong shapes and the empty array come first, then 201 items as the smallest batch over the
  // upper bound. The 200 items sent further down are the largest one within it.
  const Case refused[] = {{"{}"}, {"[]"}, {R"({"items":[]})"}, {"\"op-1\""}, {"null"}, {many(201)}};
  for (const auto& c : refused) {
    auto reply = api("POST", "/api/tabs/tab-c/items/batch", c.body);
    // The body is cut to 40 characters for the message, because the batch of 201 items would flood
    // the test's output.
    EXPECT_EQ(reply.status, 400u) << c.body.substr(0, 40);
    EXPECT_EQ(reply.body, error_body(kBatchText)) << c.body.substr(0, 40);
  }
  // Refused before the tab is looked at.
  auto unknown_tab = api("POST", "/api/tabs/no-such-tab/items/batch", "[]");
  EXPECT_EQ(unknown_tab.status, 400u);
  EXPECT_EQ(items_of("tab-c"), 0);
  expect_no_events();

  // These ids, op-0 to op-199, were also in the refused batch of 201. Had that refusal left any
  // operation record behind, the item would count as a replay here and fewer than 200 would be
  // stored.
  auto reply = api("POST", "/api/tabs/tab-c/items/batch", many(200));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(Json::parse(reply.body)["items"].size(), 200u);
  EXPECT_EQ(items_of("tab-c"), 200);
  expect_events({{"TabUpdated", "tab-c"}});
}

TEST_F(TabItems, AReplayAddsNothingAndAnswersTheCurrentView) {
  const Json batch = Json::array({cola("op-1"), tea("op-2")});
  ASSERT_EQ(api("POST", "/api/tabs/tab-c/items/batch", batch).status, 200u);
  expect_events({{"TabUpdated", "tab-c"}});
  // Taken before the notes change, to show at the end that the tab has been stamped since the
  // first batch.
  const Json stamped = db_value("SELECT updated_at FROM tabs WHERE id = 'tab-c'");

  // Another writer changes the tab between the two: the replay shows it.
  ASSERT_EQ(api("POST", "/api/tabs/tab-c/notes", R"({"notes":"window seat"})").status, 200u);
  expect_events({{"TabUpdated", "tab-c"}});

  auto again = api("POST", "/api/tabs/tab-c/items/batch", batch);
  ASSERT_EQ(again.status, 200u) << again.body;
  const Json view = Json::parse(again.body);
  EXPECT_EQ(view, tab_view("tab-c"));
  // The notes did not exist when the batch was first sent, so the answer has to be read anew; a
  // stored copy of the first answer would lack them.
  EXPECT_EQ(view["notes"], "window seat");
  EXPECT_EQ(view["items"].size(), 2u);
  // This shows only that the stamp moved after the first batch. The notes change is enough for
  // that, so the check does not say whether a replay stamps the tab itself.
  EXPECT_NE(db_value("SELECT updated_at FROM tabs WHERE id = 'tab-c'"), stamped);
  // A replay announces the tab again although it stored nothing, so listeners must not take an
  // event as proof of a new item.
  expect_events({{"TabUpdated", "tab-c"}});

  // One item of the batch again, through the single route, its keys in
  // another order: still a replay.
  auto single = api(
      "POST", "/api/tabs/tab-c/items",
      R"({"lineTotal":4.5,"extrasTotal":0,"unitPrice":4.5,"quantity":1,"productId":"tea","clientOpId":"op-2"})");
  // This works because a batch is recorded item by item: op-2 can be matched alone, without op-1
  // beside it. Records kept for whole batches would make this a new item.
  ASSERT_EQ(single.status, 200u) << single.body;
  EXPECT_EQ(items_of("tab-c"), 2);
  EXPECT_EQ(operations(), 2);
  expect_events({{"TabUpdated", "tab-c"}});
}

TEST_F(TabItems, AChangedReplayIsRefusedAndAddsNothing) {
  ASSERT_EQ(api("POST", "/api/tabs/tab-c/items", cola("op-1")).status, 200u);
  expect_events({{"TabUpdated", "tab-c"}});
  // 1.0 and 1 are equal as numbers but written differently in JSON, and the till takes that for a
  // change. The order of the keys, on the other hand, does not count, as the replay test above
  // shows.
  Json fractional = cola("op-1");
  fractional["quantity"] = 1.0;
  struct Case {
    const char* what;
    std::string target;
    std::string body;
  };
  // In "to another tab" the body is the same as the first one and only the path differs, so the
  // tab belongs to what is compared. The two batches put a valid new item first, op-2 and op-3,
  // which has to disappear again when the item behind it is refused. In the last batch the
  // conflict lies between two items of the same request, with nothing saved earlier under op-3.
  const Case cases[] = {
      {"another quantity", "/api/tabs/tab-c/items", cola("op-1", 2).dump()},
      {"quantity 1.0 for 1", "/api/tabs/tab-c/items", fractional.dump()},
      {"to another tab", "/api/tabs/tab-a/items", cola("op-1").dump()},
      {"behind a new item in a batch", "/api/tabs/tab-c/items/batch",
       Json::array({cola("op-2"), cola("op-1", 3)}).dump()},
      {"repeated with a change inside one batch", "/api/tabs/tab-c/items/batch",
       Json::array({cola("op-3"), cola("op-3", 2)}).dump()},
  };
  for (const auto& c : cases) {
    auto reply = api("POST", c.target, c.body);
    EXPECT_EQ(reply.status, 409u) << c.what;
    EXPECT_EQ(reply.body, error_body(kChangedText)) << c.what;
  }
  // The one item is op-1 from the start of the test; op-2 or op-3 left behind by a failed batch
  // would raise the number. The 3 of tab-a are the venue's own.
  EXPECT_EQ(items_of("tab-c"), 1);
  EXPECT_EQ(items_of("tab-a"), 3);
  EXPECT_EQ(operations(), 1);
  expect_no_events();
}

TEST_F(TabItems, ABatchWithOneBadItemAddsNothing) {
  // Whole rows are kept, updated_at included, so that a refused batch may not even stamp its tab.
  const Json before = db().rows("SELECT * FROM tabs ORDER BY id");
  // Each bad item is op-3 and is sent behind two good ones, so its refusal has to undo items that
  // were fine by themselves.
  Json stale = cola("op-3");
  stale["unitPrice"] = 1.49;
  Json unknown = tea("op-3");
  unknown["productId"] = "espresso";
  Json no_op = tea("op-3");
  no_op.erase("clientOpId");
  Json paid_bill = tea("op-3");
  paid_bill["billId"] = "bill-2";
  // The price is set to match the catalogue, so that the item gets past the price check and
  // reaches the trigger. With tea's 4.5 left in place the answer would be the stale-price
  // conflict, which is a 409 as well; only the text tells the two apart.
  Json soup = tea("op-3");
  soup["productId"] = "soup";
  soup["unitPrice"] = soup["lineTotal"] = 4.35;
  struct Case {
    const char* what;
    Json bad;
    unsigned status;
    std::string_view text;
  };
  // The sold-out answer is the till's own sentence and not the trigger's "Unavailable: soup". A
  // write refused in that way is a 409, whereas a write skipped in silence is a 500, as the tests
  // further down show.
  const Case cases[] = {
      {"a stale price", stale, 409,
       "Conflict: catalogue prices changed; refresh the tablet order before sending"},
      {"an unknown product", unknown, 400,
       "Invalid: selection is missing or ambiguous in the host catalogue"},
      {"no operation id", no_op, 400, "Invalid: missing operation ID; update the tablet and retry"},
      {"a paid bill", paid_bill, 409, "Conflict: this bill is already paid"},
      {"a sold-out product", soup, 409,
       "Item sold out or insufficient portions. Check availability at the till."},
  };
  for (const auto& c : cases) {
    // op-1 and op-2 are sent again in each case. They are new each time, because no earlier case
    // may have recorded them.
    auto reply = api("POST", "/api/tabs/tab-a/items/batch", Json::array({cola("op-1"), tea("op-2"), c.bad}));
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.body, error_body(c.text)) << c.what;
  }
  EXPECT_EQ(items_of("tab-a"), 3);  // the venue's, one of them deleted
  EXPECT_EQ(operations(), 0);
  EXPECT_EQ(db().rows("SELECT * FROM tabs ORDER BY id"), before);
  expect_no_events();
}

TEST_F(TabItems, AnEventPricedTabPricesEveryLineAtTheEventTier) {
  // The tab's own flag outranks every other tier, whatever the clock says.
  db().exec("UPDATE tabs SET use_event_pricing = 1 WHERE id = 'tab-c'");
  // The price is a parameter because the tablet has to name the one the till arrives at: 6.0 at
  // the event tier is accepted, and 5.0 is refused as out of date.
  auto burger = [](std::string op, double price) {
    return Json{{"clientOpId", std::move(op)}, {"productId", "burger"}, {"quantity", 1},
                {"unitPrice", price},          {"extrasTotal", 0},      {"lineTotal", price}};
  };
  auto one = api("POST", "/api/tabs/tab-c/items", burger("op-1", 6.0));
  ASSERT_EQ(one.status, 200u) << one.body;
  // Cola costs 1.5 at both tiers, so its price alone would not show which was used. The price_tier
  // column does: it reads "Event" here and "Standard" in the first test.
  auto batch = api("POST", "/api/tabs/tab-c/items/batch",
                   Json::array({burger("op-2", 6.0), cola("op-3"), burger("op-4", 6.0)}));
  ASSERT_EQ(batch.status, 200u) << batch.body;
  auto standard = api("POST", "/api/tabs/tab-c/items", burger("op-5", 5.0));
  EXPECT_EQ(standard.status, 409u) << standard.body;
  EXPECT_EQ(standard.body,
            error_body("Conflict: catalogue prices changed; refresh the tablet order before sending"));
  // rowid follows the order of insertion. There are four rows for five requests, since op-5 was
  // refused.
  EXPECT_EQ(db().rows("SELECT product_id, unit_price, price_tier FROM tab_items WHERE tab_id = 'tab-c' "
                      "ORDER BY rowid"),
            Json::parse(R"([["burger",6.0,"Event"],["burger",6.0,"Event"],["cola",1.5,"Event"],
                            ["burger",6.0,"Event"]])"));
}

TEST_F(TabItems, RefusalsOfOneItem) {
  // One byte over the limit. The id of 128 bytes at the end of this test is the longest that is
  // taken.
  Json long_op = cola(std::string(129, 'o'));
  // Used on the closed tab-b, where two refusals apply at once. The answer is the closed tab's 409
  // and not the 400 for the missing id, which fixes the order of the checks: first the tab, then
  // the item.
  Json no_op = cola("op-1");
  no_op.erase("clientOpId");
  Json person = cola("op-1");
  person["dinerId"] = 5;
  Json stranger = cola("op-1");
  stranger["billId"] = "bill-3";
  Json notes = cola("op-1");
  notes["notes"] = std::string(2001, 'n');
  Json discount = cola("op-1");
  discount["discountValue"] = 0.5;
  // This product exists in the catalogue but cannot be read, which is the host's failure and not
  // the tablet's: a 500 with a general text, unlike the 400 for a product that is unknown.
  Json broken = cola("op-1");
  broken["productId"] = "broken";
  struct Case {
    const char* what;
    std::string target;
    Json body;
    unsigned status;
    std::string_view text;
  };
  // An id that is missing, one that is too long and an item that is no object share one answer,
  // because in none of them can the till read a usable operation id.
  const Case cases[] = {
      {"no such tab", "/api/tabs/no-such-tab/items", cola("op-1"), 404, "Not found: tab"},
      {"a closed tab, even without an operation id", "/api/tabs/tab-b/items", no_op, 409,
       "Conflict: this tab has been closed on another device"},
      {"a closed tab in a batch", "/api/tabs/tab-b/items/batch", Json::array({cola("op-1")}), 409,
       "Conflict: this tab has been closed on another device"},
      {"an operation id of 129 bytes", "/api/tabs/tab-a/items", long_op, 400,
       "Invalid: missing operation ID; update the tablet and retry"},
      {"an item that is not an object", "/api/tabs/tab-a/items", Json(42), 400,
       "Invalid: missing operation ID; update the tablet and retry"},
      {"a person that is not text", "/api/tabs/tab-a/items", person, 400, "Invalid: person identifier"},
      {"a bill of another tab", "/api/tabs/tab-a/items", stranger, 400,
       "Invalid: this bill is not on the table. Reopen the table before ordering."},
      {"notes too long", "/api/tabs/tab-a/items", notes, 400, "notes must not exceed 2000 characters"},
      {"a line discount", "/api/tabs/tab-a/items", discount, 400,
       "Invalid: apply item discounts at the till"},
      {"a catalogue the till cannot read", "/api/tabs/tab-a/items", broken, 500,
       "Unable to save changes on the host"},
  };
  for (const auto& c : cases) {
    auto reply = api("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.body, error_body(c.text)) << c.what;
  }
  // No refusal may record its operation. Most of these bodies use op-1, and a record would turn a
  // corrected resend into a changed replay, answered with 409.
  EXPECT_EQ(operations(), 0);
  expect_no_events();

  // The router's own refusals of a body that is not JSON, in plain text.
  auto not_json = api("POST", "/api/tabs/tab-a/items", "{\"clientOpId\":");
  EXPECT_EQ(not_json.status, 400u);
  EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON: ")) << not_json.body;
  // raw_request is given its headers one by one, so that one can be left out. Without the content
  // type the answer is a 415 with a text; without the token, below, it is a 401 with an empty
  // body.
  auto no_type = raw_request("POST", "/api/tabs/tab-a/items/batch", {{"Authorization", "Bearer " + token()}},
                             Json::array({cola("op-1")}).dump());
  EXPECT_EQ(no_type.status, 415u);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  auto no_token = raw_request("POST", "/api/tabs/tab-a/items", {{"Content-Type", "application/json"}},
                              cola("op-1").dump());
  EXPECT_EQ(no_token.status, 401u);
  EXPECT_EQ(no_token.body, "");

  // The longest operation id is taken.
  auto longest = api("POST", "/api/tabs/tab-a/items", cola(std::string(128, 'o')));
  EXPECT_EQ(longest.status, 200u) << longest.body;
  // The venue's 3 and the one just added, so none of the refused requests above stored an item
  // either.
  EXPECT_EQ(items_of("tab-a"), 4);
}

TEST_F(TabItems, OtherMethodsOnTheAddRoutesAreNotAllowed) {
  struct Case {
    const char* method;
    const char* target;
  };
  const Case cases[] = {
      {"PUT", "/api/tabs/tab-c/items/batch"},
      {"GET", "/api/tabs/tab-c/items/batch"},
      {"DELETE", "/api/tabs/tab-c/items/batch"},
  };
  for (const auto& c : cases) {
    // The body is an empty array, which POST would refuse with 400. A 405 therefore shows that the
    // method is judged before the body.
    auto reply = api(c.method, c.target, "[]");
    EXPECT_EQ(reply.status, 405u) << c.method << " " << c.target;
    EXPECT_EQ(reply.header("Allow"), "POST") << c.method << " " << c.target;
  }
}

TEST_F(TabItems, TwentyTabletsSendingTheSameBatchAddItOnce) {
  const auto tablets = pair_tablets(20);
  const std::string batch = Json::array({cola("op-1"), tea("op-2"), meal("op-3")}).dump();
  // Every tablet sends the same text with the same operation ids, so whichever request is stored
  // first makes replays of the others. None of them may see an error for having come later: all
  // expect a 200 and the full three items.
  const auto replies = race(tablets, "POST", "/api/tabs/tab-c/items/batch", batch);
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["items"].size(), 3u);
  }
  // Without the operation records, twenty batches of three would leave 60 items and 60 selections.
  EXPECT_EQ(items_of("tab-c"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tab_meal_deal_selections WHERE tab_item_id IN "
                  "(SELECT id FROM tab_items WHERE tab_id = 'tab-c')"),
            3);
  EXPECT_EQ(db().rows("SELECT id FROM lan_operations ORDER BY id"),
            Json::parse(R"([["op-1"],["op-2"],["op-3"]])"));
  // Twenty events for one stored batch, because the nineteen replays announce the tab as well.
  std::vector<TabEvent> announced(replies.size(), TabEvent{"TabUpdated", "tab-c"});
  expect_events(announced);
}

// Writes that a trigger of the interface's schema skips without an error
// (RAISE(IGNORE)): the change they belong to fails as a failed write does,
// nothing of it stays in the file, nothing is announced, and an item's
// operation id is not recorded, so that a resend once the trigger is gone
// stores the item once. Its own names, apart from the batch's other files.
namespace skipped {

// Beside the venue of support/venue.h: an active staff member for the cancel.
constexpr std::string_view kStaffSql = R"sql(
INSERT INTO pos_staff (id, name, pin_hash, role, colour, is_active) VALUES ('st-1', 'Ana', '', 'Waiter', '#000000', 1);
)sql";

constexpr std::string_view kSaveFailed = "Unable to save changes on the host";
// What a route that answers a failed write with the database layer's text
// shows of a write that changed no row.
constexpr std::string_view kNotWritten = "Expected the statement to change exactly 1 row(s) but it changed 0";

// Stands both in the path of the diner route and as the id in its body, so that the two agree and
// the skipped write is the only reason to fail.
constexpr std::string_view kDiner = "11111111-2222-4333-8444-555555555555";

// Its tests install one trigger, send a request, remove the trigger and compare snapshots. The
// trigger has a fixed name, so there can be one at a time, and each ignore needs its stop_ignoring
// before the next.
class IgnoredWrites : public TabItems {
 protected:
  std::string extra_sql() const override { return TabItems::extra_sql() + std::string(kStaffSql); }

  // Every row a tab route could touch.
  Json snapshot() {
    // Equal snapshots mean that nothing stayed behind, not even a new updated_at, an audit event
    // or an operation record. Sorting by rowid gives both snapshots the same order. A table that a
    // route starts to write to has to be added here, or its leftovers go unseen.
    Json all = Json::array();
    for (const char* table : {"tabs", "tab_items", "tab_meal_deal_selections", "bills", "kitchen_requests",
                              "kitchen_voids", "tab_allergen_notices", "pos_audit_events", "lan_operations"})
      all.push_back(db().rows("SELECT * FROM " + std::string(table) + " ORDER BY rowid"));
    return all;
  }

  // The argument is the part between the trigger's name and BEGIN, such as "BEFORE INSERT ON
  // bills", with a WHEN if only some rows are meant. RAISE(IGNORE) drops the row's change and lets
  // the statement succeed, so only the number of changed rows gives it away. The trigger is not a
  // TEMP one: it is stored in the file, where the till's writes meet it too.
  void ignore(std::string_view when) {
    db().exec("CREATE TRIGGER skip_write " + std::string(when) + " BEGIN SELECT RAISE(IGNORE); END;");
  }
  void stop_ignoring() { db().exec("DROP TRIGGER skip_write"); }
};

TEST_F(IgnoredWrites, AnIgnoredItemFailsAndItsResendStoresItOnce) {
  struct Case {
    const char* name;
    const char* trigger;
    Json item;
    // A failed write of the item's rows answers the database layer's text,
    // one of its record a failed change's.
    std::string_view text = kNotWritten;
  };
  // The operation ids differ because the items of all cases pile up on one tab; a shared id would
  // make the later ones replays. The trigger with WHEN new.quantity > 2 catches its item because
  // that one has a quantity of 3.
  const Case cases[] = {
      {"every item", "BEFORE INSERT ON tab_items", cola("op-1")},
      {"a page's validation", "BEFORE INSERT ON tab_items WHEN new.quantity > 2", cola("op-2", 3)},
      {"a meal-deal selection", "BEFORE INSERT ON tab_meal_deal_selections", meal("op-3")},
      {"the operation's record", "BEFORE INSERT ON lan_operations", cola("op-4"), kSaveFailed},
      {"the item's person", "BEFORE UPDATE OF diner_json ON tab_items",
       [] {
         // cola() names no person, and without one this trigger would have nothing to skip. The
         // person is written by an UPDATE after the item's own INSERT, so the failure has to take
         // back a row that was already in place.
         Json item = cola("op-5");
         item["dinerId"] = "d1";
         return item;
       }()},
  };
  std::int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew in each round, because the resend of the round before left its item on the tab.
    const Json before = snapshot();
    ignore(c.trigger);
    auto reply = api("POST", "/api/tabs/tab-a/items", c.item);
    EXPECT_EQ(reply.status, 500u) << reply.body;
    EXPECT_EQ(reply.body, error_body(c.text));
    EXPECT_EQ(snapshot(), before);
    expect_no_events();

    // The same request again once nothing skips it: stored, and only once.
    stop_ignoring();
    auto resent = api("POST", "/api/tabs/tab-a/items", c.item);
    ASSERT_EQ(resent.status, 200u) << resent.body;
    ++stored;
    // tab-a starts with two items in its view and three rows in the table, one of them deleted.
    // After the first round the view has 2 + 1 = 3 items and the table 3 + 1 = 4 rows.
    EXPECT_EQ(Json::parse(resent.body)["items"].size(), 2u + static_cast<std::size_t>(stored));
    expect_events({{"TabUpdated", "tab-a"}});
    // Sent a third time, the request is a replay: it is answered and announced, but the rows and
    // records stay at the numbers checked below.
    auto again = api("POST", "/api/tabs/tab-a/items", c.item);
    ASSERT_EQ(again.status, 200u) << again.body;
    expect_events({{"TabUpdated", "tab-a"}});
    EXPECT_EQ(items_of("tab-a"), 3 + stored);  // the venue's three, one of them deleted
    EXPECT_EQ(operations(), stored);
  }
}

TEST_F(IgnoredWrites, ABatchWithOneIgnoredItemStoresNothing) {
  // Only op-2, with its quantity of 3, meets the trigger; op-3 with 2 does not. It stands in the
  // middle, so there is an item before it to take back and one after it that must not be stored
  // either.
  const Json batch = Json::array({cola("op-1", 1), cola("op-2", 3), cola("op-3", 2)});
  const Json before = snapshot();
  ignore("BEFORE INSERT ON tab_items WHEN new.quantity > 2");
  auto reply = api("POST", "/api/tabs/tab-c/items/batch", batch);
  EXPECT_EQ(reply.status, 500u) << reply.body;
  EXPECT_EQ(reply.body, error_body(kNotWritten));
  EXPECT_EQ(snapshot(), before);
  expect_no_events();

  stop_ignoring();
  auto resent = api("POST", "/api/tabs/tab-c/items/batch", batch);
  ASSERT_EQ(resent.status, 200u) << resent.body;
  EXPECT_EQ(Json::parse(resent.body)["items"].size(), 3u);
  EXPECT_EQ(items_of("tab-c"), 3);
  // All three are stored by the resend. Had the failed batch left a record of op-1, that item
  // would now pass for a replay and be missing from the tab.
  EXPECT_EQ(operations(), 3);
  expect_events({{"TabUpdated", "tab-c"}});
}

TEST_F(IgnoredWrites, AChangeWithAnIgnoredWriteFailsAndStoresNothing) {
  struct Case {
    const char* name;
    const char* trigger;
    const char* method;
    std::string target;
    std::string body;
    std::string_view text;
  };
  const std::string diner = R"({"id":")" + std::string(kDiner) + R"(","name":"Ann","allergies":[]})";
  // Several routes write more than one row, and each of their writes gets its own case, since a
  // check on one of them would not notice another being skipped. The text depends on the write and
  // not on the route: for a split, the new tab and the moved items answer the count, the diners
  // the general text. In the split that names item-2 twice the repeated id counts once: 2 rows are
  // expected, item-1 moves, item-2 is skipped, and the text says that 1 changed.
  const Case cases[] = {
      {"open a tab", "BEFORE INSERT ON tabs", "POST", "/api/tabs", R"({"staffName":"Zed"})", kNotWritten},
      {"close an empty tab", "BEFORE UPDATE OF status ON tabs", "DELETE", "/api/tabs/tab-c", "", kSaveFailed},
      {"close an empty tab: its audit", "BEFORE INSERT ON pos_audit_events", "DELETE", "/api/tabs/tab-c", "",
       kSaveFailed},
      {"cancel a tab", "BEFORE UPDATE OF status ON tabs", "POST", "/api/tabs/tab-c/cancel",
       R"({"reason":"Fire","staffId":"st-1","notifyKitchen":false})", kSaveFailed},
      {"cancel a tab: its audit", "BEFORE INSERT ON pos_audit_events", "POST", "/api/tabs/tab-c/cancel",
       R"({"reason":"Fire","staffId":"st-1","notifyKitchen":false})", kSaveFailed},
      {"notes", "BEFORE UPDATE ON tabs", "POST", "/api/tabs/tab-c/notes", R"({"notes":"window"})",
       kNotWritten},
      {"tab discount", "BEFORE UPDATE ON tabs", "POST", "/api/tabs/tab-a/discount",
       R"({"discountType":"Fixed","discountValue":5})", kSaveFailed},
      {"move", "BEFORE UPDATE OF table_id ON tabs", "POST", "/api/tabs/tab-c/move",
       R"({"tableId":"table-2"})", kSaveFailed},
      {"allergen notice", "BEFORE INSERT ON tab_allergen_notices", "PUT", "/api/tabs/tab-c/allergen-notices",
       R"({"notices":[{"allergenName":"Milk"}]})", kNotWritten},
      {"split: the new tab", "BEFORE INSERT ON tabs", "POST", "/api/tabs/tab-a/split",
       R"({"itemIds":["item-2"]})", kNotWritten},
      {"split: moving the items", "BEFORE UPDATE OF tab_id ON tab_items", "POST", "/api/tabs/tab-a/split",
       R"({"itemIds":["item-2"]})", kNotWritten},
      {"split: moving one of the items", "BEFORE UPDATE OF tab_id ON tab_items WHEN old.id = 'item-2'",
       "POST", "/api/tabs/tab-a/split", R"({"itemIds":["item-1","item-2","item-2"]})",
       "Expected the statement to change exactly 2 row(s) but it changed 1"},
      {"split: the diners", "BEFORE UPDATE OF diners_json ON tabs", "POST", "/api/tabs/tab-a/split",
       R"({"itemIds":["item-2"]})", kSaveFailed},
      {"item update", "BEFORE UPDATE ON tab_items", "PUT", "/api/tabs/tab-a/items/item-2",
       R"({"quantity":2})", kSaveFailed},
      {"item update: the tab's stamp", "BEFORE UPDATE OF updated_at ON tabs", "PUT",
       "/api/tabs/tab-a/items/item-2", R"({"quantity":2})", kSaveFailed},
      {"item removal", "BEFORE UPDATE ON tab_items", "DELETE", "/api/tabs/tab-a/items/item-2", "",
       kSaveFailed},
      {"item void: the kitchen's row", "BEFORE INSERT ON kitchen_voids", "POST",
       "/api/tabs/tab-a/items/item-1/void", R"({"reason":"Dropped"})", kSaveFailed},
      {"bill create", "BEFORE INSERT ON bills", "POST", "/api/tabs/tab-c/bills", R"({"name":"Ann"})",
       kNotWritten},
      {"bill create: the tab's stamp", "BEFORE UPDATE ON tabs", "POST", "/api/tabs/tab-c/bills",
       R"({"name":"Ann"})", kSaveFailed},
      {"bill rename", "BEFORE UPDATE ON bills", "PUT", "/api/tabs/tab-a/bills/bill-1", R"({"name":"Bo"})",
       kNotWritten},
      {"bill discount", "BEFORE UPDATE ON bills", "POST", "/api/tabs/tab-a/bills/bill-1/discount",
       R"({"discountType":"None"})", kNotWritten},
      {"bill delete", "BEFORE DELETE ON bills", "DELETE", "/api/tabs/tab-c/bills/bill-3", "", kNotWritten},
      {"assign items", "BEFORE UPDATE OF bill_id ON tab_items", "POST",
       "/api/tabs/tab-a/bills/bill-1/assign-items", R"({"itemIds":["item-2"]})", kSaveFailed},
      {"diner save", "BEFORE UPDATE OF diners_json ON tabs", "PUT",
       "/api/tabs/tab-a/diners/" + std::string(kDiner), diner, kSaveFailed},
      {"kitchen state", "BEFORE INSERT ON kitchen_requests", "POST", "/api/tabs/tab-c/send-to-kitchen", "",
       kSaveFailed},
  };
  // One snapshot serves all cases, because none of them may change anything.
  const Json before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ignore(c.trigger);
    auto reply = c.body.empty() ? api(c.method, c.target) : api(c.method, c.target, c.body);
    // Removed straight after the reply, so that the next round can create its trigger under the
    // same name.
    stop_ignoring();
    EXPECT_EQ(reply.status, 500u) << reply.body;
    EXPECT_EQ(reply.body, error_body(c.text));
    EXPECT_EQ(snapshot(), before);
  }
  // Asked once after the loop, which covers the events of every case.
  expect_no_events();
}

// A sent tab's kitchen request that a trigger keeps at 'Complete' would
// answer the old state as the new one.
TEST_F(IgnoredWrites, AKitchenRequestKeptCompleteFails) {
  db().exec("INSERT INTO kitchen_requests (tab_id, status) VALUES ('tab-c', 'Complete')");
  // The send tries to reopen the finished request with an UPDATE, and the trigger swallows it. The
  // till has to notice that no row changed instead of answering as if the order were on its way.
  ignore("BEFORE UPDATE ON kitchen_requests");
  auto reply = api("POST", "/api/tabs/tab-c/send-to-kitchen");
  EXPECT_EQ(reply.status, 500u) << reply.body;
  EXPECT_EQ(reply.body, error_body(kSaveFailed));
  // Has to come before the loop: the trigger would also skip the loop's own UPDATE of the status,
  // and the request would stay at 'Complete'.
  stop_ignoring();

  // Pending and Processing requests stay as they are, without a failure.
  for (const char* status : {"Pending", "Processing"}) {
    SCOPED_TRACE(status);
    db().exec("UPDATE kitchen_requests SET status = '" + std::string(status) + "' WHERE tab_id = 'tab-c'");
    auto kept = api("POST", "/api/tabs/tab-c/send-to-kitchen");
    ASSERT_EQ(kept.status, 200u) << kept.body;
    // The answer names the state the request already had; sending again does not set Processing
    // back to Pending.
    EXPECT_EQ(Json::parse(kept.body)["status"], status);
  }
}

}  // namespace skipped

}  // namespace
}  // namespace tavolin::testing
