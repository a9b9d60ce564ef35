// Cancelling a tab over the running till: the reason, the body record, the
// refusals in their order, the kitchen voids of the items the kitchen has
// seen, the audit event, and a repeated cancel that changes nothing.
#include "support/venue_till.h"

#include <gtest/gtest.h>

namespace tavolin::testing {
namespace {

// st-1 Ana active, st-2 Ben inactive.
// tab-x  Open: x-printed printed, x-kds on a kitchen display only, x-fresh
//        unsent, x-gone printed but removed earlier, x-voided removed with
//        its own kitchen void row
// tab-y  Open: y-printed printed
// tab-paid      Open with a paid bill
// tab-cleared   Closed by an earlier cancel (its 'TabCleared' audit event)
constexpr std::string_view kCancelSql = R"sql(
INSERT INTO pos_staff (id, name, pin_hash, role, colour, is_active) VALUES
  ('st-1', 'Ana', '', 'Waiter', '#000000', 1), ('st-2', 'Ben', '', 'Waiter', '#000000', 0);
INSERT INTO tabs (id, staff_name, status, created_at, updated_at) VALUES
  ('tab-x', 'Ana', 'Open', '2026-01-01T14:00:00+00:00', '2026-01-01T14:00:00+00:00'),
  ('tab-y', 'Ana', 'Open', '2026-01-01T14:00:00+00:00', '2026-01-01T14:00:00+00:00'),
  ('tab-paid', 'Ana', 'Open', '2026-01-01T14:00:00+00:00', '2026-01-01T14:00:00+00:00'),
  ('tab-cleared', 'Ana', 'Closed', '2026-01-01T14:00:00+00:00', '2026-01-01T14:30:00+00:00');
INSERT INTO tab_items (id, tab_id, name, created_at, is_printed, is_deleted) VALUES
  ('x-printed', 'tab-x', 'Soup', '2026-01-01T14:01:00+00:00', 1, 0),
  ('x-kds', 'tab-x', 'Fish', '2026-01-01T14:02:00+00:00', 0, 0),
  ('x-fresh', 'tab-x', 'Cake', '2026-01-01T14:03:00+00:00', 0, 0),
  ('x-gone', 'tab-x', 'Bread', '2026-01-01T14:04:00+00:00', 1, 1),
  ('x-voided', 'tab-x', 'Wine', '2026-01-01T14:05:00+00:00', 1, 1),
  ('y-printed', 'tab-y', 'Soup', '2026-01-01T14:01:00+00:00', 1, 0);
INSERT INTO kds_tickets (id, tab_id, created_at, updated_at)
VALUES ('kt-x', 'tab-x', '2026-01-01T14:02:30.000Z', '2026-01-01T14:02:30.000Z');
INSERT INTO kds_ticket_items (id, kds_ticket_id, tab_item_id, product_name)
VALUES ('kl-x', 'kt-x', 'x-kds', 'Fish');
INSERT INTO kitchen_voids (id, tab_id, reason, created_at)
VALUES ('x-voided', 'tab-x', 'Corked', '2026-01-01T14:06:00.000Z');
INSERT INTO bills (id, tab_id, name, status, created_at, updated_at)
VALUES ('bill-p', 'tab-paid', 'Bill 1', 'Paid', 'x', 'x');
INSERT INTO pos_audit_events (id, kind, reason, order_id, created_at)
VALUES ('audit-0', 'TabCleared', 'Walked out', 'tab-cleared', '2026-01-01T14:30:00.000Z');
)sql";

// Shared by the blank, whitespace-only and over-long reasons, which are all refused with the same
// text.
constexpr std::string_view kDeletionReasonText = "Invalid: enter a deletion reason (up to 500 characters)";

std::string cancel_body(std::string_view reason, std::string_view staff, bool notify) {
  return write_json(Json{{"reason", reason}, {"staffId", staff}, {"notifyKitchen", notify}});
}

// The rows above are seeded for each test, so a test may cancel any tab without regard to the
// others.
class TabCancellation : public VenueTill {
 protected:
  std::string extra_sql() const override { return std::string(kCancelSql); }

