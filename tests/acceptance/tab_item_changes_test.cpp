// Changing, deleting and voiding items over the running till: the body
// checks before the lock, the guards, the rules for items the kitchen has
// seen (printed, on a kitchen station, on a kitchen display), the discount a
// tablet may only keep or clear, the kitchen void rows, repeated voids that
// change nothing, and what is announced.
#include "support/venue_till.h"

#include <gtest/gtest.h>

namespace tavolin::testing {
namespace {

// tab-k  Open
//   k-printed  printed, 3 x (3.35 + 0.5) = 11.55 less Percentage 10 (1.16)
//   k-station  on a kitchen station only, notes "well done"
//   k-kds      on a kitchen-display line only
//   k-fresh    unsent, 1 x 4.0, no notes; more than 100 of it are sold out
//   k-retail   unsent retail service line, discount Fixed 2
// tab-a  (venue) gains a-paid on its paid bill-2
// tab-p  Open, its kitchen request 'Processing'; p-1 unsent
constexpr std::string_view kKitchenSql = R"sql(
INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-k', 'Kai', 'Open', '2026-01-01T14:00:00+00:00', '2026-01-01T14:00:00+00:00');
INSERT INTO tab_items (id, tab_id, name, quantity, unit_price, extras_total, line_total,
                       discount_type, discount_value, discount_amount, created_at, is_printed)
VALUES ('k-printed', 'tab-k', 'Stew', 3, 3.35, 0.5, 11.55, 'Percentage', 10, 1.16,
        '2026-01-01T14:01:00+00:00', 1);
INSERT INTO tab_items (id, tab_id, name, quantity, unit_price, line_total, notes, created_at)
VALUES ('k-station', 'tab-k', 'Steak', 1, 20, 20, 'well done', '2026-01-01T14:02:00+00:00');
INSERT INTO tab_items (id, tab_id, name, quantity, unit_price, line_total, created_at)
VALUES ('k-kds', 'tab-k', 'Salad', 2, 6, 12, '2026-01-01T14:03:00+00:00');
INSERT INTO tab_items (id, tab_id, name, quantity, unit_price, line_total, created_at)
VALUES ('k-fresh', 'tab-k', 'Pie', 1, 4, 4, '2026-01-01T14:04:00+00:00');
INSERT INTO tab_items (id, tab_id, name, quantity, unit_price, line_total, discount_type,
                       discount_value, discount_amount, retail_service_type, created_at)
VALUES ('k-retail', 'tab-k', 'Gift wrap', 1, 5, 5, 'Fixed', 2, 2, 'Wrapping',
        '2026-01-01T14:05:00+00:00');
INSERT INTO kitchen_station_items (tab_id, printer_id, item_id, status)
VALUES ('tab-k', 'grill', 'k-station', 'Printed');
INSERT INTO kds_tickets (id, tab_id, created_at, updated_at)
VALUES ('kt-1', 'tab-k', '2026-01-01T14:03:30.000Z', '2026-01-01T14:03:30.000Z');
INSERT INTO kds_ticket_items (id, kds_ticket_id, tab_item_id, product_name)
VALUES ('kl-1', 'kt-1', 'k-kds', 'Salad');
CREATE TRIGGER pie_sold_out BEFORE UPDATE OF quantity ON tab_items
WHEN NEW.id = 'k-fresh' AND NEW.quantity BETWEEN 101 AND 200
BEGIN SELECT RAISE(ABORT, 'Unavailable: pie'); END;

INSERT INTO tab_items (id, tab_id, name, line_total, created_at, bill_id)
VALUES ('a-paid', 'tab-a', 'Wine', 30, '2026-01-01T12:04:30+00:00', 'bill-2');

INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-p', 'Pat', 'Open', '2026-01-01T15:00:00+00:00', '2026-01-01T15:00:00+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at)
VALUES ('p-1', 'tab-p', 'Tea', 2, '2026-01-01T15:01:00+00:00');
INSERT INTO kitchen_requests (tab_id, status) VALUES ('tab-p', 'Processing');
)sql";

