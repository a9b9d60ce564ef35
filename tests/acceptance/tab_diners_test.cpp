// Saving the people of a table over the running till: the record's rules,
// the bill and kitchen checks, allergies frozen once the person's food was
// printed, unprinted items following their person, and the 100-people limit.
#include "support/venue_till.h"

#include <gtest/gtest.h>

namespace tavolin::testing {
namespace {

// Person P1 sits on bill P1 (Open) of tab-d; P2 on bill P2 (Paid).
//   d-printed   printed, P1's record with the gluten allergy
//   d-follow    unprinted, P1's record
//   d-bill      unprinted, on bill P1 without a record
//   d-removed   unprinted, removed, P1's record
//   d-old       printed, removed, P1 with other allergies (not compared)
//   d-other     printed, another person's record
// tab-e  Open: its diners_json is not a JSON array.
#define P1 "a0000000-0000-4000-8000-000000000001"
// The ids are macros because neighbouring string literals are joined at compile time; a constant
// could not be spliced into the SQL and JSON literals below.
#define P2 "a0000000-0000-4000-8000-000000000002"
// The keys stand in alphabetical order, which is also the order of the stored text that a later
// test compares character by character.
#define GLUTEN                                                                                  \
  R"({"allergenCode":"GL","allergenColour":"#fa0","allergenIcon":"wheat","allergenId":"al-1",)" \
  R"("allergenName":"Gluten"})"
// P1 stands first in the list of tab-d, so a save that moves the record to the end shows as a
// change of order. The 'x' timestamps are not times, so a row that later holds a UTC time must
// have been stamped by the save.
constexpr std::string_view kDinersSql =
    "INSERT INTO tabs (id, staff_name, status, created_at, updated_at, diners_json) VALUES "
    "('tab-d', 'Ana', 'Open', 'x', '2026-01-01T14:00:00+00:00', "
    "'[{\"id\":\"" P1
    "\",\"name\":\"Bo\"},{\"id\":\"other\",\"name\":\"Cy\"}]'),"
    "('tab-e', 'Ana', 'Open', 'x', 'x', 'not json');"
    "INSERT INTO bills (id, tab_id, name, status, created_at, updated_at) VALUES "
    "('" P1 "', 'tab-d', 'Bill 1', 'Open', 'x', 'x'), ('" P2
    "', 'tab-d', 'Bill 2', 'Paid', 'x', 'x');"
    "INSERT INTO tab_items (id, tab_id, name, created_at, is_printed, is_deleted, bill_id, diner_json) VALUES "
    "('d-printed', 'tab-d', 'Soup', '1', 1, 0, NULL, '{\"allergies\":[" GLUTEN "],\"id\":\"" P1
    "\",\"name\":\"Bo\"}'),"
    "('d-follow', 'tab-d', 'Cake', '3', 0, 0, NULL, '{\"id\":\"" P1
    "\"}'),"
    "('d-bill', 'tab-d', 'Pie', '4', 0, 0, '" P1
    "', NULL),"
    "('d-removed', 'tab-d', 'Tart', '5', 0, 1, NULL, '{\"id\":\"" P1
    "\"}'),"
    "('d-old', 'tab-d', 'Bread', '6', 1, 1, NULL, '{\"allergies\":[],\"id\":\"" P1
    "\"}'),"
    "('d-other', 'tab-d', 'Fish', '7', 1, 0, NULL, '{\"allergies\":[],\"id\":\"other\"}');";

constexpr std::string_view kInvalidText = "Enter a name and valid allergies.";
// One text answers both a changed allergy list and a printed item that has no record to compare
// with.
constexpr std::string_view kSentText =
    "Conflict: food has already been sent with different allergy details. Speak to the kitchen and "
    "use a new bill for further orders.";

Json gluten() { return Json::parse(GLUTEN); }
// Builds a new object on every call, so a test can erase or overwrite a field without touching
// another test's entry.
Json nuts() {
  return {{"allergenId", "al-2"},
          {"allergenName", "Nuts"},
          {"allergenCode", "NU"},
          {"allergenIcon", "nut"},
          {"allergenColour", "#a50"}};
}

Json person(std::string id, std::string name, Json allergies) {
  return {{"id", std::move(id)}, {"name", std::move(name)}, {"allergies", std::move(allergies)}};
}

// Counts copies of the text, not bytes: repeat("ñ", 200) is 200 characters but 400 bytes in UTF-8,
// which is what the length tests rely on.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class TabDiners : public VenueTill {
 protected:
  std::string extra_sql() const override { return std::string(kDinersSql); }

