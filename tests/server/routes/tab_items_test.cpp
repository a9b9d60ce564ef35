/*
 * Exercises the adding of items to a tab, first the pure helpers that compare requests, write them
 * as text, work out discounts and read operation ids, then the storing code against a real SQLite
 * database. The fixture builds a fresh database for each test and wraps a request in a transaction
 * that commits on success and rolls back on failure, so row counts taken after a failed request
 * show what the whole transaction left behind. Tests that need to place their own changes between
 * requests open transactions themselves. Expected rows are compared as JSON, and times come from
 * clocks that the tests control.
 */
#include "server/routes/tab_items.h"

#include "common/json_reader.h"
#include "server/route_answers.h"
#include "server/routes/core/item_pricing.h"
#include "server/schema.h"
#include "server/server_fixture.h"
#include "support/temp_dir.h"
#include "support/venue.h"
#include "support/venue_catalogue.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace tavolin::server {
namespace {

// What a device is told of a failure on the adding routes, whose policy is
// FailurePolicy::mapped.
struct Answer {
  unsigned status;
  std::string text;
};

// Compares with a body built by json_error rather than with literal text, so the check follows the
// wire format wherever that changes. The failure's internal text is printed on a mismatch, since
// the mapped answer may hide it.
void expect_answer(const Failure& failure, const Answer& expected, const std::string& what) {
  const Response response = failure_response(failure, FailurePolicy::mapped);
  EXPECT_EQ(response.status, expected.status) << what << ": " << failure.text();
  EXPECT_EQ(response.body, json_error(expected.status, expected.text).body) << what;
}

// On bad input this records a test failure and returns an empty Json, so the caller goes on
// without reading the value of a failed result.
Json parse(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error().describe());
  return value ? *value : Json();
}

// Decides whether a repeated operation id carries the same request. Each pair is compared in both
// directions, because a comparison that walks only one side's keys would miss an extra key on the
// other, as in {"a":1} against {"a":1,"b":null}.
TEST(SameRequest, TellsNumberKindsApartAndIgnoresKeyOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // An integer and a float are expected to differ even at equal value, so 1 is not 1.0 and 100 is
  // not 1e2. Two floats match by value, so 1.5 equals 15e-1 and -0.0 equals 0.0. Strings match
  // after escapes are decoded, with case kept, and arrays match in order.
  const Case cases[] = {
      {R"({"a":1,"b":[1,{"c":"x","d":null}]})", R"({"b":[1,{"d":null,"c":"x"}],"a":1})", true},
      {"1", "1.0", false},
      {"100", "1e2", false},
      {"-1", "-1.0", false},
      {"-1", "-1", true},
      {"0", "-0", false},
      {"1.5", "15e-1", true},
      {"-0.0", "0.0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"9223372036854775807", "9223372036854775806", false},
      {"-9223372036854775808", "-9223372036854775808", true},
      {R"("é")", R"("\u00e9")", true},
      {R"("a")", R"("A")", false},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":1})", R"({"A":1})", false},
      {"true", "1", false},
      {"null", "null", true},
      {"{}", "[]", false},
      {R"({"quantity":1})", R"({"quantity":1.0})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_request(parse(c.a), parse(c.b)), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_request(parse(c.b), parse(c.a)), c.same) << c.b << " vs " << c.a;
  }
}

// The text is what the replay record stores and is later read back for comparison, so a float must
// keep both its kind and its exact value. For that reason 1e2 is written as 100.0 and not as 100,
// which would read back as an integer.
TEST(RequestJsonText, SortedKeysAndFloatsThatReadBackExactly) {
  EXPECT_EQ(request_json_text(parse(R"({"b":1,"a":{"d":[2.50,1e2],"c":"é"}})")),
            R"({"a":{"c":"é","d":[2.5,100.0]},"b":1})");
  // Values that are hard to print in few digits: the smallest subnormal and smallest normal
  // double, the largest double, a negative zero, and 9007199254740993.0, which has no exact double
  // and is already rounded to 9007199254740992 in this array.
  const double floats[] = {0.1,   0.30000000000000004,
                           1e300, 5e-324,
                           -0.0,  123456789.123456789,
                           1e21,  2.2250738585072014e-308,
                           4.35,  std::numeric_limits<double>::max(),
                           -1e-7, 9007199254740993.0};
  for (double value : floats) {
    const Json item = {{"unitPrice", value}};
    const Json back = parse(request_json_text(item));
    ASSERT_TRUE(back["unitPrice"].is_number_float()) << value;
    // Comparing bits instead of values also catches a lost sign on -0.0, which == would accept as
    // equal to 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back["unitPrice"].get<double>()),
              std::bit_cast<std::uint64_t>(value))
        << request_json_text(item);
    EXPECT_TRUE(same_request(back, item));
  }
  // Integers stay integers, whatever their size.
  const Json big = parse(R"({"a":18446744073709551615,"b":-9223372036854775808,"c":0})");
  // The first value is the largest unsigned and the second the smallest signed 64-bit integer;
  // passing either through a double would change its digits.
  EXPECT_EQ(request_json_text(big), R"({"a":18446744073709551615,"b":-9223372036854775808,"c":0})");
}

