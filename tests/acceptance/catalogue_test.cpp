// The catalogue, venue and staff over the running till, as paired tablets
// read and change them: exact answers with their key order, the product
// search rules, older databases that lack tables or columns, statements
// that fail for other reasons, table allocations with their announcements,
// staff PIN sign-in with its attempt limit, themes and the display setting.
#include "support/venue_menu.h"
#include "support/venue_till.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

namespace tavolin::testing {
namespace {

// A bcrypt hash at the lowest cost, so the fixture is quick to make.
std::string bcrypt_hash(const std::string& pin) {
  // crypt_data runs to tens of kilobytes in libxcrypt, so it lives on the heap, and make_unique
  // hands it over zeroed.
  auto data = std::make_unique<crypt_data>();
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt draws its own, so each call makes a new salt and two
  // members sharing a PIN still get different hashes. A failure comes back as plain text instead
  // of an exception. That text is no bcrypt hash, so the PIN tests would show it.
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) return "gensalt failed";
  const char* hash = crypt_rn(pin.c_str(), salt, data.get(), sizeof(crypt_data));
  // crypt_rn answers null on failure, which must not reach the std::string constructor. On success
  // the pointer leads into `data`; the returned string copies the hash before `data` is freed.
  return hash ? hash : "crypt failed";
}

// Hashes cannot be written into the constant SQL because their salts are random, so the staff rows
// are made here with the hash function passed in. Fixtures that need a different database append
// their statements to this text, which lets them drop or alter tables that already exist by then.
std::string menu_sql() { return std::string(kMenuSql) + staff_sql(bcrypt_hash); }

// Parses without exceptions: a body that is not JSON gives a discarded value and a test failure
// that prints the body. The test runs on with that value, since a function returning a value
// cannot use ASSERT.
Json parse(const HttpReply& reply) {
  Json value = Json::parse(reply.body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << reply.body;
  return value;
}

// Keeps the array's order, so comparing the result with a list of ids checks the order of the rows
// as well as their presence. An element without an id shows up as "?" and makes the comparison
// fail readably; an element that is no object makes value() throw.
std::vector<std::string> ids_of(const Json& array) {
  std::vector<std::string> ids;
  for (const Json& element : array) ids.push_back(element.value("id", "?"));
  return ids;
}

// The till with the menu and staff in its database. Derived fixtures override extra_sql() once
// more to start from an older, smaller or failing database while keeping the helpers below.
class Catalogue : public VenueTill {
 protected:
  std::string extra_sql() const override { return menu_sql(); }

  // GET `target` as JSON, expecting 200.
  Json get(const std::string& target) {
    // Both checks are EXPECTs, so after a wrong status the error body is still parsed and
    // returned, and the caller's own comparisons fail on top.
    auto reply = api("GET", target);
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    return parse(reply);
  }

  // A PIN check from `source` with the fixture's device token, or `device`'s.
  HttpReply pin_from(std::string_view source, const std::string& body,
                     std::string content_type = "application/json", const std::string& device = {}) {
    auto connection = HttpConnection::open(port(), source);
    EXPECT_TRUE(connection) << connection.error();
    if (!connection) return {};
    // An empty `device` stands for the fixture's own token. Tests that need a separate per-device
    // count pass the token pair_another() gave them.
    Headers headers = {{"Authorization", "Bearer " + (device.empty() ? token() : device)}};
    // An empty content type leaves the header out altogether, which is how the 415 answer is
    // provoked.
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    auto reply = connection->request("POST", "/api/pos-staff/verify-pin", headers, body);
    EXPECT_TRUE(reply) << reply.error();
    // A failed request has been recorded above; an empty reply then keeps the caller from reading
    // a value that is not there.
    return reply ? std::move(*reply) : HttpReply{};
  }
};

// ---- Product detail -------------------------------------------------------------

TEST_F(Catalogue, ProductDetailNestsEveryChoiceInSortOrder) {
  const Json burger = get("/api/products/burger");
  for (const char* key : {"hasSizes", "hasExtras"}) EXPECT_EQ(burger[key], true) << key;
  for (const char* key : {"isMealDeal", "hasComboUpsells"}) EXPECT_EQ(burger[key], false) << key;
  // Rows are compared as text and not as parsed values because JSON comparison treats 5 and 5.0 as
  // equal. The text also pins the exact set of keys, including those whose value is null.
  EXPECT_EQ(
      write_json(burger["sizes"]),
      R"([{"eposPrice":null,"eventPrice":null,"extraSurplus":0.0,"happyHourPrice":null,"id":"b-single","name":"Single","options":[],"price":5.0,"productId":"burger","sortOrder":1},)"
      R"({"eposPrice":null,"eventPrice":null,"extraSurplus":0.0,"happyHourPrice":null,"id":"b-double","name":"Double","options":[{"id":"o-patty","name":"Extra patty","productSizeId":"b-double","sortOrder":1,"surplus":1.0}],"price":7.0,"productId":"burger","sortOrder":2}])");
  // An extra category without extras still counts for hasExtras.
  EXPECT_EQ(ids_of(burger["extraCategories"]), (std::vector<std::string>{"pec-sauce", "pec-empty"}));
  EXPECT_EQ(ids_of(burger["extraCategories"][0]["productExtras"]), std::vector<std::string>{"pe-ketchup"});
  EXPECT_EQ(burger["extraCategories"][1]["productExtras"], Json::array());
  // Both images are marked primary, so sortOrder decides which leads: img-2 with 1 before img-1
  // with 2. The product summaries rely on the same rule when they name /b2.png as burger's primary
  // image.
  EXPECT_EQ(write_json(burger["images"]),
            R"([{"id":"img-2","isPrimary":true,"productId":"burger","sortOrder":1,"url":"/b2.png"},)"
            R"({"id":"img-1","isPrimary":true,"productId":"burger","sortOrder":2,"url":"/b1.png"}])");
  EXPECT_EQ(write_json(burger["categories"]),
            R"([{"id":"burgers","isAgeRestricted":false,"name":"Burgers","slug":"burgers"}])");
  // A product's allergens follow sortOrder, milk with 1 before gluten with 2. The list at
  // /api/allergens has the same two the other way round.
  EXPECT_EQ(ids_of(burger["allergens"]), (std::vector<std::string>{"milk", "gluten"}));
  EXPECT_EQ(
      write_json(burger["allergens"][0]),
      R"({"code":"MI","colour":"#fff","icon":"cow","id":"milk","isActive":true,"name":"Milk","sortOrder":1})");
  // The row's own columns come along, flags as booleans.
  EXPECT_EQ(burger["isActive"], true);
  // Compared as text, since a price sent as the integer 5 would equal 5.0 as a JSON value.
  EXPECT_EQ(write_json(burger["basePrice"]), "5.0");
  EXPECT_EQ(burger["slug"], "beef-burger");
  // Keys in ascending byte order.
  std::string keys;
  // A parsed Json object holds its keys sorted whatever order they arrived in, so this string pins
  // which keys there are. The order in which they were sent is checked on the raw body below.
  for (auto it = burger.begin(); it != burger.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "allergens,basePrice,categories,categoryId,comboUpsells,currency,description,eposPrice,"
            "eventPrice,extraCategories,happyHourPrice,hasComboUpsells,hasExtras,hasSizes,id,images,"
            "isActive,isAdHoc,isMealDeal,isScanOnly,mealDealOptions,name,retailServiceType,"
            "sellingUnit,sizes,slug,sortOrder,vatPercentage,");
  // Parsing and rewriting gives the compact form with sorted keys. If the till's own bytes equal
  // it, the answer had no stray blanks and its keys were in order at each level.
  const auto body = api("GET", "/api/products/burger").body;
  EXPECT_EQ(body, write_json(Json::parse(body))) << "compact, keys in order";
}

TEST_F(Catalogue, MealDealAndComboProductsCarryTheirOwnExtras) {
  const Json meal = get("/api/products/meal");
  EXPECT_EQ(meal["isMealDeal"], true);
  const Json& options = meal["mealDealOptions"];
  // An ASSERT, because the lines below index into the options, and indexing a const Json array
  // past its end is undefined. The same holds for the products of the first option.
  ASSERT_EQ(ids_of(options), (std::vector<std::string>{"mdo-main", "mdo-side"}));
  // Both option products name burger with has_extras 1: each gets the full
  // extra categories with their extras; chips has has_extras 0.
  ASSERT_EQ(ids_of(options[0]["products"]), (std::vector<std::string>{"mdp-burger", "mdp-burger-2"}));
  for (const Json& product : options[0]["products"]) {
    EXPECT_EQ(product["hasExtras"], true);
    EXPECT_EQ(ids_of(product["extraCategories"]), (std::vector<std::string>{"pec-sauce", "pec-empty"}));
    EXPECT_EQ(ids_of(product["extraCategories"][0]["productExtras"]), std::vector<std::string>{"pe-ketchup"});
  }
  // Chips does have an extra category of its own, pec-chips, as the combo upsell further down
  // shows. Here the list is empty because the option's row carries has_extras 0: the flag on the
  // linking row decides, not what the product owns.
  EXPECT_EQ(
      write_json(options[1]["products"]),
      R"([{"basePrice":0.0,"extraCategories":[],"hasExtras":false,"id":"mdp-chips","isEnabled":true,"mealDealOptionId":"mdo-side","productId":"chips","productName":"Chips"}])");

  const Json wrap = get("/api/products/wrap");
  EXPECT_EQ(wrap["hasComboUpsells"], true);
  EXPECT_EQ(wrap["hasSizes"], false);
  // The two items show the two shapes an upsell item takes. cui-side names a fixed product, so its
  // extras come under fixedProductExtraCategories and `products` is empty. cui-drink has no fixed
  // product, so those fields are null and the choices are in `products`. fixedProductHasExtras is
  // a number, 1 or 0, whereas hasExtras inside `products` is a boolean.
  EXPECT_EQ(
      write_json(wrap["comboUpsells"]),
      R"([{"id":"cu-meal","items":[)"
      R"({"comboUpsellId":"cu-meal","fixedProductExtraCategories":[{"categoryName":"Seasoning","id":"pec-chips","maximum":0,"numberOfFree":0,"productExtras":[{"extraId":"salt","extraName":"Salt","extraPrice":0.0,"hasQuantity":false,"id":"pe-salt","isEnabled":true,"isFree":false,"nameOverride":null,"priceOverride":null,"productExtraCategoryId":"pec-chips","sortOrder":1}],"productId":"chips","sortOrder":1}],"fixedProductHasExtras":1,"fixedProductId":"chips","fixedProductName":"Chips","id":"cui-side","name":"Side","products":[],"sortOrder":1},)"
      R"({"comboUpsellId":"cu-meal","fixedProductExtraCategories":[],"fixedProductHasExtras":0,"fixedProductId":null,"fixedProductName":null,"id":"cui-drink","name":"Drink","products":[{"comboUpsellItemId":"cui-drink","extraCategories":[],"hasExtras":false,"id":"cuip-cola","isEnabled":true,"productId":"cola","productName":"Cola"}],"sortOrder":2}],)"
      R"("name":"Make it a meal","price":2.5,"productId":"wrap","sortOrder":1}])");
  // A product without categories or images still carries both keys, with empty arrays and not
  // null, so a tablet can loop over them unconditionally.
  EXPECT_EQ(wrap["categories"], Json::array());
  EXPECT_EQ(wrap["images"], Json::array());
}

TEST_F(Catalogue, UnknownProductIsNotFound) {
  auto reply = api("GET", "/api/products/nothing-here");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body, R"({"error":"Not found","message":"Not found"})");
  EXPECT_EQ(reply.header("content-type"), "application/json");
}

// ---- Snapshot -----------------------------------------------------------------------

TEST_F(Catalogue, SnapshotHoldsEveryTableFlat) {
  // The reply is kept beside its parsed form because the raw body is needed later, for the search
  // for a hash key and for the byte comparison with the `since` request.
  auto reply = api("GET", "/api/sync/catalog");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const Json snapshot = parse(reply);
  std::string keys;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "categories,courseGroups,extraCategories,extras,mealDealOptionProducts,mealDealOptions,"
            "productCategories,productExtraCategories,productExtras,productSizeOptions,productSizes,"
            "products,staff,tables,");
  EXPECT_EQ(write_json(snapshot["categories"][0]),
            R"({"id":"food","imageUrl":"/img/food.png","name":"Food","parentId":null,"sortOrder":1})");
  EXPECT_EQ(snapshot["categories"].size(), 7u) << "inactive and hidden categories too";
  // Gathered into a set, so this check does not depend on the order of the products. It holds
  // eight ids, the inactive "retired" among them; /api/products lists seven.
  std::set<std::string> products;
  for (const Json& product : snapshot["products"]) products.insert(product["id"].get<std::string>());
  EXPECT_TRUE(products.contains("retired"));
  EXPECT_EQ(products.size(), 8u);
  // Active staff only, five keys, no hash.
  EXPECT_EQ(write_json(snapshot["staff"][0]),
            R"({"colour":"#f00","id":"ana","isActive":true,"name":"Ana","role":"Manager"})");
  // cy is inactive and therefore absent, while inactive products and categories are sent.
  EXPECT_EQ(ids_of(snapshot["staff"]), (std::vector<std::string>{"ana", "bo", "dee", "eve", "fin"}));
  // Searches the whole body and not just the staff rows, so the key would be found under any table
  // of the snapshot.
  EXPECT_EQ(reply.body.find("pinHash"), std::string::npos);
  // Stored JSON stays text.
  for (const Json& table : snapshot["tables"]) {
    // The blanks around the brackets are part of the stored text. Their survival shows that the
    // column is passed on as a string, not parsed and written again; /api/tables is where the same
    // value becomes an array.
    if (table["id"] == "table-1") {
      EXPECT_EQ(table["allocatedStaffIds"], R"( ["ana","bo"] )");
    }
  }
  EXPECT_EQ(snapshot["tables"].size(), 4u);
  EXPECT_EQ(ids_of(snapshot["courseGroups"]), (std::vector<std::string>{"cg-main", "cg-start"}));
  EXPECT_EQ(ids_of(snapshot["extras"]), (std::vector<std::string>{"ex-ketchup", "ex-mayo", "ex-orphan"}));
  // The link rows have no id, so each is compared by its whole text, and the set makes the check
  // independent of their order.
  std::set<std::string> links;
  for (const Json& link : snapshot["productCategories"]) links.insert(write_json(link));
  EXPECT_TRUE(links.contains(R"({"categoryId":"food","productId":"meal"})"));
  EXPECT_EQ(links.size(), 8u);
  // `since` does not narrow the snapshot: the answer is the full one, byte for byte.
  EXPECT_EQ(api("GET", "/api/sync/catalog?since=2026-01-01T00:00:00Z").body, reply.body);
}

// ---- Lists ------------------------------------------------------------------------------

TEST_F(Catalogue, CategoriesCarryTheirDisplayFlags) {
  const Json categories = get("/api/categories");
  // The order is asserted first because the test goes on to index categories 0 to 3. It also
  // guarantees that each id in the cases below exists.
  ASSERT_EQ(ids_of(categories),
            (std::vector<std::string>{"food", "burgers", "drinks", "hidden", "old-cat", "empty", "scan"}));
  // The list is flat: burgers names food as its parent, yet food's `children` is empty. Likewise
  // courseGroupName is null and courseGroupSortOrder 0 although food belongs to cg-main, a group
  // called Mains with sortOrder 1. A tablet has to look both up by id.
  EXPECT_EQ(
      write_json(categories[0]),
      R"({"children":[],"colour":"#f00","courseGroupId":"cg-main","courseGroupName":null,"courseGroupSortOrder":0,"description":"Hot food","hasVisibleProducts":true,"hiddenOnTill":false,"id":"food","imageUrl":"/img/food.png","isActive":true,"isAgeRestricted":false,"isFeatured":false,"level":0,"name":"Food","parentId":null,"path":"food","slug":"food","sortOrder":1})");
  EXPECT_EQ(
      write_json(categories[1]),
      R"({"children":[],"colour":null,"courseGroupId":null,"courseGroupName":null,"courseGroupSortOrder":0,"description":"","hasVisibleProducts":true,"hiddenOnTill":false,"id":"burgers","imageUrl":null,"isActive":true,"isAgeRestricted":false,"isFeatured":false,"level":1,"name":"Burgers","parentId":"food","path":"food/burgers","slug":"burgers","sortOrder":2})");
  struct Case {
    const char* id;
    bool visible;
    bool active;
    bool hidden;
    Json parent;
  };
  const Case cases[] = {
      {"drinks", true, true, false, nullptr},  // parent '' reads as none
      {"hidden", false, true, true, nullptr},  // hidden on the till: never visible
      {"old-cat", false, false, false, nullptr}, {"empty", true, true, false, nullptr},  // no product at all
      {"scan", false, true, false, nullptr},  // only a scan-only product
  };
  // Categories are matched by id, and an id that matched nothing would pass silently. The
  // assertion on the complete id list above rules that out.
  for (const auto& c : cases) {
    for (const Json& category : categories) {
      if (category["id"] != c.id) continue;
      EXPECT_EQ(category["hasVisibleProducts"], c.visible) << c.id;
      EXPECT_EQ(category["isActive"], c.active) << c.id;
      EXPECT_EQ(category["hiddenOnTill"], c.hidden) << c.id;
      EXPECT_EQ(category["parentId"], c.parent) << c.id;
    }
  }
  EXPECT_EQ(categories[2]["isAgeRestricted"], true);
  // The category "hidden" answers an empty text for its slug and path, not null.
  EXPECT_EQ(categories[3]["slug"], "");
  EXPECT_EQ(categories[3]["path"], "");
}

TEST_F(Catalogue, PlainListsAreRowsInTheirOrder) {
  struct Case {
    const char* target;
    const char* body;
  };
  // Allergens are not ordered by sortOrder here: Gluten with 2 comes before Milk with 1. The query
  // on /api/extra-categories shows that an unknown parameter is ignored. ex-orphan, which the
  // snapshot does send, appears under neither extra category.
  const Case cases[] = {
      {"/api/allergens",
       R"([{"code":"GL","colour":"#fa0","icon":"wheat","id":"gluten","isActive":true,"name":"Gluten","sortOrder":2},)"
       R"({"code":"MI","colour":"#fff","icon":"cow","id":"milk","isActive":true,"name":"Milk","sortOrder":1},)"
       R"({"code":"NU","colour":"#a50","icon":"nut","id":"nuts","isActive":false,"name":"Nuts","sortOrder":3}])"},
      {"/api/course-groups",
       R"([{"id":"cg-main","isActive":true,"name":"Mains","sortOrder":1},{"id":"cg-start","isActive":false,"name":"Starters","sortOrder":2}])"},
      {"/api/extra-categories?ignored=1",
       R"([{"extras":[{"extraCategoryId":"ec-sauce","id":"ex-ketchup","isActive":true,"name":"Ketchup","price":0.5,"sortOrder":1},)"
       R"({"extraCategoryId":"ec-sauce","id":"ex-mayo","isActive":true,"name":"Mayo","price":0.6,"sortOrder":2}],"id":"ec-sauce","name":"Sauces","sortOrder":1},)"
       R"({"extras":[],"id":"ec-none","name":"Nothing","sortOrder":2}])"},
  };
  for (const auto& c : cases) {
    auto reply = api("GET", c.target);
    EXPECT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  const Json categories = get("/api/catalogue/categories");
  // These rows use an empty text where /api/categories sends null: burgers has imageUrl "" here
  // and null there, and a category without a parent has parentId "".
  EXPECT_EQ(write_json(categories[1]),
            R"({"id":"burgers","imageUrl":"","name":"Burgers","parentId":"food","sortOrder":2})");
  EXPECT_EQ(categories[2]["parentId"], "");
  const Json products = get("/api/catalogue/products");
  // Eight products, so the inactive one is included, unlike in /api/products with its seven.
  EXPECT_EQ(products.size(), 8u);
  EXPECT_EQ(products[0]["id"], "meal");
}

TEST_F(Catalogue, AllergensOfExtras) {
  std::string two_hundred = "[";
  // Builds ["x0","x1",...,"x199"], 200 ids that belong to no extra. The closing bracket is added
  // only after the longer list has been copied from it, so the order of these statements matters.
  for (int i = 0; i < 200; ++i) two_hundred += (i ? ",\"x" : "\"x") + std::to_string(i) + "\"";
  const std::string two_hundred_one = two_hundred + ",\"ex-mayo\"]";
  two_hundred += "]";
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  // A repeated id gives one row, not two, and ex-ketchup gives none as it has no allergen. 200 ids
  // are accepted and 201 refused; the 201st is the real ex-mayo, so the refusal does not come from
  // unknown ids.
  const std::vector<Case> cases = {
      {R"(["ex-mayo","ex-ketchup","ex-mayo"])", 200, R"([{"allergenId":"milk","extraId":"ex-mayo"}])"},
      {"[]", 200, "[]"},
      {two_hundred, 200, "[]"},
      {two_hundred_one, 400, error_body("Too many extras")},
  };
  // The messages show just the first 40 characters, since two of the bodies hold some 200 ids.
  for (const auto& c : cases) {
    auto reply = api("POST", "/api/allergens/extras", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(reply.body, c.answer) << c.body.substr(0, 40);
  }
  // Three refusals with three statuses: 422 for valid JSON of the wrong shape, 400 for a body that
  // is not JSON, 415 for a missing content type. The first two end in the parser's own words, so
  // only their beginnings are compared.
  auto mixed = api("POST", "/api/allergens/extras", R"(["a",1])");
  EXPECT_EQ(mixed.status, 422u);
  EXPECT_TRUE(mixed.body.starts_with("Failed to deserialize the JSON body into the target type: "))
      << mixed.body;
  auto not_json = api("POST", "/api/allergens/extras", "[nope");
  EXPECT_EQ(not_json.status, 400u);
  EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON: ")) << not_json.body;
  auto untyped = raw_request("POST", "/api/allergens/extras", {{"Authorization", "Bearer " + token()}},
                             R"(["ex-mayo"])");
  EXPECT_EQ(untyped.status, 415u);
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
}

// ---- Product listing and search ------------------------------------------------------------

TEST_F(Catalogue, ListingAndSearchFindTheRightProducts) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* query;
    Ids ids;
  };
  // Paging parameters are ignored: page 3 still gives the whole list. A search that is present but
  // empty is still a search, so it drops "secret", whose category is hidden, while a plain listing
  // keeps it. %25 decodes to %, which LIKE matches against anything. With categoryId the two
  // conditions combine: food holds meal and chips, and "a" occurs in Meal Deal but in neither
  // Chips nor its slug fries.
  const Case cases[] = {
      {"", {"meal", "burger", "cola", "wrap", "secret", "barcode", "chips"}},
      {"?page=3&pageSize=10", {"meal", "burger", "cola", "wrap", "secret", "barcode", "chips"}},
      {"?categoryId=food", {"meal", "chips"}},  // retired is inactive
      {"?categoryId=hidden", {"secret"}},       // hidden categories still list
      {"?categoryId=", {}},
      {"?search=chips", {"chips"}},  // CHIPS: ASCII case ignored
      {"?search=fries", {"chips"}},  // by slug
      {"?search=BURG", {"burger"}},
      {"?search=Meal+Deal", {"meal"}},                                          // + is a blank
      {"?search=C_la", {"cola"}},                                               // LIKE's wildcards stay
      {"?search=%25", {"meal", "burger", "cola", "wrap", "barcode", "chips"}},  // not secret
      {"?search=a&categoryId=food", {"meal"}},
      {"?search=", {"meal", "burger", "cola", "wrap", "barcode", "chips"}},
  };
  // The ids are compared in order, and totalCount must agree with their number, so a count taken
  // without the filters would fail.
  for (const auto& c : cases) {
    const Json answer = get(std::string("/api/products") + c.query);
    EXPECT_EQ(ids_of(answer["items"]), c.ids) << c.query;
    EXPECT_EQ(answer["totalCount"], c.ids.size()) << c.query;
  }
  // An empty result still reports one page, and pageSize is the fixed 500, so a client never sees
  // totalPages 0.
  auto none = api("GET", "/api/products?search=nothing-like-it");
  EXPECT_EQ(none.body, R"({"items":[],"page":1,"pageSize":500,"totalCount":0,"totalPages":1})");
  auto twice = api("GET", "/api/products?categoryId=food&categoryId=drinks");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `categoryId`");
}

TEST_F(Catalogue, ProductSummariesHaveSixteenKeys) {
  const Json items = get("/api/products")["items"];
  std::map<std::string, Json> by_id;
  // Indexed by id so that the checks below do not depend on the order of the list. Looking up an
  // id that is not there would insert a null, which then fails the comparison.
  for (const Json& item : items) by_id[item["id"].get<std::string>()] = item;
  // primaryImageUrl is /b2.png, the lower sortOrder of burger's two primary images.
  EXPECT_EQ(
      write_json(by_id["burger"]),
      R"({"basePrice":5.0,"categoryNames":["Burgers"],"currency":"GBP","description":"Beef","displayPrice":5.0,"hasComboUpsells":false,"hasExtras":true,"hasSizes":true,"id":"burger","isActive":true,"isMealDeal":false,"isScanOnly":false,"name":"Burger","primaryImageUrl":"/b2.png","sellingUnit":"each","slug":"beef-burger"})");
  // NULL currency, description and selling unit read as empty texts.
  EXPECT_EQ(
      write_json(by_id["wrap"]),
      R"({"basePrice":6.0,"categoryNames":[],"currency":"","description":"","displayPrice":6.0,"hasComboUpsells":false,"hasExtras":false,"hasSizes":false,"id":"wrap","isActive":true,"isMealDeal":false,"isScanOnly":false,"name":"Wrap","primaryImageUrl":null,"sellingUnit":"","slug":"wrap"})");
  EXPECT_EQ(by_id["meal"]["isMealDeal"], true);
  EXPECT_EQ(by_id["barcode"]["isScanOnly"], true);
  // Chips lies in two categories; the names go into a set because their order within the product
  // is not part of what is checked.
  std::set<std::string> names;
  for (const Json& name : by_id["chips"]["categoryNames"]) names.insert(name.get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Food", "Drinks"}));
}

// ---- Venue reads --------------------------------------------------------------------------

TEST_F(Catalogue, TablesWithTheirAllocations) {
  auto tables = api("GET", "/api/tables");
  ASSERT_EQ(tables.status, 200u);
  // Rows come by sortOrder, inactive tables included. allocatedStaffIds is parsed from the stored
  // text: table-1's padded ["ana","bo"] becomes an array, and table-4's NULL an empty one. table-2
  // stores ["ana",1], and that single number makes the whole list read as empty instead of as
  // ["ana"]. A NULL section stays null, while an empty one stays "".
  EXPECT_EQ(
      tables.body,
      R"([{"allocatedStaffIds":[],"capacity":2,"floorPlanId":"","height":80.0,"highchairs":0,"id":"table-4","isActive":true,"name":"Bar","rotation":0.0,"section":null,"shape":"rectangle","sortOrder":0,"width":100.0,"x":0.0,"y":0.0},)"
      R"({"allocatedStaffIds":["ana","bo"],"capacity":4,"floorPlanId":"fp-1","height":80.0,"highchairs":0,"id":"table-1","isActive":true,"name":"Table 1","rotation":12.5,"section":"Window","shape":"rectangle","sortOrder":1,"width":100.0,"x":100.0,"y":0.0},)"
      R"({"allocatedStaffIds":[],"capacity":2,"floorPlanId":"","height":80.0,"highchairs":0,"id":"table-2","isActive":true,"name":"Table 2","rotation":0.0,"section":"","shape":"rectangle","sortOrder":2,"width":100.0,"x":0.0,"y":0.0},)"
      R"({"allocatedStaffIds":[],"capacity":6,"floorPlanId":"","height":80.0,"highchairs":0,"id":"table-3","isActive":false,"name":"Table 3","rotation":0.0,"section":"","shape":"rectangle","sortOrder":3,"width":100.0,"x":0.0,"y":0.0}])");
  EXPECT_EQ(api("GET", "/api/tables/summary").body, tables.body);
}

// A table that the interface makes without saying how many it seats gets
// the schema's default, and tablets are told that, not 0; the row has the
// interface's columns and no others.
TEST_F(Catalogue, ATableMadeWithoutACapacitySeatsFour) {
  // Sort order 9 puts the new row behind the fixture's four, which is why back() finds it in both
  // answers.
  db().exec("INSERT INTO tables (id, name, sort_order) VALUES ('table-9', 'Patio', 9)");
  const Json tables = get("/api/tables");
  // back() on an empty array is undefined, so the shape of the answer is asserted before it is
  // used. The next line makes sure that the last row really is the new one.
  ASSERT_TRUE(tables.is_array()) << tables.dump();
  ASSERT_EQ(tables.back().value("id", ""), "table-9") << tables.dump();
  EXPECT_EQ(tables.back()["capacity"], 4);
  // The snapshot sends every column of the row: the interface's, no others.
  const Json snapshot = get("/api/sync/catalog");
  ASSERT_TRUE(snapshot.contains("tables")) << snapshot.dump();
  const Json& row = snapshot["tables"].back();
  EXPECT_EQ(row.value("id", ""), "table-9");
  std::string keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys += it.key() + ",";
  // The snapshot's row has isBookable and isWheelchairAccessible, which /api/tables leaves out. A
  // column added to the table shows up here and has to be added to this list.
  EXPECT_EQ(keys,
            "allocatedStaffIds,capacity,floorPlanId,height,highchairs,id,isActive,isBookable,"
            "isWheelchairAccessible,name,rotation,section,shape,sortOrder,width,x,y,");
  EXPECT_EQ(row["capacity"], 4);
}

TEST_F(Catalogue, SectionsFloorPlansAndProfile) {
  struct Case {
    const char* target;
    const char* body;
  };
  // s-a and s-b share sortOrder 2, so a second criterion puts A before B, while Z comes first with
  // 1. layoutElementsJson, activeModuleKeys and enabledModules hold JSON but are sent as text,
  // hence the escaped quotes, and taxRate is a text as well.
  const Case cases[] = {
      {"/api/table-sections",
       R"([{"id":"s-z","name":"Z","sortOrder":1},{"id":"s-a","name":"A","sortOrder":2},{"id":"s-b","name":"B","sortOrder":2}])"},
      {"/api/floor-plans",
       R"([{"canvasHeight":800,"canvasWidth":1200,"id":"fp-1","isDefault":true,"layoutElementsJson":"[{\"type\":\"wall\"}]","name":"Main","sortOrder":1},)"
       R"({"canvasHeight":400,"canvasWidth":600,"id":"fp-2","isDefault":false,"layoutElementsJson":"","name":"Terrace","sortOrder":2}])"},
      {"/api/pos-profile",
       R"({"activeModuleKeys":"[]","auditTrailVisibleToStaff":false,"autoAcceptOnlineOrders":false,"barcodeEnabled":false,"businessType":"restaurant","carrierBagMediumPrice":0.0,"carrierBagPrice":0.1,"carrierBagSmallPrice":0.0,"cashBackFeePercentage":0.0,"defaultCollectionEtaMinutes":15,"defaultDeliveryEtaMinutes":45,"enabledModules":"[\"tables\",\"kds\"]","id":"profile-1","manualZOnly":true,"receiptBusinessName":null,"receiptBusinessPhone":null,"receiptFooter":null,"receiptHeader":null,"receiptVatNumber":null,"serviceChargeEnabled":false,"serviceChargePercentage":0.0,"setupCompleted":false,"showTaxBreakdown":false,"taxRate":"20","tradingDayCutoffMinutes":0,"vatMode":"inclusive"})"},
  };
  for (const auto& c : cases) {
    auto reply = api("GET", c.target);
    EXPECT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // The row is deleted while the till runs, and the next request already answers 404: the profile
  // just served is not remembered.
  db().exec("DELETE FROM pos_profile");
  auto none = api("GET", "/api/pos-profile");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, error_body("Not found"));
}

// ---- Table allocations -----------------------------------------------------------------------

Announcement changed(std::string_view table, const Json& staff) {
  // One change is announced in two forms. The first names its event and carries camelCase keys in
  // sorted order. The second has its type inside the message, with snake_case keys, and needs
  // OrderedJson because sorting would put "data" before "type" and "staff_ids" before "table_id".
  return {"allocation-changed", write_json(Json{{"staffIds", staff}, {"tableId", table}}),
          write_json(OrderedJson{{"type", "AllocationChanged"},
                                 {"data", OrderedJson{{"table_id", table}, {"staff_ids", staff}}}})};
}

TEST_F(Catalogue, OneTableAllocationIsStoredAndAnnounced) {
  struct Case {
    const char* body;
    const char* stored;
    Json staff;
  };
  // Elements that are not texts are dropped, yet an empty text is kept: ["bo",7,"ana",null,""] is
  // stored as ["bo","ana",""]. Sending the same body twice stores and announces it twice. A
  // missing or null staffIds, or a body that is a bare array, empties the allocation and does not
  // count as an error.
  const Case cases[] = {
      {R"({"staffIds":["bo",7,"ana",null,""]})", R"(["bo","ana",""])", {"bo", "ana", ""}},
      {R"({"staffIds":["bo",7,"ana",null,""]})", R"(["bo","ana",""])", {"bo", "ana", ""}},  // again
      {"{}", "[]", Json::array()},
      {R"({"staffIds":null})", "[]", Json::array()},
      {R"(["ana"])", "[]", Json::array()},
      {R"({"staffIds":["Zoë","a\"b"]})", R"(["Zoë","a\"b"])", {"Zoë", "a\"b"}},
  };
  for (const auto& c : cases) {
    auto reply = api("PUT", "/api/table-allocations/table-2", c.body);
    EXPECT_EQ(reply.status, 200u) << c.body << ": " << reply.body;
    EXPECT_EQ(reply.body, "");
    // Success is an empty body without a content type, so clients must not try to parse it.
    EXPECT_FALSE(reply.header("content-type")) << c.body;
    EXPECT_EQ(db_value("SELECT allocated_staff_ids FROM tables WHERE id = 'table-2'"), c.stored);
    expect_announcements({changed("table-2", c.staff)});
  }
  // Index 2 is table-2: the list is ordered by sortOrder, with the bar first and table-1 second.
  const Json tables = get("/api/tables");
  EXPECT_EQ(tables[2]["allocatedStaffIds"], (Json{"Zoë", "a\"b"}));

  // A single allocation to an unknown table is refused and not announced. The bulk route treats an
  // unknown id differently: it is passed over in the database but still announced.
  auto missing = api("PUT", "/api/table-allocations/nowhere", R"({"staffIds":["ana"]})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, error_body("Not found"));
  auto broken = api("PUT", "/api/table-allocations/table-2", "{nope");
  EXPECT_EQ(broken.status, 400u);
  auto untyped = raw_request("PUT", "/api/table-allocations/table-2",
                             {{"Authorization", "Bearer " + token()}}, R"({"staffIds":["x"]})");
  EXPECT_EQ(untyped.status, 415u);
  // The 404, 400 and 415 requests above left the last accepted value in place and announced
  // nothing.
  EXPECT_EQ(db_value("SELECT allocated_staff_ids FROM tables WHERE id = 'table-2'"), R"(["Zoë","a\"b"])");
  expect_no_events();
}

TEST_F(Catalogue, BulkAllocationsInOneTransaction) {
  // The bulk body must be an object with an `allocations` array; the bare array is refused even
  // though its element would be valid.
  auto bare = api("POST", "/api/table-allocations/bulk", R"([{"tableId":"table-1"}])");
  EXPECT_EQ(bare.status, 400u);
  EXPECT_EQ(bare.body, error_body("Missing allocations array"));
  auto not_array = api("POST", "/api/table-allocations/bulk", R"({"allocations":{}})");
  EXPECT_EQ(not_array.body, error_body("Missing allocations array"));
  // Counted before any element is skipped.
  std::string many = R"({"allocations":[{"tableId":"table-1","staffIds":["eve"]})";
  // Adds 499 numbers to the one real element, 500 in all. The text is left open so that each
  // request below closes it itself, the second after one more element. Numbers are skipped when
  // the allocations are applied but count towards the limit, so 501 elements are refused although
  // only one of them names a table.
  for (int i = 1; i < 500; ++i) many += ",1";
  auto five_hundred = api("POST", "/api/table-allocations/bulk", many + "]}");
  EXPECT_EQ(five_hundred.status, 200u) << five_hundred.body;
  expect_announcements({changed("table-1", {"eve"})});
  auto too_many = api("POST", "/api/table-allocations/bulk", many + ",1]}");
  EXPECT_EQ(too_many.status, 400u);
  EXPECT_EQ(too_many.body, error_body("Too many allocations"));

  // Elements are applied in order. table-1 first gets ["a"] and then ["b"], the number 2 being
  // dropped; the element with tableId 5 is skipped; "ghost" matches no row; table-3 has no
  // staffIds and is emptied.
  auto bulk = api("POST", "/api/table-allocations/bulk",
                  R"({"allocations":[{"tableId":"table-1","staffIds":["a"]},{"tableId":5},)"
                  R"({"tableId":"ghost","staffIds":["x"]},{"tableId":"table-1","staffIds":["b",2]},)"
                  R"({"tableId":"table-3"}]})");
  EXPECT_EQ(bulk.status, 200u) << bulk.body;
  EXPECT_EQ(bulk.body, "");
  // The last write to table-1 wins. table-2 and table-4 were not named and keep their stored
  // values untouched, the number in table-2's list and the NULL of table-4 included.
  EXPECT_EQ(
      db().rows("SELECT id, allocated_staff_ids FROM tables ORDER BY id"),
      Json::parse(R"([["table-1","[\"b\"]"],["table-2","[\"ana\",1]"],["table-3","[]"],["table-4",null]])"));
  // There is one announcement for each applied element and not for each table, so table-1 is
  // announced twice and "ghost" once although it has no row. The skipped element is not announced.
  expect_announcements({changed("table-1", {"a"}), changed("ghost", {"x"}), changed("table-1", {"b"}),
                        changed("table-3", Json::array())});

  auto empty = api("POST", "/api/table-allocations/bulk", R"({"allocations":[]})");
  EXPECT_EQ(empty.status, 200u);
  expect_no_events();
}

TEST_F(Catalogue, FailedBulkAllocationChangesNothing) {
  // The trigger lets table-1's update through and fails the second one. SQLite's RAISE(ABORT)
  // undoes just the failing statement, not the transaction, so table-1 gets its old value back
  // only if the till itself rolls back.
  db().exec(
      "CREATE TRIGGER no_table_3 BEFORE UPDATE ON tables WHEN NEW.id = 'table-3' "
      "BEGIN SELECT RAISE(ABORT, 'table 3 is locked'); END;");
  auto bulk = api("POST", "/api/table-allocations/bulk",
                  R"({"allocations":[{"tableId":"table-1","staffIds":["a"]},{"tableId":"table-3"}]})");
  EXPECT_EQ(bulk.status, 500u);
  EXPECT_EQ(bulk.body, error_body("Could not save table allocations"));
  // The original text, blanks included, so table-1's update was undone and not merely emptied.
  EXPECT_EQ(db_value("SELECT allocated_staff_ids FROM tables WHERE id = 'table-1'"), R"( ["ana","bo"] )");
  // The bulk answer gives a general sentence, and the database's reason goes to the log. The
  // single route below puts that reason in its answer instead.
  EXPECT_NE(till().stderr_text().find("Failed to save bulk table allocations: "), std::string::npos);
  EXPECT_NE(till().stderr_text().find("table 3 is locked"), std::string::npos);
  // One table on its own: the database's text.
  auto one = api("PUT", "/api/table-allocations/table-3", R"({"staffIds":[]})");
  EXPECT_EQ(one.status, 500u);
  EXPECT_NE(one.body.find("table 3 is locked"), std::string::npos) << one.body;
  // Announcements wait for the commit: table-1's part of the failed bulk must not be announced
  // although its statement had succeeded.
  expect_no_events();
}

TEST_F(Catalogue, ClearingEmptiesEveryTable) {
  auto reply = api("DELETE", "/api/table-allocations");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "");
  // Clearing sends one announcement for the whole venue, with no table ids, instead of one for
  // each table.
  expect_announcements({{"allocations-cleared", "{}", R"({"type":"AllocationsCleared"})"}});
  for (const Json& table : get("/api/tables")) EXPECT_EQ(table["allocatedStaffIds"], Json::array());
  // DISTINCT leaves a single row only if the tables agree, so this also covers table-4, whose NULL
  // becomes the text [].
  EXPECT_EQ(db().rows("SELECT DISTINCT allocated_staff_ids FROM tables"), Json::parse(R"([["[]"]])"));
}

