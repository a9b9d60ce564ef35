// Opening, reading, annotating and closing tabs over the running till, as a
// paired tablet does it: the answers, the rows they leave and the events the
// till's interface and the other devices hear.
#include "support/venue.h"
#include "support/venue_till.h"

#include <gtest/gtest.h>

namespace tavolin::testing {
namespace {

// Beside the venue: tab-d is open with one live item and no bills; tab-c
// gets a notice and a removed item, which must not keep it open; tab-v has
// only a voided bill, which counts as settled; tab-l's status is "open" in
// lower case, which is not open.
constexpr std::string_view kLifecycleSql = R"sql(
INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-d', 'Di', 'Open', '2026-01-01T14:00:00+00:00', '2026-01-01T14:00:00+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at)
VALUES ('item-d', 'tab-d', 'Cake', 4, '2026-01-01T14:01:00+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at, is_deleted)
VALUES ('item-c', 'tab-c', 'Gone', 3, '2026-01-01T13:02:00+00:00', 1);
INSERT INTO tab_allergen_notices (id, tab_id, allergen_id, allergen_name, allergen_code,
                                  allergen_icon, allergen_colour, custom_note)
VALUES ('n-c', 'tab-c', 'al-1', 'Gluten', 'GL', 'wheat', '#fa0', NULL);
INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-v', 'Vi', 'Open', '2026-01-01T15:00:00+00:00', '2026-01-01T15:00:00+00:00');
INSERT INTO bills (id, tab_id, name, status, created_at, updated_at)
VALUES ('bill-v', 'tab-v', 'Bill 1', 'Void', '2026-01-01T15:01:00+00:00', '2026-01-01T15:01:00+00:00');
INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-l', 'Lu', 'open', '2026-01-01T16:00:00+00:00', '2026-01-01T16:00:00+00:00');
)sql";

// Two wordings for one situation, and both are exact. Notes and linked tables answer this one,
// with its full stop; closing and discounts answer the one below, with "Conflict:" in front. They
// cannot be merged here without changing the till.
constexpr std::string_view kClosedElsewhere = "This tab has been closed on another device.";
constexpr std::string_view kGuardClosed = "Conflict: this tab has been closed on another device";

// Repeats a whole piece and not a single char, so that a character of two bytes can be used: 500
// times "\xc3\xa9" is 500 characters but 1000 bytes. The length limits are tested with such texts,
// to show that they count characters.
std::string piece_times(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

class TabLifecycle : public VenueTill {
 protected:
  std::string extra_sql() const override { return std::string(kLifecycleSql); }

  // The values come back in the order in which the columns are named, and the tests pick them by
  // position, so the two have to be changed together. A tab that does not exist gives a null.
  Json tab_row(std::string_view columns, std::string_view tab_id) {
    const Json rows =
        db().rows("SELECT " + std::string(columns) + " FROM tabs WHERE id = '" + std::string(tab_id) + "'");
    return rows.empty() ? Json() : rows[0];
  }
  // Stays a Json value, so that it can be compared with a plain number as well as with a count
  // taken earlier.
  Json count(std::string_view sql) { return db_value(sql); }
};

TEST_F(TabLifecycle, ReadingAnswersTheExactViewOfAnyTab) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // The bodies are compared as text and not as parsed JSON, so the order of the keys and the form
  // of the numbers are part of what devices may rely on.
  const Case cases[] = {
      {"/api/tabs/tab-a", 200, std::string(kTabAView)},
      {"/api/tabs/tab-b", 200, std::string(kTabBView)},  // closed, still readable
      {"/api/tabs/nope", 404, error_body("Not found")},
  };
  for (const auto& c : cases) {
    auto reply = api("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.target;
  }
}

TEST_F(TabLifecycle, OpeningStoresTheTabAndAnswersItsView) {
  // 500 is the longest staff name allowed. A limit in bytes would refuse this text at half that
  // length.
  const std::string accented = piece_times("\xc3\xa9", 500);  // 500 characters, 1000 bytes
  struct Case {
    Json body;
    Json row;  // table_id .. guest_count as stored
  };
  // The first case shows what a tab gets when only the name is given: status Open, discount None
  // with zeros, event pricing 0 and nulls for the rest. The second fills in every field, with the
  // notes at their limit of 2000, and adds an unknown key, which is ignored. The third shows that
  // an empty name is accepted, since only a missing or null one is refused, and that null notes
  // are stored as NULL.
  const Case cases[] = {
      {{{"staffName", "Zed"}},
       Json::array({nullptr, "Zed", nullptr, "Open", nullptr, "None", 0.0, 0.0, nullptr, 0, nullptr})},
      // table-1 already has tab-a open: a second tab there is allowed.
      {{{"tableId", "table-1"},
        {"guestCount", 3},
        {"staffName", accented},
        {"posStaffMemberId", "st-9"},
        {"notes", piece_times("n", 2000)},
        {"bookingId", "bk-2"},
        {"useEventPricing", true},
        {"unknown", 1}},
       Json::array(
           {"table-1", accented, "st-9", "Open", piece_times("n", 2000), "None", 0.0, 0.0, "bk-2", 1, 3})},
      {{{"staffName", ""}, {"notes", nullptr}, {"useEventPricing", false}},
       Json::array({nullptr, "", nullptr, "Open", nullptr, "None", 0.0, 0.0, nullptr, 0, nullptr})},
  };
  for (const auto& c : cases) {
    auto reply = api("POST", "/api/tabs", c.body);
    ASSERT_EQ(reply.status, 201u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    const Json view = Json::parse(reply.body);
    const std::string id = view["id"].get<std::string>();
    EXPECT_TRUE(is_uuid_v4(view["id"])) << id;
    EXPECT_TRUE(is_utc_time(view["createdAt"])) << view["createdAt"];
    // A new tab has a single moment for both times; two readings of the clock could differ.
    EXPECT_EQ(view["createdAt"], view["updatedAt"]);
    EXPECT_EQ(view["status"], "Open");
    EXPECT_EQ(view["items"], Json::array());
    EXPECT_EQ(view["bills"], Json::array());
    // The answer to opening is the same text, byte for byte, as a later reading, so a device can
    // use it without asking again.
    EXPECT_EQ(reply.body, api("GET", "/api/tabs/" + id).body);
    // The columns are listed in the order of the expected rows above. The rows are read from the
    // table because the reply alone would not prove what was stored.
    EXPECT_EQ(tab_row("table_id, staff_name, pos_staff_member_id, status, notes, discount_type, "
                      "discount_value, discount_amount, booking_id, use_event_pricing, guest_count",
                      id),
              c.row);
    expect_events({{"TabOpened", id}});
  }
  // The venue's tab-a and the tab from the second case. The table itself does not limit how many
  // open tabs it has.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tabs WHERE table_id = 'table-1' AND status = 'Open'"), 2);
}

TEST_F(TabLifecycle, AnOpeningThatCannotBeStoredLeavesNoTab) {
  const Json before = count("SELECT COUNT(*) FROM tabs");
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;  // the whole body, or its beginning for the reader's texts
  };
  // Two kinds of refusal by the body's reader: text that is not JSON is a 400, and JSON that does
  // not fit the fields is a 422. A key given twice belongs to the second kind, and so does a null
  // for useEventPricing, although null is fine for the notes. The lengths are checked by the till
  // itself, with one character too many in each case: 501 and 2001.
  const Case cases[] = {
      {Json{{"staffName", piece_times("a", 501)}}.dump(), 400,
       error_body("staffName must not exceed 500 characters")},
      {Json{{"staffName", "a"}, {"notes", piece_times("\xc3\xa9", 2001)}}.dump(), 400,
       error_body("notes must not exceed 2000 characters")},
      {R"({"staffName":"a")", 400, "Failed to parse the request body as JSON: "},
      {R"({"tableId":"table-1"})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"staffName":null})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"staffName":"a","staffName":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"staffName":"a","useEventPricing":null})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"staffName":"a","guestCount":1.5})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"staffName":"a","guestCount":"2"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    auto reply = api("POST", "/api/tabs", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80);
    // The reader's texts go on with details of the fault, so only their beginning is fixed. The
    // till's own refusals are given in full.
    EXPECT_TRUE(reply.body.starts_with(c.answer)) << c.body.substr(0, 80) << " → " << reply.body;
  }
  auto untyped =
      raw_request("POST", "/api/tabs", {{"Authorization", "Bearer " + token()}}, R"({"staffName":"a"})");
  EXPECT_EQ(untyped.status, 415u);
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");

  // The schema admits only positive guest counts; the database's own text
  // reaches the device.
  auto refused = api("POST", "/api/tabs", R"({"staffName":"a","guestCount":0})");
  EXPECT_EQ(refused.status, 500u);
  const Json answer = Json::parse(refused.body);
  EXPECT_EQ(answer["error"], answer["message"]);
  // Only the fixed part of the message is looked for, because the rest comes from the database and
  // names the constraint.
  EXPECT_NE(answer["error"].get<std::string>().find("CHECK constraint failed"), std::string::npos)
      << refused.body;

  EXPECT_EQ(count("SELECT COUNT(*) FROM tabs"), before);
  expect_no_events();
}

TEST_F(TabLifecycle, ClosingAnEmptyTabRecordsItAndKeepsItsBills) {
  // tab-c has an open bill, a notice and a removed item. None of these keeps it from counting as
  // empty.
  auto reply = api("DELETE", "/api/tabs/tab-c");
  EXPECT_EQ(reply.status, 204u);
  EXPECT_EQ(reply.body, "");
  expect_events({{"TabClosed", "tab-c"}});

  const Json tab = tab_row("status, updated_at", "tab-c");
  EXPECT_EQ(tab[0], "Closed");
  EXPECT_TRUE(is_utc_time(tab[1])) << tab[1];
  const Json audit = db().rows("SELECT kind, reason, detail, order_id, created_at FROM pos_audit_events");
  ASSERT_EQ(audit.size(), 1u);
  // The record's time has to equal the tab's new updated_at, so both rows must be written with one
  // reading of the clock. itemCount is 0 although the table still holds a row for the removed
  // item: only live items count.
  EXPECT_EQ(audit[0], Json::array({"TabCleared", "Empty tab closed on a tablet",
                                   R"({"itemCount":0,"source":"lan"})", "tab-c", tab[1]}));
  EXPECT_TRUE(is_uuid_v4(db_value("SELECT id FROM pos_audit_events")));
  // Closing deletes the tab's notices. The count for tab-a makes sure that the deletion is limited
  // to the tab being closed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tab_allergen_notices WHERE tab_id = 'tab-c'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tab_allergen_notices WHERE tab_id = 'tab-a'"), 1);
  // The unpaid bill stays Open on a tab that is now closed. Code that looks for open bills cannot
  // assume that their tab is open too.
  EXPECT_EQ(db().rows("SELECT id, status FROM bills WHERE tab_id = 'tab-c'"),
            Json::parse(R"([["bill-3","Open"]])"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tab_items WHERE tab_id = 'tab-c'"), 1);

  // Once closed it cannot be closed again, and no second record is written.
  auto again = api("DELETE", "/api/tabs/tab-c");
  // The second attempt finds the status already Closed. Without that check each repeated request
  // would add another audit record for the same tab.
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, error_body(kGuardClosed));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pos_audit_events"), 1);
  expect_no_events();
}

TEST_F(TabLifecycle, ClosingIsRefusedForTabsThatAreNotEmptyOrNotOpen) {
  const Json before = db().rows("SELECT id, status, updated_at FROM tabs ORDER BY id");
  struct Case {
    std::string tab;
    unsigned status;
    std::string text;
  };
  // Each tab stops at a different check. tab-d has no bills, so it gets as far as the items. tab-v
  // has no items, but its voided bill counts as settled and gives the text about paid bills. tab-l
  // is refused like a closed tab, because the status is compared exactly and 'open' is not 'Open'.
  const Case cases[] = {
      // tab-a has both a paid bill and live items: the bills come first.
      {"tab-a", 409, "Conflict: this table has paid bills. Settle the remaining bills instead."},
      {"tab-d", 409,
       "Conflict: this tab still has items. Cancel the table with a reason, or clear it at the till."},
      {"tab-v", 409, "Conflict: this table has paid bills. Settle the remaining bills instead."},
      {"tab-b", 409, std::string(kGuardClosed)},
      {"tab-l", 409, std::string(kGuardClosed)},
      {"nope", 404, "Not found: tab"},
  };
  for (const auto& c : cases) {
    auto reply = api("DELETE", "/api/tabs/" + c.tab);
    EXPECT_EQ(reply.status, c.status) << c.tab;
    EXPECT_EQ(reply.body, error_body(c.text)) << c.tab;
  }
  // updated_at is among the columns, so a refusal may not stamp the tab.
  EXPECT_EQ(db().rows("SELECT id, status, updated_at FROM tabs ORDER BY id"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pos_audit_events"), 0);
  // The venue's notice on tab-a and the one added to tab-c. Notices are deleted on closing, so a
  // refused attempt must not have got that far.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tab_allergen_notices"), 2);
  expect_no_events();
}

TEST_F(TabLifecycle, NotesReplaceTheTabsNotesAndAnswerItsView) {
  const Json old_stamp = db_value("SELECT updated_at FROM tabs WHERE id = 'tab-a'");
  struct Case {
    std::string body;
    Json stored;
  };
  // Notes that are missing, null or not text are stored as an empty text and not refused, so such
  // a request wipes the old notes. This differs from opening a tab, where null notes are stored as
  // NULL. The 2000 two-byte characters are 4000 bytes and still within the limit.
  const Case cases[] = {
      {R"({"notes":"Window seat"})", "Window seat"},
      {Json{{"notes", piece_times("\xc3\xa9", 2000)}}.dump(), piece_times("\xc3\xa9", 2000)},
      {R"({})", ""},
      {R"({"notes":null})", ""},
      {R"({"notes":7})", ""},
      {R"(["notes"])", ""},
  };
  for (const auto& c : cases) {
    auto reply = api("POST", "/api/tabs/tab-a/notes", c.body);
    ASSERT_EQ(reply.status, 200u) << c.body.substr(0, 40) << " → " << reply.body;
    EXPECT_EQ(reply.body, api("GET", "/api/tabs/tab-a").body);
    const Json row = tab_row("notes, updated_at", "tab-a");
    EXPECT_EQ(row[0], c.stored);
    EXPECT_TRUE(is_utc_time(row[1]));
    // Compared with the stamp from before the loop and not with the previous round's, so two
    // requests close together cannot make this fail.
    EXPECT_NE(row[1], old_stamp);
    expect_events({{"TabUpdated", "tab-a"}});
  }
}

TEST_F(TabLifecycle, LinkedTablesAreStoredAsTheCompactTextOfTheArray) {
  struct Case {
    std::string body;
    // A string that holds JSON text, not an array: the column and the view both carry it in that
    // form.
    Json stored;
  };
  // The text is written anew without spaces, so ["t2", "t3"] becomes ["t2","t3"], but the content
  // is left alone. Numbers, objects, repeated ids and table-1 all stay. A value that is missing or
  // is no array clears the list to "[]" without a refusal.
  const Case cases[] = {
      {R"({"linkedTableIds":["t2", "t3"]})", R"(["t2","t3"])"},
      {R"({"linkedTableIds":["t2",5,{"b":[true, null]},"table-1","t2"]})",
       R"(["t2",5,{"b":[true,null]},"table-1","t2"])"},
      {R"({"linkedTableIds":["a\"b"]})", R"(["a\"b"])"},
      {R"({"linkedTableIds":[]})", "[]"},
      {R"({"linkedTableIds":"t2"})", "[]"},
      {R"({})", "[]"},
  };
  for (const auto& c : cases) {
    auto reply = api("POST", "/api/tabs/tab-a/linked-tables", c.body);
    ASSERT_EQ(reply.status, 200u) << c.body << " → " << reply.body;
    EXPECT_EQ(tab_row("linked_table_ids", "tab-a")[0], c.stored) << c.body;
    EXPECT_EQ(Json::parse(reply.body)["linkedTableIds"], c.stored) << c.body;
    expect_events({{"TabUpdated", "tab-a"}});
  }
}

TEST_F(TabLifecycle, DiscountsCanOnlyBeKeptOrCleared) {
  // tab-a carries the till's "Fixed" 5, of which 5.0 was taken off.
  struct Case {
    std::string body;
    unsigned status;
    std::string refusal;  // for a status other than 200
    // Left null for refused cases, where the row is compared with the starting values instead.
    Json stored;          // type and value after a 200
  };
  // The value is compared with a small tolerance: 5.00005 counts as the 5 already there and is
  // stored as sent, while 6 is a new discount and is refused. Percentage 5 is refused as well,
  // because the same number under another type is another discount. None or a value of 0 clears,
  // whatever the other field says. The last four fail before any of that, on the spelling of the
  // type or the range of the value, even where the type is None.
  const Case cases[] = {
      {R"({"discountType":"Fixed","discountValue":5})", 200, "", Json::array({"Fixed", 5.0})},
      {R"({"discountType":"Fixed","discountValue":5.00005})", 200, "", Json::array({"Fixed", 5.00005})},
      {R"({"discountType":"None","discountValue":5})", 200, "", Json::array({"None", 5.0})},
      {R"({"discountType":"Percentage","discountValue":0})", 200, "", Json::array({"Percentage", 0.0})},
      // A value that is not a number reads as 0, which clears.
      {R"({"discountType":"Fixed","discountValue":"10"})", 200, "", Json::array({"Fixed", 0.0})},
      {R"({})", 200, "", Json::array({"None", 0.0})},
      {R"({"discountType":"Fixed","discountValue":6})", 400, "Invalid: apply discounts at the till", nullptr},
      {R"({"discountType":"Percentage","discountValue":5})", 400, "Invalid: apply discounts at the till",
       nullptr},
      {R"({"discountType":"fixed","discountValue":5})", 400, "Invalid discount", nullptr},
      {R"({"discountType":"NONE"})", 400, "Invalid discount", nullptr},
      {R"({"discountType":"Percentage","discountValue":100.5})", 400, "Invalid discount", nullptr},
      {R"({"discountType":"None","discountValue":-1})", 400, "Invalid discount", nullptr},
  };
  for (const auto& c : cases) {
    // Each accepted case overwrites the discount, and whether the next one keeps or raises it
    // depends on the value it finds. After a case that stored 0, for instance, 5 would be a new
    // discount. The fixed time also lets a refused case prove that the row was not touched.
    db().exec(
        "UPDATE tabs SET discount_type = 'Fixed', discount_value = 5, discount_amount = 5, "
        "updated_at = '2026-01-01T12:05:00+00:00' WHERE id = 'tab-a'");
    auto reply = api("POST", "/api/tabs/tab-a/discount", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    const Json row = tab_row("discount_type, discount_value, discount_amount, updated_at", "tab-a");
    if (c.status != 200) {
      EXPECT_EQ(reply.body, error_body(c.refusal)) << c.body;
      EXPECT_EQ(row, Json::array({"Fixed", 5.0, 5.0, "2026-01-01T12:05:00+00:00"})) << c.body;
      expect_no_events();
      continue;
    }
    EXPECT_EQ(row[0], c.stored[0]) << c.body;
    EXPECT_EQ(row[1], c.stored[1]) << c.body;
    EXPECT_EQ(row[2], 5.0) << c.body;  // what was taken off stays until the till recomputes it
    EXPECT_NE(row[3], "2026-01-01T12:05:00+00:00") << c.body;
    const Json view = Json::parse(reply.body);
    EXPECT_EQ(view["discountType"], c.stored[0]) << c.body;
    EXPECT_EQ(view["discountAmount"], 5.0) << c.body;
    expect_events({{"TabUpdated", "tab-a"}});
  }
  // Percentage 100 is as far as validation goes.
  db().exec("UPDATE tabs SET discount_type = 'Percentage', discount_value = 100 WHERE id = 'tab-a'");
  EXPECT_EQ(
      api("POST", "/api/tabs/tab-a/discount", R"({"discountType":"Percentage","discountValue":100})").status,
      200u);
  expect_events({{"TabUpdated", "tab-a"}});
}

TEST_F(TabLifecycle, ChangesToATabThatIsGoneOrClosedAreRefused) {
  const Json before = db().rows("SELECT * FROM tabs ORDER BY id");
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string text;
  };
  // The closed and the unknown tab are worded differently by route: notes and linked tables say
  // "Not found", the discount says "Not found: tab". The notes of 2001 characters go to an open
  // tab, so their length is the only thing wrong.
  const Case cases[] = {
      {"/api/tabs/tab-b/notes", R"({"notes":"x"})", 409, std::string(kClosedElsewhere)},
      {"/api/tabs/nope/notes", R"({"notes":"x"})", 404, "Not found"},
      {"/api/tabs/tab-a/notes", Json{{"notes", piece_times("a", 2001)}}.dump(), 400,
       "notes must not exceed 2000 characters"},
      {"/api/tabs/tab-b/linked-tables", R"({"linkedTableIds":["t2"]})", 409, std::string(kClosedElsewhere)},
      {"/api/tabs/nope/linked-tables", R"({"linkedTableIds":["t2"]})", 404, "Not found"},
      {"/api/tabs/tab-b/discount", R"({"discountType":"None"})", 409, std::string(kGuardClosed)},
      {"/api/tabs/nope/discount", R"({"discountType":"None"})", 404, "Not found: tab"},
  };
  for (const auto& c : cases) {
    auto reply = api("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, error_body(c.text)) << c.target;
  }
  EXPECT_EQ(db().rows("SELECT * FROM tabs ORDER BY id"), before);
  expect_no_events();
}

TEST_F(TabLifecycle, RoutesThatReadABodyRefuseOneThatIsNotJson) {
  const Json before = db().rows("SELECT * FROM tabs ORDER BY id");
  // Carries the token but no content type. With the token missing too, the answer would be about
  // that and not about the body.
  const Headers token_only = {{"Authorization", "Bearer " + token()}};
  for (const char* target :
       {"/api/tabs/tab-a/notes", "/api/tabs/tab-a/linked-tables", "/api/tabs/tab-a/discount",
        "/api/tabs/tab-a/mark-printed", "/api/tabs/tab-a/move", "/api/tabs/tab-a/split"}) {
    // "{}" is valid JSON, so the missing content type is the only reason for the refusal.
    auto untyped = raw_request("POST", target, token_only, "{}");
    EXPECT_EQ(untyped.status, 415u) << target;
    EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`") << target;
    // The text breaks off after a colon and is not JSON for any route, so it does not matter that
    // only one of them knows the key.
    auto broken = api("POST", target, R"({"notes":)");
    EXPECT_EQ(broken.status, 400u) << target;
    EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON: ")) << target;
  }
  EXPECT_EQ(db().rows("SELECT * FROM tabs ORDER BY id"), before);
  expect_no_events();
}

TEST_F(TabLifecycle, PrintedMarksSetTheListedItemsOfThePathsTab) {
  const Json stamp = db_value("SELECT updated_at FROM tabs WHERE id = 'tab-a'");
  // Removed items are marked too; an item of another tab and a number are not.
  auto reply = api("POST", "/api/tabs/tab-a/mark-printed", R"({"itemIds":["item-2",5,"item-3","item-9"]})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(
      db().rows("SELECT id, is_printed FROM tab_items ORDER BY id"),
      Json::parse(R"([["item-1",1],["item-2",1],["item-3",1],["item-9",0],["item-c",0],["item-d",0]])"));
  // Marking leaves updated_at alone and is announced all the same, so a device that compared
  // stamps would miss this change.
  EXPECT_EQ(db_value("SELECT updated_at FROM tabs WHERE id = 'tab-a'"), stamp);
  expect_events({{"TabUpdated", "tab-a"}});

  // Nothing to mark: no statement, no event.
  for (const char* body : {R"({})", R"({"itemIds":[]})", R"({"itemIds":"item-1"})", R"({"itemIds":[1,null]})",
                           R"([["item-9"]])"}) {
    auto none = api("POST", "/api/tabs/tab-b/mark-printed", body);
    EXPECT_EQ(none.status, 200u) << body;
    EXPECT_EQ(none.body, "") << body;
  }
  expect_no_events();
  // Has to stay before the next request, which marks this very item.
  EXPECT_EQ(db_value("SELECT is_printed FROM tab_items WHERE id = 'item-9'"), 0);

  // The tab's state is not looked at: a closed tab's items are marked.
  EXPECT_EQ(api("POST", "/api/tabs/tab-b/mark-printed", R"({"itemIds":["item-9"]})").status, 200u);
  EXPECT_EQ(db_value("SELECT is_printed FROM tab_items WHERE id = 'item-9'"), 1);
  expect_events({{"TabUpdated", "tab-b"}});
}

}  // namespace
}  // namespace tavolin::testing