  // Leaves out the id and the time, keeping the columns that say what was done, by whom and to
  // which tab. Taken before and after the refusals to show that no event was added or altered.
  Json audits() {
    return db().rows(
        "SELECT kind, reason, detail, staff_id, staff_name, order_id FROM "
        "pos_audit_events ORDER BY created_at");
  }
  // A cancel is announced twice, to the window with the key `tabId` and in a frame with the key
  // `tab_id`. The two spellings differ, and a change to either one fails here.
  void expect_closed(const std::string& tab) {
    expect_window_events({{"tab-closed", {{"tabId", tab}}}});
    expect_frames({R"({"type":"TabClosed","data":{"tab_id":")" + tab + R"("}})"});
  }
};

// Of the five items of tab-x two get a new void: x-printed because it was printed and x-kds
// because it is on a kitchen ticket. x-fresh never reached the kitchen, x-gone had been removed
// before the cancel, and x-voided already has its own row.
TEST_F(TabCancellation, CancellingWithTheKitchenToldVoidsWhatItHasSeen) {
  // The spaces around the reason are trimmed before it is stored, as the rows below show.
  auto reply = api("POST", "/api/tabs/tab-x/cancel", cancel_body("  Fire alarm ", "st-1", true));
  ASSERT_EQ(reply.status, 204u) << reply.body;
  EXPECT_EQ(reply.body, "");
  expect_closed("tab-x");

  // A void row takes the id of its tab item, which is how each row is matched to its item here.
  // The x-voided row keeps its reason "Corked"; the cancel's reason must not overwrite it.
  EXPECT_EQ(db().rows("SELECT id, tab_id, reason, status, error FROM kitchen_voids ORDER BY id"),
            Json::parse(R"([["x-kds","tab-x","Fire alarm","Pending",null],
                ["x-printed","tab-x","Fire alarm","Pending",null],
                ["x-voided","tab-x","Corked","Pending",null]])"));
  EXPECT_EQ(db_value("SELECT created_at FROM kitchen_voids WHERE id = 'x-voided'"),
            "2026-01-01T14:06:00.000Z");
  // Three items are removed by this cancel (x-printed, x-kds, x-fresh) and two were removed before
  // it, which makes five.
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM tab_items WHERE tab_id = 'tab-x' AND is_deleted = 1"), 5);
  EXPECT_EQ(db().rows("SELECT status FROM tabs WHERE id = 'tab-x'"), Json::parse(R"([["Closed"]])"));

  const Json audit = db().rows("SELECT id, created_at FROM pos_audit_events WHERE order_id = 'tab-x'");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_TRUE(is_uuid_v4(audit[0][0]));
  EXPECT_TRUE(is_utc_time(audit[0][1]));
  // The voids, the tab and the audit event carry one and the same time, so a cancel has to take
  // the time once and use it for every row. Reading the clock for each write would make these
  // comparisons fail.
  EXPECT_EQ(db_value("SELECT created_at FROM kitchen_voids WHERE id = 'x-printed'"), audit[0][1]);
  EXPECT_EQ(db_value("SELECT updated_at FROM tabs WHERE id = 'tab-x'"), audit[0][1]);
  // The request sent only "st-1"; the name Ana is looked up from the staff table. The detail
  // column holds JSON as text, hence the escaped quotes.
  EXPECT_EQ(db().rows("SELECT kind, reason, detail, staff_id, staff_name, order_id FROM "
                      "pos_audit_events WHERE order_id = 'tab-x'"),
            Json::parse(R"([["TabCleared","Fire alarm","{\"notifyKitchen\":true}","st-1","Ana","tab-x"]])"));

  // Again, signed by anyone: nothing more is written and the answer is the same.
  const Json before = db().rows("SELECT * FROM kitchen_voids ORDER BY id");
  // st-2 is inactive and would be refused on an open tab, so the check for an earlier cancel has
  // to come before the check of the staff member.
  auto again = api("POST", "/api/tabs/tab-x/cancel", cancel_body("Other", "st-2", true));
  ASSERT_EQ(again.status, 204u) << again.body;
  // The repeat writes no rows, but the closing is announced again.
  expect_closed("tab-x");
  EXPECT_EQ(db().rows("SELECT * FROM kitchen_voids ORDER BY id"), before);
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM pos_audit_events WHERE order_id = 'tab-x'"), 1);
}

// y-printed was printed and would get a void if the kitchen were told. With `notifyKitchen` false
// it is still removed from the tab, and the audit detail records the choice.
TEST_F(TabCancellation, CancellingWithoutTheKitchenWritesNoVoids) {
  auto reply = api("POST", "/api/tabs/tab-y/cancel", cancel_body("Test tab", "st-1", false));
  ASSERT_EQ(reply.status, 204u) << reply.body;
  expect_closed("tab-y");
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM kitchen_voids WHERE tab_id = 'tab-y'"), 0);
  EXPECT_EQ(db_value("SELECT is_deleted FROM tab_items WHERE id = 'y-printed'"), 1);
  EXPECT_EQ(db_value("SELECT detail FROM pos_audit_events WHERE order_id = 'tab-y'"),
            R"({"notifyKitchen":false})");
}

// The closed tab and its 'TabCleared' event were put in by SQL, not by a cancel of this till, so
// the answer rests on the stored rows alone. "nobody" is no staff member and still gets 204. The
// count covers the whole table: the one event is the seeded one.
TEST_F(TabCancellation, AnEarlierCancelByAnyWriterAnswersAsDone) {
  auto reply = api("POST", "/api/tabs/tab-cleared/cancel", cancel_body("Again", "nobody", true));
  ASSERT_EQ(reply.status, 204u) << reply.body;
  expect_closed("tab-cleared");
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM pos_audit_events"), 1);
}

// One request does the cancel and the other five must find it done, so all six get 204. The three
// voids are the two new ones and the earlier x-voided row; a second pass through the writes would
// show as another audit event.
TEST_F(TabCancellation, TabletsCancellingOneTabAtOnceWriteOneAuditEvent) {
  const auto tablets = pair_tablets(6);
  const auto replies = race(tablets, "POST", "/api/tabs/tab-x/cancel", cancel_body("Closing", "st-1", true));
  for (const auto& reply : replies) EXPECT_EQ(reply.status, 204u) << reply.body;
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM pos_audit_events WHERE order_id = 'tab-x'"), 1);
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM kitchen_voids WHERE tab_id = 'tab-x'"), 3);
}

TEST_F(TabCancellation, RefusalsComeInTheirOrderAndChangeNothing) {
  struct Case {
    std::string tab;
    std::string body;
    unsigned status;
    std::string_view text;
  };
  // Several cases break two rules at once, and the answer shows which is checked first. An
  // over-long reason on a tab that does not exist gives 400, so the reason comes before the tab.
  // An unknown staff member on tab-paid gives 409, so the paid bill comes before the staff. U+3000
  // is the ideographic space, so trimming has to cover more than ASCII blanks. "ST-1" is refused
  // because staff ids are matched by case.
  const Case cases[] = {
      {"tab-y", cancel_body("", "st-1", true), 400, kDeletionReasonText},
      {"tab-y", cancel_body(" \u3000\t", "st-1", true), 400, kDeletionReasonText},
      {"no-tab",
       cancel_body(
           [] {
             std::string r;
             // 501 letters, one more than the limit allows.
             for (int i = 0; i < 501; ++i) r += "ы";
             return r;
           }(),
           "st-1", true),
       400, kDeletionReasonText},
      {"no-tab", cancel_body("Gone", "st-1", true), 404, "Not found: tab"},
      {"tab-b", cancel_body("Gone", "st-1", true), 409, "Conflict: this tab has already closed"},
      {"tab-paid", cancel_body("Gone", "nobody", true), 409,
       "Conflict: this table has paid bills. Settle the remaining bills instead."},
      {"tab-y", cancel_body("Gone", "nobody", true), 400, "Invalid: sign in as an active staff member"},
      {"tab-y", cancel_body("Gone", "st-2", true), 400, "Invalid: sign in as an active staff member"},
      {"tab-y", cancel_body("Gone", "ST-1", true), 400, "Invalid: sign in as an active staff member"},
  };
  // Taken before the first request, so that the comparison after the loop covers all the refusals
  // together.
  const Json audit_rows = audits();
  for (const auto& c : cases) {
    auto reply = api("POST", "/api/tabs/" + c.tab + "/cancel", c.body);
    EXPECT_EQ(reply.status, c.status) << c.tab << " " << c.body.substr(0, 40);
    EXPECT_EQ(reply.body, error_body(c.text)) << c.tab << " " << c.body.substr(0, 40);
  }
  EXPECT_EQ(audits(), audit_rows);
  EXPECT_EQ(db_value("SELECT status FROM tabs WHERE id = 'tab-y'"), "Open");
  EXPECT_EQ(db_value("SELECT is_deleted FROM tab_items WHERE id = 'y-printed'"), 0);
  // A refused cancel must not tell the window or the tablets that a tab has closed.
  expect_no_events();
}

TEST_F(TabCancellation, TheBodyIsADeclaredRecord) {
  struct Case {
    std::string body;
    unsigned status;
  };
  // A body that is valid JSON but has a key missing or of the wrong type gets 422. The last body
  // lacks its closing brace, so it is not JSON at all and gets 400.
  const Case cases[] = {
      {R"({"reason":"x","staffId":"st-1"})", 422},
      {R"({"reason":"x","staffId":"st-1","notifyKitchen":"yes"})", 422},
      {R"({"reason":1,"staffId":"st-1","notifyKitchen":true})", 422},
      {R"({"reason":"x")", 400},
  };
  for (const auto& c : cases) {
    auto reply = api("POST", "/api/tabs/tab-y/cancel", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    // `rfind` with position 0 tests for a prefix, so a charset may follow the type. A reply
    // without the header gives an empty string and fails.
    EXPECT_EQ(reply.header("Content-Type").value_or("").rfind("text/plain", 0), 0u) << c.body;
  }
  // Keys the record does not declare are ignored; a 500-character reason of
  // a multi-byte script is accepted.
  std::string reason;
  // Each letter takes two bytes in UTF-8, so this reason is 1000 bytes long but exactly 500
  // characters. A limit counted in bytes would refuse it.
  for (int i = 0; i < 500; ++i) reason += "ы";
  Json body = {{"reason", reason}, {"staffId", "st-1"}, {"notifyKitchen", true}, {"extra", 1}};
  auto reply = api("POST", "/api/tabs/tab-y/cancel", body);
  ASSERT_EQ(reply.status, 204u) << reply.body;
  // The stored reason must be whole, not cut at some byte length. That the void exists also shows
  // that the refused bodies above had left tab-y open.
  EXPECT_EQ(db_value("SELECT reason FROM kitchen_voids WHERE id = 'y-printed'"), reason);
  expect_closed("tab-y");
}

}  // namespace
}  // namespace tavolin::testing
