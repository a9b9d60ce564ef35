/*
 * Checks the tab and bill views against exact JSON texts on a small known database, and checks
 * which SQL statements they run. Tests that need another schema or other rows alter the database
 * first and then open the connection the view reads through. A second group commits a write from
 * another connection just before a chosen statement of a view starts, and expects the view to show
 * none of it. The last test needs no database: it feeds parsed JSON to the subtotal helpers to fix
 * their handling of odd numbers.
 */
#include "server/routes/core/tab_views.h"

#include "server/routes/statement_counter.h"
#include "server/routes/venue_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>

namespace tavolin::server {
namespace {

using tavolin::testing::kTabAView;
using tavolin::testing::kTabBView;
using tavolin::testing::kTabCView;
using testing::StatementCounter;

// Statements a view runs, byte for byte, as the counter records them.
namespace runs {
// These texts serve twice: the counter's records are compared with them, and CommitWhenStarting
// waits for one of them. If a view's SQL changes by one space, the constant has to follow, or the
// hook no longer fires.
constexpr std::string_view kTabSql = "SELECT * FROM tabs WHERE id = ?";
constexpr std::string_view kTabItemsSql =
    "SELECT * FROM tab_items WHERE tab_id = ? AND is_deleted = 0 ORDER BY created_at ASC, id ASC";
// The extras look their items' ids up one by one in a sorted list; child
// tables without an index on their link read through an IN list.
constexpr std::string_view kItemExtrasSql =
    "SELECT c.* FROM json_each(?) AS j CROSS JOIN tab_item_extras AS c ON c.tab_item_id = j.value";
constexpr std::string_view kSelectionExtrasSql =
    "SELECT * FROM tab_meal_deal_selection_extras WHERE tab_meal_deal_selection_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellItemExtrasSql =
    "SELECT * FROM tab_combo_upsell_item_extras WHERE tab_combo_upsell_item_id IN "
    "(SELECT value FROM json_each(?))";
constexpr std::string_view kNoticesSql = "SELECT * FROM tab_allergen_notices WHERE tab_id = ?";
constexpr std::string_view kTabBillsSql = "SELECT * FROM bills WHERE tab_id = ? ORDER BY created_at ASC";
constexpr std::string_view kBillSubtotalSql =
    "SELECT COALESCE(SUM(line_total - COALESCE(discount_amount, 0)), 0) FROM tab_items "
    "WHERE bill_id = ? AND is_deleted = 0";
constexpr std::string_view kBillCountSql =
    "SELECT COUNT(*) FROM tab_items WHERE bill_id = ? AND is_deleted = 0";
}  // namespace runs
constexpr std::string_view kBillOneView =
    R"json({"createdAt":"2026-01-01T12:03:00+00:00","discountAmount":0.0,"discountType":"None","discountValue":0.0,"id":"bill-1","itemCount":1,"name":"Bill 1","sortOrder":0,"status":"Open","subTotal":20.0,"tabId":"tab-a","updatedAt":"2026-01-01T12:03:00+00:00"})json";

class TabViews : public testing::VenueFixture {
 protected:
  std::string tab_text(std::string_view tab_id) {
    auto conn = connect();
    auto view = load_tab_dto(conn, tab_id);
    // The message is evaluated only on failure, so error() is not called on a view that holds a
    // value. EXPECT does not stop the helper, hence the empty string below, which then fails the
    // caller's comparison.
    EXPECT_TRUE(view) << view.error();
    return view ? write_json(*view) : "";
  }
};

TEST_F(TabViews, TabWithChildrenHasTheWholeShapeInByteOrder) { EXPECT_EQ(tab_text("tab-a"), kTabAView); }

// With no item ids there is nothing to look children up by, so four statements remain. The
// subtotal of no items is -0.0, and the expected text keeps that sign.
TEST_F(TabViews, EmptyTabHasNegativeZeroSubtotalsAndRunsNoItemChildStatements) {
  auto conn = connect();
  StatementCounter counter(conn);
  auto view = load_tab_dto(conn, "tab-c");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(write_json(*view), kTabCView);
  EXPECT_EQ(counter.texts(),
            (std::vector<std::string>{std::string(runs::kTabSql), std::string(runs::kTabItemsSql),
                                      std::string(runs::kNoticesSql), std::string(runs::kTabBillsSql)}));
}

TEST_F(TabViews, ClosedTabIsLoadedInFull) { EXPECT_EQ(tab_text("tab-b"), kTabBView); }

// Eleven is the four statements of an empty tab plus seven for the item children. Indexes 2, 4 and
// 8 are the item extras, the selection extras and the upsell item extras. The count is asserted
// first so that index 8 is not read past the end.
TEST_F(TabViews, FullTabTakesElevenStatementsWithOneInListPerChildTable) {
  auto conn = connect();
  StatementCounter counter(conn);
  ASSERT_TRUE(load_tab_dto(conn, "tab-a"));
  ASSERT_EQ(counter.count(), 11u);
  EXPECT_EQ(counter.texts()[2], std::string(runs::kItemExtrasSql));
  EXPECT_EQ(counter.texts()[4], std::string(runs::kSelectionExtrasSql));
  EXPECT_EQ(counter.texts()[8], std::string(runs::kUpsellItemExtrasSql));
}

TEST_F(TabViews, BillViewSumsInTheDatabase) {
  auto conn = connect();
  struct Case {
    const char* bill_id;
    const char* text;
  };
  const Case cases[] = {
      {"bill-1",
       R"json({"createdAt":"2026-01-01T12:03:00+00:00","discountAmount":0.0,"discountType":"None","discountValue":0.0,"id":"bill-1","itemCount":1,"name":"Bill 1","sortOrder":0,"status":"Open","subTotal":20.0,"tabId":"tab-a","updatedAt":"2026-01-01T12:03:00+00:00"})json"},
      {"bill-2",
       R"json({"createdAt":"2026-01-01T12:04:00+00:00","discountAmount":0.0,"discountType":"None","discountValue":0.0,"id":"bill-2","itemCount":0,"name":"Bill 2","sortOrder":0,"status":"Paid","subTotal":0.0,"tabId":"tab-a","updatedAt":"2026-01-01T12:04:00+00:00"})json"},
  };
  for (const auto& c : cases) {
    auto bill = load_bill_dto(conn, c.bill_id);
    ASSERT_TRUE(bill) << bill.error();
    EXPECT_EQ(write_json(*bill), c.text) << c.bill_id;
  }
}

TEST_F(TabViews, UnknownTabAndBillAreNotFound) {
  auto conn = connect();
  auto tab = load_tab_dto(conn, "nope");
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error(), "Tab not found");
  auto bill = load_bill_dto(conn, "nope");
  ASSERT_FALSE(bill);
  EXPECT_EQ(bill.error(), "Bill not found");
}

// The selection extras keep their table, and their row is still expected in full: a missing table
// may empty its own array but not those beside it.
TEST_F(TabViews, ChildTablesAnOlderDatabaseLacksLeaveEmptyArrays) {
  run_sql(R"sql(
    DROP TABLE tab_item_extras;
    DROP TABLE tab_combo_upsell_items;
    DROP TABLE tab_allergen_notices;
    DROP TABLE tab_item_allergen_overrides;
  )sql");
  auto conn = connect();
  auto view = load_tab_dto(conn, "tab-a");
  ASSERT_TRUE(view) << view.error();
  const Json& items = (*view)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(write_json(items[0]["extras"]), "[]");
  EXPECT_EQ(write_json(items[0]["allergenOverrides"]), "[]");
  EXPECT_EQ(write_json(items[1]["comboUpsells"][0]["items"]), "[]");
  EXPECT_EQ(
      write_json(items[0]["mealDealSelections"][0]["extras"]),
      R"([{"categoryName":"","id":"selx-1","isFree":false,"name":"Salt","price":0.0,"quantity":1,"tabMealDealSelectionId":"sel-1"}])");
  EXPECT_EQ(write_json((*view)["allergenNotices"]), "[]");
  EXPECT_EQ((*view)["bills"].size(), 2u);
}

// CREATE TABLE AS copies only the listed columns, so bill_id and discount_amount are gone and both
// sums fail on a missing column. The view has to answer with zeros instead of that error.
TEST_F(TabViews, OlderBillTableWithoutBillColumnsGivesZeroSums) {
  run_sql(R"sql(
    CREATE TABLE old_items AS SELECT id, tab_id, name, line_total, is_deleted, created_at FROM tab_items;
    DROP TABLE tab_items;
    ALTER TABLE old_items RENAME TO tab_items;
  )sql");
  auto conn = connect();
  auto bill = load_bill_dto(conn, "bill-1");
  ASSERT_TRUE(bill) << bill.error();
  EXPECT_EQ(write_json((*bill)["subTotal"]), "0.0");
  EXPECT_EQ(write_json((*bill)["itemCount"]), "0");
}

// Only a missing table or column may read as empty. SQLite's abs raises an overflow error for the
// smallest 64-bit integer, which is written as a subtraction because 9223372036854775808 does not
// fit an integer literal and would be read as a real.
TEST_F(TabViews, AnyOtherChildFailureFailsTheView) {
  // A notice "table" that fails while it runs, as a corrupt or locked one would.
  run_sql(R"sql(
    DROP TABLE tab_allergen_notices;
    CREATE VIEW tab_allergen_notices AS
      SELECT 'n' AS id, 'tab-a' AS tab_id, abs(-9223372036854775807 - 1) AS broken;
  )sql");
  auto conn = connect();
  auto view = load_tab_dto(conn, "tab-a");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "error returned from database: (code: 1) integer overflow");
}