// ---- Staff -------------------------------------------------------------------------------------

TEST_F(Catalogue, StaffListShowsActiveMembersWithThemes) {
  auto reply = api("GET", "/api/pos-staff");
  EXPECT_EQ(reply.status, 200u);
  // cy is missing because inactive members are not listed, and a member without a saved theme gets
  // null. The flag is called isActive here, but is_active in the answer to a PIN check.
  EXPECT_EQ(reply.body,
            R"([{"colour":"#f00","id":"ana","isActive":true,"name":"Ana","role":"Manager","theme":null},)"
            R"({"colour":"#0f0","id":"bo","isActive":true,"name":"Bo","role":"Staff","theme":"dark"},)"
            R"({"colour":"#000","id":"dee","isActive":true,"name":"Dee","role":"Staff","theme":null},)"
            R"({"colour":"#111","id":"eve","isActive":true,"name":"Eve","role":"Staff","theme":null},)"
            R"({"colour":"#222","id":"fin","isActive":true,"name":"Fin","role":"Staff","theme":null}])");
}

TEST_F(Catalogue, PinIdentifiesExactlyOneActiveMember) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::string invalid = error_body("Invalid PIN");
  const std::vector<Case> cases = {
      {R"({"pin":"1234"})", 200,
       R"({"colour":"#f00","id":"ana","is_active":true,"name":"Ana","role":"Manager","theme":null})"},
      {R"({"pin":"5678"})", 200,
       R"({"colour":"#0f0","id":"bo","is_active":true,"name":"Bo","role":"Staff","theme":"dark"})"},
      {R"({"pin":"9999"})", 401, invalid},           // inactive
      {R"({"pin":"2468"})", 401, invalid},           // shared by eve and fin
      {R"({"pin":" 1234"})", 401, invalid},          // used as sent
      {R"({"pin":"1234\u0000xyz"})", 401, invalid},  // bcrypt would stop at the NUL
      {R"({"pin":"not-a-bcrypt-hash"})", 401, invalid},
      {R"({"pin":""})", 401, invalid},
  };
  // Each case has an address of its own, since eight checks from one address would run into its
  // limit of five. The six refusals also stay below the ten failures that one device may have.
  int source = 1;
  for (const auto& c : cases) {
    auto reply = pin_from("127.0.1." + std::to_string(source++), c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
  const std::string log = till().stderr_text();
  EXPECT_EQ(log.find("$2b$"), std::string::npos) << "no hash in the log";
}

// The body is the one-field record: its array form has one element, and a
// key beside "pin" is skipped whatever its value, a "staffId" text only
// narrowing whom the PIN may sign in.
TEST_F(Catalogue, PinBodyIsTheOneFieldRecord) {
  struct Case {
    std::string body;
    unsigned status;
    std::string part;  // of the answer
  };
  // With staffId given twice the first one, "bo", does not decide: on its own it gives 401 for
  // this PIN, as a later case shows. A second "pin", by contrast, is an error even when both are
  // equal. Too many array elements give 400 and too few give 422.
  const std::vector<Case> cases = {
      {R"(["1234"])", 200, R"("id":"ana")"},
      {R"(["1234","ana"])", 400, "Failed to parse the request body as JSON: trailing characters at line 1"},
      {R"([])", 422, "invalid length 0, expected struct VerifyPinRequest with 1 element at line 1"},
      {R"({"pin":"1234","staffId":5})", 200, R"("id":"ana")"},
      {R"({"pin":"1234","staffId":{"id":"bo"}})", 200, R"("id":"ana")"},
      {R"({"pin":"1234","staffId":null})", 200, R"("id":"ana")"},
      {R"({"pin":"1234","staffId":["bo"],"other":[1,{"x":true}]})", 200, R"("id":"ana")"},
      {R"({"pin":"1234","staffId":"bo","staffId":"ana"})", 200, R"("id":"ana")"},
      {R"({"pin":"1234","staffId":"ana"})", 200, R"("id":"ana")"},
      {R"({"pin":"1234","staffId":"bo"})", 401, "Invalid PIN"},
      {R"({"pin":"1234","pin":"1234"})", 422, "duplicate field `pin`"},
      {R"({"staffId":"ana"})", 422, "missing field `pin`"},
  };
  // Twelve cases from twelve addresses, so the limit of five for each address does not interfere.
  int source = 1;
  for (const auto& c : cases) {
    auto reply = pin_from("127.0.3." + std::to_string(source++), c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    EXPECT_NE(reply.body.find(c.part), std::string::npos) << c.body << ": " << reply.body;
  }
}

TEST_F(Catalogue, AnEmptyQuotedCharsetIsAParameterLikeAnyOther) {
  for (const char* content_type :
       {R"(application/json; charset="")", R"(application/json;charset="";q="")"}) {
    auto reply = pin_from("127.0.4.1", R"({"pin":"1234"})", content_type);
    EXPECT_EQ(reply.status, 200u) << content_type << ": " << reply.body;
  }
}

TEST_F(Catalogue, FivePinAttemptsAMinutePerAddress) {
  // Bodies the reader refuses are not counted.
  EXPECT_EQ(pin_from("127.0.2.1", "{}").status, 422u);
  EXPECT_EQ(pin_from("127.0.2.1", R"({"pin":1234})").status, 422u);
  EXPECT_EQ(pin_from("127.0.2.1", R"({"pin":"1234"})", "").status, 415u);
  // If the three refused bodies had counted, the third pass of this loop would already be the
  // sixth attempt and get 429 instead of 401.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pin_from("127.0.2.1", R"({"pin":"0000"})").status, 401u) << i;
  // Even the right PIN is refused now, so the count is consulted before the PIN can sign anybody
  // in.
  auto refused = pin_from("127.0.2.1", R"({"pin":"1234"})");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, error_body("Too many PIN attempts. Try again in a minute."));
  // Another address counts on its own; pairing from it is not a PIN attempt.
  const std::string bar = pair_another("Bar tablet", "127.0.2.2");
  ASSERT_FALSE(bar.empty());
  // A second device as well as a second address, so neither of the first tablet's counts carries
  // over.
  auto from_bar = [&](const char* body) { return pin_from("127.0.2.2", body, "application/json", bar); };
  // Four failures and then a success make five attempts, which is still within the limit.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(from_bar(R"({"pin":"0000"})").status, 401u) << i;
  EXPECT_EQ(from_bar(R"({"pin":"1234"})").status, 200u);
  // The success cleared the count: five more are checked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(from_bar(R"({"pin":"0000"})").status, 401u) << i;
  EXPECT_EQ(from_bar(R"({"pin":"1234"})").status, 429u);
}

// A paired tablet that rotates through loopback addresses escapes the
// per-address window, but not the count of its own failures: its sweep of
// PINs naming nobody is refused past its limit, the right PIN included,
// while the venue's other tablets still sign staff in.
TEST_F(Catalogue, APinSweepOfOneDeviceFromManyAddressesIsRefusedPastItsLimit) {
  const std::string refusal = error_body("Too many PIN attempts. Try again in a minute.");
  // Eight addresses with two attempts each stay well below five for an address, so a 429 here can
  // come only from the device's count. Attempts 0 to 9 are checked and 10 to 15 refused. The PINs
  // run from 3000 to 3015 and match no member.
  int sweep = 0;
  for (int address = 1; address <= 8; ++address) {
    const std::string source = "127.0.6." + std::to_string(address);
    for (int i = 0; i < 2; ++i, ++sweep) {
      auto reply = pin_from(source, write_json(Json{{"pin", std::to_string(3000 + sweep)}}));
      EXPECT_EQ(reply.status, sweep < 10 ? 401u : 429u) << sweep << " from " << source;
      if (sweep >= 10) {
        EXPECT_EQ(reply.body, refusal);
      }
    }
  }
  // A fresh address and the right PIN, so nothing but the device's count is left to refuse it.
  auto right = pin_from("127.0.6.100", R"({"pin":"1234"})");
  EXPECT_EQ(right.status, 429u);
  EXPECT_EQ(right.body, refusal);

  // A newly paired device with the same right PIN succeeds, which shows that the limit belongs to
  // the device and not to the venue.
  const std::string bar = pair_another("Bar tablet", "127.0.6.101");
  ASSERT_FALSE(bar.empty());
  auto other = pin_from("127.0.6.101", R"({"pin":"1234"})", "application/json", bar);
  EXPECT_EQ(other.status, 200u) << other.body;
  EXPECT_EQ(parse(other)["id"], "ana");
}

// A paired tablet that rotates through loopback addresses escapes the
// per-address window, but not the count of one member's failures: a sweep at
// the manager's PIN is refused past its limit, the right PIN included, while
// another member still signs in.
TEST_F(Catalogue, APinSweepFromManyAddressesIsRefusedPastItsLimit) {
  auto named = [](const std::string& pin, const std::string& staff_id) {
    return write_json(Json{{"pin", pin}, {"staffId", staff_id}});
  };
  const std::string refusal = error_body("Too many PIN attempts. Try again in a minute.");
  // Six addresses with three attempts each stay below the limit for an address. The PINs 1000 to
  // 1017 stop short of ana's 1234. Attempts 0 to 9 use up the device's count and ana's together,
  // so this loop alone cannot tell the two apart; the second tablet below can.
  int sweep = 0;
  for (int address = 1; address <= 6; ++address) {
    const std::string source = "127.0.5." + std::to_string(address);
    for (int i = 0; i < 3; ++i, ++sweep) {
      auto reply = pin_from(source, named(std::to_string(1000 + sweep), "ana"));
      EXPECT_EQ(reply.status, sweep < 10 ? 401u : 429u) << sweep << " from " << source;
      if (sweep >= 10) {
        EXPECT_EQ(reply.body, refusal);
      }
    }
  }
  const std::string bar = pair_another("Bar tablet", "127.0.5.7");
  ASSERT_FALSE(bar.empty());
  // This device has no failures and the address is new, so the refusal comes from the count kept
  // for ana.
  auto manager = pin_from("127.0.5.7", named("1234", "ana"), "application/json", bar);
  EXPECT_EQ(manager.status, 429u) << "from any tablet";
  EXPECT_EQ(manager.body, refusal);
  // The same tablet signs bo in, so the refusal above did not close the tablet itself.
  auto other = pin_from("127.0.5.8", named("5678", "bo"), "application/json", bar);
  EXPECT_EQ(other.status, 200u) << other.body;
  EXPECT_EQ(parse(other)["id"], "bo");
}

// Adds three members with PINs of their own, which gives five who can sign in by a distinct PIN:
// enough to see whether a sweep by one device reaches beyond the first member it names.
class MoreStaff : public Catalogue {
 protected:
  std::string extra_sql() const override {
    // menu_sql() has to come first, as it supplies the pos_staff table. The hashes can be spliced
    // between quotes because bcrypt's output consists of letters, digits, dots, slashes and dollar
    // signs.
    return menu_sql() +
           "INSERT INTO pos_staff (id, name, pin_hash, role, colour, is_active) VALUES ('gus', 'Gus', '" +
           bcrypt_hash("1111") + "', 'Staff', '#333', 1), ('hal', 'Hal', '" + bcrypt_hash("2222") +
           "', 'Staff', '#444', 1), ('ivy', 'Ivy', '" + bcrypt_hash("3333") + "', 'Staff', '#555', 1);";
  }
};

// A hostile tablet sweeping from a dozen addresses, each within its own
// window, names each of five members ten times and then nobody ten times:
// only its own ten failures are counted. Another tablet then signs in every
// member but the one those were spent on, and a second hostile device
// sweeping the same way spends no more than its own ten either.
TEST_F(MoreStaff, OneDevicesPinSweepLeavesTheOtherMembersAndTabletsSigningIn) {
  // The order matters: a sweep names the members in this order and so spends its failures on the
  // first one still open, and signs_in() takes the closed members to be at the front.
  const std::vector<std::pair<std::string, std::string>> pins = {
      {"ana", "1234"}, {"bo", "5678"}, {"gus", "1111"}, {"hal", "2222"}, {"ivy", "3333"}};
  // Shared by both sweeps, so the second goes on with new addresses and new PINs and does not
  // reuse those of the first.
  int sent = 0;
  auto sweep = [&](const std::string& device) {
    std::map<unsigned, int> answers;
    auto send = [&](const Json& body) {
      const std::string source = "127.0.8." + std::to_string(1 + sent++ / 5);
      ++answers[pin_from(source, write_json(body), "application/json", device).status];
    };
    for (const auto& [member, pin] : pins) {
      // The PIN is built before send() raises the counter, so the two sweeps use 4000 to 4119,
      // none of which is a member's.
      for (int i = 0; i < 10; ++i) send(Json{{"pin", std::to_string(4000 + sent)}, {"staffId", member}});
    }
    for (int i = 0; i < 10; ++i) send(Json{{"pin", std::to_string(4000 + sent)}});
    return answers;
  };
  const std::string bar = pair_another("Bar tablet", "127.0.9.1");
  ASSERT_FALSE(bar.empty());
  // `closed` says how many members, counted from the front of `pins`, have used up their failures
  // and must be refused even with the right PIN.
  auto signs_in = [&](std::size_t closed) {
    for (std::size_t i = 0; i < pins.size(); ++i) {
      const auto& [member, pin] = pins[i];
      auto reply =
          pin_from("127.0.9.2", write_json(Json{{"pin", pin}, {"staffId", member}}), "application/json", bar);
      EXPECT_EQ(reply.status, i < closed ? 429u : 200u) << member << ": " << reply.body;
    }
    // Uses ivy's PIN without naming her. The closed counts of other members must not stop a check
    // that names nobody.
    auto nameless = pin_from("127.0.9.3", R"({"pin":"3333"})", "application/json", bar);
    EXPECT_EQ(nameless.status, 200u) << "a check naming nobody: " << nameless.body;
  };

  // The ten attempts naming ana are checked and use up the device's count. The other 50 are
  // refused for the device before they can be charged to the members they name.
  EXPECT_EQ(sweep(token()), (std::map<unsigned, int>{{401u, 10}, {429u, 50}}));
  signs_in(1);  // ana's count holds the sweep's ten
  const std::string second = pair_another("Second tablet", "127.0.9.4");
  ASSERT_FALSE(second.empty());
  // The totals are the same but arise differently. The ten attempts at ana meet her closed count
  // and are not charged to this device, so the next ten, at bo, are its checked failures. The
  // remaining 40 are then refused for the device.
  EXPECT_EQ(sweep(second), (std::map<unsigned, int>{{401u, 10}, {429u, 50}}));
  signs_in(2);  // and bo's the second device's
}

TEST_F(Catalogue, ThemeIsSavedWithAPendingRecord) {
  auto set = [&](std::string_view id, std::string_view body) {
    return api("PUT", "/api/pos-staff/" + std::string(id) + "/theme", std::string(body));
  };
  auto first = set("cy", R"({"theme":"light"})");  // inactive members too
  EXPECT_EQ(first.status, 204u) << first.body;
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(db_value("SELECT value FROM device_settings WHERE key = 'staff_theme:cy'"), "light");
  const std::string pending =
      db_value("SELECT value FROM device_settings WHERE key = 'staff_theme_pending:cy'").get<std::string>();
  const Json record = Json::parse(pending);
  EXPECT_EQ(pending, write_json(record)) << "compact, keys in order";
  EXPECT_EQ(record.size(), 2u);
  EXPECT_TRUE(is_uuid_v4(record["revision"])) << pending;
  EXPECT_EQ(record["theme"], "light");
  // Saving the theme that is already set is not skipped: it writes a new pending record with a new
  // revision, by which two saves of the same value can be told apart.
  EXPECT_EQ(set("cy", R"({"theme":"light"})").status, 204u);
  const Json again = Json::parse(
      db_value("SELECT value FROM device_settings WHERE key = 'staff_theme_pending:cy'").get<std::string>());
  EXPECT_NE(again["revision"], record["revision"]);

  EXPECT_EQ(set("bo", R"({"theme":"light"})").status, 204u);
  // Index 1 is bo, whose theme was dark in the fixture, so the list shows the saved value at once.
  EXPECT_EQ(get("/api/pos-staff")[1]["theme"], "light");

  // zed has a stored theme but no staff row, so the 404 below must come from looking the member
  // up, not from a missing setting. The state to compare with is read after this insert.
  db().exec("INSERT INTO device_settings (key, value) VALUES ('staff_theme:zed', 'dark')");
  const Json before = db().rows("SELECT key, value FROM device_settings ORDER BY key");
  struct Case {
    std::string id;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // The theme has to match exactly, without folding case or trimming blanks. An empty `answer`
  // means that just the status is compared.
  const std::vector<Case> cases = {
      {"ana", R"({"theme":"Dark"})", 400, error_body("Choose light or dark mode")},
      {"ana", R"({"theme":" dark"})", 400, error_body("Choose light or dark mode")},
      {"ana", R"({"theme":"dark "})", 400, error_body("Choose light or dark mode")},
      {"zed", R"({"theme":"dark"})", 404, error_body("Staff member not found")},
      {"ana", R"({"colour":"dark"})", 422, ""},
  };
  for (const auto& c : cases) {
    auto reply = set(c.id, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(reply.body, c.answer) << c.body;
    }
  }
  // The whole table is compared, so a refused request may leave behind neither a theme nor a
  // pending record.
  EXPECT_EQ(db().rows("SELECT key, value FROM device_settings ORDER BY key"), before);
  expect_no_events();
}

TEST_F(Catalogue, DisplaySettingShowsImagesUnlessExactlyFalse) {
  struct Case {
    const char* sql;
    const char* body;
  };
  // The cases build on one another: the first runs without a row, the second inserts it and the
  // rest change it, so their order must stay. Only the exact text false hides the images; FALSE, 0
  // and an empty value do not.
  const Case cases[] = {
      {"", R"({"showCatalogueImages":true})"},
      {"INSERT INTO device_settings VALUES ('show_catalogue_images', 'false')",
       R"({"showCatalogueImages":false})"},
      {"UPDATE device_settings SET value = 'true' WHERE key = 'show_catalogue_images'",
       R"({"showCatalogueImages":true})"},
      {"UPDATE device_settings SET value = 'FALSE' WHERE key = 'show_catalogue_images'",
       R"({"showCatalogueImages":true})"},
      {"UPDATE device_settings SET value = '0' WHERE key = 'show_catalogue_images'",
       R"({"showCatalogueImages":true})"},
      {"UPDATE device_settings SET value = '' WHERE key = 'show_catalogue_images'",
       R"({"showCatalogueImages":true})"},
  };
  for (const auto& c : cases) {
    if (*c.sql) db().exec(c.sql);
    auto reply = api("GET", "/api/display-settings");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.body) << c.sql;
  }
}

// ---- Older and failing databases --------------------------------------------------------------

// Made before these tables and columns existed.
class OlderDatabase : public Catalogue {
 protected:
  std::string extra_sql() const override {
    // The tables are first made and filled as usual and then reduced, so the remaining rows are
    // the ones the other tests know.
    return menu_sql() +
           "DROP TABLE course_groups; DROP TABLE combo_upsells; DROP TABLE product_images;"
           "DROP TABLE extras; DROP TABLE table_sections; DROP TABLE pos_staff;"
           "ALTER TABLE tables DROP COLUMN shape; ALTER TABLE tables DROP COLUMN highchairs;"
           "ALTER TABLE floor_plans DROP COLUMN layout_elements_json;";
  }
};

TEST_F(OlderDatabase, MissingChildTablesLeaveEmptyLists) {
  const Json wrap = get("/api/products/wrap");
  EXPECT_EQ(wrap["comboUpsells"], Json::array());
  // wrap's detail has this flag true in the full database. It turns false with the table gone, so
  // it follows from the upsells found and not from a stored flag.
  EXPECT_EQ(wrap["hasComboUpsells"], false);
  const Json snapshot = get("/api/sync/catalog");
  EXPECT_EQ(snapshot["courseGroups"], Json::array());
  EXPECT_EQ(snapshot["extras"], Json::array());
  EXPECT_EQ(snapshot["staff"], Json::array());
  EXPECT_EQ(snapshot["products"].size(), 8u);
  const Json listed = get("/api/products");
  EXPECT_EQ(listed["totalCount"], 7);
  for (const Json& item : listed["items"]) EXPECT_EQ(item["primaryImageUrl"], nullptr);
  for (const Json& category : get("/api/extra-categories")) EXPECT_EQ(category["extras"], Json::array());
  // A missing column is answered with a fixed default, so tablets still receive each key they
  // expect.
  for (const Json& table : get("/api/tables")) {
    EXPECT_EQ(table["shape"], "rectangle");
    EXPECT_EQ(table["highchairs"], 0);
  }
  // A list that is its route's one statement fails instead.
  struct Case {
    const char* target;
    const char* text;
  };
  const Case cases[] = {
      {"/api/course-groups", "no such table: course_groups"},
      {"/api/table-sections", "no such table: table_sections"},
      {"/api/floor-plans", "no such column: layout_elements_json"},
      {"/api/pos-staff", "no such table: pos_staff"},
  };
  for (const auto& c : cases) {
    auto reply = api("GET", c.target);
    EXPECT_EQ(reply.status, 500u) << c.target;
    const Json body = parse(reply);
    EXPECT_NE(body.value("error", "").find(c.text), std::string::npos) << reply.body;
    EXPECT_EQ(body["error"], body["message"]);
  }
  // The PIN route keeps the database's text out of its answer and logs it, unlike the lists above,
  // which send it to the client.
  auto pin = api("POST", "/api/pos-staff/verify-pin", R"({"pin":"1234"})");
  EXPECT_EQ(pin.status, 500u);
  EXPECT_EQ(pin.body, error_body("Internal error"));
  EXPECT_NE(till().stderr_text().find("Failed to query staff for PIN verification: "), std::string::npos);
  const Json before = db().rows("SELECT key, value FROM device_settings ORDER BY key");
  auto theme = api("PUT", "/api/pos-staff/bo/theme", R"({"theme":"light"})");
  EXPECT_EQ(theme.status, 500u);
  EXPECT_EQ(theme.body, error_body("Could not save appearance"));
  EXPECT_NE(till().stderr_text().find("Failed to save staff theme: "), std::string::npos);
  // device_settings still exists here, so a theme written before the failed staff lookup would
  // show up in this comparison.
  EXPECT_EQ(db().rows("SELECT key, value FROM device_settings ORDER BY key"), before);
}

class WithoutProducts : public Catalogue {
 protected:
  std::string extra_sql() const override {
    // device_settings goes as well, so that the display setting can be read without its table.
    return menu_sql() + "DROP TABLE products; DROP TABLE device_settings;";
  }
};

TEST_F(WithoutProducts, ProductStatementsFailAndCategoriesStayVisible) {
  for (const char* target :
       {"/api/sync/catalog", "/api/products", "/api/products/burger", "/api/catalogue/products"}) {
    auto reply = api("GET", target);
    EXPECT_EQ(reply.status, 500u) << target;
    EXPECT_NE(reply.body.find("no such table: products"), std::string::npos) << reply.body;
  }
  // Without products nothing can be said about visibility, and the flag then falls to true, even
  // for "hidden" and "scan", which are false in the full database. Tablets show too many
  // categories rather than none.
  for (const Json& category : get("/api/categories")) {
    EXPECT_EQ(category["hasVisibleProducts"], true) << category["id"];
  }
  auto display = api("GET", "/api/display-settings");
  EXPECT_EQ(display.status, 200u);
  EXPECT_EQ(display.body, R"({"showCatalogueImages":true})");
}

// A secondary statement failing for another reason than a missing table
// must not pass for an empty list.
class FailingTables : public Catalogue {
 protected:
  std::string extra_sql() const override {
    // Each view takes the name of a dropped table, so the table is not missing, but reading a row
    // calls json() on text that is no JSON and raises an error. The ids ec-sauce and burger tie
    // the rows to existing ones, so the routes do come to read them.
    return menu_sql() +
           "DROP TABLE extras; CREATE VIEW extras AS SELECT json('not json') AS id, "
           "'ec-sauce' AS extra_category_id, 1 AS sort_order;"
           "DROP TABLE product_images; CREATE VIEW product_images AS SELECT 'burger' AS product_id, "
           "json('not json') AS url, 1 AS is_primary, 1 AS sort_order;";
  }
};

TEST_F(FailingTables, AnswerTheFailureInsteadOfEmptyLists) {
  // The first two routes read the extras, the other two the product images. An empty list in
  // either place would look to a tablet as if the venue had none, hence the 500.
  for (const char* target :
       {"/api/sync/catalog", "/api/extra-categories", "/api/products", "/api/products/burger"}) {
    auto reply = api("GET", target);
    EXPECT_EQ(reply.status, 500u) << target << ": " << reply.body;
    EXPECT_NE(reply.body.find("malformed JSON"), std::string::npos) << reply.body;
  }
  // A route without those tables is unaffected.
  EXPECT_EQ(api("GET", "/api/products/meal").status, 200u);
}

}  // namespace
}  // namespace tavolin::testing