// A fixed discount stops at the amount, so 5 off 3.50 gives 3.50, while a percentage is not capped
// and 150% of 10 gives 15. Type names are matched exactly, and an unknown type or a value of zero
// or less gives no discount.
TEST(ItemDiscountAmount, FixedIsCappedPercentageIsRounded) {
  struct Case {
    const char* type;
    double value;
    double amount;
    double discount;
  };
  // Rounding is to the nearest cent with halves going up as written in decimal: 12.5% of 0.3 is
  // 0.0375 and gives 0.04, and 50% of 4.35 is 2.175 and gives 2.18. The row with 1.005 matters
  // because its double lies slightly below 1.005, so plain rounding of the binary value would give
  // 1.00. For an amount that is not a number the fixed value stands.
  const Case cases[] = {
      {"Percentage", 10, 19.99, 2.0},
      {"Fixed", 5, 3.5, 3.5},
      {"Fixed", 2, 3.5, 2.0},
      {"Percentage", 12.5, 0.3, 0.04},
      {"Percentage", 100, 1.005, 1.01},
      {"Percentage", 50, 4.35, 2.18},
      {"Percentage", 150, 10, 15.0},
      {"percentage", 10, 10, 0.0},
      {"FIXED", 1, 10, 0.0},
      {"None", 5, 10, 0.0},
      {"Fixed", 0, 10, 0.0},
      {"Fixed", -1, 10, 0.0},
      {"Percentage", -10, 10, 0.0},
      {"Fixed", 5, std::nan(""), 5.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(item_discount_amount(c.type, c.value, c.amount), c.discount)
        << c.type << " " << c.value << " of " << c.amount;
}

// The limit counts bytes of UTF-8, not characters. An absent, empty or non-text id gives no value,
// and so does an item that is not an object, even an array holding the key's name.
TEST(OperationId, ATextOfOneTo128Bytes) {
  const std::string e_acute = "\xc3\xa9";
  std::string sixty_four, sixty_five;
  // Each é takes two bytes, so 64 of them make exactly 128 bytes and one more makes 130, which is
  // over the limit although it is only 65 characters.
  for (int i = 0; i < 64; ++i) sixty_four += e_acute;
  sixty_five = sixty_four + e_acute;
  struct Case {
    Json item;
    bool taken;
  };
  const Case cases[] = {
      {{{"clientOpId", std::string(128, 'a')}}, true},
      {{{"clientOpId", std::string(129, 'a')}}, false},
      {{{"clientOpId", sixty_four}}, true},  // 128 bytes, 64 characters
      {{{"clientOpId", sixty_five}}, false},
      {{{"clientOpId", "x"}}, true},
      {{{"clientOpId", ""}}, false},
      {{{"clientOpId", 42}}, false},
      {{{"clientOpId", nullptr}}, false},
      {Json::object(), false},
      {Json::array({"clientOpId"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_id(c.item).has_value(), c.taken) << write_json(c.item);
}

// ---- On the venue's database ---------------------------------------------

class AddingItems : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal, and GoogleTest then skips the test body, so tests may use conn_
  // and zone_ without checking that they hold a value.
  void SetUp() override {
    auto conn = Connection::open(dir_ / "epos.db");
    ASSERT_TRUE(conn) << conn.error();
    conn_.emplace(std::move(*conn));
    for (auto statement : lan_table_statements(LAN_TABLES_SQL)) ASSERT_TRUE(conn_->execute(statement));
    // Held in a local because the list below keeps only views into the text, and those must stay
    // valid for the whole loop.
    const std::string schema = testing::ui_schema_sql();
    for (std::string_view sql :
         {std::string_view(schema), tavolin::testing::kVenueSql, tavolin::testing::kCatalogueSql}) {
      auto done = conn_->execute_batch(sql);
      ASSERT_TRUE(done) << done.error();
    }
    auto zone = TimeZone::named("Europe/London");
    ASSERT_TRUE(zone);
    zone_.emplace(*zone);
  }

  // The whole request in a transaction of its own, committed when it passes.
  std::expected<void, Failure> add(std::string_view tab_id, const std::vector<Json>& items) {
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so the reads and writes of the request
    // see one state that no other connection can change meanwhile.
    EXPECT_TRUE(conn().execute("BEGIN IMMEDIATE"));
    auto done = add_items_in_transaction(conn(), tab_id, items, clock_, *zone_);
    // The rollback is what removes items stored before a later one failed. Tests that expect
    // unchanged counts after a failed batch depend on it.
    EXPECT_TRUE(conn().execute(done ? "COMMIT" : "ROLLBACK"));
    return done;
  }

  // Turns a result into an array of row arrays so that it can be compared with parsed JSON. Text,
  // integers and reals keep their kinds and other values, NULL among them, become null. A failed
  // query is reported and gives an empty array.
  Json rows(std::string_view sql) {
    auto result = conn().query(sql);
    EXPECT_TRUE(result) << result.error();
    Json all = Json::array();
    if (!result) return all;
    for (const Row& row : *result) {
      Json values = Json::array();
      for (const SqlValue& value : row.values()) {
        if (const auto* text = std::get_if<std::string>(&value))
          values.push_back(*text);
        else if (const auto* number = std::get_if<std::int64_t>(&value))
          values.push_back(*number);
        else if (const auto* real = std::get_if<double>(&value))
          values.push_back(*real);
        else
          values.push_back(nullptr);
      }
      all.push_back(std::move(values));
    }
    return all;
  }
  // The query must give at least one row with an integer in its first column, as COUNT(*) does
  // even when nothing matches.
  std::int64_t count(std::string_view sql) { return rows(sql)[0][0].get<std::int64_t>(); }

  Connection& conn() { return *conn_; }

  // Members are destroyed in reverse order, so the connection closes its database file before the
  // directory that holds it goes.
  tavolin::testing::TempDir dir_;
  std::optional<Connection> conn_;
  std::optional<TimeZone> zone_;
  ManualClock clock_;
};

// A cola at 1.50 under an operation id, with the tablet's figures.
Json cola(std::string op, std::int64_t quantity = 1) {
  // The total follows the quantity so that the figures agree with the catalogue: quantity 2 gives
  // 3.0.
  const double line = 1.5 * static_cast<double>(quantity);
  return {{"clientOpId", std::move(op)},
          {"productId", "cola"},
          {"quantity", quantity},
          {"unitPrice", 1.5},
          {"extrasTotal", 0},
          {"lineTotal", line}};
}

constexpr std::string_view kTabCItems = "SELECT COUNT(*) FROM tab_items WHERE tab_id = 'tab-c'";
constexpr std::string_view kOperations = "SELECT COUNT(*) FROM lan_operations";

// Follows one item into the three places a request writes to: the line itself, the replay record
// and the tab's time of last change.
TEST_F(AddingItems, StoresThePricedLineAndItsReplayRecord) {
  // In December London is on UTC, and the stored times are expected with the offset +00:00. The
  // same reading shows up in the line's created_at and in the tab's updated_at.
  clock_.set_system(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{9});
  Json item = cola("op-1", 2);
  // The stored line is expected to be named Cola, since the name comes from the catalogue and not
  // from the device.
  item["productName"] = "Fizzy";
  item["notes"] = "no ice";
  item["courseGroupSortOrder"] = 3;
  ASSERT_TRUE(add("tab-c", {item}));
  EXPECT_EQ(rows("SELECT tab_id, product_id, quantity, unit_price, extras_total, line_total, product_name, "
                 "notes, course_group_sort_order, discount_type, discount_amount, bill_id, is_printed, "
                 "is_deleted, created_at, price_tier, vat_percentage, applied_offer_id, retail_service_type "
                 "FROM tab_items WHERE tab_id = 'tab-c'"),
            parse(R"([["tab-c","cola",2,1.5,0.0,3.0,"Cola","no ice",3,"None",0.0,null,0,0,
                      "2026-12-15T09:00:00+00:00","Standard",0.0,null,null]])"));
  // The record keeps the request as the device sent it, with the name Fizzy, and not the priced
  // line. A retry can then be compared with what was sent, even after the catalogue has changed.
  EXPECT_EQ(rows("SELECT id, target_id, request_json, result_json FROM lan_operations"),
            Json::array({Json::array({"op-1", "tab-c", request_json_text(item), "null"})}));
  EXPECT_EQ(rows("SELECT updated_at FROM tabs WHERE id = 'tab-c'"),
            parse(R"([["2026-12-15T09:00:00+00:00"]])"));
}

// A replay must match the recorded request and its tab; then it succeeds without writing. Any
// difference is a refusal with 409, including one that changes only the kind of a number.
TEST_F(AddingItems, ReplaysAddNothingAndChangedReplaysAreRefused) {
  const Answer changed{409, std::string(kChangedReplayText)};
  ASSERT_TRUE(add("tab-c", {cola("op-1")}));

  Json reordered = parse(R"({"lineTotal":1.5,"extrasTotal":0,"unitPrice":1.5,"quantity":1,"productId":"cola",
                             "clientOpId":"op-1"})");
  // Equal in value to the first request but not in kind, so it counts as changed.
  Json fractional = cola("op-1");
  fractional["quantity"] = 1.0;
  Json other_quantity = cola("op-1", 2);
  struct Case {
    const char* what;
    std::string tab;
    std::vector<Json> items;
    std::optional<Answer> failure;
  };
  const Case cases[] = {
      {"the same item again", "tab-c", {cola("op-1")}, std::nullopt},
      {"the same item with its keys in another order", "tab-c", {reordered}, std::nullopt},
      {"quantity 1.0 instead of 1", "tab-c", {fractional}, changed},
      {"another quantity", "tab-c", {other_quantity}, changed},
      {"to another tab", "tab-a", {cola("op-1")}, changed},
      {"a new item, then the changed replay", "tab-c", {cola("op-2"), other_quantity}, changed},
  };
  for (const auto& c : cases) {
    auto done = add(c.tab, c.items);
    if (!c.failure) {
      EXPECT_TRUE(done) << c.what << ": " << done.error().text();
    } else {
      ASSERT_FALSE(done) << c.what;
      EXPECT_TRUE(done.error().is_refusal()) << c.what;
      expect_answer(done.error(), *c.failure, c.what);
    }
    // The counts stay at 1 in the accepted cases because nothing is written, and in the refused
    // ones because add rolls back. In the last case op-2 is a new item and still must not remain.
    EXPECT_EQ(count(kTabCItems), 1) << c.what;
    EXPECT_EQ(count(kOperations), 1) << c.what;
  }
}

// Works because the replay record is written right after its item and not at the end of the batch,
// so a later item with the same id finds it within the same transaction.
TEST_F(AddingItems, ABatchSeesItsOwnEarlierItems) {
  // An identical repeat inside one batch is added once...
  ASSERT_TRUE(add("tab-c", {cola("op-1"), cola("op-2"), cola("op-1")}));
  EXPECT_EQ(count(kTabCItems), 2);
  // ...a changed one fails the whole batch, earlier new items with it.
  auto done = add("tab-c", {cola("op-3"), cola("op-4"), cola("op-3", 2)});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), kChangedReplayText);
  EXPECT_EQ(count(kTabCItems), 2);
  EXPECT_EQ(count(kOperations), 2);
}