  // The id goes into the path while the body carries its own, so a caller can make the two
  // disagree.
  HttpReply save(const std::string& tab, const std::string& id, const Json& body) {
    return api("PUT", "/api/tabs/" + tab + "/diners/" + id, body);
  }
  // Gives the column as stored text rather than a parsed object, so comparisons also cover key
  // order and spacing.
  Json record_of(std::string_view item) {
    return db_value("SELECT diner_json FROM tab_items WHERE id = '" + std::string(item) + "'");
  }
  // Sorted by id so that two snapshots can be compared whole, with removed and printed items
  // included.
  Json snapshot() {
    return db().rows("SELECT id, diner_json FROM tab_items WHERE tab_id = 'tab-d' ORDER BY id");
  }
};

TEST_F(TabDiners, RecordsOutsideTheRulesAreRefusedBeforeTheTabIsRead) {
  const std::string p3 = "b0000000-0000-4000-8000-000000000003";
  // One entry more than the fifty that the next test gets accepted.
  Json fifty_one = Json::array();
  for (int i = 0; i < 51; ++i) fifty_one.push_back(nuts());
  Json no_colour = nuts();
  no_colour.erase("allergenColour");
  Json numeric_code = nuts();
  numeric_code["allergenCode"] = 7;
  Json long_text = nuts();
  // One character over the limit of 200.
  long_text["allergenName"] = repeat("n", 201);
  struct Case {
    std::string path_id;
    Json body;
  };
  // The first case differs from its path id only in the case of the letter B, so the two ids must
  // match as text. The third has a leading space plus 80 letters, 81 characters in all: the space
  // counts towards the limit of 80. The others break one rule at a time, from a blank name to a
  // body that is not an object.
  const Case cases[] = {
      {p3, person("B0000000-0000-4000-8000-000000000003", "Di", Json::array())},
      {"not-a-uuid", person("not-a-uuid", "Di", Json::array())},
      {p3, person(p3, " " + repeat("a", 80), Json::array())},
      {p3, person(p3, " \t ", Json::array())},
      {p3, person(p3, "Di", fifty_one)},
      {p3, person(p3, "Di", Json::array({no_colour}))},
      {p3, person(p3, "Di", Json::array({numeric_code}))},
      {p3, person(p3, "Di", Json::array({long_text}))},
      {p3, person(p3, "Di", Json::array({"Nuts"}))},
      {p3, Json{{"id", p3}, {"name", "Di"}}},
      {p3, Json{{"id", p3}, {"allergies", Json::array()}}},
      {p3, Json::array({p3, "Di"})},
  };
  for (const auto& c : cases) {
    // This tab does not exist, so a 400 instead of a not-found answer shows that the record is
    // checked before the tab is looked up.
    auto reply = save("no-such-tab", c.path_id, c.body);
    EXPECT_EQ(reply.status, 400u) << c.body.dump().substr(0, 80);
    EXPECT_EQ(reply.body, error_body(kInvalidText)) << c.body.dump().substr(0, 80);
  }
  expect_no_events();
}

// The limits count characters, not bytes: the names are 80 two-byte letters, or 160 bytes, and
// still pass.
TEST_F(TabDiners, EveryFormOfUuidAndTheLongestFieldsAreAccepted) {
  Json fifty = Json::array();
  for (int i = 0; i < 50; ++i) fifty.push_back(nuts());
  Json extra = nuts();
  // A field outside the known five is accepted here, and the checks at the end of the test show
  // that it is stored too.
  extra["severity"] = "high";
  extra["allergenName"] = repeat("ñ", 200);
  fifty[0] = extra;
  // Hyphenated with a capital, bare digits, braced and URN form. The endings differ, so these are
  // four people rather than one person saved four times.
  const std::string ids[] = {"b0000000-0000-4000-8000-00000000000A", "b00000000000400080000000000000bb",
                             "{b0000000-0000-4000-8000-0000000000cc}",
                             "urn:uuid:b0000000-0000-4000-8000-0000000000dd"};
  for (const auto& id : ids) {
    Json body = person(id, repeat("é", 80), fifty);
    body["seat"] = 4;
    auto reply = save("tab-d", id, body);
    ASSERT_EQ(reply.status, 204u) << id << " " << reply.body;
    expect_events({{"TabUpdated", "tab-d"}});
  }
  // The column holds JSON as text, so it has to be taken out as a string and parsed before it can
  // be indexed.
  const Json stored =
      Json::parse(db_value("SELECT diners_json FROM tabs WHERE id = 'tab-d'").get<std::string>());
  // Two people were seeded and four were added. New people go to the end, so index 5 is the last
  // id saved.
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[5]["allergies"][0]["severity"], "high");
  EXPECT_EQ(stored[5]["seat"], 4);
}

