/*
 * Stores thirty offers, each with one product link and one tier, then checks how many statements
 * reading them takes and that the children sit under the right parent.
 */
#include "server/routes/retail_offers.h"

#include "statement_counter.h"
#include "venue_fixture.h"

#include <gtest/gtest.h>

namespace tavolin::server {
namespace {

class RetailOffers : public testing::VenueFixture {};

// Links and tiers are matched in memory: four statements however many
// offers, each link and tier going to its own offer only.
TEST_F(RetailOffers, FourStatementsWhateverTheNumberOfOffers) {
  std::string sql;
  for (int i = 0; i < 30; ++i) {
    // The product id is built from the offer id, o100 with p-o100, so a link attached to the wrong
    // offer shows up below.
    const std::string id = "o" + std::to_string(100 + i);
    sql += "INSERT INTO retail_offers (id, name, offer_type, priority) VALUES ('" + id +
           "', 'N', 'PriceDrop', 0);"
           "INSERT INTO retail_offer_products (offer_id, product_id) VALUES ('" +
           id + "', 'p-" + id +
           "');"
           "INSERT INTO retail_offer_tiers (offer_id, quantity, tier_price) VALUES ('" +
           id + "', 2, 1.5);";
  }
  run_sql(sql);
  auto conn = connect();
  // Attached after the inserts, and to the connection that does the reading, so only the
  // statements of the collection count.
  testing::StatementCounter counter(conn);
  auto offers = collect_retail_offers(conn);
  ASSERT_TRUE(offers) << offers.error();
  EXPECT_EQ(counter.count(), 4u);
  ASSERT_EQ(offers->size(), 30u);
  for (const Json& offer : *offers) {
    ASSERT_EQ(offer.at("products").size(), 1u);
    EXPECT_EQ(offer.at("products")[0].at("productId"), "p-" + offer.at("id").get<std::string>());
    EXPECT_EQ(offer.at("tiers").size(), 1u);
    // No category rows were stored; the key must still be there, holding an empty array.
    EXPECT_EQ(offer.at("categories"), Json::array());
  }
}

}  // namespace
}  // namespace tavolin::server
