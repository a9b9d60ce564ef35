// The bills of a tab over the running till, as paired tablets use them:
// listing, creating (also by several tablets at once), renaming and deleting
// bills, keeping or clearing a bill's discount, putting items on a bill and
// merging bills, with the refusals of each and the rollback that leaves no
// trace of a refused request.
#include "support/venue_till.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tavolin::testing {
namespace {

// Beside the venue of support/venue.h:
//   a trigger stands for the interface's reference tab_items.bill_id →
//   bills(id): a bill still holding an item row cannot be deleted
//   tab-e   open, no bills
//   tab-k   its kitchen request is 'Processing'; item-k, bill-k
//   tab-d   bill-d with a live and a removed item
//   tab-m   for merges, one diner (Bea, the person of bm-b, with allergies):
//     bm-a  "Ann" Percentage 10: items 20 and 3.45 (one already for Xi), a
//           removed 99 and a retail-service 50 line
//     bm-b  "Bea" Fixed 5: one item of 3
//     bm-c  "Cy" no discount: one item of 7
//     bm-p  paid
//   tab-n   bn-a Fixed 5 on items netting -2; bn-b none: a merge must not
//           turn the discount into a surcharge
constexpr std::string_view kBillsSql = R"sql(
CREATE TRIGGER bills_still_referenced BEFORE DELETE ON bills
WHEN EXISTS (SELECT 1 FROM tab_items WHERE bill_id = OLD.id)
BEGIN SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed'); END;

INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-e', 'Eve', 'Open', '2026-01-01T17:00:00+00:00', '2026-01-01T17:00:00+00:00');

INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-k', 'Kim', 'Open', '2026-01-01T15:00:00+00:00', '2026-01-01T15:00:00+00:00');
INSERT INTO bills (id, tab_id, name, status, created_at, updated_at)
VALUES ('bill-k', 'tab-k', 'Bill 1', 'Open', '2026-01-01T15:00:30+00:00', '2026-01-01T15:00:30+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at)
VALUES ('item-k', 'tab-k', 'Stew', 8, '2026-01-01T15:01:00+00:00');
INSERT INTO kitchen_requests (tab_id, status) VALUES ('tab-k', 'Processing');

INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-d', 'Dee', 'Open', '2026-01-01T16:00:00+00:00', '2026-01-01T16:00:00+00:00');
INSERT INTO bills (id, tab_id, name, sort_order, status, created_at, updated_at)
VALUES ('bill-d', 'tab-d', 'Dee', 4, 'Open', '2026-01-01T16:00:10+00:00', '2026-01-01T16:00:10+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at, bill_id, diner_json)
VALUES ('item-d1', 'tab-d', 'Tea', 3, '2026-01-01T16:01:00+00:00', 'bill-d', '{"id":"p1","name":"Pi"}');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at, bill_id, is_deleted)
VALUES ('item-d2', 'tab-d', 'Cake', 4, '2026-01-01T16:02:00+00:00', 'bill-d', 1);

INSERT INTO tabs (id, staff_name, status, created_at, updated_at, diners_json)
VALUES ('tab-m', 'Mo', 'Open', '2026-01-01T18:00:00+00:00', '2026-01-01T18:00:00+00:00',
        '[{"name":"Bea","id":"bm-b","allergies":[{"code":"NU","name":"Nuts"}]}]');
INSERT INTO bills (id, tab_id, name, sort_order, status, discount_type, discount_value,
                   discount_amount, created_at, updated_at) VALUES
  ('bm-a', 'tab-m', 'Ann', 0, 'Open', 'Percentage', 10, 1, '2026-01-01T18:00:01+00:00', '2026-01-01T18:00:01+00:00'),
  ('bm-b', 'tab-m', 'Bea', 1, 'Open', 'Fixed', 5, 9, '2026-01-01T18:00:02+00:00', '2026-01-01T18:00:02+00:00'),
  ('bm-c', 'tab-m', 'Cy', 2, 'Open', 'None', 0, 0, '2026-01-01T18:00:03+00:00', '2026-01-01T18:00:03+00:00'),
  ('bm-p', 'tab-m', 'Paid', 3, 'Closed', 'None', 0, 0, '2026-01-01T18:00:04+00:00', '2026-01-01T18:00:04+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at, bill_id, diner_json, is_deleted,
                       retail_service_type) VALUES
  ('im-a1', 'tab-m', 'Steak', 20, '2026-01-01T18:01:00+00:00', 'bm-a', NULL, 0, NULL),
  ('im-a2', 'tab-m', 'Wine', 3.45, '2026-01-01T18:02:00+00:00', 'bm-a', '{"id":"x","name":"Xi"}', 0, ''),
  ('im-a3', 'tab-m', 'Gone', 99, '2026-01-01T18:03:00+00:00', 'bm-a', NULL, 1, NULL),
  ('im-a4', 'tab-m', 'Top-up', 50, '2026-01-01T18:04:00+00:00', 'bm-a', NULL, 0, 'PayPoint'),
  ('im-b1', 'tab-m', 'Soup', 3, '2026-01-01T18:05:00+00:00', 'bm-b', NULL, 0, NULL),
  ('im-c1', 'tab-m', 'Pie', 7, '2026-01-01T18:06:00+00:00', 'bm-c', NULL, 0, NULL),
  ('im-p1', 'tab-m', 'Tea', 2, '2026-01-01T18:07:00+00:00', 'bm-p', NULL, 0, NULL);

INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-n', 'Ned', 'Open', '2026-01-01T19:00:00+00:00', '2026-01-01T19:00:00+00:00');
INSERT INTO bills (id, tab_id, name, status, discount_type, discount_value, created_at, updated_at) VALUES
  ('bn-a', 'tab-n', 'A', 'Open', 'Fixed', 5, '2026-01-01T19:00:01+00:00', '2026-01-01T19:00:01+00:00'),
  ('bn-b', 'tab-n', 'B', 'Open', 'None', 0, '2026-01-01T19:00:02+00:00', '2026-01-01T19:00:02+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, discount_amount, created_at, bill_id)
VALUES ('in-a1', 'tab-n', 'Comp', 1, 3, '2026-01-01T19:01:00+00:00', 'bn-a');
)sql";

// The refusal tests compare these texts with the whole reply body through error_body, so they must
// match the server's wording to the letter.
constexpr std::string_view kClosedTab = "Conflict: this tab has been closed on another device";
// Both stored forms of a settled bill lead to this text: bill-2 of tab-a has the status 'Paid',
// while bm-p of tab-m is stored as 'Closed'.
constexpr std::string_view kPaid = "Conflict: this bill is already paid";
// A bill that exists under another tab gets this answer too, so a bill id is looked up together
// with the tab named in the path. bill-3 asked for through tab-a is one such case.
constexpr std::string_view kNotOnTab = "Not found: bill on this tab";
constexpr std::string_view kKitchen = "Conflict: kitchen delivery is in progress; wait before editing items";

// Counts units, not bytes. "é" takes two bytes in UTF-8, so 501 of them make 1002 bytes but 501
// characters, which lets the tests show that the limit on names counts characters. A count of zero
// or less gives an empty text.
std::string repeat(std::string_view unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// Fixture for the tests below: it adds the bills' own rows to the venue and offers readers that go
// straight to the database, so that a test can compare what the server answered with what was
// stored.
class Bills : public VenueTill {
 protected:
  // The base class gets the extra rows through this virtual function. A virtual call made inside a
  // base constructor would stop at the base's own version, so the base has to ask once the whole
  // object is built.
  std::string extra_sql() const override { return std::string(kBillsSql); }

  // Every row a bill route could touch.
  Json snapshot() {
    // The result is one array with three lists of rows, in the fixed order tabs, tab_items, bills.
    // SELECT * takes in columns added later, and ORDER BY id keeps the comparison free of the
    // order in which SQLite happens to return rows. Other tables, such as kitchen_requests, are
    // not covered.
    Json all = Json::array();
    for (const char* table : {"tabs", "tab_items", "bills"})
      all.push_back(db().rows("SELECT * FROM " + std::string(table) + " ORDER BY id"));
    return all;
  }

  // Gives the bill's values as an array in the order of `columns`, or a null Json when no bill has
  // the id. Both arguments are pasted into the SQL text, so they must be plain literals or ids
  // without a quote.
  Json bill_row(std::string_view id, std::string_view columns) {
    const Json rows =
        db().rows("SELECT " + std::string(columns) + " FROM bills WHERE id = '" + std::string(id) + "'");
    return rows.empty() ? Json() : rows[0];
  }

  // The stamp comes back as text. A null in updated_at would make get throw and fail the test
  // there.
  std::string tab_stamp(std::string_view tab) {
    return db_value("SELECT updated_at FROM tabs WHERE id = '" + std::string(tab) + "'").get<std::string>();
  }
};

// A request refused with `status` and `text`, which changed nothing and
// announced nothing.
struct Refusal {
  const char* name;
  std::string method;
  std::string target;
  // nullopt sends the request without a body, as the DELETE cases do; that is a different request
  // from one with the body "{}".
  std::optional<std::string> body;
  unsigned status;
  // The bare message; the test wraps it with error_body before comparing, so the JSON around it is
  // not written out here.
  std::string text;
};

// ---------------------------------------------------------------------------
// Every changing route's refusals

TEST_F(Bills, RefusalsChangeNothingAndAnnounceNothing) {
  // One character over the limit of 500. On tab-e it earns the 400, but on the closed tab-b or the
  // paid bill-2 the same body must get the 409, which shows that the state of the tab and the bill
  // is looked at before the name.
  const std::string long_name = R"({"name":")" + repeat("é", 501) + R"("})";
  // Several rows are wrong in two ways at once, and the expected answer fixes which check comes
  // first. A bogus discount on a paid bill answers 409, not 400, and a merge body of "{}", which
  // lacks both sources and target, answers for the sources. Lists with one bad entry among good
  // ones, such as im-a1, im-p1, im-b1, must be refused whole: the snapshot would show im-a1 if it
  // had moved.
  const Refusal cases[] = {
      // The tab first, whatever the body.
      {"create on an unknown tab", "POST", "/api/tabs/nope/bills", "{}", 404, "Not found: tab"},
      {"create on a closed tab", "POST", "/api/tabs/tab-b/bills", long_name, 409, std::string(kClosedTab)},
      {"create with a long name", "POST", "/api/tabs/tab-e/bills", long_name, 400,
       "name must not exceed 500 characters"},
      {"rename on a closed tab", "PUT", "/api/tabs/tab-b/bills/bill-1", "{}", 409, std::string(kClosedTab)},
      {"rename a paid bill", "PUT", "/api/tabs/tab-a/bills/bill-2", long_name, 409, std::string(kPaid)},
      {"rename another tab's bill", "PUT", "/api/tabs/tab-a/bills/bill-3", "{}", 404, std::string(kNotOnTab)},
      {"rename with a long name", "PUT", "/api/tabs/tab-a/bills/bill-1", long_name, 400,
       "name must not exceed 500 characters"},
      {"delete on an unknown tab", "DELETE", "/api/tabs/nope/bills/bill-1", std::nullopt, 404,
       "Not found: tab"},
      {"delete a paid bill", "DELETE", "/api/tabs/tab-a/bills/bill-2", std::nullopt, 409, std::string(kPaid)},
      {"delete another tab's bill", "DELETE", "/api/tabs/tab-a/bills/bill-3", std::nullopt, 404,
       std::string(kNotOnTab)},
      {"discount on a paid bill, body invalid", "POST", "/api/tabs/tab-a/bills/bill-2/discount",
       R"({"discountType":"bogus","discountValue":-1})", 409, std::string(kPaid)},
      {"discount on a closed tab", "POST", "/api/tabs/tab-b/bills/bill-1/discount", "{}", 409,
       std::string(kClosedTab)},
      {"discount of another tab's bill", "POST", "/api/tabs/tab-c/bills/bill-1/discount", "{}", 404,
       std::string(kNotOnTab)},
      {"assign onto a paid bill", "POST", "/api/tabs/tab-a/bills/bill-2/assign-items",
       R"({"itemIds":["item-2"]})", 409, std::string(kPaid)},
      {"assign onto another tab's bill", "POST", "/api/tabs/tab-a/bills/bill-3/assign-items",
       R"({"itemIds":["item-2"]})", 404, std::string(kNotOnTab)},
      {"assign on a closed tab", "POST", "/api/tabs/tab-b/bills/bill-1/assign-items", "{}", 409,
       std::string(kClosedTab)},
      {"assign a removed item", "POST", "/api/tabs/tab-a/bills/bill-1/assign-items",
       R"({"itemIds":["item-2","item-3"]})", 404, "Not found: item on this tab"},
      {"assign another tab's item", "POST", "/api/tabs/tab-a/bills/bill-1/assign-items",
       R"({"itemIds":["item-9"]})", 404, "Not found: item on this tab"},
      {"assign an item off a paid bill", "POST", "/api/tabs/tab-m/bills/bm-c/assign-items",
       R"({"itemIds":["im-a1","im-p1","im-b1"]})", 409, std::string(kPaid)},
      {"assign while the kitchen delivers", "POST", "/api/tabs/tab-k/bills/bill-k/assign-items",
       R"({"itemIds":["item-k"]})", 409, std::string(kKitchen)},
      {"merge on a closed tab", "POST", "/api/tabs/tab-b/bills/merge", "{}", 409, std::string(kClosedTab)},
      {"merge without sources", "POST", "/api/tabs/tab-m/bills/merge", "{}", 400,
       "Choose at least two different bills"},
      {"merge with sources of no text", "POST", "/api/tabs/tab-m/bills/merge",
       R"({"sourceBillIds":[1,null],"targetBillId":"bm-c"})", 400, "Choose at least two different bills"},
      {"merge without a target", "POST", "/api/tabs/tab-m/bills/merge", R"({"sourceBillIds":["bm-a"]})", 400,
       "Missing targetBillId"},
      {"merge into a number", "POST", "/api/tabs/tab-m/bills/merge",
       R"({"sourceBillIds":["bm-a"],"targetBillId":3})", 400, "Missing targetBillId"},
      {"merge a bill into itself", "POST", "/api/tabs/tab-m/bills/merge",
       R"({"sourceBillIds":["bm-a","bm-c"],"targetBillId":"bm-c"})", 400, "Cannot merge a bill into itself"},
      {"merge a paid source", "POST", "/api/tabs/tab-m/bills/merge",
       R"({"sourceBillIds":["bm-p","bm-a"],"targetBillId":"bm-c"})", 409, std::string(kPaid)},
      {"merge into a paid bill", "POST", "/api/tabs/tab-m/bills/merge",
       R"({"sourceBillIds":["bm-a"],"targetBillId":"bm-p"})", 409, std::string(kPaid)},
      {"merge another tab's bill", "POST", "/api/tabs/tab-m/bills/merge",
       R"({"sourceBillIds":["bm-a","bill-1"],"targetBillId":"bm-c"})", 404, std::string(kNotOnTab)},
  };
  // One baseline serves all the cases, because none of them may change anything. If a case does
  // leave a change behind, the cases after it fail on the snapshot as well, so look at the first
  // failure.
  const Json before = snapshot();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = api(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, error_body(c.text));
    EXPECT_EQ(snapshot(), before);
  }
  // Asked once after the loop, so it speaks for all the refusals together; it does not say which
  // case announced something.
  expect_no_events();
}

// Three refusals that come before a route looks at its data: a wrong content type, a body that
// does not parse, and a request without a token.
TEST_F(Bills, BodiesThatAreNotJsonAreRefusedBeforeAnything) {
  const Json before = snapshot();
  // raw_request lets the test choose the headers itself. The token and the body "{}" are both
  // acceptable here, which leaves the content type as the one reason to refuse.
  auto reply = raw_request("POST", "/api/tabs/tab-e/bills",
                           {{"Authorization", "Bearer " + token()}, {"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(reply.status, 415u);
  EXPECT_EQ(reply.body, "Expected request with `Content-Type: application/json`");
  reply = api("POST", "/api/tabs/tab-m/bills/merge", "{not json");
  EXPECT_EQ(reply.status, 400u);
  // Just the beginning is compared, as the rest of the text is the JSON parser's own description
  // of the error.
  EXPECT_TRUE(reply.body.starts_with("Failed to parse the request body as JSON: ")) << reply.body;
  // No headers at all, so the request carries no token. Even a route that merely reads must answer
  // 401.
  reply = raw_request("GET", "/api/tabs/tab-a/bills", {});
  EXPECT_EQ(reply.status, 401u);
  EXPECT_EQ(snapshot(), before);
  expect_no_events();
}

// ---------------------------------------------------------------------------
// Listing and creating

TEST_F(Bills, ListGivesTheRowsByCreationWithoutTotals) {
  // Both bills of tab-a have the sort order 0, so it is their creation times, 12:03 and 12:04,
  // that settle the order. The reply is compared as text, which also fixes the order of the keys
  // and the form 0.0 of the amounts, and shows that subTotal and itemCount are absent.
  auto reply = api("GET", "/api/tabs/tab-a/bills");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body,
            R"([{"createdAt":"2026-01-01T12:03:00+00:00","discountAmount":0.0,"discountType":"None",)"
            R"("discountValue":0.0,"id":"bill-1","name":"Bill 1","sortOrder":0,"status":"Open",)"
            R"("tabId":"tab-a","updatedAt":"2026-01-01T12:03:00+00:00"},)"
            R"({"createdAt":"2026-01-01T12:04:00+00:00","discountAmount":0.0,"discountType":"None",)"
            R"("discountValue":0.0,"id":"bill-2","name":"Bill 2","sortOrder":0,"status":"Paid",)"
            R"("tabId":"tab-a","updatedAt":"2026-01-01T12:04:00+00:00"}])");
  // Listing does not check the tab the way the changing routes do: a tab without bills, an unknown
  // tab and the closed tab-b all give 200 with an empty list.
  for (const char* tab : {"tab-e", "no-such-tab", "tab-b"}) {
    reply = api("GET", "/api/tabs/" + std::string(tab) + "/bills");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "[]") << tab;
  }
  // No tolerance of a missing table: the database's own text.
  db().exec("DROP TABLE bills");
  reply = api("GET", "/api/tabs/tab-a/bills");
  EXPECT_EQ(reply.status, 500u);
  // value() falls back to an empty text when a key is missing, so a reply without "error" fails
  // the expectation below instead of throwing.
  const Json error = Json::parse(reply.body);
  EXPECT_NE(error.value("error", "").find("no such table: bills"), std::string::npos) << reply.body;
  EXPECT_EQ(error.value("message", ""), error.value("error", ""));
}

// ---------------------------------------------------------------------------
// A statement the database refuses half-way, as the interface's triggers
// may: nothing of the request stays, and the device sees what the step has
// always answered.

TEST_F(Bills, DatabaseFailuresRollBackAndAreAnsweredByTheirStep) {
  // Each case lets a trigger refuse one statement of a request. The later that statement comes,
  // the more has already been written: when stamping the tab fails during a creation, the new bill
  // has been inserted and must vanish again.
  struct Case {
    const char* name;
    const char* trigger;  // "BEFORE ... ON ..." and its condition
    std::string method;
    std::string target;
    std::optional<std::string> body;
    unsigned status;
    const char* text;  // the answer's text, or null for the database's own
  };
  // The fixed text for steps whose database error is kept from the device. Steps with a null text
  // in the table pass the database's own message on instead.
  constexpr const char* kSaveFailed = "Unable to save changes on the host";
  // The two assign cases refuse the same update and differ in the trigger's message alone.
  // "Unavailable: item-2" has to become this text with a 409, any other message kSaveFailed with a
  // 500.
  constexpr const char* kSoldOut = "Item sold out or insufficient portions. Check availability at the till.";
  // These are row triggers, so a case works only if its request really touches a row of the table:
  // bill-d is used for the delete because it holds items to release. A merge updates tab_items,
  // and also tabs, for more than one purpose. SQLite fires an UPDATE OF trigger when the named
  // column is in the SET list, so the column picks the step that fails, diner_json for the people
  // and bill_id for the move.
  const Case cases[] = {
      {"create: the insert", "BEFORE INSERT ON bills", "POST", "/api/tabs/tab-e/bills", "{}", 500, nullptr},
      {"create: stamping the tab", "BEFORE UPDATE ON tabs", "POST", "/api/tabs/tab-e/bills", "{}", 500,
       kSaveFailed},
      {"rename: the update", "BEFORE UPDATE ON bills", "PUT", "/api/tabs/tab-a/bills/bill-1", "{}", 500,
       nullptr},
      {"rename: stamping the tab", "BEFORE UPDATE ON tabs", "PUT", "/api/tabs/tab-a/bills/bill-1", "{}", 500,
       kSaveFailed},
      {"delete: releasing the items", "BEFORE UPDATE ON tab_items", "DELETE", "/api/tabs/tab-d/bills/bill-d",
       std::nullopt, 500, nullptr},
      {"delete: the delete", "BEFORE DELETE ON bills", "DELETE", "/api/tabs/tab-d/bills/bill-d", std::nullopt,
       500, nullptr},
      {"delete: stamping the tab", "BEFORE UPDATE ON tabs", "DELETE", "/api/tabs/tab-d/bills/bill-d",
       std::nullopt, 500, kSaveFailed},
      {"discount: the update", "BEFORE UPDATE ON bills", "POST", "/api/tabs/tab-a/bills/bill-1/discount",
       "{}", 500, nullptr},
      {"assign: the update", "BEFORE UPDATE ON tab_items", "POST",
       "/api/tabs/tab-a/bills/bill-1/assign-items", R"({"itemIds":["item-2"]})", 500, kSaveFailed},
      {"assign: sold out", "BEFORE UPDATE ON tab_items", "POST", "/api/tabs/tab-a/bills/bill-1/assign-items",
       R"({"itemIds":["item-2"]})", 409, kSoldOut},
      {"merge: the people", "BEFORE UPDATE OF diner_json ON tab_items", "POST", "/api/tabs/tab-m/bills/merge",
       R"({"sourceBillIds":["bm-a"],"targetBillId":"bm-c"})", 500, kSaveFailed},
      {"merge: the discount", "BEFORE UPDATE OF discount_amount ON bills", "POST",
       "/api/tabs/tab-m/bills/merge", R"({"sourceBillIds":["bm-a"],"targetBillId":"bm-c"})", 500,
       kSaveFailed},
      {"merge: moving the items", "BEFORE UPDATE OF bill_id ON tab_items", "POST",
       "/api/tabs/tab-m/bills/merge", R"({"sourceBillIds":["bm-a"],"targetBillId":"bm-c"})", 500, nullptr},
      {"merge: deleting the sources", "BEFORE DELETE ON bills", "POST", "/api/tabs/tab-m/bills/merge",
       R"({"sourceBillIds":["bm-a"],"targetBillId":"bm-c"})", 500, nullptr},
      {"merge: stamping the tab", "BEFORE UPDATE OF updated_at ON tabs", "POST",
       "/api/tabs/tab-m/bills/merge", R"({"sourceBillIds":["bm-a"],"targetBillId":"bm-c"})", 500,
       kSaveFailed},
      {"guests: the update", "BEFORE UPDATE ON tabs", "PUT", "/api/tabs/tab-a/guests", R"({"guestCount":2})",
       500, nullptr},
  };
  // Done before the snapshot, so that this change belongs to the state which the cases must leave
  // as it is.
  db().exec("UPDATE tabs SET campaign_visit_id = 'cv-a' WHERE id = 'tab-a'");
  const Json before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected status picks the message: the one case expecting 409 raises the sold-out form,
    // the others a neutral text that is looked for in the reply further down.
    const std::string raised = c.status == 409 ? "Unavailable: item-2" : "refused by the venue";
    // RAISE(ABORT) undoes the statement that fired the trigger but leaves the transaction open
    // with its earlier statements in place. Removing those is up to the server's own rollback, and
    // that is what the snapshot checks.
    db().exec("CREATE TRIGGER refuse_once " + std::string(c.trigger) + " BEGIN SELECT RAISE(ABORT, '" +
              raised + "'); END;");
    const auto reply = api(c.method, c.target, c.body);
    // Dropped before the reply is judged. The next case creates a trigger of the same name, and
    // one left behind would also refuse statements of later cases.
    db().exec("DROP TRIGGER refuse_once");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.text) {
      EXPECT_EQ(reply.body, error_body(c.text));
    } else {
      // The database's text is passed on with a fixed prefix, under "error" and again under
      // "message". SQLite may add words around the raised message, so that part is searched for,
      // not compared whole.
      const Json error = Json::parse(reply.body);
      const std::string text = error.value("error", "");
      EXPECT_TRUE(text.starts_with("error returned from database: ")) << text;
      EXPECT_NE(text.find(raised), std::string::npos) << text;
      EXPECT_EQ(error.value("message", ""), text);
    }
    EXPECT_EQ(snapshot(), before);
  }
  expect_no_events();
}

// The cases build on one another: tab-e starts without bills and every creation adds one, so the
// expected sort orders run from 0 to 7 in the order of the table. A case put in the middle shifts
// all those after it.
TEST_F(Bills, CreateAnswersTheInsertedBillAndCountsSortOrderOnPastGaps) {
  struct Case {
    const char* body;
    const char* name;
    std::int64_t sort_order;
  };
  // Exactly at the limit: 500 characters, though 1000 bytes, must still be accepted. This string
  // and the body made from it are named variables because the cases keep bare pointers into them,
  // which would dangle if they pointed into temporaries.
  const std::string longest = repeat("é", 500);
  const std::string longest_body = R"({"name":")" + longest + R"("})";
  // A name that is missing or not a text becomes "Bill", and so does a body that is not an object.
  // A name that is a text is kept as sent, even when it is empty or has spaces around it. The
  // body's sortOrder 9 and status "Closed" have no effect: that bill gets the order 2 and is open.
  const Case cases[] = {
      {"{}", "Bill", 0},
      {R"({"name":null})", "Bill", 1},
      {R"({"name":7,"sortOrder":9,"status":"Closed"})", "Bill", 2},
      {R"(["name"])", "Bill", 3},
      {R"("Ann")", "Bill", 4},
      {R"({"name":""})", "", 5},
      {R"({"name":"  Ann's  "})", "  Ann's  ", 6},
      {longest_body.c_str(), longest.c_str(), 7},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = api("POST", "/api/tabs/tab-e/bills", c.body);
    // ASSERT, because the rest of the loop reads the reply as a bill and would throw on an error
    // body.
    ASSERT_EQ(reply.status, 200u) << reply.body;
    expect_events({{"TabUpdated", "tab-e"}});
    const Json bill = Json::parse(reply.body);
    const std::string id = bill.at("id");
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    // insert reports false in `second` when the id is already in the set, so an id given out twice
    // fails here.
    EXPECT_TRUE(ids.insert(id).second);
    const std::string created = bill.at("createdAt");
    EXPECT_TRUE(is_utc_time(created)) << created;
    // The four zeros are integers, and nothing but these twelve keys.
    const std::string expected = R"({"createdAt":")" + created +
                                 R"(","discountAmount":0,"discountType":"None","discountValue":0,)"
                                 R"("id":")" +
                                 id + R"(","itemCount":0,"name":)" + Json(c.name).dump() +
                                 R"(,"sortOrder":)" + std::to_string(c.sort_order) +
                                 R"(,"status":"Open","subTotal":0,"tabId":"tab-e","updatedAt":")" + created +
                                 R"("})";
    // Comparing the text is what tells 0 from 0.0. Two parsed Json values would count those as
    // equal, so the comparison with the stored row below cannot show it.
    EXPECT_EQ(reply.body, expected);
    // The row must agree with the reply: the same name and order, and one stamp for both
    // created_at and updated_at.
    EXPECT_EQ(bill_row(id,
                       "tab_id, name, sort_order, status, discount_type, discount_value, "
                       "discount_amount, created_at, updated_at"),
              Json::parse(R"(["tab-e",)" + Json(c.name).dump() + "," + std::to_string(c.sort_order) +
                          R"(,"Open","None",0.0,0.0,")" + created + R"(",")" + created + R"("])"));
    // The stamps are compared as texts, which follows time only while both are written in the same
    // layout.
    EXPECT_GE(tab_stamp("tab-e"), created);
  }

  // Deleting a middle bill leaves a gap; the next one still goes last.
  auto id_at = [&](int sort_order) {
    return db_value("SELECT id FROM bills WHERE tab_id = 'tab-e' AND sort_order = " +
                    std::to_string(sort_order))
        .get<std::string>();
  };
  // Seven bills are left, with the orders 0 to 2 and 4 to 7. Counting them would give the next one
  // 7, which is taken; one more than the highest gives 8.
  ASSERT_EQ(api("DELETE", "/api/tabs/tab-e/bills/" + id_at(3)).status, 204u);
  auto reply = api("POST", "/api/tabs/tab-e/bills", "{}");
  EXPECT_EQ(Json::parse(reply.body).at("sortOrder"), 8);
  // With the last bill gone the highest order is 7 again, so 8 is given out a second time. A sort
  // order is therefore no lasting name for a bill.
  ASSERT_EQ(api("DELETE", "/api/tabs/tab-e/bills/" + id_at(8)).status, 204u);
  reply = api("POST", "/api/tabs/tab-e/bills", "{}");
  EXPECT_EQ(Json::parse(reply.body).at("sortOrder"), 8);
  // And the first bill of a tab that has one counts from it.
  reply = api("POST", "/api/tabs/tab-d/bills", "{}");
  // bill-d was stored with the sort order 4, so the new bill gets 5, although it is just the
  // second on its tab.
  EXPECT_EQ(Json::parse(reply.body).at("sortOrder"), 5);
}

