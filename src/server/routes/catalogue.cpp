/*
 * Answers the tablets' catalogue reads: one product with all its levels, a product listing,
 * categories, extras and allergens. The product detail works on Json objects: it reads each level
 * with the ids of the level above, then hangs children on parents from the deepest level up. The
 * lists are mostly written straight into a string as finished JSON, one row at a time, which is
 * why their code keeps the order of keys by hand. Handlers pass a loader to view_answer or
 * with_connection, and the loaders share no state between requests.
 */
#include "server/routes/catalogue.h"

#include "common/propagate.h"
#include "server/query_fields.h"
#include "server/route_answers.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/core/row_text.h"
#include "server/routes/core/view_answers.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tavolin::server {
namespace {

// ---- Statements ---------------------------------------------------------------

// Product detail. Child levels take their parents' ids as one JSON array.
constexpr std::string_view kProductSql = "SELECT * FROM products WHERE id = ?";
constexpr std::string_view kSizesSql = "SELECT * FROM product_sizes WHERE product_id = ? ORDER BY sort_order";
// Binding the ids as one JSON array keeps the statement's text the same for one parent or
// hundreds, and uses a single parameter whatever their number.
constexpr std::string_view kSizeOptionsSql =
    "SELECT * FROM product_size_options WHERE product_size_id IN (SELECT value FROM json_each(?)) "
    "ORDER BY sort_order";
constexpr std::string_view kExtraCategoriesOfProductSql =
    "SELECT * FROM product_extra_categories WHERE product_id = ? ORDER BY sort_order";
constexpr std::string_view kProductExtrasSql =
    "SELECT * FROM product_extras WHERE product_extra_category_id IN (SELECT value FROM "
    "json_each(?)) ORDER BY sort_order";
constexpr std::string_view kMealDealOptionsSql =
    "SELECT * FROM meal_deal_options WHERE product_id = ? ORDER BY sort_order";
// No order is asked for here, nor in the combo counterpart below, so the products of a slot come
// in whatever order SQLite finds them.
constexpr std::string_view kMealDealOptionProductsSql =
    "SELECT * FROM meal_deal_option_products WHERE meal_deal_option_id IN (SELECT value FROM "
    "json_each(?))";
constexpr std::string_view kComboUpsellsSql =
    "SELECT * FROM combo_upsells WHERE product_id = ? ORDER BY sort_order";
constexpr std::string_view kComboItemsSql =
    "SELECT * FROM combo_upsell_items WHERE combo_upsell_id IN (SELECT value FROM json_each(?)) "
    "ORDER BY sort_order";
constexpr std::string_view kComboItemProductsSql =
    "SELECT * FROM combo_upsell_item_products WHERE combo_upsell_item_id IN (SELECT value FROM "
    "json_each(?))";
// The same rows as the product's own extra categories, but for many products at once. They arrive
// sorted across all those products and are split by productId afterwards, in extras_by_product.
constexpr std::string_view kNestedExtraCategoriesSql =
    "SELECT * FROM product_extra_categories WHERE product_id IN (SELECT value FROM json_each(?)) "
    "ORDER BY sort_order";
constexpr std::string_view kImagesSql =
    "SELECT * FROM product_images WHERE product_id = ? ORDER BY sort_order";
constexpr std::string_view kCategoriesOfProductSql =
    "SELECT c.id, c.name, c.slug, c.is_age_restricted FROM categories c INNER JOIN "
    "product_categories pc ON c.id = pc.category_id WHERE pc.product_id = ?";
constexpr std::string_view kAllergensOfProductSql =
    "SELECT a.* FROM allergens a INNER JOIN product_allergens pa ON a.id = pa.allergen_id WHERE "
    "pa.product_id = ? ORDER BY a.sort_order";

// Lists.
constexpr std::string_view kCategoryRowsSql = "SELECT * FROM categories ORDER BY sort_order";
// visible_tree pairs every active, unhidden category, as a root, with itself and each descendant
// reached through active, unhidden ones. A root is kept if its tree holds an active product that
// is not scan-only, or no product at all. So a category with only an inactive product is dropped,
// while an empty one stays. If Drinks holds nothing but a hidden Wine, Wine's products are not
// looked at and Drinks counts as empty. The parent links must form no loop, as UNION ALL keeps
// repeated pairs and the recursion would not end.
constexpr std::string_view kVisibleCategoriesSql =
    "WITH RECURSIVE visible_tree(root_id, id) AS ( SELECT id, id FROM categories WHERE is_active = "
    "1 AND hidden_on_till = 0 UNION ALL SELECT vt.root_id, c.id FROM categories c JOIN "
    "visible_tree vt ON c.parent_id = vt.id WHERE c.is_active = 1 AND c.hidden_on_till = 0 ) "
    "SELECT DISTINCT vt.root_id AS id FROM visible_tree vt WHERE vt.root_id IN ( SELECT "
    "tree.root_id FROM visible_tree tree JOIN product_categories pc ON pc.category_id = tree.id "
    "JOIN products p ON p.id = pc.product_id WHERE p.is_active = 1 AND p.is_scan_only = 0 ) OR "
    "vt.root_id NOT IN ( SELECT tree.root_id FROM visible_tree tree JOIN product_categories pc ON "
    "pc.category_id = tree.id JOIN products p ON p.id = pc.product_id )";
constexpr std::string_view kCatalogueCategoriesSql =
    "SELECT id, name, parent_id, sort_order, image_url FROM categories ORDER BY sort_order";
// Neither filtered nor sorted: inactive and scan-only products are included, unlike in the product
// listing further down.
constexpr std::string_view kCatalogueProductsSql = "SELECT * FROM products";
constexpr std::string_view kAllergensSql = "SELECT * FROM allergens ORDER BY name";
constexpr std::string_view kCourseGroupsSql = "SELECT * FROM course_groups ORDER BY sort_order";
constexpr std::string_view kExtraCategoriesSql = "SELECT * FROM extra_categories ORDER BY sort_order";
constexpr std::string_view kExtrasSql = "SELECT * FROM extras ORDER BY sort_order";
constexpr std::string_view kExtraAllergensSql =
    "SELECT extra_id, allergen_id FROM extra_allergens WHERE extra_id IN (SELECT value FROM "
    "json_each(?))";

// Product listing. The pattern is "%{search}%" unescaped: LIKE's wildcards in
// the search text stay wildcards.
constexpr std::string_view kListInCategorySearchSql =
    "SELECT p.* FROM products p INNER JOIN product_categories pc ON p.id = pc.product_id WHERE "
    "pc.category_id = ? AND p.is_active = 1 AND (p.name LIKE ? OR p.slug LIKE ?) ORDER BY "
    "p.sort_order";
constexpr std::string_view kListInCategorySql =
    "SELECT p.* FROM products p INNER JOIN product_categories pc ON p.id = pc.product_id WHERE "
    "pc.category_id = ? AND p.is_active = 1 ORDER BY p.sort_order";
// Searching without a category drops a product whose categories are all hidden on the till, but
// keeps one that is in no category. In a visible Lunch and a hidden Staff it is found; in Staff
// alone it is not. Only hidden_on_till is tested, not whether the category is active.
constexpr std::string_view kListSearchSql =
    "SELECT p.* FROM products p WHERE p.is_active = 1 AND (p.name LIKE ? OR p.slug LIKE ?) AND "
    "(EXISTS (SELECT 1 FROM product_categories pc2 INNER JOIN categories c2 ON c2.id = "
    "pc2.category_id WHERE pc2.product_id = p.id AND c2.hidden_on_till = 0) OR NOT EXISTS "
    "(SELECT 1 FROM product_categories pc2 WHERE pc2.product_id = p.id)) ORDER BY p.sort_order";
// This list does not look at categories, so the hidden-category test of the search above has no
// part in it.
constexpr std::string_view kListActiveSql = "SELECT * FROM products WHERE is_active = 1 ORDER BY sort_order";
constexpr std::string_view kCategoryNamesSql =
    "SELECT pc.product_id, c.name FROM product_categories pc JOIN categories c ON c.id = "
    "pc.category_id";
constexpr std::string_view kPrimaryImagesSql =
    "SELECT product_id, url FROM product_images WHERE is_primary = 1";
// The positions matter: the result of entry 0, 1 or 2 lands in ListingLookups::present at the same
// index, and append_product_summary reads them by number. Reordering these lines alone would swap
// the flags of the listing.
constexpr std::array<std::string_view, 3> kPresenceSql = {
    "SELECT DISTINCT product_id FROM product_sizes",
    "SELECT DISTINCT product_id FROM product_extra_categories",
    "SELECT DISTINCT product_id FROM meal_deal_options",
};

using Objects = std::expected<std::vector<Json>, std::string>;

// ---- Product detail -----------------------------------------------------------

// The children of `parent_ids` by `sql`; no statement for no parents.
Objects children_of(Connection& conn, std::string_view sql, const std::vector<std::string>& parent_ids) {
  if (parent_ids.empty()) return std::vector<Json>{};
  return query_json_objects_if_present(conn, sql, {id_list_param(parent_ids)});
}

// Each extra category with its `productExtras`.
Objects with_product_extras(Connection& conn, std::vector<Json> categories) {
  // The ids are taken before the categories are moved into attach_children. One statement fetches
  // the extras of all categories together, and grouping then sorts them to their parents, so the
  // number of statements does not grow with the number of categories.
  auto extras = children_of(conn, kProductExtrasSql, collect_ids(categories));
  RETURN_IF_ERROR(extras);
  GroupMap groups;
  group_by(groups, std::move(*extras), "productExtraCategoryId");
  return attach_children(std::move(categories), groups, "productExtras");
}

bool is_true(const Json& object, std::string_view key) {
  // Strict on purpose of its callers' columns: has_extras arrives as a boolean, and an integer 1
  // is not true here. A column that arrives as a number needs is_one_or_true.
  const Json& value = json_member(object, key);
  return value.is_boolean() && value.get<bool>();
}

// A flag column without the is_/has_ prefix arrives as its integer.
bool is_one_or_true(const Json& object, std::string_view key) {
  // For example, fixed_product_has_extras stored as 1 arrives as the number 1 and is true; 0, 2 or
  // a text is false.
  const Json& value = json_member(object, key);
  if (value.is_boolean()) return value.get<bool>();
  return value.is_number_integer() && value.get<std::int64_t>() == 1;
}

// A full copy of the product's extra categories, as every product that
// names it gets its own; empty when it has none.
Json extras_copy(const GroupMap& extras, const std::optional<std::string>& product_id) {
  if (!product_id) return Json::array();
  // Looked up with find and copied, not taken out of the map: the same product may stand in
  // several slots, and a later slot would otherwise find nothing.
  auto found = extras.find(*product_id);
  return found == extras.end() ? Json::array() : Json(found->second);
}

// Sets `extraCategories` on a meal-deal or combo product by its `hasExtras`.
void give_extras(std::vector<Json>& products, const GroupMap& extras) {
  for (Json& product : products) {
    // Every object leaves with an extraCategories array, empty when hasExtras is not true or no
    // categories were found, so readers need not test for the key. An entry that is not an object
    // cannot take a key and is passed over.
    if (!product.is_object()) continue;
    product["extraCategories"] = is_true(product, "hasExtras")
                                     ? extras_copy(extras, text_member(product, "productId"))
                                     : Json::array();
  }
}

// The product's sizes, each with its `options`.
Objects sizes_with_options(Connection& conn, const std::vector<SqlValue>& by_product) {
  auto sizes = query_json_objects_if_present(conn, kSizesSql, by_product);
  RETURN_IF_ERROR(sizes);
  auto options = children_of(conn, kSizeOptionsSql, collect_ids(*sizes));
  RETURN_IF_ERROR(options);
  GroupMap groups;
  group_by(groups, std::move(*options), "productSizeId");
  return attach_children(std::move(*sizes), groups, "options");
}

// The rows of the product's meal-deal and combo slots, each level read
// before the next.
struct SlotRows {
  // A meal deal has two levels: the options, and the products to choose from in each.
  std::vector<Json> deal_options;
  std::vector<Json> deal_products;
  // A combo has three levels: the upsells, the items in each, and the products to choose from for
  // an item. An item may also name one fixed product in its own columns.
  std::vector<Json> upsells;
  std::vector<Json> combo_items;
  std::vector<Json> combo_products;
};

std::expected<SlotRows, std::string> read_slot_rows(Connection& conn,
                                                    const std::vector<SqlValue>& by_product) {
  // Each level's ids are the parameter of the next, so within a chain the order cannot change. A
  // product with neither deals nor combos costs two statements, as children_of runs none for an
  // empty parent list.
  auto deal_options = query_json_objects_if_present(conn, kMealDealOptionsSql, by_product);
  RETURN_IF_ERROR(deal_options);
  auto deal_products = children_of(conn, kMealDealOptionProductsSql, collect_ids(*deal_options));
  RETURN_IF_ERROR(deal_products);
  auto upsells = query_json_objects_if_present(conn, kComboUpsellsSql, by_product);
  RETURN_IF_ERROR(upsells);
  auto combo_items = children_of(conn, kComboItemsSql, collect_ids(*upsells));
  RETURN_IF_ERROR(combo_items);
  auto combo_products = children_of(conn, kComboItemProductsSql, collect_ids(*combo_items));
  RETURN_IF_ERROR(combo_products);
  return SlotRows{std::move(*deal_options), std::move(*deal_products), std::move(*upsells),
                  std::move(*combo_items), std::move(*combo_products)};
}

// Products of slots that offer their own extras, each id once.
std::vector<std::string> slot_products_with_extras(const SlotRows& slots) {
  std::vector<std::string> with_extras;
  // Choosable products carry hasExtras and productId themselves, so both lists are read alike. A
  // flagged row without a readable productId is skipped, as there is nothing to look up for it.
  for (const auto* list : {&slots.deal_products, &slots.combo_products}) {
    for (const Json& row : *list) {
      if (!is_true(row, "hasExtras")) continue;
      if (auto id = text_member(row, "productId")) with_extras.push_back(std::move(*id));
    }
  }
  // A fixed product has no row of its own at this level; its id and flag are columns of the combo
  // item, and the flag may be a number.
  for (const Json& item : slots.combo_items) {
    if (!is_one_or_true(item, "fixedProductHasExtras")) continue;
    if (auto id = text_member(item, "fixedProductId")) with_extras.push_back(std::move(*id));
  }
  // std::unique removes only neighbouring repeats, hence the sort: p2, p1, p2 becomes p1, p2, p2
  // and then p1, p2.
  std::sort(with_extras.begin(), with_extras.end());
  with_extras.erase(std::unique(with_extras.begin(), with_extras.end()), with_extras.end());
  return with_extras;
}

// The extra categories of `product_ids`, with their extras, by product id.
// Read only by the caller: every slot gets a copy.
std::expected<GroupMap, std::string> extras_by_product(Connection& conn,
                                                       const std::vector<std::string>& product_ids) {
  GroupMap by_product;
  if (product_ids.empty()) return by_product;
  auto nested = children_of(conn, kNestedExtraCategoriesSql, product_ids);
  RETURN_IF_ERROR(nested);
  std::vector<Json> nested_categories;
  if (!nested->empty()) {
    auto filled = with_product_extras(conn, std::move(*nested));
    RETURN_IF_ERROR(filled);
    nested_categories = std::move(*filled);
  }
  // Grouped only after the extras have been filled in: filling works on one flat list with one
  // statement, and each copy later taken from the map then carries its productExtras with it.
  group_by(by_product, std::move(nested_categories), "productId");
  return by_product;
}

// The deal's options, each with its `products` and their extras.
std::vector<Json> meal_deal_options_of(SlotRows& slots, const GroupMap& extras) {
  // Extras are set first because group_by moves the products away. The deal rows in slots are used
  // up by this call, so anything that still needs them, such as slot_products_with_extras, has to
  // run before it.
  give_extras(slots.deal_products, extras);
  GroupMap groups;
  group_by(groups, std::move(slots.deal_products), "mealDealOptionId");
  return attach_children(std::move(slots.deal_options), groups, "products");
}

// The combo upsells, each with its `items`, those with their `products` and
// the extras of the slot's products or of its fixed product.
std::vector<Json> combo_upsells_of(SlotRows& slots, const GroupMap& extras) {
  // Built from the inside out: products get their extras, items get their products, and only then
  // do the items move under their upsells. Moving a level up before it is complete would leave its
  // objects without their children.
  give_extras(slots.combo_products, extras);
  GroupMap groups;
  group_by(groups, std::move(slots.combo_products), "comboUpsellItemId");
  for (Json& item : slots.combo_items) {
    if (!item.is_object()) continue;
    item["products"] = Json(take_group(groups, item));
    item["fixedProductExtraCategories"] = is_one_or_true(item, "fixedProductHasExtras")
                                              ? extras_copy(extras, text_member(item, "fixedProductId"))
                                              : Json::array();
  }
  // The map is used again for another level. Cleared first, so that products left over because no
  // item claimed them cannot be mistaken for items of an upsell.
  groups.clear();
  group_by(groups, std::move(slots.combo_items), "comboUpsellId");
  return attach_children(std::move(slots.upsells), groups, "items");
}

}  // namespace