// Quantity and discount errors in the body share this text; overlong notes have their own.
constexpr std::string_view kInvalidChange = "Invalid quantity or discount";
constexpr std::string_view kSentChangeText =
    "Conflict: sent items must be voided and re-added to change preparation details.";
constexpr std::string_view kSentDeleteText =
    "Conflict: this item has been sent. Void it with a reason so the kitchen is notified.";
constexpr std::string_view kVoidReasonText = "Invalid: enter a void reason (up to 500 characters)";
// Answers a well-formed discount that does not match the one stored on the item, unlike the body
// check, which needs no stored row.
constexpr std::string_view kDiscountText = "Invalid: apply discounts at the till";
constexpr std::string_view kClosedConflictText = "Conflict: this tab has been closed on another device";
// Unknown items, items asked for under the wrong tab and items already removed get the same
// answer.
constexpr std::string_view kNoItemText = "Not found: item on this tab";

// The limits under test count characters, so a two-byte letter repeated 2001 times is 2001 towards
// the limit, not 4002.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class TabItemChanges : public VenueTill {
 protected:
  std::string extra_sql() const override { return std::string(kKitchenSql); }

  // Returns the columns as an array in SELECT order, so callers read quantity at [0] and
  // is_deleted at [6]; reordering the columns breaks them. The item must exist, since the first
  // row is taken without a check.
  Json item_row(std::string_view id) {
    return db().rows(
        "SELECT quantity, notes, discount_type, discount_value, discount_amount, "
        "line_total, is_deleted FROM tab_items WHERE id = '" +
        std::string(id) + "'")[0];
  }
  // Leaves out created_at, which differs from run to run, so the rows can be compared with fixed
  // text. A row's id is the id of the voided item.
  Json voids() {
    return db().rows("SELECT id, tab_id, reason, status, error FROM kitchen_voids ORDER BY id");
  }
  // Read before and after a request to tell whether the tab was stamped as changed.
  Json stamp(std::string_view tab) {
    return db_value("SELECT updated_at FROM tabs WHERE id = '" + std::string(tab) + "'");
  }
  // A removal sends the windows a kitchen-request event besides tab-updated, while the tablets get
  // one TabUpdated frame. This holds for unsent items too, where no void row is written.
  void expect_removal_events(const std::string& tab) {
    expect_window_events({{"tab-updated", {{"tabId", tab}}}, {"kitchen-request", {{"tabId", tab}}}});
    expect_frames({R"({"type":"TabUpdated","data":{"tab_id":")" + tab + R"("}})"});
  }
};

// ---- Changing ------------------------------------------------------------------

TEST_F(TabItemChanges, BodiesOutsideTheRulesAreRefusedBeforeTheTabIsRead) {
  struct Case {
    std::string body;
    std::string_view text;
  };
  // The discount type is case-sensitive, so "percentage" fails where "Percentage" would pass. A
  // negative value is refused even without a type, and a percentage may not exceed 100, which
  // 100.01 just does. The last case is one character over the notes limit.
  const Case cases[] = {
      {R"({"quantity":0})", kInvalidChange},
      {R"({"quantity":-2})", kInvalidChange},
      {R"({"quantity":1,"discountValue":-0.5})", kInvalidChange},
      {R"({"quantity":1,"discountType":"percentage","discountValue":5})", kInvalidChange},
      {R"({"quantity":1,"discountType":"Half"})", kInvalidChange},
      {R"({"quantity":1,"discountType":"Percentage","discountValue":100.01})", kInvalidChange},
      {R"({"quantity":1,"notes":")" + repeated("é", 2001) + R"("})", "notes must not exceed 2000 characters"},
  };
  for (const auto& c : cases) {
    // The same answer for a real item and for a tab that does not exist shows that the body is
    // checked first.
    for (std::string_view target : {"/api/tabs/tab-k/items/k-fresh", "/api/tabs/no-tab/items/none"}) {
      auto reply = api("PUT", std::string(target), c.body);
      EXPECT_EQ(reply.status, 400u) << c.body.substr(0, 60);
      EXPECT_EQ(reply.body, error_body(c.text)) << c.body.substr(0, 60);
    }
  }
  // In column order: quantity 1, no notes, no discount, total 4.0, not deleted, exactly as seeded.
  EXPECT_EQ(item_row("k-fresh"), Json::parse(R"([1,null,"None",0.0,0.0,4.0,0])"));
  expect_no_events();
}