// A line with the tablet's figures for a unit price `unit`.
Json priced_line(std::string op, std::string product, double unit, std::int64_t quantity = 1) {
  return {{"clientOpId", std::move(op)},
          {"productId", std::move(product)},
          {"quantity", quantity},
          {"unitPrice", unit},
          {"extrasTotal", 0},
          {"lineTotal", unit * static_cast<double>(quantity)}};
}

// Guards what lines of a batch may share when they read the catalogue. Products, sizes and size
// options alternate, so a price kept under too coarse a key would land on the wrong line: coffee
// costs 2.0 Small, 2.4 Large and 2.2 Small with Soy.
TEST_F(AddingItems, EachLineOfABatchIsPricedFromItsOwnCatalogueRows) {
  Json small = priced_line("op-4", "coffee", 2.0);
  small["sizeName"] = "Small";
  Json large = priced_line("op-5", "coffee", 2.4);
  large["sizeName"] = "Large";
  Json soy = priced_line("op-6", "coffee", 2.2);
  soy["sizeName"] = "Small";
  soy["sizeOptionName"] = "Soy";
  ASSERT_TRUE(add("tab-c", {cola("op-1"), priced_line("op-2", "soup", 4.35), cola("op-3", 2), small, large,
                            soy, priced_line("op-7", "soup", 4.35, 3)}));
  // The last line is stored as 13.05, although 4.35 times 3 in doubles, which is what was sent,
  // falls one step below it. Small binary errors in the device's total are therefore accepted and
  // do not reach the row.
  EXPECT_EQ(
      rows("SELECT product_id, quantity, unit_price, line_total, size_name, size_option_name "
           "FROM tab_items WHERE tab_id = 'tab-c' ORDER BY rowid"),
      parse(R"([["cola",1,1.5,1.5,null,null],["soup",1,4.35,4.35,null,null],["cola",2,1.5,3.0,null,null],
                      ["coffee",1,2.0,2.0,"Small",null],["coffee",1,2.4,2.4,"Large",null],
                      ["coffee",1,2.2,2.2,"Small","Soy"],["soup",3,4.35,13.05,null,null]])"));

  // A line carrying another product's price, after lines that read both.
  Json large_at_small = large;
  large_at_small["clientOpId"] = "op-9";
  large_at_small["unitPrice"] = large_at_small["lineTotal"] = 2.0;
  for (const Json& wrong : {priced_line("op-8", "cola", 4.35), large_at_small}) {
    // The ids op-10 and op-11 can be used in both rounds, because the rollback in add leaves no
    // record of them.
    auto done = add("tab-c", {priced_line("op-10", "soup", 4.35), cola("op-11"), small, wrong});
    ASSERT_FALSE(done) << write_json(wrong);
    EXPECT_EQ(done.error().text(), kStalePricesText);
  }
  // Seven lines came from the first batch, and neither refused batch added to them.
  EXPECT_EQ(count(kTabCItems), 7);
}