// Gives an empty optional when there is no such product and keeps the error for failed reads, so
// that the route can tell 404 from 500. The row is read first, and an unknown id costs no further
// statement.
std::expected<std::optional<Json>, std::string> load_product_detail(Connection& conn,
                                                                    const std::string& product_id) {
  auto rows = query_json_objects(conn, kProductSql, {product_id});
  RETURN_IF_ERROR(rows);
  if (rows->empty()) return std::optional<Json>();
  Json product = std::move(rows->front());
  const std::vector<SqlValue> by_product = {product_id};

  auto sized = sizes_with_options(conn, by_product);
  RETURN_IF_ERROR(sized);
  auto own_categories = query_json_objects_if_present(conn, kExtraCategoriesOfProductSql, by_product);
  RETURN_IF_ERROR(own_categories);
  auto extra_categories = with_product_extras(conn, std::move(*own_categories));
  RETURN_IF_ERROR(extra_categories);
  auto slots = read_slot_rows(conn, by_product);
  RETURN_IF_ERROR(slots);
  // The ids are collected from the slot rows while these are still whole; the two calls after it
  // move the rows out. The extras map is only read by both, so a product used in a deal and in a
  // combo gets its categories in each.
  auto slot_extras = extras_by_product(conn, slot_products_with_extras(*slots));
  RETURN_IF_ERROR(slot_extras);
  std::vector<Json> meal_deal_options = meal_deal_options_of(*slots, *slot_extras);
  std::vector<Json> combo_upsells = combo_upsells_of(*slots, *slot_extras);

  auto images = query_json_objects_if_present(conn, kImagesSql, by_product);
  RETURN_IF_ERROR(images);
  auto categories = query_json_objects_if_present(conn, kCategoriesOfProductSql, by_product);
  RETURN_IF_ERROR(categories);
  auto allergens = query_json_objects_if_present(conn, kAllergensOfProductSql, by_product);
  RETURN_IF_ERROR(allergens);

  // The flags come from the rows just read and replace keys of the same name in the product's own
  // row. They must be set before the lines below move the lists into the product, after which the
  // lists could no longer be asked whether they are empty.
  product["hasSizes"] = !sized->empty();
  product["hasExtras"] = !extra_categories->empty();
  product["isMealDeal"] = !meal_deal_options.empty();
  product["hasComboUpsells"] = !combo_upsells.empty();
  product["sizes"] = Json(std::move(*sized));
  product["extraCategories"] = Json(std::move(*extra_categories));
  product["mealDealOptions"] = Json(std::move(meal_deal_options));
  product["comboUpsells"] = Json(std::move(combo_upsells));
  product["images"] = Json(std::move(*images));
  product["categories"] = Json(std::move(*categories));
  product["allergens"] = Json(std::move(*allergens));
  return std::optional<Json>(std::move(product));
}