// Creating reads the highest sort order and then inserts. If two requests could both read before
// either had inserted, they would take the same number, and the set of orders would come out
// smaller than the number of tablets.
TEST_F(Bills, TabletsCreatingAtOnceGetEveryBillAndDistinctSortOrders) {
  const auto tablets = pair_tablets(12);
  const auto replies = race(tablets, "POST", "/api/tabs/tab-e/bills", R"({"name":"Seat"})");
  // Sets drop duplicates, so their sizes show whether every tablet got its own number and id.
  // Twelve different whole numbers with 0 as the lowest and 11 as the highest leave no room for a
  // gap.
  std::set<std::int64_t> orders;
  std::set<std::string> ids;
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const Json bill = Json::parse(reply.body);
    orders.insert(bill.at("sortOrder").get<std::int64_t>());
    ids.insert(bill.at("id").get<std::string>());
  }
  EXPECT_EQ(ids.size(), tablets.size());
  EXPECT_EQ(orders.size(), tablets.size());
  EXPECT_EQ(*orders.begin(), 0);
  EXPECT_EQ(*orders.rbegin(), static_cast<std::int64_t>(tablets.size()) - 1);
  // Asked of the table as well, so that the numbers in the replies are known to be the ones
  // stored.
  EXPECT_EQ(db_value("SELECT COUNT(DISTINCT sort_order) FROM bills WHERE tab_id = 'tab-e'"),
            static_cast<std::int64_t>(tablets.size()));
  // One announcement is expected for each creation, twelve equal ones here: changes close together
  // on one tab are not folded into one.
  std::vector<TabEvent> events(tablets.size(), TabEvent{"TabUpdated", "tab-e"});
  expect_events(events);
}

