// The catalogue loaders on a connection of their own: how many statements
// a request costs, and that the number does not grow with the catalogue.
#include "server/routes/catalogue.h"
#include "server/routes/sync.h"

#include "server/routes/statement_counter.h"
#include "server/server_fixture.h"
#include "support/venue.h"
#include "support/venue_menu.h"

#include <gtest/gtest.h>

namespace tavolin::server::testing {
namespace {

class CatalogueLoads : public ServerFixture {
 protected:
  void SetUp() override {
    run_sql(ui_schema_sql());
    run_sql(tavolin::testing::kVenueSql);
    run_sql(tavolin::testing::kMenuSql);
    run_sql(tavolin::testing::staff_sql([](const char*) { return std::string("x"); }));
  }

  // Another `count` products, each with a size, an option, an extra
  // category with an extra, a meal-deal slot and a category link.
  void grow(int count) {
    std::string sql;
    for (int i = 0; i < count; ++i) {
      const std::string p = "'g" + std::to_string(i);
      sql += "INSERT INTO products (id, name, base_price) VALUES (" + p + "', 'G', 1);"
             "INSERT INTO product_sizes (id, product_id, name) VALUES (" + p + "-s', " + p + "', 'S');"
             "INSERT INTO product_size_options (id, product_size_id, name) VALUES (" + p + "-o', " + p + "-s', 'O');"
             "INSERT INTO product_extra_categories (id, product_id) VALUES (" + p + "-c', " + p + "');"
             "INSERT INTO product_extras (id, product_extra_category_id, extra_id) VALUES (" + p + "-e', " + p + "-c', 'x');"
             "INSERT INTO meal_deal_options (id, product_id, name) VALUES (" + p + "-m', " + p + "', 'M');"
             "INSERT INTO meal_deal_option_products (id, meal_deal_option_id, product_id, product_name, has_extras) "
             "VALUES (" + p + "-mp', 'mdo-main', " + p + "', 'G', 1);"
             "INSERT INTO product_categories (product_id, category_id) VALUES (" + p + "', 'food');";
    }
    run_sql(sql);
  }
};

TEST_F(CatalogueLoads, DetailCostsOneStatementPerLevel) {
  Connection conn = connect();
  StatementCounter counter(conn);
  struct Case { const char* id; std::size_t statements; };
  // burger: no slots, so no slot products or nested extras; meal: no sizes
  // and no extra categories, but its slot products have extras; wrap: a combo
  // with items, item products and a fixed product with extras.
  const Case cases[] = {{"burger", 10}, {"meal", 11}, {"wrap", 12}, {"nothing", 1}};
  for (const auto& c : cases) {
    counter.clear();
    auto product = load_product_detail(conn, c.id);
    ASSERT_TRUE(product) << product.error();
    EXPECT_EQ(counter.count(), c.statements) << c.id;
  }
  grow(300);
  counter.clear();
  auto meal = load_product_detail(conn, "meal");
  ASSERT_TRUE(meal && *meal);
  EXPECT_EQ(counter.count(), 11u) << "300 more slot products with extras";
  EXPECT_EQ((**meal)["mealDealOptions"][0]["products"].size(), 302u);
}

TEST_F(CatalogueLoads, SnapshotRunsFourteenStatementsWhateverItsSize) {
  Connection conn = connect();
  StatementCounter counter(conn);
  auto small = load_sync_catalog(conn);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(counter.count(), 14u);
  grow(500);
  counter.clear();
  auto large = load_sync_catalog(conn);
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(counter.count(), 14u);
  const Json snapshot = Json::parse(*large);
  EXPECT_EQ(snapshot["products"].size(), 508u);
  EXPECT_EQ(snapshot["productSizeOptions"].size(), 501u);
}

}  // namespace
}  // namespace tavolin::server::testing