namespace {

boost::asio::awaitable<Response> get_product(AppState state, std::string product_id) {
  using Answer = std::expected<Response, std::string>;
  // The answer has two layers: a missing product is a finished 404 Response and counts as success
  // for the connection, while a failed read travels as text and becomes the 500 below.
  auto read = [product_id = std::move(product_id)](Connection& conn) -> Answer {
    auto product = load_product_detail(conn, product_id);
    RETURN_IF_ERROR(product);
    if (!*product) return json_error(404, "Not found");
    return Response::json(200, **product);
  };
  auto answer = co_await with_connection(state.pool, std::move(read));
  if (!answer) co_return json_error(500, answer.error());
  co_return std::move(*answer);
}

// ---- Plain lists --------------------------------------------------------------

template <const std::string_view& Sql>
boost::asio::awaitable<Response> list_rows(AppState state) {
  // The statement is a template argument, so the lambda captures nothing. The named functions
  // below give each instance the plain handler form that the route table binds.
  co_return co_await view_answer(state, [](Connection& conn) -> std::expected<std::string, std::string> {
    std::string text;
    auto written = append_rows_json(text, conn, Sql);
    RETURN_IF_ERROR(written);
    return text;
  });
}

boost::asio::awaitable<Response> list_catalogue_categories(AppState state) {
  co_return co_await list_rows<kCatalogueCategoriesSql>(std::move(state));
}
boost::asio::awaitable<Response> list_catalogue_products(AppState state) {
  co_return co_await list_rows<kCatalogueProductsSql>(std::move(state));
}
boost::asio::awaitable<Response> list_allergens(AppState state) {
  co_return co_await list_rows<kAllergensSql>(std::move(state));
}
boost::asio::awaitable<Response> list_course_groups(AppState state) {
  co_return co_await list_rows<kCourseGroupsSql>(std::move(state));
}

// ---- Categories with their display flags -----------------------------------------
//
// Category object, read by column type (row_json.h, view_text and the like):
//   id, name, sortOrder       as read; a row where one cannot be read is left out
//   description               text, null when unreadable
//   slug, path                text, "" when unreadable
//   parentId, imageUrl, colour, courseGroupId
//                             text, null when empty or unreadable
//   level                     integer, 0 when unreadable
//   isActive                  integer ≠ 0, true when unreadable
//   hiddenOnTill, isAgeRestricted
//                             integer ≠ 0, false when unreadable
//   hasVisibleProducts        the visible set holds the id (true without a set)
//   isFeatured false, courseGroupName null, courseGroupSortOrder 0, children []

void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// A text that is empty or unreadable shows null.
void append_nonempty_or_null(std::string& out, const std::optional<std::string>& text) {
  // An empty colour shows null here, while an empty description, written through
  // append_text_or_null, stays an empty text.
  append_text_or_null(out, text && !text->empty() ? text : std::nullopt);
}

// Appends the category object of `row`; false, with nothing appended, for
// a row left out.
bool append_category(std::string& out, const Row& row, const std::set<std::string>* visible) {
  // The three columns a category cannot do without are read before anything is appended, so that
  // giving up leaves the output untouched.
  auto id = view_text(row, "id");
  auto name = view_text(row, "name");
  auto sort_order = view_int(row, "sort_order");
  if (!id || !name || !sort_order) return false;
  // The second argument is the answer for a column that cannot be read. With is_active stored as 0
  // the result is false, but unreadable it is true; any other number, such as 2, is true as well.
  auto flag = [&row](std::string_view column, bool unreadable) {
    auto value = view_int(row, column);
    return (value ? *value != 0 : unreadable) ? "true" : "false";
  };
  // The keys are written in byte order, with the fixed values joined into the neighbouring
  // literals. A new key has to go in at its sorted place, with its own leading comma.
  out += R"({"children":[],"colour":)";
  append_nonempty_or_null(out, view_text(row, "colour"));
  out += R"(,"courseGroupId":)";
  append_nonempty_or_null(out, view_text(row, "course_group_id"));
  out += R"(,"courseGroupName":null,"courseGroupSortOrder":0,"description":)";
  append_text_or_null(out, view_text(row, "description"));
  out += R"(,"hasVisibleProducts":)";
  // No set and an empty set differ: without one every category shows true, with an empty one none
  // does.
  out += visible == nullptr || visible->contains(*id) ? "true" : "false";
  out += R"(,"hiddenOnTill":)";
  out += flag("hidden_on_till", false);
  out += R"(,"id":)";
  append_json_string(out, *id);
  out += R"(,"imageUrl":)";
  append_nonempty_or_null(out, view_text(row, "image_url"));
  out += R"(,"isActive":)";
  out += flag("is_active", true);
  out += R"(,"isAgeRestricted":)";
  out += flag("is_age_restricted", false);
  out += R"(,"isFeatured":false,"level":)";
  append_json_int(out, view_int(row, "level").value_or(0));
  out += R"(,"name":)";
  append_json_string(out, *name);
  out += R"(,"parentId":)";
  append_nonempty_or_null(out, view_text(row, "parent_id"));
  out += R"(,"path":)";
  append_json_string(out, view_text(row, "path").value_or(""));
  out += R"(,"slug":)";
  append_json_string(out, view_text(row, "slug").value_or(""));
  out += R"(,"sortOrder":)";
  append_json_int(out, *sort_order);
  out += '}';
  return true;
}

std::expected<std::string, std::string> load_categories(Connection& conn) {
  // The tree is resolved by SQLite; only a database without the tables it
  // joins goes without it (every category then counts as visible).
  std::optional<std::set<std::string>> visible;
  auto visible_rows = conn.query(kVisibleCategoriesSql);
  if (visible_rows) {
    // Created even when the query finds no rows, because an empty set says that no category has
    // visible products, whereas an absent set means the question could not be asked.
    visible.emplace();
    auto collected = collect_row_ids(*visible_rows, *visible);
    RETURN_IF_ERROR(collected);
  } else if (!is_missing_schema_error(visible_rows.error())) {
    return std::unexpected(std::move(visible_rows.error()));
  }
  auto rows = conn.query(kCategoryRowsSql);
  RETURN_IF_ERROR(rows);
  std::string text = "[";
  for (const Row& row : *rows) {
    // The comma is written before it is known whether the row will be kept, and cutting back to
    // the mark removes it again. If the first row is left out, the text is just the opening
    // bracket once more, and the next row starts without a comma.
    const std::size_t mark = text.size();
    if (text.size() > 1) text += ',';
    if (!append_category(text, row, visible ? &*visible : nullptr)) text.resize(mark);
  }
  text += ']';
  return text;
}

boost::asio::awaitable<Response> list_categories(AppState state) {
  co_return co_await view_answer(state, load_categories);
}

// ---- Extras ---------------------------------------------------------------------

std::expected<std::string, std::string> load_extra_categories(Connection& conn) {
  auto categories =
      read_row_pieces_if_present(conn, kExtraCategoriesSql, {}, DinerText::refuse, "extras", "");
  RETURN_IF_ERROR(categories);
  auto extras = read_row_pieces_if_present(conn, kExtrasSql, {}, DinerText::refuse, "", "extraCategoryId");
  RETURN_IF_ERROR(extras);
  // The groups hand out row numbers, not objects, and the callback below uses them to index
  // extras, so extras must stay alive and unchanged until the loop ends. Only listed categories
  // are walked: an extra whose category is not among them appears nowhere.
  ChildGroups extras_of(*extras);
  std::string text = "[";
  for (std::size_t i = 0; i < categories->size(); ++i) {
    if (i > 0) text += ',';
    categories->append_with(text, i, extras_of.take(categories->id(i)),
                            [&](std::string& out, std::size_t extra) { extras->append_whole(out, extra); });
  }
  text += ']';
  return text;
}

boost::asio::awaitable<Response> list_extra_categories(AppState state) {
  co_return co_await view_answer(state, load_extra_categories);
}

// Rows whose ids are not text have no pair.
boost::asio::awaitable<Response> list_extra_allergens(AppState state, std::vector<std::string> extra_ids) {
  // Both checks come before a connection is asked for. A list of exactly the maximum length is
  // still accepted, and an empty one is answered with an empty array.
  if (extra_ids.size() > kMaxExtrasPerAllergenQuery) co_return json_error(400, "Too many extras");
  if (extra_ids.empty()) co_return Response::json(200, Json::array());
  auto load = [extra_ids = std::move(extra_ids)](Connection& conn) -> std::expected<Json, std::string> {
    // An id sent twice brings its pairs only once, as IN tests each row of the table a single
    // time. The pairs have no stated order.
    auto rows = conn.query(kExtraAllergensSql, {id_list_param(extra_ids)});
    RETURN_IF_ERROR(rows);
    Json pairs = Json::array();
    for (const Row& row : *rows) {
      auto extra = view_text(row, "extra_id");
      auto allergen = view_text(row, "allergen_id");
      if (!extra || !allergen) continue;
      pairs.push_back({{"allergenId", std::move(*allergen)}, {"extraId", std::move(*extra)}});
    }
    return pairs;
  };
  co_return co_await view_answer(state, std::move(load));
}

// ---- Product listing --------------------------------------------------------------
//
// Product summary, read by column type: id, name and basePrice (REAL) as
// read, a row where one cannot be read is left out; description text or null
// when unreadable; slug text or ""; currency text or "GBP"; sellingUnit text
// or "each" (NULL reads as "", not "each"); isScanOnly integer ≠ 0 or false;
// isActive true; hasComboUpsells false; the rest from the lookups.

struct ListingLookups {
  std::unordered_map<std::string, std::vector<std::string>> category_names;
  std::unordered_map<std::string, std::string> primary_images;
  // Indexed like kPresenceSql; an id is in a set when the product has at least one row in that
  // table.
  std::array<std::unordered_set<std::string>, 3> present;  // sizes, extras, meal deals
};

// Reads the tables for all products at once, five statements in total, instead of several for each
// product listed. The maps may therefore hold products that the listing does not; they are only
// ever asked by the id of a listed row.
std::expected<ListingLookups, std::string> read_lookups(Connection& conn) {
  ListingLookups lookups;
  auto names = query_rows_if_present(conn, kCategoryNamesSql);
  RETURN_IF_ERROR(names);
  for (const Row& row : *names) {
    auto product = view_text(row, "product_id");
    auto name = view_text(row, "name");
    if (product && name) lookups.category_names[*product].push_back(std::move(*name));
  }
  auto images = query_rows_if_present(conn, kPrimaryImagesSql);
  RETURN_IF_ERROR(images);
  for (const Row& row : *images) {
    auto product = view_text(row, "product_id");
    auto url = view_text(row, "url");
    if (product && url) lookups.primary_images[*product] = std::move(*url);  // the last one wins
  }
  for (std::size_t i = 0; i < kPresenceSql.size(); ++i) {
    auto rows = query_rows_if_present(conn, kPresenceSql[i]);
    RETURN_IF_ERROR(rows);
    for (const Row& row : *rows) {
      if (auto product = view_text(row, "product_id")) lookups.present[i].insert(std::move(*product));
    }
  }
  return lookups;
}

// Appends the summary of `row`, keys in byte order; false, with nothing
// appended, for a row left out.
bool append_product_summary(std::string& out, const Row& row, const ListingLookups& lookups) {
  // As with categories, what a row cannot do without is read before the first append, so a refusal
  // leaves no half-written object.
  auto id = view_text(row, "id");
  auto name = view_text(row, "name");
  auto price = view_real(row, "base_price");
  if (!id || !name || !price) return false;
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  const auto scan_only = view_int(row, "is_scan_only");
  out += R"({"basePrice":)";
  append_json_float(out, *price);
  out += R"(,"categoryNames":[)";
  if (auto found = lookups.category_names.find(*id); found != lookups.category_names.end()) {
    for (std::size_t i = 0; i < found->second.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, found->second[i]);
    }
  }
  out += R"(],"currency":)";
  append_json_string(out, view_text(row, "currency").value_or("GBP"));
  out += R"(,"description":)";
  append_text_or_null(out, view_text(row, "description"));
  out += R"(,"displayPrice":)";
  append_json_float(out, *price);
  out += R"(,"hasComboUpsells":false,"hasExtras":)";
  // Byte order puts hasExtras before hasSizes, so the indices run 1, 0, 2 here and not in the
  // order of the array.
  out += flag(lookups.present[1].contains(*id));
  out += R"(,"hasSizes":)";
  out += flag(lookups.present[0].contains(*id));
  out += R"(,"id":)";
  append_json_string(out, *id);
  // isActive can be fixed because each of the four listing statements selects only rows with
  // is_active = 1. A listing that admits others would have to read the column.
  out += R"(,"isActive":true,"isMealDeal":)";
  out += flag(lookups.present[2].contains(*id));
  out += R"(,"isScanOnly":)";
  out += flag(scan_only && *scan_only != 0);
  out += R"(,"name":)";
  append_json_string(out, *name);
  out += R"(,"primaryImageUrl":)";
  auto image = lookups.primary_images.find(*id);
  append_text_or_null(out,
                      image == lookups.primary_images.end() ? std::nullopt : std::optional(image->second));
  out += R"(,"sellingUnit":)";
  append_json_string(out, view_text(row, "selling_unit").value_or("each"));
  out += R"(,"slug":)";
  append_json_string(out, view_text(row, "slug").value_or(""));
  out += '}';
  return true;
}