TEST_F(TabItemChanges, TheGuardsRefuseInTheirOrder) {
  struct Case {
    std::string target;
    unsigned status;
    std::string_view text;
  };
  // The order shows in the last case: tab-p has no item "none", yet the answer is the kitchen
  // conflict rather than not found, so the kitchen check runs before the item lookup. The paid
  // bill is a property of the item and needs that lookup first.
  const Case cases[] = {
      {"/api/tabs/no-tab/items/k-fresh", 404, "Not found: tab"},
      {"/api/tabs/tab-b/items/item-9", 409, kClosedConflictText},
      {"/api/tabs/tab-k/items/item-1", 404, kNoItemText},
      {"/api/tabs/tab-a/items/item-3", 404, kNoItemText},  // removed earlier
      {"/api/tabs/tab-a/items/a-paid", 409, "Conflict: this bill is already paid"},
      {"/api/tabs/tab-p/items/p-1", 409,
       "Conflict: kitchen delivery is in progress; wait before editing items"},
      {"/api/tabs/tab-p/items/none", 409,
       "Conflict: kitchen delivery is in progress; wait before editing items"},
  };
  for (const auto& c : cases) {
    // The body is valid, so the answer can come only from the guards.
    auto reply = api("PUT", c.target, R"({"quantity":2})");
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, error_body(c.text)) << c.target;
  }
  expect_no_events();
}

