// The catalogue loaders on a connection of their own: how many statements
// a request costs, and that the number does not grow with the catalogue.
#include "server/routes/catalogue.h"
#include "server/routes/sync.h"

#include "server/router.h"
#include "server/routes/statement_counter.h"
#include "server/server_fixture.h"
#include "support/venue.h"
#include "support/venue_menu.h"

#include <gtest/gtest.h>

namespace tavolin::server::testing {
namespace {

// Gives each test a database filled with sample data, plus a way to enlarge the catalogue so that
// statement counts can be compared at two sizes.
class CatalogueLoads : public ServerFixture {
 protected:
  void SetUp() override {
    // The tables must exist before the sample rows are inserted.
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
      // The opening quote is left unclosed on purpose: each use adds a suffix and the closing
      // quote, so for i = 0 p + "-s'" becomes 'g0-s'. Without a suffix the closing quote comes
      // straight after p.
      const std::string p = "'g" + std::to_string(i);
      sql +=
          "INSERT INTO products (id, name, base_price) VALUES (" + p +
          "', 'G', 1);"
          "INSERT INTO product_sizes (id, product_id, name) VALUES (" +
          p + "-s', " + p +
          "', 'S');"
          "INSERT INTO product_size_options (id, product_size_id, name) VALUES (" +
          p + "-o', " + p +
          "-s', 'O');"
          "INSERT INTO product_extra_categories (id, product_id) VALUES (" +
          p + "-c', " + p +
          "');"
          "INSERT INTO product_extras (id, product_extra_category_id, extra_id) VALUES (" +
          p + "-e', " + p +
          "-c', 'x');"
          "INSERT INTO meal_deal_options (id, product_id, name) VALUES (" +
          p + "-m', " + p +
          "', 'M');"
          "INSERT INTO meal_deal_option_products (id, meal_deal_option_id, product_id, product_name, has_extras) "
          "VALUES (" +
          p + "-mp', 'mdo-main', " + p +
          "', 'G', 1);"
          "INSERT INTO product_categories (product_id, category_id) VALUES (" +
          p + "', 'food');";
    }
    // Runs the whole text at once. Ids restart at g0 on each call, so a second call on the same
    // database would insert the same ids again.
    run_sql(sql);
  }
};

TEST_F(CatalogueLoads, DetailCostsOneStatementPerLevel) {
  Connection conn = connect();
  // Counts statements on this connection, so the loaders under test must be given the same conn.
  StatementCounter counter(conn);
  struct Case {
    const char* id;
    std::size_t statements;
  };
  // burger: no slots, so no slot products or nested extras; meal: no sizes
  // and no extra categories, but its slot products have extras; wrap: a combo
  // with items, item products and a fixed product with extras.
  const Case cases[] = {{"burger", 10}, {"meal", 11}, {"wrap", 12}, {"nothing", 1}};
  for (const auto& c : cases) {
    // Resets the count so that one product's statements are not added to the next one's.
    counter.clear();
    auto product = load_product_detail(conn, c.id);
    // An unknown id is not an error: "nothing" passes here after a single statement. Whether a
    // product was found is a second, inner level, tested below with *meal.
    ASSERT_TRUE(product) << product.error();
    EXPECT_EQ(counter.count(), c.statements) << c.id;
  }
  // Each new product is also linked to the slot 'mdo-main' and has extras, so a query per slot
  // product would raise the count by hundreds.
  grow(300);
  counter.clear();
  auto meal = load_product_detail(conn, "meal");
  ASSERT_TRUE(meal && *meal);
  EXPECT_EQ(counter.count(), 11u) << "300 more slot products with extras";
  // Two products were in the slot already; with the 300 new ones that makes 302. This proves that
  // the larger data was really loaded by the same 11 statements.
  EXPECT_EQ((**meal)["mealDealOptions"][0]["products"].size(), 302u);
}

TEST_F(CatalogueLoads, SnapshotRunsFourteenStatementsWhateverItsSize) {
  Connection conn = connect();
  StatementCounter counter(conn);
  auto small = load_sync_catalog(conn);
  ASSERT_TRUE(small) << small.error();
  // The baseline on the sample data, taken before the catalogue grows.
  EXPECT_EQ(counter.count(), 14u);
  grow(500);
  // Discards what the first load counted, otherwise the second would appear to double.
  counter.clear();
  auto large = load_sync_catalog(conn);
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(counter.count(), 14u);
  const Json snapshot = Json::parse(*large);
  // The sample data has 8 products and 1 size option; 500 more of each give 508 and 501, so the
  // steady count does not come from skipped rows.
  EXPECT_EQ(snapshot["products"].size(), 508u);
  EXPECT_EQ(snapshot["productSizeOptions"].size(), 501u);
}

// The views written as text, for values each view reads apart: texts that
// need escapes or are not UTF-8, BLOBs, wrong storage classes, NULLs and an
// infinite REAL.
TEST_F(CatalogueLoads, ListingAndCategoryViewsReadEachColumnByItsRule) {
  // CAST(x'ff' AS TEXT) stores text that is not valid UTF-8, x'..' stores a BLOB, and 1e308 * 10
  // overflows to infinity. The high sort_order values put these rows towards the end of the lists.
  run_sql(R"sql(
    INSERT INTO products (id, name, description, slug, base_price, currency, selling_unit, is_scan_only,
                          sort_order) VALUES
      ('zz1', 'zz "q"	1', x'00', CAST(x'ff' AS TEXT), 2.5, NULL, x'05', 'yes', 100),
      ('zz2', 'zz' || CAST(x'ff' AS TEXT), NULL, NULL, 1.0, NULL, NULL, 0, 101),
      ('zz3', 'zz3', NULL, NULL, x'03', NULL, NULL, 0, 102),
      ('zz4', 'zz4 ✓', NULL, NULL, 1e308 * 10, 'EUR', 'kg', 2, 103);
    INSERT INTO categories (id, name, description, slug, parent_id, path, level, sort_order, image_url, colour,
                            is_active, hidden_on_till, is_age_restricted, course_group_id) VALUES
      ('zc1', 'Zc "1"', x'00', NULL, '', CAST(x'ff' AS TEXT), 'two', 100, 'i.png', '', 'x', 'no', 7, x'05'),
      (CAST(x'ff' AS TEXT), 'Bad id', NULL, NULL, NULL, NULL, 0, 101, NULL, NULL, 1, 0, 0, NULL),
      ('zc3', 'No order', NULL, NULL, NULL, NULL, 0, 1.5, NULL, NULL, 1, 0, 0, NULL);
  )sql");
  // Started after the inserts, so the state is built on a database that already holds the odd
  // rows.
  auto state = std::make_shared<const AppState>(start_or_fail());
  Router router;
  ASSERT_TRUE(add_routes(router, catalogue_routes(), state));
  const auto get = [&](std::string path, std::string query) {
    Request request;
    request.method = "GET";
    request.path = std::move(path);
    request.query = std::move(query);
    Response answer = run_async(router.handle(std::move(request)));
    // A non-fatal check, because ASSERT macros return void and can't be used in a lambda that
    // returns the body.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.body;
  };
  // zz2 is left out for its invalid name and zz3 for its BLOB price, so totalCount is 2. Elsewhere
  // a bad value falls back by column: the invalid slug and NULL currency become "", the BLOB
  // description null, the BLOB unit "each". As a flag, 'yes' reads as false and 2 as true. The
  // infinite price is written as null, since JSON has no infinity.
  EXPECT_EQ(get("/api/products", "search=zz"),
            R"({"items":[)"
            R"({"basePrice":2.5,"categoryNames":[],"currency":"","description":null,"displayPrice":2.5,)"
            R"("hasComboUpsells":false,"hasExtras":false,"hasSizes":false,"id":"zz1","isActive":true,)"
            R"("isMealDeal":false,"isScanOnly":false,"name":"zz \"q\"\t1","primaryImageUrl":null,)"
            R"("sellingUnit":"each","slug":""},)"
            R"({"basePrice":null,"categoryNames":[],"currency":"EUR","description":"","displayPrice":null,)"
            R"("hasComboUpsells":false,"hasExtras":false,"hasSizes":false,"id":"zz4","isActive":true,)"
            R"("isMealDeal":false,"isScanOnly":true,"name":"zz4 ✓","primaryImageUrl":null,)"
            R"("sellingUnit":"kg","slug":""}],)"
            R"("page":1,"pageSize":500,"totalCount":2,"totalPages":1})");
  // Parsed here because the sample categories come first and just the last one is compared as
  // text.
  const Json categories = Json::parse(get("/api/categories", ""));
  ASSERT_TRUE(categories.is_array());
  // With the bad rows dropped, zc1 at sort order 100 comes last. Empty parent and colour turn into
  // null but the invalid path into "", the level 'two' reads as 0, and 7 counts as true. The flag
  // 'x' gives an active category, while 'no' gives one not hidden.
  const std::string last = write_json(categories.back());
  EXPECT_EQ(last,
            R"({"children":[],"colour":null,"courseGroupId":null,"courseGroupName":null,)"
            R"("courseGroupSortOrder":0,"description":null,"hasVisibleProducts":false,"hiddenOnTill":false,)"
            R"("id":"zc1","imageUrl":"i.png","isActive":true,"isAgeRestricted":true,"isFeatured":false,)"
            R"("level":0,"name":"Zc \"1\"","parentId":null,"path":"","slug":"","sortOrder":100})");
  // Looks through the whole list for the dropped rows: one has an id that is not UTF-8, the other
  // a fractional sort order of 1.5, which would not have sorted it to the end.
  for (const Json& category : categories) {
    EXPECT_NE(category["name"], "Bad id");
    EXPECT_NE(category["id"], "zc3");
  }
}

}  // namespace
}  // namespace tavolin::server::testing