// The neighbouring keys would expose a lookup in sorted keys that stops one place early or late,
// or that accepts a prefix as a match.
TEST_F(AddingItems, EveryKeyTheLineIsStoredFromIsFoundAmongKeysThatSortBesideIt) {
  Json soy = priced_line("op-1", "coffee", 2.2, 2);
  soy["sizeName"] = "Small";
  soy["sizeOptionName"] = "Soy";
  for (const char* key : {"categoryId", "courseGroupId", "courseGroupName", "notes"}) {
    soy[key] = std::string("the ") + key;
    // Keys one byte before, after and longer than the ones read.
    soy[std::string(key) + "x"] = "not this";
    // Drops the last character, so notes gets the neighbours note and notesx.
    soy[std::string(key).substr(0, std::string_view(key).size() - 1)] = "nor this";
  }
  soy["courseGroupSortOrder"] = 4;
  soy["discountType"] = "Fixed";
  // In byte order A sorts before the lower-case keys and ~ after them, which puts entries at both
  // ends of the object.
  soy["A"] = soy["~"] = "outside every key";
  ASSERT_TRUE(add("tab-c", {soy}));
  // The product name was not sent and comes from the catalogue, and a discount type without a
  // value is stored with the value 0.0.
  EXPECT_EQ(rows("SELECT product_id, quantity, unit_price, line_total, product_name, size_name, "
                 "size_option_name, category_id, course_group_id, course_group_name, "
                 "course_group_sort_order, notes, discount_type, discount_value, price_tier "
                 "FROM tab_items WHERE tab_id = 'tab-c'"),
            parse(R"([["coffee",2,2.2,4.4,"Coffee","Small","Soy","the categoryId","the courseGroupId",
                      "the courseGroupName",4,"the notes","Fixed",0.0,"Standard"]])"));
}

// Prices already read in a batch must not outlive a write that changes them. The colas are due at
// 1.50, 2.00 and 2.50 in turn, each insert raising the next, and the soup between them is
// unaffected.
TEST_F(AddingItems, ALaterLineSeesWhatATriggerOfAnEarlierOneChanged) {
  // Stands for a catalogue rule of the interface: each cola sold costs 0.50 more.
  ASSERT_TRUE(
      conn().execute("CREATE TRIGGER cola_rises AFTER INSERT ON tab_items WHEN NEW.product_id = 'cola' BEGIN "
                     "UPDATE products SET base_price = base_price + 0.5 WHERE id = 'cola'; END"));
  ASSERT_TRUE(add("tab-c", {priced_line("op-1", "cola", 1.5), priced_line("op-2", "cola", 2.0),
                            priced_line("op-3", "soup", 4.35), priced_line("op-4", "cola", 2.5)}));
  // The first cola is right at 3.00 and raises the price to 3.50, so the second one at 3.00 is
  // stale and the batch is undone.
  auto stale = add("tab-c", {priced_line("op-5", "cola", 3.0), priced_line("op-6", "cola", 3.0)});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), kStalePricesText);
  EXPECT_EQ(rows("SELECT unit_price FROM tab_items WHERE tab_id = 'tab-c' ORDER BY rowid"),
            parse("[[1.5],[2.0],[4.35],[2.5]]"));
}