struct ProductQuery {
  // A view is enough, as it points at one of the constants above, which live as long as the
  // program. The parameters are owned, so the whole query can be moved into a loader that runs
  // later.
  std::string_view sql;
  std::vector<SqlValue> params;
};

ProductQuery product_query(const std::optional<std::string>& category_id,
                           const std::optional<std::string>& search) {
  if (search) {
    // The pattern is bound twice, once for the name and once for the slug, after the category if
    // there is one. Category c1 with the search pie gives c1, %pie%, %pie%, which has to match the
    // order of the question marks.
    std::string pattern = "%" + *search + "%";
    if (category_id) return {kListInCategorySearchSql, {*category_id, pattern, pattern}};
    return {kListSearchSql, {pattern, pattern}};
  }
  if (category_id) return {kListInCategorySql, {*category_id}};
  return {kListActiveSql, {}};
}

// `page` and `pageSize` are not read: every match is the one page.
boost::asio::awaitable<Response> list_products(AppState state, Request request) {
  auto category_id = read_query_field(request, "categoryId");
  // The error of a query field is already a Response, so it is returned as it is, before any
  // connection is used.
  if (!category_id) co_return std::move(category_id.error());
  auto search = read_query_field(request, "search");
  if (!search) co_return std::move(search.error());
  auto load = [query = product_query(*category_id, *search)](
                  Connection& conn) -> std::expected<std::string, std::string> {
    auto rows = conn.query(query.sql, query.params);
    RETURN_IF_ERROR(rows);
    auto lookups = read_lookups(conn);
    RETURN_IF_ERROR(lookups);
    std::string text = R"({"items":[)";
    // Counts the rows written, not the rows read, and also decides about the comma. If the second
    // of three rows has an unreadable price, two items are sent and totalCount is 2.
    std::int64_t count = 0;
    for (const Row& row : *rows) {
      const std::size_t mark = text.size();
      if (count > 0) text += ',';
      if (append_product_summary(text, row, *lookups)) {
        ++count;
      } else {
        text.resize(mark);
      }
    }
    // The page size is a fixed figure and no limit: 700 matches are all sent as page 1 of 1, with
    // pageSize still 500.
    text += R"(],"page":1,"pageSize":500,"totalCount":)";
    append_json_int(text, count);
    text += R"(,"totalPages":1})";
    return text;
  };
  co_return co_await view_answer(state, std::move(load));
}

}  // namespace

// All these routes only read. The one POST does so too; it takes its list of extra ids as a JSON
// body. The name given to bind_route must be the one in the path, as build_router aborts at
// start-up on a parameter that the path lacks.
std::vector<RouteRow> catalogue_routes() {
  return {
      {"GET", "/api/products", RouteTier::device, bind_route(list_products)},
      {"GET", "/api/products/:id", RouteTier::device, bind_route(get_product, "id")},
      {"GET", "/api/categories", RouteTier::device, bind_route(list_categories)},
      {"GET", "/api/catalogue/categories", RouteTier::device, bind_route(list_catalogue_categories)},
      {"GET", "/api/catalogue/products", RouteTier::device, bind_route(list_catalogue_products)},
      {"GET", "/api/allergens", RouteTier::device, bind_route(list_allergens)},
      {"GET", "/api/course-groups", RouteTier::device, bind_route(list_course_groups)},
      {"GET", "/api/extra-categories", RouteTier::device, bind_route(list_extra_categories)},
      {"POST", "/api/allergens/extras", RouteTier::device, bind_route(list_extra_allergens)},
  };
}

}  // namespace tavolin::server