TEST_F(TabViews, UnreadableDinerTextIsNullOnItsOwnRowOnly) {
  run_sql(R"sql(
    UPDATE tab_items SET diner_json = 'abc' WHERE id = 'item-2';
    UPDATE tabs SET diners_json = '[1,' WHERE id = 'tab-a';
  )sql");
  auto conn = connect();
  auto view = load_tab_dto(conn, "tab-a");
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE((*view)["diners"].is_null());
  ASSERT_EQ((*view)["items"].size(), 2u);
  EXPECT_EQ(write_json((*view)["items"][0]["diner"]), R"({"id":"d1"})");
  EXPECT_TRUE((*view)["items"][1]["diner"].is_null());
  EXPECT_EQ((*view)["items"][1]["comboUpsells"].size(), 1u);
  EXPECT_EQ(write_json((*view)["subTotal"]), "30.0");
}

// 'z' is inserted first, so insertion order would give the opposite result.
TEST_F(TabViews, ItemsWithEqualTimesComeByIdInTheTabView) {
  run_sql(R"sql(
    INSERT INTO tab_items (id, tab_id, name, created_at) VALUES ('z', 'tab-c', 'Z', 't');
    INSERT INTO tab_items (id, tab_id, name, created_at) VALUES ('a', 'tab-c', 'A', 't');
  )sql");
  auto conn = connect();
  auto view = load_tab_dto(conn, "tab-c");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["items"][0]["id"], "a");
  EXPECT_EQ((*view)["items"][1]["id"], "z");
}