// Requests written one after the other in one transaction share what they
// read of the catalogue; each case changes the price of a cola (1.50) in
// another way between two of them, and the later request must be priced at
// what the database holds then.
TEST_F(AddingItems, ALaterRequestSeesEveryChangeSinceAnEarlierOneRead) {
  auto other = Connection::open(dir_ / "epos.db");
  ASSERT_TRUE(other) << other.error();
  int op = 0;
  // A fresh id for each item keeps any of them from being taken as a replay, which would skip the
  // pricing under test.
  auto next_op = [&] { return "op-" + std::to_string(++op); };
  auto run = [&](std::string_view sql) {
    auto done = conn().execute_batch(sql);
    EXPECT_TRUE(done) << sql << ": " << done.error();
  };
  // Unlike add, this neither begins nor ends a transaction, so a case can decide what happens
  // between two requests.
  auto in_transaction = [&](const std::vector<Json>& items) {
    return add_items_in_transaction(conn(), "tab-c", items, clock_, *zone_);
  };
  struct Case {
    const char* what;
    std::function<void()> before;  // leaves a transaction open
    double price_then;
  };
  // In each case a first request makes the code read the catalogue, and what follows either leaves
  // the price alone or changes it by a different route: the same connection, another connection, a
  // full rollback, or a rollback to a savepoint. The last two take back a price that was already
  // read, so counting writes that only go forward would not be enough to notice them.
  const Case cases[] = {
      {"nothing else written",
       [&] {
         run("BEGIN IMMEDIATE");
         EXPECT_TRUE(in_transaction({priced_line(next_op(), "cola", 1.5)}));
       },
       1.5},
      {"another change of the same transaction",
       [&] {
         run("BEGIN IMMEDIATE");
         EXPECT_TRUE(in_transaction({priced_line(next_op(), "cola", 1.5)}));
         run("UPDATE products SET base_price = 2.0 WHERE id = 'cola'");
       },
       2.0},
      {"another connection's commit between two transactions",
       [&] {
         run("BEGIN IMMEDIATE");
         EXPECT_TRUE(in_transaction({priced_line(next_op(), "cola", 1.5)}));
         run("COMMIT");
         // The commit just before is needed, since SQLite allows one writer at a time and this
         // update could not run while the first transaction was open.
         EXPECT_TRUE(other->execute("UPDATE products SET base_price = 2.0 WHERE id = 'cola'"));
         run("BEGIN IMMEDIATE");
       },
       2.0},
      {"a rolled-back transaction that had raised the price",
       [&] {
         run("BEGIN IMMEDIATE; UPDATE products SET base_price = 2.0 WHERE id = 'cola'");
         EXPECT_TRUE(in_transaction({priced_line(next_op(), "cola", 2.0)}));
         run("ROLLBACK; BEGIN IMMEDIATE");
       },
       1.5},
      {"a request undone alone after its trigger raised the price it then read",
       [&] {
         run("CREATE TRIGGER soup_raises_cola AFTER INSERT ON tab_items WHEN NEW.product_id = 'soup' "
             "BEGIN UPDATE products SET base_price = 2.0 WHERE id = 'cola'; END");
         run("BEGIN IMMEDIATE; SAVEPOINT mutation");
         // The soup's trigger raises the cola to 2.0, and the cola in the same request reads that
         // price. Undoing the savepoint brings back 1.5 while the outer transaction stays open.
         EXPECT_TRUE(
             in_transaction({priced_line(next_op(), "soup", 4.35), priced_line(next_op(), "cola", 2.0)}));
         run("ROLLBACK TO mutation; RELEASE mutation; DROP TRIGGER soup_raises_cola");
       },
       1.5},
  };
  for (const auto& c : cases) {
    // Runs outside a transaction, so it commits at once and each case starts from 1.50 whatever
    // the one before it left.
    run("UPDATE products SET base_price = 1.5 WHERE id = 'cola'");
    c.before();
    // Picks the one of the two prices that does not hold now. Comparing with == is exact here, as
    // 1.5 and 2.0 have exact doubles.
    const double stale_price = c.price_then == 1.5 ? 2.0 : 1.5;
    // The outdated price goes first: if an old reading were still in use, this request would pass
    // and the right one would be refused. It has a single item, so its refusal leaves no earlier
    // item behind in the open transaction.
    auto stale = in_transaction({priced_line(next_op(), "cola", stale_price)});
    ASSERT_FALSE(stale) << c.what;
    EXPECT_EQ(stale.error().text(), kStalePricesText) << c.what;
    auto done = in_transaction({priced_line(next_op(), "cola", c.price_then)});
    EXPECT_TRUE(done) << c.what << ": " << (done ? "" : done.error().text());
    // Ends the transaction that the case left open, without which the next case could not begin
    // its own.
    run("COMMIT");
  }
}