TEST_F(TabItemChanges, AnUnsentItemTakesQuantityNotesAndAClearedDiscount) {
  // 5000 lies above the range of 101 to 200 that the sold-out trigger refuses, so this large
  // quantity goes through.
  auto reply = api("PUT", "/api/tabs/tab-k/items/k-fresh", R"({"quantity":5000,"notes":"crisp"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  // The reply carries the whole tab as it stands after the change, not just the item.
  EXPECT_EQ(Json::parse(reply.body), tab_view("tab-k"));
  // The total is recalculated from the new quantity: 5000 x 4.0 = 20000.
  EXPECT_EQ(item_row("k-fresh"), Json::parse(R"([5000,"crisp","None",0.0,0.0,20000.0,0])"));
  EXPECT_TRUE(is_utc_time(stamp("tab-k")));
  expect_events({{"TabUpdated", "tab-k"}});

  // No quantity means 1, and 2.0 is not an integer; absent notes stay.
  for (std::string_view body : {R"({})", R"({"quantity":2.0})"}) {
    auto again = api("PUT", "/api/tabs/tab-k/items/k-fresh", std::string(body));
    ASSERT_EQ(again.status, 200u) << again.body;
    // Had 2.0 been taken as two, the total would be 8.0; 4.0 shows the fallback to one. The notes
    // from the first request are still there.
    EXPECT_EQ(item_row("k-fresh"), Json::parse(R"([1,"crisp","None",0.0,0.0,4.0,0])")) << body;
    expect_events({{"TabUpdated", "tab-k"}});
  }
}

TEST_F(TabItemChanges, ASoldOutQuantityIsRefusedWithTheVenueText) {
  // 101 is the lowest quantity the trigger refuses. Its own message, "Unavailable: pie", must not
  // reach the tablet; the reply gives a fixed text instead.
  auto reply = api("PUT", "/api/tabs/tab-k/items/k-fresh", R"({"quantity":101})");
  EXPECT_EQ(reply.status, 409u);
  EXPECT_EQ(reply.body,
            error_body("Item sold out or insufficient portions. Check availability at the till."));
  // The trigger aborts the update, so the old quantity stays.
  EXPECT_EQ(item_row("k-fresh")[0], 1);
  expect_no_events();
}

TEST_F(TabItemChanges, ASentItemKeepsWhatTheKitchenPrepares) {
  struct Case {
    std::string item;
    std::string body;
  };
  // The three items count as sent by different routes: a printed flag, a station row and a display
  // line. Lowering a quantity is refused like raising it: k-kds holds 2 and the request asks for
  // 1.
  const Case refused[] = {
      {"k-printed", R"({"quantity":4})"},
      {"k-printed", R"({})"},                         // counts as 1, and it holds 3
      {"k-printed", R"({"quantity":3,"notes":""})"},  // NULL notes differ from ""
      {"k-station", R"({"quantity":1,"notes":"rare"})"},
      {"k-kds", R"({"quantity":1})"},
  };
  for (const auto& c : refused) {
    // Taken anew in every round, because the cases use different items.
    const Json before = item_row(c.item);
    auto reply = api("PUT", "/api/tabs/tab-k/items/" + c.item, c.body);
    EXPECT_EQ(reply.status, 409u) << c.item << " " << c.body;
    EXPECT_EQ(reply.body, error_body(kSentChangeText)) << c.item << " " << c.body;
    EXPECT_EQ(item_row(c.item), before);
  }
  expect_no_events();

  // The stored quantity, and notes left out, change nothing the kitchen makes.
  auto same = api("PUT", "/api/tabs/tab-k/items/k-station", R"({"quantity":1})");
  // An update that matches what the kitchen has is accepted and announced, although nothing in the
  // row changes.
  EXPECT_EQ(same.status, 200u) << same.body;
  // Leaving notes out keeps "well done", whereas sending an empty string would count as a change.
  EXPECT_EQ(item_row("k-station"), Json::parse(R"([1,"well done","None",0.0,0.0,20.0,0])"));
  expect_events({{"TabUpdated", "tab-k"}});
}

TEST_F(TabItemChanges, ATabletOnlyKeepsOrClearsADiscount) {
  const std::string target = "/api/tabs/tab-k/items/k-printed";
  // These types and values are within the allowed range, so the body check passes them; they are
  // refused against the stored Percentage 10. The quantity repeats the stored 3, because a missing
  // one would count as 1 and break the rule for sent items.
  for (std::string_view body : {R"({"quantity":3,"discountType":"Percentage","discountValue":10.001})",
                                R"({"quantity":3,"discountType":"Fixed","discountValue":10})",
                                R"({"quantity":3,"discountType":"Percentage","discountValue":20})"}) {
    auto reply = api("PUT", target, std::string(body));
    EXPECT_EQ(reply.status, 400u) << body;
    EXPECT_EQ(reply.body, error_body(kDiscountText)) << body;
  }
  expect_no_events();

  // A difference of 0.00005 from the stored value still counts as the same discount, while 0.001
  // above was too much.
  auto kept = api("PUT", target, R"({"quantity":3,"discountType":"Percentage","discountValue":10.00005})");
  ASSERT_EQ(kept.status, 200u) << kept.body;
  // The value is stored as sent, not as it was. The amount is 11.55 x 10.00005 %, about 1.155,
  // rounded to 1.16; line_total stays at 11.55 because it is the sum before discount.
  EXPECT_EQ(item_row("k-printed"), Json::parse(R"([3,null,"Percentage",10.00005,1.16,11.55,0])"));
  expect_events({{"TabUpdated", "tab-k"}});

  auto cleared = api("PUT", target, R"({"quantity":3,"discountType":"None","discountValue":10})");
  ASSERT_EQ(cleared.status, 200u) << cleared.body;
  // Clearing is allowed on a printed item. The amount drops to 0 while the value sent along, 10,
  // stays in the row, so the type and amount tell whether a discount applies, not the value.
  EXPECT_EQ(item_row("k-printed"), Json::parse(R"([3,null,"None",10.0,0.0,11.55,0])"));
  expect_events({{"TabUpdated", "tab-k"}});

  // A retail service line never keeps one, even when asked to.
  auto retail = api("PUT", "/api/tabs/tab-k/items/k-retail",
                    R"({"quantity":2,"discountType":"Fixed","discountValue":2})");
  ASSERT_EQ(retail.status, 200u) << retail.body;
  // The request matched the stored Fixed 2, yet type, value and amount are all reset. Unlike the
  // cleared discount above, the value becomes 0 too. The total is 2 x 5 = 10.
  EXPECT_EQ(item_row("k-retail"), Json::parse(R"([2,null,"None",0.0,0.0,10.0,0])"));
  expect_events({{"TabUpdated", "tab-k"}});
}

// ---- Deleting and voiding ----------------------------------------------------------

TEST_F(TabItemChanges, AnUnsentItemIsDeletedOnceWithoutAKitchenVoid) {
  auto reply = api("DELETE", "/api/tabs/tab-k/items/k-fresh");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const Json view = Json::parse(reply.body);
  EXPECT_EQ(view, tab_view("tab-k"));
  // The deleted item must be gone from the view, while its row remains in the table.
  for (const Json& item : view["items"]) EXPECT_NE(item["id"], "k-fresh");
  // Deletion sets a flag; the row itself is kept.
  EXPECT_EQ(item_row("k-fresh")[6], 1);
  EXPECT_EQ(voids(), Json::array());
  expect_removal_events("tab-k");

  // With no kitchen void on record, a second delete finds no such item. A sent item that was
  // voided answers 200 in the same situation.
  auto again = api("DELETE", "/api/tabs/tab-k/items/k-fresh");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, error_body(kNoItemText));
  expect_no_events();
}