// Commits `change` on `other` when `conn` starts the statement `at`, as a
// device's write landing between two statements of a view does.
class CommitWhenStarting {
 public:
  // SQLite keeps one trace callback per connection, so this replaces any set before. It is handed
  // `this`, so the object must not move, and the destructor has to unhook it before the address
  // goes stale.
  CommitWhenStarting(Connection& conn, Connection& other, std::string_view at, std::string_view change)
      : db_(conn.handle()), other_(other), at_(at), change_(change) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &CommitWhenStarting::on_statement, this);
  }
  ~CommitWhenStarting() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  CommitWhenStarting(const CommitWhenStarting&) = delete;
  CommitWhenStarting& operator=(const CommitWhenStarting&) = delete;

  // Empty until the statement started; then the change's result.
  const std::optional<std::expected<void, std::string>>& committed() const { return committed_; }

 private:
  // Called by SQLite as a statement on the watched connection begins. sqlite3_sql returns the text
  // with its `?` unfilled, which is why it can equal the constants. The write goes through the
  // other connection and so does not re-enter this callback, and the committed_ check makes it
  // happen once.
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    auto& me = *static_cast<CommitWhenStarting*>(self);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (!me.committed_ && sql != nullptr && me.at_ == sql)
      me.committed_ = me.other_.execute_batch(me.change_);
    return 0;
  }

  sqlite3* db_;
  Connection& other_;
  std::string at_, change_;
  std::optional<std::expected<void, std::string>> committed_;
};

struct SnapshotCase {
  const char* name;
  bool bill;            // the bill-1 view, else the tab-a view
  std::string_view at;  // the statement of the view before which the change commits
  // Has to alter something the view shows, or the final comparison of the test fails.
  std::string_view change;
};

void PrintTo(const SnapshotCase& c, std::ostream* out) { *out << c.name; }