TEST_F(AddingItems, AConnectionClosedInsideATransactionAfterARequest) {
  auto opened = Connection::open(dir_ / "epos.db");
  ASSERT_TRUE(opened) << opened.error();
  // Moved into an optional so that the test can destroy the connection at a chosen moment, in the
  // middle of its transaction.
  std::optional<Connection> closing(std::move(*opened));
  ASSERT_TRUE(closing->execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(add_items_in_transaction(*closing, "tab-c", {cola("op-1")}, clock_, *zone_));
  closing.reset();  // rolls the transaction back; nothing of the request stays
  EXPECT_EQ(count(kTabCItems), 0);
  // The same operation id counts as new, because its record went away with the rollback.
  ASSERT_TRUE(add("tab-c", {cola("op-1")}));
  EXPECT_EQ(count(kTabCItems), 1);
}

// The first reading a minute before a happy hour starts, every later one
// inside it.
class HappyHourStartsAfterTheFirstReading final : public Clock {
 public:
  // Steady time stands still; only the wall clock moves in this test.
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  std::chrono::system_clock::time_point system_now() const override {
    using namespace std::chrono;
    // The date is a Sunday in winter, when London time equals UTC, so 16:59 and 17:01 are also the
    // local times that the happy hour is judged by.
    const auto sunday = sys_days{year{2026} / 12 / 13};
    return sunday + (readings_++ == 0 ? hours{16} + minutes{59} : hours{17} + minutes{1});
  }

 private:
  // Mutable because the clock is read through a const method that still has to count its calls.
  mutable int readings_ = 0;
};

// Each line must take its own reading, and the first line must be priced on the very first one. A
// reading taken earlier for another purpose would move that line into the happy hour, where a
// burger costs 4.0, and its price of 5.0 would be refused.
TEST_F(AddingItems, EachLineOfABatchIsPricedAtTheTierOfItsOwnMoment) {
  const HappyHourStartsAfterTheFirstReading clock;
  ASSERT_TRUE(conn().execute("BEGIN IMMEDIATE"));
  // Called directly because add always passes the fixture's own clock.
  auto done = add_items_in_transaction(
      conn(), "tab-c", {priced_line("op-1", "burger", 5.0), priced_line("op-2", "burger", 4.0)}, clock,
      *zone_);
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_TRUE(conn().execute("COMMIT"));
  EXPECT_EQ(rows("SELECT unit_price, price_tier FROM tab_items WHERE tab_id = 'tab-c' ORDER BY rowid"),
            parse(R"([[5.0,"Standard"],[4.0,"HappyHour"]])"));
}

// The requests of one transaction at one moment share what the tier rests
// on, but each is priced at its own tab's flag and at what the settings hold
// when it runs.
TEST_F(AddingItems, RequestsOfOneTransactionAtOneMomentTakeTheirOwnTabsTier) {
  ASSERT_TRUE(conn().execute("UPDATE tabs SET use_event_pricing = 1 WHERE id = 'tab-a'"));
  struct Case {
    const char* tab;
    const char* before;
    double price;
    const char* tier;
  };
  // A burger costs 5.0 at Standard, 6.0 at Event and 4.0 at HappyHour. The override changes tab-c
  // at once, while tab-a stays at Event because its flag goes before the happy hour; deleting the
  // settings brings tab-c back to Standard.
  const Case cases[] = {
      {"tab-c", nullptr, 5.0, "Standard"},
      {"tab-a", nullptr, 6.0, "Event"},
      {"tab-c", nullptr, 5.0, "Standard"},
      {"tab-c", "INSERT INTO device_settings (key, value) VALUES ('happy_hour_override', 'on')", 4.0,
       "HappyHour"},
      {"tab-a", nullptr, 6.0, "Event"},
      {"tab-c", "DELETE FROM device_settings", 5.0, "Standard"},
  };
  ASSERT_TRUE(conn().execute("BEGIN IMMEDIATE"));
  int op = 0;
  for (const auto& c : cases) {
    // A null statement means that nothing is changed before this request.
    if (c.before != nullptr) {
      ASSERT_TRUE(conn().execute(c.before));
    }
    auto done = add_items_in_transaction(
        conn(), c.tab, {priced_line("op-" + std::to_string(++op), "burger", c.price)}, clock_, *zone_);
    EXPECT_TRUE(done) << c.tab << " at " << c.tier << ": " << (done ? "" : done.error().text());
  }
  ASSERT_TRUE(conn().execute("COMMIT"));
  // The expected rows are built from the cases in their order, which is also the order of the
  // inserts.
  Json expected = Json::array();
  for (const auto& c : cases) expected.push_back(Json::array({c.tab, c.price, c.tier}));
  EXPECT_EQ(
      rows("SELECT tab_id, unit_price, price_tier FROM tab_items WHERE product_id = 'burger' ORDER BY rowid"),
      expected);
}

// Items are handled one after another, each to its end, so the first bad one decides the answer
// even when a later one is bad in another way.
TEST_F(AddingItems, TheFirstFailureStopsTheRequestWithItsAnswerRule) {
  Json no_op = cola("op-x");
  no_op.erase("clientOpId");
  Json stale = cola("op-s");
  // One cent below the catalogue is enough to be refused as stale.
  stale["unitPrice"] = 1.49;
  Json bad_person = cola("op-p");
  bad_person["dinerId"] = 5;
  Json long_notes = cola("op-n");
  long_notes["notes"] = std::string(2001, 'n');
  Json paid_bill = cola("op-b");
  paid_bill["billId"] = "bill-2";
  struct Case {
    const char* what;
    std::vector<Json> items;
    Answer failure;
  };
  const Case cases[] = {
      {"no operation id, after a good item",
       {cola("op-1"), no_op},
       {400, std::string(kMissingOperationText)}},
      {"a stale price", {stale}, {409, std::string(kStalePricesText)}},
      {"a pricing refusal wins over a later bad person",
       {cola("op-1"), stale, bad_person},
       {409, std::string(kStalePricesText)}},
      {"a person that is not text", {bad_person}, {400, std::string(kPersonIdText)}},
      {"notes too long", {long_notes}, {400, "notes must not exceed 2000 characters"}},
      {"a paid bill", {paid_bill}, {409, "Conflict: this bill is already paid"}},
  };
  for (const auto& c : cases) {
    auto done = add("tab-a", c.items);
    ASSERT_FALSE(done) << c.what;
    EXPECT_TRUE(done.error().is_refusal()) << c.what;
    expect_answer(done.error(), c.failure, c.what);
    // Three lines were on the tab from the start. Neither they, nor the records, nor the tab's
    // updated_at may show a trace of the refused request.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tab_items WHERE tab_id = 'tab-a'"), 3) << c.what;
    EXPECT_EQ(count(kOperations), 0) << c.what;
    EXPECT_EQ(rows("SELECT updated_at FROM tabs WHERE id = 'tab-a'")[0][0], "2026-01-01T12:05:00+00:00");
  }
}

// A damaged record cannot tell whether the retry is unchanged, so the request ends as a 500 rather
// than as a refusal. The device gets the general text, while the position of the parse error stays
// in the failure's own text.
TEST_F(AddingItems, AStoredRecordThatIsNotJsonIsAFailureOfTheHost) {
  ASSERT_TRUE(conn().execute("INSERT INTO lan_operations VALUES ('op-1', 'tab-c', '{\"a\":', 'null')"));
  // The stored request equals the one sent below, so the broken result column alone is to blame
  // here. Both columns must therefore parse before a replay is accepted.
  ASSERT_TRUE(conn().execute("INSERT INTO lan_operations VALUES ('op-2', 'tab-c', ?, 'nul')",
                             {request_json_text(cola("op-2"))}));
  for (const char* op : {"op-1", "op-2"}) {
    auto done = add("tab-c", {cola(op)});
    ASSERT_FALSE(done) << op;
    EXPECT_FALSE(done.error().is_refusal()) << op;
    expect_answer(done.error(), {500, std::string(kSaveFailedText)}, op);
    EXPECT_NE(done.error().text().find(" at line 1 column "), std::string::npos) << done.error().text();
  }
}

// Gives the person as JSON text, or nothing when neither key names one. A dinerId goes before a
// billId, a null dinerId counts as absent, and an id that is not on this tab is refused instead of
// being ignored.
TEST_F(AddingItems, WhoTheItemIsFor) {
  struct Case {
    const char* what;
    const char* keys;
    std::optional<std::string> diner;
    const char* error;
  };
  const Case cases[] = {
      {"nobody", R"({})", std::nullopt, nullptr},
      {"a diner of the tab", R"({"dinerId":"d1"})", R"({"id":"d1","name":"Bo"})", nullptr},
      {"the diner wins over the bill", R"({"dinerId":"d1","billId":"bill-1"})", R"({"id":"d1","name":"Bo"})",
       nullptr},
      {"a null diner falls back to the bill", R"({"dinerId":null,"billId":"bill-1"})",
       R"({"allergies":[],"id":"bill-1","name":"Bill 1"})", nullptr},
      {"a bill as the person", R"({"billId":"bill-1"})", R"({"allergies":[],"id":"bill-1","name":"Bill 1"})",
       nullptr},
      {"a number", R"({"dinerId":5})", std::nullopt, "Invalid: person identifier"},
      {"a bill id that is not text", R"({"billId":true})", std::nullopt, "Invalid: person identifier"},
      {"a bill of another tab", R"({"billId":"bill-3"})", std::nullopt,
       "Invalid: this bill is not on the table. Reopen the table before ordering."},
      {"an unknown diner", R"({"dinerId":"d9"})", std::nullopt,
       "Invalid: this bill is not on the table. Reopen the table before ordering."},
  };
  for (const auto& c : cases) {
    auto diner = resolve_item_diner(conn(), "tab-a", parse(c.keys));
    if (c.error) {
      ASSERT_FALSE(diner) << c.what;
      EXPECT_TRUE(diner.error().is_refusal()) << c.what;
      EXPECT_EQ(diner.error().status(), 400u) << c.what;
      EXPECT_EQ(diner.error().text(), c.error) << c.what;
    } else {
      ASSERT_TRUE(diner) << c.what << ": " << diner.error().text();
      EXPECT_EQ(*diner, c.diner) << c.what;
    }
  }

  // This is well-formed JSON, but one object instead of a list. It comes from the database and not
  // from the device, so it is a failure of the host and not a refusal, and its text still gives a
  // position.
  ASSERT_TRUE(conn().execute("UPDATE tabs SET diners_json = '{\"id\":\"d1\"}' WHERE id = 'tab-a'"));
  auto broken = resolve_item_diner(conn(), "tab-a", parse(R"({"dinerId":"d1"})"));
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().is_refusal());
  EXPECT_NE(broken.error().text().find("at line 1 column"), std::string::npos) << broken.error().text();
}