// ---------------------------------------------------------------------------
// Renaming and deleting

TEST_F(Bills, RenameStoresTheNameAsSentAndAnswersTheBillView) {
  // Gives bill-1 a second item beside item-1, so that the count and the sum in the answer have
  // something to add up.
  db().exec("UPDATE tab_items SET bill_id = 'bill-1' WHERE id = 'item-2'");
  const std::string longest = repeat("é", 500);
  // Renaming has no default name: where creating falls back to "Bill", a missing name, a name that
  // is not a text or a body that is not an object stores an empty name here. The last case sits
  // exactly on the limit of 500 characters.
  const struct {
    std::string body;
    std::string name;
  } cases[] = {
      {R"({"name":"Window"})", "Window"},
      {"{}", ""},
      {R"({"name":5})", ""},
      {R"(["Window"])", ""},
      {R"({"name":" Ünï "})", " Ünï "},
      {R"({"name":")" + longest + R"("})", longest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = api("PUT", "/api/tabs/tab-a/bills/bill-1", c.body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    expect_events({{"TabUpdated", "tab-a"}});
    const Json bill = Json::parse(reply.body);
    EXPECT_EQ(bill.at("name"), c.name);
    EXPECT_EQ(bill.at("itemCount"), 2);
    EXPECT_EQ(bill.at("subTotal"), 30.0);  // 20 + (12.5 - 2.5)
    EXPECT_EQ(bill.at("createdAt"), "2026-01-01T12:03:00+00:00");
    EXPECT_TRUE(is_utc_time(bill.at("updatedAt")));
    // The updatedAt in the answer must be the very stamp that was stored, not a second look at the
    // clock.
    EXPECT_EQ(bill_row("bill-1", "name, updated_at"), Json::array({c.name, bill.at("updatedAt")}));
    EXPECT_EQ(bill.size(), 12u);  // the row's ten columns, subTotal and itemCount
    EXPECT_TRUE(is_utc_time(tab_stamp("tab-a")));
  }
}

// The seeded trigger refuses to delete a bill while any item row still names it, and it does not
// look at is_deleted. The 204 therefore needs both item-d1 and the removed item-d2 to be released
// before the delete.
TEST_F(Bills, DeleteReleasesLiveAndRemovedItemsBeforeTheBillGoes) {
  const Json others = db().rows("SELECT * FROM bills WHERE id != 'bill-d' ORDER BY id");
  // bill_id is left out on purpose, as it is the column the request has to change; with it the
  // comparison at the end could not hold.
  const Json items_before =
      db().rows("SELECT id, tab_id, name, line_total, is_deleted, diner_json FROM tab_items ORDER BY id");
  const auto reply = api("DELETE", "/api/tabs/tab-d/bills/bill-d");
  EXPECT_EQ(reply.status, 204u) << reply.body;
  EXPECT_EQ(reply.body, "");
  expect_events({{"TabUpdated", "tab-d"}});
  // A null Json is bill_row's answer for a bill that no longer exists.
  EXPECT_EQ(bill_row("bill-d", "id"), Json());
  EXPECT_EQ(db().rows("SELECT id, bill_id FROM tab_items WHERE tab_id = 'tab-d' ORDER BY id"),
            Json::parse(R"([["item-d1",null],["item-d2",null]])"));
  // Everything else of the items stays, their people included.
  EXPECT_EQ(
      db().rows("SELECT id, tab_id, name, line_total, is_deleted, diner_json FROM tab_items ORDER BY id"),
      items_before);
  EXPECT_EQ(db().rows("SELECT * FROM bills WHERE id != 'bill-d' ORDER BY id"), others);
  // Compared with the seeded stamp, so the request must have written a new one on the tab.
  EXPECT_NE(tab_stamp("tab-d"), "2026-01-01T16:00:00+00:00");
  EXPECT_EQ(tab_view("tab-d").at("bills"), Json::array());
}

// ---------------------------------------------------------------------------
// Discounts: keep or clear only

TEST_F(Bills, DiscountMayOnlyBeKeptOrClearedAndLeavesTheAmount) {
  struct Case {
    const char* name;
    const char* stored_type;
    double stored_value;
    const char* body;
    unsigned status;
    const char* error;  // else the stored type and value
    // The defaults let the refused cases leave out the last two fields, which are read just for
    // the accepted ones.
    const char* type = nullptr;
    double value = 0;
  };
  // Whether type and value are valid is settled before they are compared with the stored discount:
  // 100.5 per cent is refused although it equals the stored value, and -1 is refused although its
  // type is None. A valid discount passes if its type is None, its value is 0, or it has the
  // stored type and nearly the stored value. What passes is stored as sent: 5.00005 differs from 5
  // by 0.00005, inside the 0.0001, and replaces it; None with 7 keeps the 7.
  const Case cases[] = {
      {"keep", "Fixed", 5, R"({"discountType":"Fixed","discountValue":5})", 200, nullptr, "Fixed", 5},
      {"keep within 0.0001", "Fixed", 5, R"({"discountType":"Fixed","discountValue":5.00005})", 200, nullptr,
       "Fixed", 5.00005},
      {"raise", "Fixed", 5, R"({"discountType":"Fixed","discountValue":6})", 400,
       "Invalid: apply discounts at the till"},
      {"another type", "Percentage", 10, R"({"discountType":"Fixed","discountValue":10})", 400,
       "Invalid: apply discounts at the till"},
      {"a zero of another type clears", "Percentage", 10, R"({"discountType":"Fixed","discountValue":0})",
       200, nullptr, "Fixed", 0},
      {"grant", "None", 0, R"({"discountType":"Fixed","discountValue":5})", 400,
       "Invalid: apply discounts at the till"},
      {"None with a value clears", "Fixed", 5, R"({"discountType":"None","discountValue":7})", 200, nullptr,
       "None", 7},
      {"an empty body clears", "Percentage", 10, "{}", 200, nullptr, "None", 0},
      {"a value in a text is 0", "Fixed", 5, R"({"discountType":"Fixed","discountValue":"5"})", 200, nullptr,
       "Fixed", 0},
      {"a body that is an array clears", "Fixed", 5, R"([{"discountType":"Fixed"}])", 200, nullptr, "None",
       0},
      {"lower case", "Fixed", 5, R"({"discountType":"fixed","discountValue":5})", 400, "Invalid discount"},
      {"shortened", "Percentage", 10, R"({"discountType":"Percent","discountValue":10})", 400,
       "Invalid discount"},
      {"above 100 per cent", "Percentage", 100.5, R"({"discountType":"Percentage","discountValue":100.5})",
       400, "Invalid discount"},
      {"100 per cent kept", "Percentage", 100, R"({"discountType":"Percentage","discountValue":100})", 200,
       nullptr, "Percentage", 100},
      {"negative", "Fixed", 5, R"({"discountType":"None","discountValue":-1})", 400, "Invalid discount"},
      {"a large fixed value is only checked against the stored one", "Fixed", 1e9,
       R"({"discountType":"Fixed","discountValue":1e9})", 200, nullptr, "Fixed", 1e9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets bill-1 up afresh, so their order does not matter. 'before' is no time, which
    // lets the check of updated_at below prove that a new stamp was written, and 4.25 is an amount
    // that none of these discounts would give on a sum of 20.
    db().exec("UPDATE bills SET discount_type = '" + std::string(c.stored_type) +
              "', discount_value = " + Json(c.stored_value).dump() +
              ", discount_amount = 4.25, updated_at = 'before' WHERE id = 'bill-1'");
    // Taken inside the loop, after the setup, because the stored discount differs from case to
    // case.
    const Json before = snapshot();
    const auto reply = api("POST", "/api/tabs/tab-a/bills/bill-1/discount", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.error) {
      EXPECT_EQ(reply.body, error_body(c.error));
      EXPECT_EQ(snapshot(), before);
      // A refused case ends here, since the checks below read the reply as a bill.
      continue;
    }
    expect_events({{"TabUpdated", "tab-a"}});
    const Json bill = Json::parse(reply.body);
    EXPECT_EQ(bill.at("discountType"), c.type);
    EXPECT_EQ(bill.at("discountValue"), c.value);
    EXPECT_EQ(bill.at("discountAmount"), 4.25);  // the till works the amount out
    EXPECT_EQ(bill.at("subTotal"), 20.0);        // never less the bill's discount
    EXPECT_EQ(bill_row("bill-1", "discount_type, discount_value, discount_amount"),
              Json::array({c.type, c.value, 4.25}));
    EXPECT_TRUE(is_utc_time(bill_row("bill-1", "updated_at")[0]));
  }
  expect_no_events();
}

// ---------------------------------------------------------------------------
// Assigning items

TEST_F(Bills, AssignMovesTheListedItemsAndAnswersTheTab) {
  struct Case {
    const char* name;
    const char* body;
    const char* bills;  // bill_id of item-1, item-2 afterwards
  };
  // The second case relies on the first: item-2 is on bill-1 by then, so assigning it again must
  // succeed and change nothing. Listing it twice does no harm, and entries that are not texts are
  // passed over without an error.
  const Case cases[] = {
      {"onto the bill, from no bill", R"({"itemIds":["item-2"]})",
       R"([["item-1","bill-1"],["item-2","bill-1"]])"},
      {"already there, listed twice, beside others",
       R"({"itemIds":[7,"item-2",null,"item-2",{"id":"item-1"}]})",
       R"([["item-1","bill-1"],["item-2","bill-1"]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = api("POST", "/api/tabs/tab-a/bills/bill-1/assign-items", c.body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    expect_events({{"TabUpdated", "tab-a"}});
    // Compared with a view of the tab fetched afterwards, so the answer must show the state after
    // the move. Both sides are parsed, so the order of the keys plays no part.
    EXPECT_EQ(Json::parse(reply.body), tab_view("tab-a"));
    EXPECT_EQ(db().rows("SELECT id, bill_id FROM tab_items WHERE id IN ('item-1','item-2') ORDER BY id"),
              Json::parse(c.bills));
  }
  // From one open bill to another, printed or not; stored amounts stay.
  db().exec("UPDATE bills SET discount_amount = 3 WHERE id IN ('bm-a', 'bm-c')");
  // One request takes items off two different bills, im-a1 from bm-a and im-b1 from bm-b. The
  // items already on bm-c stay beside them.
  const auto reply =
      api("POST", "/api/tabs/tab-m/bills/bm-c/assign-items", R"({"itemIds":["im-a1","im-b1"]})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  expect_events({{"TabUpdated", "tab-m"}});
  EXPECT_EQ(
      db().rows("SELECT id, bill_id FROM tab_items WHERE tab_id = 'tab-m' AND bill_id = 'bm-c' ORDER BY id"),
      Json::parse(R"([["im-a1","bm-c"],["im-b1","bm-c"],["im-c1","bm-c"]])"));
  // Without the steak bm-a is left with 3.45, and 10 per cent of that is about 0.35, yet its
  // stored 3 must remain. Moving items does not work discounts out again.
  EXPECT_EQ(db().rows("SELECT discount_amount FROM bills WHERE id IN ('bm-a','bm-c') ORDER BY id"),
            Json::parse("[[3.0],[3.0]]"));
}

// An item list that is missing, empty or not an array counts as no items and is not an error, and
// so does a body that is not an object. The request still succeeds, stamps the tab and is
// announced.
TEST_F(Bills, AssignWithoutItemsStillChecksTheBillAndStampsTheTab) {
  for (const char* body : {"{}", R"({"itemIds":[]})", R"({"itemIds":"item-2"})", "[]", R"("item-2")"}) {
    SCOPED_TRACE(body);
    // A stamp that is no time, set again for each body, so the is_utc_time check at the end holds
    // only if this very request has stamped the tab.
    db().exec("UPDATE tabs SET updated_at = 'before' WHERE id = 'tab-k'");
    const Json items = db().rows("SELECT * FROM tab_items ORDER BY id");
    // The kitchen's delivery does not matter when no item is listed.
    const auto reply = api("POST", "/api/tabs/tab-k/bills/bill-k/assign-items", body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    expect_events({{"TabUpdated", "tab-k"}});
    EXPECT_EQ(db().rows("SELECT * FROM tab_items ORDER BY id"), items);
    EXPECT_TRUE(is_utc_time(tab_stamp("tab-k")));
  }
}

// ---------------------------------------------------------------------------
// Merging

TEST_F(Bills, MergeRecordsThePeopleSumsTheDiscountsAndMovesBeforeDeleting) {
  // Kept to show at the end that the merge touched no tab but its own.
  const Json other_tabs = db().rows("SELECT * FROM tabs WHERE id != 'tab-m' ORDER BY id");
  // bm-b is listed twice and must count once: taken twice, its 3 would make the discount 8.35 and
  // not 5.35. The 4 is not a text and is passed over.
  const auto reply = api("POST", "/api/tabs/tab-m/bills/merge",
                         R"({"sourceBillIds":["bm-b","bm-a","bm-b",4],"targetBillId":"bm-c"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  expect_events({{"TabUpdated", "tab-m"}});
  const Json view = Json::parse(reply.body);
  EXPECT_EQ(view, tab_view("tab-m"));

  // The sources are gone (the reference held: their items had moved first).
  EXPECT_EQ(db().rows("SELECT id FROM bills WHERE tab_id = 'tab-m' ORDER BY id"),
            Json::parse(R"([["bm-c"],["bm-p"]])"));
  // Percentage 10 of 23.45 (the removed and the retail-service lines left
  // out) is 2.35; Fixed 5 on 3 is 3; the target had none. Summed, not rounded.
  const double total = 2.35 + 3.0;
  // The sources' stored amounts, 1 and 9, play no part; adding those would give 10. The sum
  // becomes a Fixed discount, with the same number as value and as amount. The target keeps its
  // name, its place and even its updated_at, as the merge puts its new stamp on the tab.
  EXPECT_EQ(bill_row("bm-c",
                     "name, sort_order, status, discount_type, discount_value, discount_amount, "
                     "created_at, updated_at"),
            Json::array({"Cy", 2, "Open", "Fixed", total, total, "2026-01-01T18:00:03+00:00",
                         "2026-01-01T18:00:03+00:00"}));

  // Every item of a merged bill keeps whom it was for: a bill's own person,
  // Bea's stored record with her allergies, or the person it already had.
  const std::string ann = R"({"allergies":[],"id":"bm-a","name":"Ann"})";
  // The record was seeded with its keys in the order name, id, allergies, so this text also shows
  // that it was written anew and not copied as it stood.
  const std::string bea = R"({"allergies":[{"code":"NU","name":"Nuts"}],"id":"bm-b","name":"Bea"})";
  // The target has a person of its own too: im-c1 was on bm-c all along and still has to be marked
  // as Cy's, or it could not be told from the items that came from the other bills.
  const std::string cy = R"({"allergies":[],"id":"bm-c","name":"Cy"})";
  // The removed im-a3 and the retail-service line im-a4 do not count towards the discount, but
  // they move and get Ann as their person like the rest. im-p1 lies on the paid bill, which takes
  // no part, so it stays without a person.
  EXPECT_EQ(db().rows("SELECT id, bill_id, diner_json FROM tab_items WHERE tab_id = 'tab-m' ORDER BY id"),
            Json::array({Json::array({"im-a1", "bm-c", ann}),
                         Json::array({"im-a2", "bm-c", R"({"id":"x","name":"Xi"})"}),
                         Json::array({"im-a3", "bm-c", ann}), Json::array({"im-a4", "bm-c", ann}),
                         Json::array({"im-b1", "bm-c", bea}), Json::array({"im-c1", "bm-c", cy}),
                         Json::array({"im-p1", "bm-p", nullptr})}));
  // The tab's people gain Ann and Cy, in that order, every record rewritten
  // with its keys in byte order.
  EXPECT_EQ(db_value("SELECT diners_json FROM tabs WHERE id = 'tab-m'"),
            "[" + bea + "," + ann + "," + cy + "]");
  EXPECT_TRUE(is_utc_time(tab_stamp("tab-m")));
  EXPECT_EQ(db().rows("SELECT * FROM tabs WHERE id != 'tab-m' ORDER BY id"), other_tabs);

  const Json& bills = view.at("bills");
  ASSERT_EQ(bills.size(), 2u);
  EXPECT_EQ(bills[0].at("id"), "bm-c");
  EXPECT_EQ(bills[0].at("itemCount"), 5);  // live items: im-a1, a2, a4, b1, c1

  // A later merge works the stored Fixed value out afresh against its base.
  db().exec(
      "INSERT INTO bills (id, tab_id, name, status, created_at, updated_at) VALUES "
      "('bm-d', 'tab-m', 'Di', 'Open', 'x', 'x')");
  // The base of bm-c is now 20 + 3.45 + 3 + 7 = 33.45, again without im-a3 and im-a4. That is more
  // than the Fixed 5.35, so the whole of it passes to bm-d, which is empty and adds nothing.
  const auto again =
      api("POST", "/api/tabs/tab-m/bills/merge", R"({"sourceBillIds":["bm-c"],"targetBillId":"bm-d"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  expect_events({{"TabUpdated", "tab-m"}});
  EXPECT_EQ(bill_row("bm-d", "discount_type, discount_value, discount_amount"),
            Json::array({"Fixed", total, total}));
}

// A sum of discounts that comes to 0 must be stored as None with zeros, not as a Fixed discount of
// 0.
TEST_F(Bills, MergeWithoutDiscountsOrWithASurchargeLeavesNone) {
  // bn-a's Fixed 5 on items netting -2 would be a surcharge: it adds 0.
  auto reply =
      api("POST", "/api/tabs/tab-n/bills/merge", R"({"sourceBillIds":["bn-a"],"targetBillId":"bn-b"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  expect_events({{"TabUpdated", "tab-n"}});
  // The item costs 1 and carries a discount of 3 of its own, which nets to -2. Limiting the Fixed
  // 5 to that base alone would give -2, a discount that raises the price, so the share has to stop
  // at 0.
  EXPECT_EQ(bill_row("bn-b", "discount_type, discount_value, discount_amount"),
            Json::parse(R"(["None",0.0,0.0])"));
  // The person is recorded even when no discount is carried over: in-a1 had none, so it takes the
  // bill it came from, with that bill's id and name.
  EXPECT_EQ(db().rows("SELECT id, bill_id, diner_json FROM tab_items WHERE tab_id = 'tab-n'"),
            Json::parse(R"([["in-a1","bn-b","{\"allergies\":[],\"id\":\"bn-a\",\"name\":\"A\"}"]])"));
  // Bills without any discount, one of them empty.
  reply = api("POST", "/api/tabs/tab-a/bills", R"({"name":"Two"})");
  // The id is made by the server, so it is read from the reply and put into the merge request and
  // into the expected people list.
  const std::string empty_bill = Json::parse(reply.body).at("id");
  expect_events({{"TabUpdated", "tab-a"}});
  reply = api("POST", "/api/tabs/tab-a/bills/merge",
              R"({"sourceBillIds":[")" + empty_bill + R"("],"targetBillId":"bill-1"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  expect_events({{"TabUpdated", "tab-a"}});
  EXPECT_EQ(bill_row("bill-1", "discount_type, discount_value, discount_amount"),
            Json::parse(R"(["None",0.0,0.0])"));
  // item-1 kept its person (d1); the people list gains Two and Bill 1.
  EXPECT_EQ(db_value("SELECT diner_json FROM tab_items WHERE id = 'item-1'"), R"({"id":"d1"})");
  // The people follow in the order of the merge, first the source, then the target. "Two" is added
  // although its bill held no items, and Bo's record stays without an allergies key, as nothing is
  // filled in for people already on the list.
  EXPECT_EQ(db_value("SELECT diners_json FROM tabs WHERE id = 'tab-a'"),
            R"([{"id":"d1","name":"Bo"},{"allergies":[],"id":")" + empty_bill +
                R"(","name":"Two"},{"allergies":[],"id":"bill-1","name":"Bill 1"}])");
}

// The merge has to add people to this list. When it finds an object in its place, it must fail as
// a whole instead of replacing what is stored, even though the object carries the id of the source
// bill.
TEST_F(Bills, MergeOnAPeopleListThatIsNotAnArrayChangesNothing) {
  db().exec(R"(UPDATE tabs SET diners_json = '{"id":"bm-a"}' WHERE id = 'tab-m')");
  // Taken after the list was spoiled, so the odd value itself is part of what must survive.
  const Json before = snapshot();
  const auto reply =
      api("POST", "/api/tabs/tab-m/bills/merge", R"({"sourceBillIds":["bm-a"],"targetBillId":"bm-c"})");
  EXPECT_EQ(reply.status, 500u);
  // The device gets the general text for a failed save, with no hint of what was wrong with the
  // stored list.
  EXPECT_EQ(reply.body, error_body("Unable to save changes on the host"));
  EXPECT_EQ(snapshot(), before);
  expect_no_events();
}

}  // namespace
}  // namespace tavolin::testing
