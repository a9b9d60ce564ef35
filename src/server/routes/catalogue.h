#pragma once
// The catalogue as a tablet's menu screens read it, under /api behind the
// device gate. Every route only reads: no writer lock, no transaction; the
// statements of one request run one after the other on one pooled connection
// in one job of the blocking pool, each in its own read, so the lists of an
// answer are not one consistent picture.
//
//   GET  /api/products/:id            one product with everything it offers
//   GET  /api/products                active products: all, of a category,
//                                     or matching ?search=, as summaries
//   GET  /api/categories              category objects with display flags
//   GET  /api/catalogue/categories    id, name, parent, order, image
//   GET  /api/catalogue/products      every product row
//   GET  /api/allergens               allergen rows by name
//   GET  /api/course-groups           course-group rows by sort order
//   GET  /api/extra-categories        extra categories with their `extras`
//   POST /api/allergens/extras        [{"allergenId","extraId"}] of ≤ 200 extras
//
// The main statement of a route failing is answered 500 with the database's
// text. A secondary statement (a child list, a lookup) that fails because its
// table or column is missing leaves its part empty; any other failure of it
// is answered 500 the same way, since a device replaces its copy of the
// catalogue with what it is sent.
//
// Objects are written with their keys in ascending byte order. Row objects
// are row_to_json_object's; the category object and the product summary are
// views with fixed keys, read by column type (see catalogue.cpp).
#include "common/db.h"
#include "common/json.h"
#include "server/route_table.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavolin::server {

inline constexpr std::size_t kMaxExtrasPerAllergenQuery = 200;

// The product object of GET /api/products/:id: the row plus `hasSizes`,
// `hasExtras`, `isMealDeal`, `hasComboUpsells`, `sizes` (each with
// `options`), `extraCategories` (each with `productExtras`),
// `mealDealOptions` (each with `products`, each of those with
// `extraCategories`), `comboUpsells` (each with `items`, each with
// `products` and `fixedProductExtraCategories`), `images`, `categories`
// and `allergens`. None when there is no such product. At most fifteen
// statements, whatever the number of children.
std::expected<std::optional<Json>, std::string> load_product_detail(Connection& conn,
                                                                    const std::string& product_id);

// The rows of the catalogue routes.
std::vector<RouteRow> catalogue_routes();

}  // namespace tavolin::server