// Calls the insert directly, without the pricing step, so that these figures reach its own checks
// instead of being refused earlier as stale.
TEST_F(AddingItems, FieldChecksOnTheStoredCopy) {
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& text, int n) {
    std::string all;
    for (int i = 0; i < n; ++i) all += text;
    return all;
  };
  // Every check is a refusal 400 but the bill's, 404.
  struct Case {
    const char* what;
    Json keys;
    const char* error;
    unsigned status = 400;
  };
  // Text limits count characters, unlike the operation id's limit in bytes: 500 é take 1000 bytes
  // and pass. Where two fields are wrong the quantity is reported first. The bill is checked here
  // even when a dinerId is given, and with 404 where finding the person answers 400.
  const Case cases[] = {
      {"quantity 0", {{"quantity", 0}}, "quantity must be greater than 0"},
      {"a negative unit price", {{"unitPrice", -0.01}}, "unitPrice must not be negative"},
      {"a negative discount", {{"discountValue", -1}}, "discountValue must not be negative"},
      {"500 characters of name", {{"productName", repeat(e_acute, 500)}}, nullptr},
      {"501 characters of name",
       {{"productName", repeat(e_acute, 501)}},
       "productName must not exceed 500 characters"},
      {"2000 characters of notes", {{"notes", repeat(e_acute, 2000)}}, nullptr},
      {"2001 characters of notes", {{"notes", repeat("n", 2001)}}, "notes must not exceed 2000 characters"},
      {"quantity before unit price",
       {{"quantity", -1}, {"unitPrice", -1}},
       "quantity must be greater than 0"},
      {"an unknown bill", {{"billId", "bill-3"}, {"dinerId", "d1"}}, "Not found: bill on this tab", 404},
  };
  for (const auto& c : cases) {
    Json priced = {{"productId", "cola"}, {"quantity", 1}, {"unitPrice", 1.5}, {"lineTotal", 1.5}};
    // The case's keys replace those of the valid base line, so what the case names is the only
    // thing that can be wrong.
    priced.update(c.keys);
    auto done = insert_tab_item(conn(), "tab-a", priced, clock_);
    if (c.error) {
      ASSERT_FALSE(done) << c.what;
      EXPECT_TRUE(done.error().is_refusal()) << c.what;
      EXPECT_EQ(done.error().status(), c.status) << c.what;
      EXPECT_EQ(done.error().text(), c.error) << c.what;
    } else {
      EXPECT_TRUE(done) << c.what << ": " << done.error().text();
    }
  }
}

// Covers values that are settled when the line is written, after pricing: the tier of an event
// tab, the range of the VAT rate, the discount amount and the retail type of the product.
TEST_F(AddingItems, WhatTheTillDecidesOnTheStoredLine) {
  ASSERT_TRUE(conn().execute("UPDATE tabs SET use_event_pricing = 1 WHERE id = 'tab-a'"));
  ASSERT_TRUE(conn().execute("UPDATE tabs SET use_event_pricing = 2 WHERE id = 'tab-c'"));
  ASSERT_TRUE(conn().execute("UPDATE products SET retail_service_type = 'Retail' WHERE id = 'chips'"));
  struct Case {
    const char* what;
    const char* tab;
    Json priced;
    const char* stored;
  };
  // A flag of exactly 1 makes an event tab, and 2 leaves the priced tier alone. VAT is held
  // between 0 and 100 rather than refused, so 150 is stored as 100 and -5 as 0. Half of 4.35 is
  // 2.175 and is stored as 2.18. The retail product loses both the type and the value of its
  // discount.
  const Case cases[] = {
      {"an event tab stores Event",
       "tab-a",
       {{"priceTier", "HappyHour"}},
       R"(["Event",0.0,"None",0.0,0.0,null])"},
      {"flag 2 keeps the priced tier",
       "tab-c",
       {{"priceTier", "HappyHour"}},
       R"(["HappyHour",0.0,"None",0.0,0.0,null])"},
      {"VAT above 100", "tab-c", {{"vatPercentage", 150}}, R"(["Standard",100.0,"None",0.0,0.0,null])"},
      {"VAT below 0", "tab-c", {{"vatPercentage", -5}}, R"(["Standard",0.0,"None",0.0,0.0,null])"},
      {"a percentage discount",
       "tab-c",
       {{"discountType", "Percentage"}, {"discountValue", 50}, {"lineTotal", 4.35}},
       R"(["Standard",0.0,"Percentage",50.0,2.18,null])"},
      {"a retail product never keeps a discount",
       "tab-c",
       {{"productId", "chips"}, {"discountType", "Fixed"}, {"discountValue", 1}},
       R"(["Standard",0.0,"None",0.0,0.0,"Retail"])"},
  };
  for (const auto& c : cases) {
    // Leaves the line under test as the only row, so that reading row 0 below finds it without a
    // filter.
    ASSERT_TRUE(conn().execute("DELETE FROM tab_items"));
    Json priced = {{"productId", "cola"}, {"quantity", 1}, {"unitPrice", 4.35}, {"lineTotal", 4.35}};
    priced.update(c.priced);
    auto done = insert_tab_item(conn(), c.tab, priced, clock_);
    ASSERT_TRUE(done) << c.what << ": " << done.error().text();
    EXPECT_EQ(rows("SELECT price_tier, vat_percentage, discount_type, discount_value, discount_amount, "
                   "retail_service_type FROM tab_items")[0],
              parse(c.stored))
        << c.what;
  }
}