class ViewSnapshots : public testing::VenueFixture, public ::testing::WithParamInterface<SnapshotCase> {
 protected:
  std::string view_text(Connection& conn) {
    const SnapshotCase& c = GetParam();
    auto text = c.bill ? load_bill_view_text(conn, "bill-1") : load_tab_view_text(conn, "tab-a");
    return text ? *text : "error: " + text.error();
  }
};

// A view takes several statements, and all of them have to see the database as it was at the
// first. The change commits in between, so a view reading without one snapshot would mix old and
// new rows.
TEST_P(ViewSnapshots, AChangeCommittedWhileAViewReadsShowsInNoPartOfIt) {
  const SnapshotCase& c = GetParam();
  const std::string_view before = c.bill ? kBillOneView : kTabAView;
  auto conn = connect();
  auto other = connect();
  {
    CommitWhenStarting commit(conn, other, c.at, c.change);
    EXPECT_EQ(view_text(conn), before);
    // Guards against an empty pass: if `at` matched no statement, nothing was committed and the
    // comparison above proved nothing.
    ASSERT_TRUE(commit.committed()) << "the statement ran";
    ASSERT_TRUE(*commit.committed()) << commit.committed()->error();
  }
  // Runs after the hook is gone, on the same connection. It shows that the change was visible to a
  // reader and that the first view did not leave its old snapshot open.
  EXPECT_NE(view_text(conn), before) << "the next view sees the change";
}

// Each `at` comes after the view's first read. In the last case, a view without a snapshot would
// show a subTotal of 20.0 beside an itemCount of 0.
const SnapshotCase kSnapshotCases[] = {
    {"ItemsAfterTheTab", false, runs::kTabItemsSql,
     "UPDATE tab_items SET line_total = 1000 WHERE tab_id = 'tab-a'"},
    {"ItemExtrasAfterTheItems", false, runs::kItemExtrasSql, "DELETE FROM tab_item_extras"},
    {"NoticesAfterTheItems", false, runs::kNoticesSql, "DELETE FROM tab_allergen_notices"},
    {"BillsAfterTheItems", false, runs::kTabBillsSql, "UPDATE bills SET name = 'Renamed'"},
    {"BillSumAfterTheBill", true, runs::kBillSubtotalSql,
     "UPDATE tab_items SET line_total = 1000 WHERE bill_id = 'bill-1'"},
    {"BillCountAfterTheSum", true, runs::kBillCountSql, "UPDATE tab_items SET bill_id = NULL"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ViewSnapshots, ::testing::ValuesIn(kSnapshotCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Amounts are compared exactly, so 0.1 - (-0.2) has to stay 0.30000000000000004. Text such as "7"
// counts as 0, as does a value that is not an object.
TEST(Subtotals, CountNumbersOnlyAndNeverRound) {
  struct Case {
    const char* item;
    double net;
  };
  const Case cases[] = {
      {R"({"lineTotal":12.5,"discountAmount":2.5})", 10.0},
      {R"({"lineTotal":3})", 3.0},
      {R"({"lineTotal":18446744073709551615})", 18446744073709551615.0},
      {R"({"lineTotal":"7","discountAmount":null})", 0.0},
      {R"({"lineTotal":0.1,"discountAmount":-0.2})", 0.30000000000000004},
      {R"({})", 0.0},
      {R"([])", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_net_amount(Json::parse(c.item)), c.net) << c.item;
  }
  // -0.0 is the start value that leaves other sums unchanged, so it shows only when nothing was
  // added.
  EXPECT_EQ(write_json(amount_json(items_subtotal({}))), "-0.0");
  const std::vector<Json> items = {
      Json::parse(R"({"lineTotal":20,"billId":"b1"})"),
      Json::parse(R"({"lineTotal":15,"billId":null})"),
      Json::parse(R"({"lineTotal":1e308,"billId":"b2"})"),
      Json::parse(R"({"lineTotal":1e308,"billId":"b2"})"),
  };
  EXPECT_EQ(write_json(amount_json(bill_items_subtotal(items, "b1"))), "20.0");
  EXPECT_EQ(write_json(amount_json(bill_items_subtotal(items, "none"))), "-0.0");
  // 1e308 + 1e308 overflows to infinity, which JSON cannot hold, so null is written; the count is
  // unaffected.
  EXPECT_EQ(write_json(amount_json(bill_items_subtotal(items, "b2"))), "null");
  EXPECT_EQ(bill_item_count(items, "b2"), 2);
}

}  // namespace
}  // namespace tavolin::server