TEST_F(TabDiners, UnprintedItemsFollowTheirPersonAndPrintedOnesKeepTheirRecord) {
  const std::string p1 = P1;
  // The allergies equal those on d-printed, so the freeze on printed food does not refuse this
  // save. The spaces around the name are part of the test, as they must survive in every copy.
  const Json body = person(p1, " Bo Bob ", Json::array({gluten()}));
  const std::string record = write_json(body);
  // Read before the save, because the later comparison needs the old record.
  const Json printed = record_of("d-printed");
  auto reply = save("tab-d", p1, body);
  ASSERT_EQ(reply.status, 204u) << reply.body;
  EXPECT_EQ(reply.body, "");
  expect_events({{"TabUpdated", "tab-d"}});

  // Fixes the expected text itself: keys sorted, no added spacing, name untrimmed. Without this, a
  // change in write_json could shift both sides of the later comparisons together.
  EXPECT_EQ(record, R"({"allergies":[)" GLUTEN R"(],"id":")" P1 R"(","name":" Bo Bob "})");
  // d-bill has no record and is matched through its bill, whose id is the person's id. d-removed
  // shows that a deleted item is still rewritten as long as it was not printed.
  for (std::string_view item : {"d-follow", "d-bill", "d-removed"})
    EXPECT_EQ(record_of(item), record) << item;
  EXPECT_EQ(record_of("d-printed"), printed);
  // The bill that shares the person's id takes the new name, spaces included.
  EXPECT_EQ(db().rows("SELECT name FROM bills WHERE id = '" P1 "'"), Json::parse(R"([[" Bo Bob "]])"));
  EXPECT_TRUE(is_utc_time(db_value("SELECT updated_at FROM bills WHERE id = '" P1 "'")));
  // Moved to the end of the list, once.
  EXPECT_EQ(db_value("SELECT diners_json FROM tabs WHERE id = 'tab-d'"),
            R"([{"id":"other","name":"Cy"},)" + record + "]");
  EXPECT_TRUE(is_utc_time(db_value("SELECT updated_at FROM tabs WHERE id = 'tab-d'")));
}

TEST_F(TabDiners, AllergiesOfFoodAlreadySentAreFrozen) {
  const std::string p1 = P1;
  // Against the printed list of gluten alone these drop it, add nuts after it, add nuts before it,
  // and swap it for nuts. The empty list equals the one on d-old, so its refusal also shows that a
  // removed item's record does not count.
  const Json refused[] = {Json::array(), Json::array({gluten(), nuts()}), Json::array({nuts(), gluten()}),
                          Json::array({nuts()})};
  const Json before = snapshot();
  for (const Json& allergies : refused) {
    auto reply = save("tab-d", p1, person(p1, "Bo", allergies));
    EXPECT_EQ(reply.status, 409u) << allergies.dump();
    EXPECT_EQ(reply.body, error_body(kSentText)) << allergies.dump();
  }
  // A refused save must leave the unprinted items alone too, not just the printed one.
  EXPECT_EQ(snapshot(), before);
  expect_no_events();

  // The same entry written with its keys in another order, and a new name.
  const std::string sent_again =
      R"({"allergenName":"Gluten","allergenId":"al-1","allergenIcon":"wheat","allergenColour":"#fa0","allergenCode":"GL"})";
  // Sent as raw text because passing it through Json could rearrange the keys whose order is under
  // test. The list is compared by content, and the name may change although food was printed.
  auto reply = api("PUT", "/api/tabs/tab-d/diners/" + p1,
                   R"({"name":"Bobby","id":")" + p1 + R"(","allergies":[)" + sent_again + "]}");
  EXPECT_EQ(reply.status, 204u) << reply.body;
  expect_events({{"TabUpdated", "tab-d"}});
}

TEST_F(TabDiners, APrintedItemWithoutARecordPassesOnlyAnEmptyList) {
  // With d-printed set back to unprinted, d-bare is P1's one printed item that was not removed. It
  // belongs to P1 through its bill and its missing record counts as an empty allergy list.
  db().exec(
      "UPDATE tab_items SET is_printed = 0 WHERE id = 'd-printed';"
      "INSERT INTO tab_items (id, tab_id, name, created_at, is_printed, bill_id) "
      "VALUES ('d-bare', 'tab-d', 'Tea', '2', 1, '" P1 "')");
  const std::string p1 = P1;
  auto refused = save("tab-d", p1, person(p1, "Bo", Json::array({gluten()})));
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, error_body(kSentText));
  // An empty list equals what the bare item stands for, so the same person can be saved after the
  // refusal.
  auto saved = save("tab-d", p1, person(p1, "Bo", Json::array()));
  EXPECT_EQ(saved.status, 204u) << saved.body;
  expect_events({{"TabUpdated", "tab-d"}});
}