TEST_F(AddingItems, ChildrenFollowTheirParentInOrder) {
  // The selections carry no prices, so the till has to find them. The total adds up as 8 + 6.3 =
  // 14.3.
  const Json meal = parse(R"({"clientOpId":"op-m","productId":"meal","quantity":1,
      "mealDealSelections":[
        {"slotName":"Main","productName":"Burger","extras":[{"name":"Cheese"},{"name":"Ketchup"}]},
        {"slotName":"Side","productName":"Chips"},
        {"slotName":"Drink","productName":"Cola"}],
      "unitPrice":8,"extrasTotal":6.3,"lineTotal":14.3})");
  // The total covers both wraps: (6 + 2.7) * 2 = 17.4. The name "?" of the side is replaced by the
  // catalogue's name, Fries.
  const Json wrap = parse(R"({"clientOpId":"op-w","productId":"wrap","quantity":2,"extras":[],
      "comboUpsell":{"name":"Make it a meal","items":[
        {"slotName":"Drink","productName":"Cola"},
        {"slotName":"Side","productName":"?","extras":[{"name":"Vinegar","quantity":1}]}]},
      "unitPrice":6,"extrasTotal":2.7,"lineTotal":17.4})");
  // The order of the writes, as triggers see them.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    CREATE TEMP TABLE writes (n INTEGER PRIMARY KEY, what TEXT);
    CREATE TEMP TRIGGER w1 AFTER INSERT ON tab_items BEGIN INSERT INTO writes (what) VALUES ('item ' || NEW.product_id); END;
    CREATE TEMP TRIGGER w2 AFTER INSERT ON tab_meal_deal_selections BEGIN INSERT INTO writes (what) VALUES ('selection ' || NEW.slot_name); END;
    CREATE TEMP TRIGGER w3 AFTER INSERT ON tab_meal_deal_selection_extras BEGIN INSERT INTO writes (what) VALUES ('selection extra ' || NEW.name); END;
    CREATE TEMP TRIGGER w4 AFTER INSERT ON tab_combo_upsells BEGIN INSERT INTO writes (what) VALUES ('combo ' || NEW.name); END;
    CREATE TEMP TRIGGER w5 AFTER INSERT ON tab_combo_upsell_items BEGIN INSERT INTO writes (what) VALUES ('combo item ' || NEW.slot_name); END;
    CREATE TEMP TRIGGER w6 AFTER INSERT ON tab_combo_upsell_item_extras BEGIN INSERT INTO writes (what) VALUES ('combo extra ' || NEW.name); END;
    CREATE TEMP TRIGGER w7 AFTER INSERT ON lan_operations BEGIN INSERT INTO writes (what) VALUES ('record ' || NEW.id); END;
  )sql"));
  ASSERT_TRUE(add("tab-c", {meal, wrap}));
  // Children are written depth first: the extras of a selection come before the next selection.
  // The replay record closes each item before the next one starts, so a record is never written
  // ahead of the rows it stands for.
  EXPECT_EQ(rows("SELECT what FROM writes ORDER BY n"),
            parse(R"([["item meal"],["selection Main"],["selection extra Cheese"],["selection extra Ketchup"],
                      ["selection Side"],["selection Drink"],["record op-m"],["item wrap"],
                      ["combo Make it a meal"],["combo item Drink"],["combo item Side"],["combo extra Vinegar"],
                      ["record op-w"]])"));
  // A selection's price includes its extras: the burger's 4.8 holds 1.0 for cheese and 0.8 for
  // ketchup, and with 1.5 for the chips that makes the meal's 6.3. The inner ordered query gives
  // group_concat the extras in the order they were inserted. Sort orders start at 1.
  EXPECT_EQ(
      rows("SELECT s.slot_name, s.product_name, s.price, s.sort_order, s.product_id, "
           "(SELECT group_concat(name || ':' || price, ',') FROM (SELECT name, price FROM "
           "tab_meal_deal_selection_extras e WHERE e.tab_meal_deal_selection_id = s.id ORDER BY e.rowid)) "
           "FROM tab_meal_deal_selections s JOIN tab_items t ON t.id = s.tab_item_id "
           "WHERE t.tab_id = 'tab-c' ORDER BY s.rowid"),
      parse(R"([["Main","Burger",4.8,1,"burger","Cheese:1.0,Ketchup:0.8"],
                      ["Side","Chips",1.5,2,"chips",null],["Drink","Cola",0.0,3,"cola",null]])"));
  // Here the combo's price leaves its extras out: 2.5 for the combo and 0.2 for the vinegar make
  // the wrap's extras total of 2.7.
  EXPECT_EQ(rows("SELECT c.name, c.price, i.slot_name, i.product_name, i.sort_order, i.product_id, "
                 "(SELECT group_concat(x.name || ':' || x.price || 'x' || x.quantity || ':' || x.is_free) "
                 "FROM tab_combo_upsell_item_extras x WHERE x.tab_combo_upsell_item_id = i.id) "
                 "FROM tab_combo_upsells c JOIN tab_combo_upsell_items i ON i.tab_combo_upsell_id = c.id "
                 "JOIN tab_items t ON t.id = c.tab_item_id WHERE t.tab_id = 'tab-c' ORDER BY i.rowid"),
            parse(R"([["Make it a meal",2.5,"Drink","Cola",1,"cola",null],
                      ["Make it a meal",2.5,"Side","Fries",2,"chips","Vinegar:0.2x1:0"]])"));
  EXPECT_EQ(
      rows("SELECT product_name, unit_price, extras_total, line_total FROM tab_items WHERE tab_id = 'tab-c' "
           "ORDER BY product_name"),
      parse(R"([["Meal deal",8.0,6.3,14.3],["Wrap",6.0,2.7,17.4]])"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tab_item_extras"), 2);  // only the venue's own
}

}  // namespace
}  // namespace tavolin::server
