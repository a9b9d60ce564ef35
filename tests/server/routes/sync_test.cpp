// The catalogue snapshot's text against the text of the JSON values it was
// once built from, on rows that every conversion rule treats apart.
#include "server/routes/sync.h"

#include "server/routes/core/row_objects.h"
#include "server/server_fixture.h"
#include "support/venue.h"
#include "support/venue_menu.h"

#include <gtest/gtest.h>

namespace tavolin::server::testing {
namespace {

// The snapshot as it was built before it was written straight as text: one
// Json value per row, one object of the fourteen arrays, then write_json.
std::expected<std::string, std::string> snapshot_through_values(Connection& conn) {
  Json snapshot = Json::object();
  for (std::size_t i = 0; i < kSyncCatalogStatements.size(); ++i) {
    const auto& [key, sql] = kSyncCatalogStatements[i];
    auto rows = i < 2 ? query_json_objects(conn, sql) : query_json_objects_if_present(conn, sql);
    if (!rows) return std::unexpected(std::move(rows.error()));
    snapshot[std::string(key)] = Json(std::move(*rows));
  }
  return write_json(snapshot);
}

// Columns a newer or older interface may have added, and values the
// conversion refuses or turns: keys that collide after camel-casing (the
// later column wins), flags holding text and reals, text that is not UTF-8
// or needs escapes, BLOBs, infinite and negative-zero REALs, integer limits,
// stored JSON that stays a string.
constexpr std::string_view kTrickyRowsSql = R"sql(
ALTER TABLE products ADD COLUMN "basePrice" REAL;
ALTER TABLE products ADD COLUMN picture BLOB;
ALTER TABLE products ADD COLUMN has_stock;
INSERT INTO products (id, name, description, slug, base_price, "basePrice", picture, has_stock, is_active,
                      sort_order) VALUES
  ('t-bad', CAST(x'c328' AS TEXT), 'tab	and "quote" \ and ' || char(1, 127, 8232), 'Crème brûlée ✓ 😀',
   1e308 * 10, -0.0, x'00ff', 'yes', 2.5, -9223372036854775808),
  ('t-max', 'Max', NULL, NULL, 0.30000000000000004, NULL, x'', 7, 0, 9223372036854775807);
UPDATE tables SET allocated_staff_ids = '["ana", "bo"]', is_active = 'open', capacity = 1e308 * 10
  WHERE id = 'table-1';
INSERT INTO product_categories (product_id, category_id) VALUES (x'7a', 'food'), ('t-bad', 1.5);
INSERT INTO course_groups (id, name, sort_order) VALUES ('cg-dup', 'Dup', 1), ('cg-dup', 'Dup', 1)
  ON CONFLICT DO NOTHING;
)sql";

class SyncSnapshot : public ServerFixture {
 protected:
  void SetUp() override {
    run_sql(ui_schema_sql());
    run_sql(tavolin::testing::kVenueSql);
    run_sql(tavolin::testing::kMenuSql);
    run_sql(tavolin::testing::staff_sql([](const char*) { return std::string("x"); }));
  }

  // Both texts, or both failures with the same text.
  void expect_same_as_values(std::string_view what) {
    Connection conn = connect();
    auto expected = snapshot_through_values(conn);
    auto actual = load_sync_catalog(conn);
    ASSERT_EQ(actual.has_value(), expected.has_value())
        << what << ": " << (actual ? expected.error() : actual.error());
    if (expected) {
      EXPECT_EQ(*actual, *expected) << what;
    } else {
      EXPECT_EQ(actual.error(), expected.error()) << what;
    }
  }
};

TEST_F(SyncSnapshot, WritesTheBytesOfItsJsonValues) {
  run_sql(kTrickyRowsSql);
  struct Case {
    const char* what;
    const char* sql;  // run before the comparison, in order
  };
  const Case cases[] = {
      {"the fixture venue with the tricky rows", ""},
      {"a parsed diner column",
       "ALTER TABLE extras ADD COLUMN diner_json; "
       "UPDATE extras SET diner_json = ' {\"b\":[1.0,2],\"a\":\"x\"} ';"},
      {"a diner column that does not parse fails the snapshot",
       "UPDATE extras SET diner_json = '{oops' WHERE rowid = (SELECT max(rowid) FROM extras);"},
      {"an older database without a table", "DROP TABLE extras; DROP TABLE course_groups;"},
      {"an older database without a column", "ALTER TABLE pos_staff DROP COLUMN colour;"},
      // From here on a statement read before `products` in key order fails
      // too; the answer is still the failure of the first in table order.
      {"a diner column of product_categories that does not parse",
       "ALTER TABLE product_categories ADD COLUMN diner_json; "
       "UPDATE product_categories SET diner_json = '{oops';"},
      {"no products", "DROP TABLE products;"},
      {"no categories", "DROP TABLE categories;"},
  };
  for (const Case& c : cases) {
    run_sql(c.sql);
    expect_same_as_values(c.what);
  }
}

TEST_F(SyncSnapshot, AnEmptyCatalogueIsFourteenEmptyArrays) {
  run_sql(
      "DELETE FROM categories; DELETE FROM products; DELETE FROM product_sizes; DELETE FROM "
      "product_size_options; DELETE FROM extra_categories; DELETE FROM extras; DELETE FROM "
      "product_extra_categories; DELETE FROM product_extras; DELETE FROM meal_deal_options; DELETE "
      "FROM meal_deal_option_products; DELETE FROM product_categories; DELETE FROM pos_staff; DELETE "
      "FROM tables; DELETE FROM course_groups;");
  Connection conn = connect();
  auto snapshot = load_sync_catalog(conn);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(*snapshot, R"({"categories":[],"courseGroups":[],"extraCategories":[],"extras":[],)"
                       R"("mealDealOptionProducts":[],"mealDealOptions":[],"productCategories":[],)"
                       R"("productExtraCategories":[],"productExtras":[],"productSizeOptions":[],)"
                       R"("productSizes":[],"products":[],"staff":[],"tables":[]})");
}

}  // namespace
}  // namespace tavolin::server::testing