TEST_F(TabItemChanges, ASentItemIsNotDeletedButVoided) {
  // Each way of having been sent blocks deletion on its own, so all three are tried.
  for (std::string_view item : {"k-printed", "k-station", "k-kds"}) {
    auto reply = api("DELETE", "/api/tabs/tab-k/items/" + std::string(item));
    EXPECT_EQ(reply.status, 409u) << item;
    EXPECT_EQ(reply.body, error_body(kSentDeleteText)) << item;
    EXPECT_EQ(item_row(item)[6], 0) << item;
  }
  EXPECT_EQ(voids(), Json::array());
  expect_no_events();

  // The same three items, still in place after the refusals, can be removed by a void.
  for (std::string_view item : {"k-printed", "k-station", "k-kds"}) {
    auto reply = api("POST", "/api/tabs/tab-k/items/" + std::string(item) + "/void",
                     R"({"reason":"  Burnt\u00a0 ","staffId":"ignored","notifyKitchen":false})");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // A void sets the same deleted flag as a plain delete; the kitchen row comes on top of it.
    EXPECT_EQ(item_row(item)[6], 1) << item;
    expect_removal_events("tab-k");
  }
  // The reason is stored trimmed, including the non-breaking space. The rows are written as
  // Pending although the body asked for no kitchen notice, so that field has no effect.
  EXPECT_EQ(voids(), Json::parse(R"([["k-kds","tab-k","Burnt","Pending",null],
      ["k-printed","tab-k","Burnt","Pending",null],["k-station","tab-k","Burnt","Pending",null]])"));
  // Checked on its own because voids() leaves this column out.
  EXPECT_TRUE(is_utc_time(db_value("SELECT created_at FROM kitchen_voids WHERE id = 'k-kds'")));
}