TEST_F(TabDiners, BillAndKitchenChecks) {
  const std::string p2 = P2;
  // P2 is not in the tab's list of people; the refusal comes from the paid bill that carries the
  // same id.
  auto paid = save("tab-d", p2, person(p2, "Ed", Json::array()));
  EXPECT_EQ(paid.status, 409u);
  EXPECT_EQ(paid.body, error_body("Conflict: this bill is no longer open."));

  const std::string p3 = "b0000000-0000-4000-8000-000000000003";
  struct Case {
    std::string status;
    unsigned answer;
  };
  // A kitchen request blocks the save while it is being processed; waiting, failed and finished
  // requests do not.
  const Case cases[] = {{"Pending", 204}, {"Failed", 204}, {"Complete", 204}, {"Processing", 409}};
  for (const auto& c : cases) {
    // Replacing the row puts the same tab's request into the next state without colliding with the
    // one from the previous round.
    db().exec("INSERT OR REPLACE INTO kitchen_requests (tab_id, status) VALUES ('tab-d', '" + c.status +
              "')");
    auto reply = save("tab-d", p3, person(p3, "Flo", Json::array()));
    EXPECT_EQ(reply.status, c.answer) << c.status;
    if (c.answer == 204) {
      expect_events({{"TabUpdated", "tab-d"}});
    } else {
      EXPECT_EQ(reply.body,
                error_body("Conflict: kitchen delivery is in progress; wait before editing allergies."));
    }
  }
  // No bill of that id: the person is saved and no bill is renamed.
  EXPECT_EQ(db().rows("SELECT name FROM bills WHERE tab_id = 'tab-d' ORDER BY id"),
            Json::parse(R"([["Bill 1"],["Bill 2"]])"));
  // The last round was the refused one and its branch does not look at events, so this line covers
  // it.
  expect_no_events();
}

TEST_F(TabDiners, ATableHoldsAtMostOneHundredPeople) {
  Json people = Json::array();
  // These stored ids are not UUIDs, yet the entries count towards the limit: 99 of them plus the
  // number below make 100.
  for (int i = 0; i < 99; ++i) people.push_back({{"id", "seat-" + std::to_string(i)}, {"name", "N"}});
  people.push_back(42);  // an element of any shape counts
  db().exec("UPDATE tabs SET diners_json = '" + people.dump() + "' WHERE id = 'tab-c'");
  const std::string p3 = "b0000000-0000-4000-8000-000000000003";
  auto refused = save("tab-c", p3, person(p3, "Gus", Json::array()));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, error_body("Invalid: this table already has 100 people."));
  expect_no_events();

  // The list keeps its length of 100, but two entries now belong to the person being saved. A full
  // table therefore still accepts someone already on it.
  people[0] = {{"id", p3}, {"name", "Gus"}};
  people[1] = {{"id", p3}, {"name", "Gus again"}};
  db().exec("UPDATE tabs SET diners_json = '" + people.dump() + "' WHERE id = 'tab-c'");
  auto saved = save("tab-c", p3, person(p3, "Gus", Json::array()));
  ASSERT_EQ(saved.status, 204u) << saved.body;
  expect_events({{"TabUpdated", "tab-c"}});
  const Json stored =
      Json::parse(db_value("SELECT diners_json FROM tabs WHERE id = 'tab-c'").get<std::string>());
  // 100 entries less the two copies plus the new record gives 99.
  EXPECT_EQ(stored.size(), 99u);  // the two copies collapse into one, at the end
  // The seeded copies had no allergies field, so equality shows that the sent record replaces them
  // whole.
  EXPECT_EQ(stored.back(), person(p3, "Gus", Json::array()));
}

TEST_F(TabDiners, AStoredListThatIsNotAnArrayFailsTheSave) {
  const std::string p3 = "b0000000-0000-4000-8000-000000000003";
  // The unreadable list gives a host failure, not a refusal, and is not treated as an empty table.
  auto reply = save("tab-e", p3, person(p3, "Hal", Json::array()));
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, error_body("Unable to save changes on the host"));
  // A closed tab is a conflict with its own text, even though the record itself is valid.
  auto closed = save("tab-b", p3, person(p3, "Hal", Json::array()));
  EXPECT_EQ(closed.status, 409u);
  EXPECT_EQ(closed.body, error_body("Conflict: this tab has been closed on another device"));
  expect_no_events();
}

}  // namespace
}  // namespace tavolin::testing
