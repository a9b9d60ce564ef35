/*
 * Checks how merging bills recomputes the discount amount and carries over diners and discounts.
 * The first test covers the pure calculation; the others run the merge on a database and read back
 * the stored rows. The merge takes the source bills and the target bill, adds up fixed discounts
 * on the target and records on items which diner they came from. It leaves each item's bill
 * unchanged, so moving items is a separate step.
 */
#include "server/routes/bills.h"

#include "venue_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavolin::server {
namespace {

TEST(MergedBillDiscount, WorkedOutAfreshAndNeverBelowZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* type;
    double value;
    double base;
    double amount;
  };
  // Percentages are rounded to cents: 10 % of 23.45 is 2.345, giving 2.35. A fixed value is capped
  // at the base, so 5 on 3 gives 3, but a NaN base does not cap it. Negative results and unknown
  // or differently cased types give 0.
  const Case cases[] = {
      {"Percentage", 10, 23.45, 2.35},
      {"Fixed", 5, 3, 3},
      {"Fixed", 5, 30, 5},
      {"Fixed", 0.1, 30, 0.1},           // not rounded
      {"Percentage", 100, 1.005, 1.01},  // the cents nudge carries 100.49999.. over
      {"Percentage", 150, 10, 15},       // not capped here
      {"Fixed", 5, nan, 5},
      {"Fixed", 5, -2, 0},  // would be a surcharge
      {"Percentage", 10, -20, 0},
      {"Percentage", 0, 50, 0},
      {"Fixed", -1, 50, 0},
      {"fixed", 5, 50, 0},
      {"None", 5, 50, 0},
      {"Percentage", 10, nan, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merged_bill_discount(c.type, c.value, c.base), c.amount)
        << c.type << " " << c.value << " on " << c.base;
  }
}

class MergePerBill : public testing::VenueFixture {};

TEST_F(MergePerBill, SumsInDoublePrecisionAndMovesNoItem) {
  run_sql(R"sql(
    INSERT INTO bills (id, tab_id, name, status, discount_type, discount_value, created_at, updated_at) VALUES
      ('bx', 'tab-c', 'X', 'Open', 'Fixed', 0.1, 'x', 'x'),
      ('by', 'tab-c', 'Y', 'Open', 'Fixed', 0.2, 'x', 'x');
    INSERT INTO tab_items (id, tab_id, name, line_total, created_at, bill_id) VALUES
      ('ix', 'tab-c', 'A', 10, 'x', 'bx'), ('iy', 'tab-c', 'B', 10, 'x', 'by');
  )sql");
  auto conn = connect();
  // Merges bx into by, both with fixed discounts.
  ASSERT_TRUE(merge_bill_diners_and_discounts(conn, "tab-c", {"bx"}, "by"));
  auto row =
      conn.query_optional("SELECT discount_type, discount_value, discount_amount FROM bills WHERE id = 'by'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get_text(0).value_or(""), "Fixed");
  // This is the double sum of 0.1 and 0.2 printed in full, so rounding to cents or using single
  // precision on the way would change the text.
  EXPECT_EQ(format_float((*row)->get_double(1).value_or(0)), "0.30000000000000004");
  EXPECT_EQ(format_float((*row)->get_double(2).value_or(0)), "0.30000000000000004");
  auto bills = conn.query("SELECT id, bill_id, diner_json FROM tab_items WHERE tab_id = 'tab-c' ORDER BY id");
  ASSERT_TRUE(bills);
  ASSERT_EQ(bills->size(), 2u);
  EXPECT_EQ((*bills)[0].get_text(1).value_or(""), "bx");
  // The item had no diner, so it takes one made from its old bill's id and name.
  EXPECT_EQ((*bills)[0].get_text(2).value_or(""), R"({"allergies":[],"id":"bx","name":"X"})");
  EXPECT_EQ((*bills)[1].get_text(1).value_or(""), "by");
}

TEST_F(MergePerBill, FailsWithTheTextOfWhatCouldNotBeRead) {
  auto conn = connect();
  EXPECT_EQ(merge_bill_diners_and_discounts(conn, "no-tab", {"bill-1"}, "bill-3").error().text(),
            "Query returned no rows");
  EXPECT_EQ(merge_bill_diners_and_discounts(conn, "tab-c", {"gone"}, "bill-3").error().text(),
            "Query returned no rows");
  // With an empty JSON object in diners_json the merge fails; just the failure is checked, not its
  // text.
  run_sql("UPDATE tabs SET diners_json = '{}' WHERE id = 'tab-c'");
  EXPECT_FALSE(merge_bill_diners_and_discounts(conn, "tab-c", {"bill-3"}, "bill-3"));
}

}  // namespace
}  // namespace tavolin::server