TEST_F(TabItemChanges, ARepeatedVoidChangesNothingAndStillAnswers) {
  // The first void does the real work: it flags the item, writes the kitchen row and stamps the
  // tab.
  auto first = api("POST", "/api/tabs/tab-k/items/k-printed/void", R"({"reason":"Dropped"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  expect_removal_events("tab-k");
  const Json stamped = stamp("tab-k");
  // All columns are taken, so a repeat that rewrote the reason, status or time would show up.
  const Json rows = db().rows("SELECT * FROM kitchen_voids");

  // Even while the kitchen is busy with the tab: the item checks are skipped.
  db().exec("INSERT INTO kitchen_requests (tab_id, status) VALUES ('tab-k', 'Processing')");
  // An empty body string marks the DELETE round, and testing its first character picks the call
  // without a body. A delete of an item already voided is treated like a repeated void.
  for (auto [method, suffix, body] :
       {std::tuple{"POST", "/void", R"({"reason":"Other reason"})"}, std::tuple{"DELETE", "", ""}}) {
    auto reply = *body ? api(method, std::string("/api/tabs/tab-k/items/k-printed") + suffix, body)
                       : api(method, std::string("/api/tabs/tab-k/items/k-printed") + suffix);
    ASSERT_EQ(reply.status, 200u) << method << " " << reply.body;
    EXPECT_EQ(Json::parse(reply.body), tab_view("tab-k"));
    // The repeat is announced again although no data changed.
    expect_removal_events("tab-k");
  }
  // The reason is still "Dropped"; the later one is not recorded.
  EXPECT_EQ(db().rows("SELECT * FROM kitchen_voids"), rows);
  EXPECT_EQ(stamp("tab-k"), stamped);
}

TEST_F(TabItemChanges, TabletsVoidingOneItemAtOnceLeaveOneKitchenVoid) {
  const auto tablets = pair_tablets(6);
  // Six tablets send the same void at once. One of them removes the item, and the others must find
  // it already voided and answer 200 instead of an error or a second row.
  const auto replies = race(tablets, "POST", "/api/tabs/tab-k/items/k-kds/void", R"({"reason":"Spilt"})");
  for (const auto& reply : replies) EXPECT_EQ(reply.status, 200u) << reply.body;
  // A single row must be left, however the six requests interleave.
  EXPECT_EQ(voids(), Json::parse(R"([["k-kds","tab-k","Spilt","Pending",null]])"));
  EXPECT_EQ(item_row("k-kds")[6], 1);
}

TEST_F(TabItemChanges, VoidingAnUnsentItemDeletesIt) {
  // The reason is required even here, but it is not kept: an unsent item gets no kitchen row.
  auto reply = api("POST", "/api/tabs/tab-k/items/k-fresh/void", R"({"reason":"Changed mind"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(item_row("k-fresh")[6], 1);
  // The kitchen has not seen the item, so there is nothing to tell it to stop.
  EXPECT_EQ(voids(), Json::array());
  expect_removal_events("tab-k");
}

TEST_F(TabItemChanges, AVoidNeedsAReasonOfUpTo500Characters) {
  // Missing, of the wrong type, null, blank after trimming, one character too long, and bodies
  // that are no object at all get the same answer. The bare string "Burnt" shows that a reason
  // must be a field.
  for (const std::string& body :
       {std::string("{}"), std::string(R"({"reason":5})"), std::string("[]"),
        std::string(R"({"reason":null})"), std::string(R"({"reason":" \t\n"})"),
        std::string(R"({"reason":")") + repeated("ж", 501) + "\"}", std::string(R"("Burnt")")}) {
    auto reply = api("POST", "/api/tabs/tab-k/items/k-printed/void", body);
    EXPECT_EQ(reply.status, 400u) << body.substr(0, 40);
    EXPECT_EQ(reply.body, error_body(kVoidReasonText)) << body.substr(0, 40);
  }
  // None of the refused bodies voided the item, which the accepted request below depends on.
  expect_no_events();

  // Exactly at the limit: 500 characters, which are 1000 bytes in UTF-8.
  const std::string reason = repeated("ж", 500);
  auto reply = api("POST", "/api/tabs/tab-k/items/k-printed/void", Json{{"reason", reason}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The whole reason is stored, not a shortened one.
  EXPECT_EQ(db_value("SELECT reason FROM kitchen_voids WHERE id = 'k-printed'"), reason);
  expect_removal_events("tab-k");
}

TEST_F(TabItemChanges, RemovingFromAClosedTabIsRefused) {
  // Both ways of removing an item must meet the closed-tab guard, so deletion and voiding are
  // tried in turn.
  for (auto [method, suffix] : {std::pair{"DELETE", ""}, std::pair{"POST", "/void"}}) {
    // The suffix is a character pointer, so it is turned into a string to test its content rather
    // than its address.
    auto reply = std::string(suffix).empty()
                     ? api(method, "/api/tabs/tab-b/items/item-9")
                     : api(method, "/api/tabs/tab-b/items/item-9/void", R"({"reason":"x"})");
    EXPECT_EQ(reply.status, 409u) << method;
    EXPECT_EQ(reply.body, error_body(kClosedConflictText)) << method;
  }
  // k-fresh exists under another tab, but the unknown tab decides the answer.
  auto unknown = api("DELETE", "/api/tabs/no-tab/items/k-fresh");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, error_body("Not found: tab"));
  expect_no_events();
}

}  // namespace
}  // namespace tavolin::testing
