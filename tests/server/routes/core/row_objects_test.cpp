/*
 * Checks the helpers that turn query rows and JSON texts into objects and id lists. Rows are built
 * in memory, so no database is opened, and tables of input and expected output drive the parsing
 * and conversion checks. Error texts are compared whole, positions included, so a changed wording
 * or column number fails here. The local collect_select_rows is a stricter counterpart of
 * row_to_json_object: it keeps column names and flag integers as they are and fails on an infinite
 * REAL, where the other camel-cases keys, turns flags into booleans and gives null.
 */
#include "server/routes/core/row_objects.h"

#include "common/propagate.h"
#include "common/sql_params.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace tavolin::server {
namespace {

// The rows of a free-form query as objects keyed by the column names exactly
// as the query gives them, values through sql_value_to_json (by storage
// class). The first column that fails fails the whole collection.
std::expected<std::vector<Json>, std::string> collect_select_rows(const Rows& rows) {
  std::vector<Json> objects;
  objects.reserve(rows.size());
  for (const Row& row : rows) {
    Json object = Json::object();
    for (std::size_t i = 0; i < row.size(); ++i) {
      auto value = sql_value_to_json(row.values()[i], row.names()[i], static_cast<int>(i));
      // An error leaves the function here, so the objects built for earlier rows are dropped and
      // the caller gets no partial list.
      RETURN_IF_ERROR(value);
      // Assigning through the key lets a later column of the same name replace an earlier one: a =
      // 1 followed by a = 2 leaves {"a":2}.
      object[row.names()[i]] = std::move(*value);
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

TEST(ParseStringList, ReadsOnlyAWholeArrayOfTexts) {
  struct Case {
    const char* text;
    std::vector<std::string> texts;
    // Null marks a text that must parse, and texts then holds the expected result.
    const char* error;
  };
  // Columns count from 1 and name the last character read: in ["a",1] the 1 is the sixth
  // character, and a bare null is reported at 4, its last letter. A map is refused at column 0,
  // before its brace counts as read.
  const Case cases[] = {
      {"[]", {}, nullptr},
      {"  [\"a\", \"b\"]\n ", {"a", "b"}, nullptr},
      {"[\"a\",1]", {}, "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"[\"a\"] x", {}, "trailing characters at line 1 column 7"},
      {"", {}, "EOF while parsing a value at line 1 column 0"},
      {"null", {}, "invalid type: null, expected a sequence at line 1 column 4"},
      {"{\"a\":[]}", {}, "invalid type: map, expected a sequence at line 1 column 0"},
      {"[null]", {}, "invalid type: null, expected a string at line 1 column 5"},
      {"[\"a\",]", {}, "trailing comma at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto texts = parse_string_list(c.text);
    if (!c.error) {
      ASSERT_TRUE(texts) << c.text << ": " << texts.error();
      EXPECT_EQ(*texts, c.texts);
    } else {
      ASSERT_FALSE(texts) << c.text;
      EXPECT_EQ(texts.error(), c.error) << c.text;
    }
  }
}

TEST(ParseJsonArray, ReadsAnyElements) {
  // A key given twice keeps its last value, so d1 gives way to d2.
  auto values = parse_json_array(R"([{"id":"d1","id":"d2"}])");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ(write_json((*values)[0]), R"({"id":"d2"})");

  values = parse_json_array(R"([1.5, "x", null])");
  ASSERT_TRUE(values);
  EXPECT_EQ(write_json(Json(*values)), R"([1.5,"x",null])");

  struct Case {
    std::string text;
    const char* error;
  };
  // A wrong string is reported at its closing quote, column 3 for "x". The 128 nested arrays fail
  // on the 128th opening bracket, before a closing one is read.
  const Case failures[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected a sequence at line 1 column 3"},
      {"[1] [", "trailing characters at line 1 column 5"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : failures) {
    auto failed = parse_json_array(c.text);
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error(), c.error);
  }
  // One level less still parses, which pins the nesting limit from both sides: 127 passes and 128
  // fails.
  EXPECT_TRUE(parse_json_array(std::string(127, '[') + std::string(127, ']')));
}

// Builds a row without a statement. Names and values pair up by position, so both lists need the
// same length.
Row row_of(std::vector<std::string> names, std::vector<SqlValue> values) {
  return Row(std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(values));
}

TEST(CamelCaseKey, DropsUnderscoresAndUpperCasesWhatFollows) {
  struct Case {
    const char* column;
    const char* key;
  };
  // An underscore goes and the character after it is upper-cased, while other letters keep their
  // case, so IS_X becomes ISX. A digit has no upper case: line_2_total gives line2Total, its T
  // raised by the second underscore. Upper-casing is not limited to ASCII and can lengthen the
  // text, as ß becoming SS shows.
  const Case cases[] = {
      {"tab_item_id", "tabItemId"},
      {"is_deleted", "isDeleted"},
      {"line_2_total", "line2Total"},
      {"a__b", "aB"},
      {"_x", "X"},
      {"x_", "x"},
      {"", ""},
      {"COUNT(*)", "COUNT(*)"},
      {"IS_X", "ISX"},
      {"a_\xc3\xa9t\xc3\xa9", "a\xc3\x89t\xc3\xa9"},  // é → É
      {"gro_\xc3\x9f", "groSS"},                      // ß → SS
  };
  for (const auto& c : cases) EXPECT_EQ(camel_case_key(c.column), c.key) << c.column;
}

TEST(RowToJsonObject, ConvertsFlagsDinersAndStorageClasses) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* column;
    SqlValue value;
    const char* object;
  };
  // The prefixes is_ and has_ mark a flag, as do some whole names such as manual_z_only. The
  // prefix match is case-sensitive and needs the underscore, so isx and IS_X keep the number 1.
  // For a flag, NULL and 0 give false and another integer gives true, but text and REAL pass
  // through unchanged. A diner column loses its _json suffix and its text is parsed, so the text
  // [] becomes an array and not a string.
  const Case cases[] = {
      {"is_active", std::monostate{}, R"({"isActive":false})"},
      {"is_active", std::int64_t{2}, R"({"isActive":true})"},
      {"is_active", std::string("yes"), R"({"isActive":"yes"})"},
      {"is_active", 1.0, R"({"isActive":1.0})"},
      {"has_x", std::int64_t{0}, R"({"hasX":false})"},
      {"is_", std::int64_t{1}, R"({"is":true})"},
      {"isx", std::int64_t{1}, R"({"isx":1})"},
      {"IS_X", std::int64_t{1}, R"({"ISX":1})"},
      {"manual_z_only", std::int64_t{1}, R"({"manualZOnly":true})"},
      {"audit_trail_visible_to_staff", std::monostate{}, R"({"auditTrailVisibleToStaff":false})"},
      {"use_event_pricing", std::int64_t{1}, R"({"useEventPricing":1})"},
      {"line_total", 12.5, R"({"lineTotal":12.5})"},
      {"line_total", inf, R"({"lineTotal":null})"},
      {"created_at", std::string("2026"), R"({"createdAt":"2026"})"},
      {"name", std::string("\xff"), R"({"name":null})"},
      {"photo", std::vector<std::uint8_t>{1, 2}, R"({"photo":null})"},
      {"diners_json", std::monostate{}, R"({"diners":null})"},
      {"diners_json", std::string("[]"), R"({"diners":[]})"},
      {"diners_json", std::string("\"x\""), R"({"diners":"x"})"},
      {"diner_json", std::string(R"( {"id":"d1"} )"), R"({"diner":{"id":"d1"}})"},
  };
  for (const auto& c : cases) {
    auto object = row_to_json_object(row_of({c.column}, {c.value}));
    ASSERT_TRUE(object) << c.column << ": " << object.error();
    EXPECT_EQ(write_json(*object), c.object) << c.column;
  }
  // Both columns end up under the key isX, and the later one replaces the true that is_x gave.
  auto later_wins = row_to_json_object(row_of({"is_x", "isX"}, {std::int64_t{1}, std::string("later")}));
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(write_json(*later_wins), R"({"isX":"later"})");
}

TEST(RowToJsonObject, RefusesUnreadableDinerTextsUnlessAskedForNull) {
  struct Case {
    const char* column;
    SqlValue value;
    const char* error;
  };
  // The last case holds a quote followed by the byte FF, hence index 1 in its message. The integer
  // case shows that a diner column must hold text, even though 5 would be valid JSON.
  const Case cases[] = {
      {"diners_json", std::string("abc"),
       "Failed to decode diners_json as JSON: expected value at line 1 column 1"},
      {"diner_json", std::int64_t{5},
       "Failed to decode diner_json as TEXT: mismatched types; the stored value is INTEGER"},
      {"diner_json", std::string("\"\xff\""),
       "Failed to decode diner_json as TEXT: error occurred while decoding column 1: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    // The id in front puts the diner column at index 1, the column number that the UTF-8 message
    // reports.
    auto row = row_of({"id", c.column}, {std::string("r"), c.value});
    auto refused = row_to_json_object(row);
    ASSERT_FALSE(refused) << c.column;
    EXPECT_EQ(refused.error(), c.error);
    // The same row converts when null is asked for: the diner key stays present with a null value
    // and the other columns survive.
    auto lenient = row_to_json_object(row, DinerText::as_null);
    ASSERT_TRUE(lenient);
    EXPECT_TRUE(lenient->contains("id"));
    EXPECT_TRUE((*lenient)[std::string(c.column) == "diner_json" ? "diner" : "diners"].is_null());
  }
}

TEST(IdLists, PickTextsAndBuildInLists) {
  const std::vector<Json> values = {Json{{"id", "a"}}, Json{{"id", 1}}, Json::object(), Json("x"),
                                    Json{{"id", "a"}}};
  // Duplicates and order are kept. The number 1, the object without an id and the bare string are
  // skipped without an error.
  EXPECT_EQ(collect_ids(values), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(collect_string_ids(Json::parse(R"(["a",1,null,"b",{}])")), (std::vector<std::string>{"a", "b"}));
  // A value that is not an array counts as an empty list, even when it is a string itself.
  EXPECT_TRUE(collect_string_ids(Json("a")).empty());
  // No ids still gives a valid JSON array text, so the parameter can be bound without a special
  // case for an empty list.
  EXPECT_EQ(id_list_param({}), SqlValue(std::string("[]")));
  EXPECT_EQ(id_list_param({"a", "b\"c", "\xC3\xA9"}),
            SqlValue(std::string("[\"a\",\"b\\\"c\",\"\xC3\xA9\"]")));

  Json diners = Json::parse(R"([{"id":"5"},{"id":5},"5",{"name":"x"},{"id":"5","n":2}])");
  // Removes each object whose id is the string "5", here the first and the last. The number 5 and
  // the bare string "5" are different values and stay.
  remove_by_id(diners, "5");
  EXPECT_EQ(write_json(diners), R"([{"id":5},"5",{"name":"x"}])");
}

TEST(AttachChildren, GivesEachGroupToOneParent) {
  GroupMap groups;
  // Groups by the text under p. An empty string is a group of its own, but c3 with a number and c4
  // without the key join no group and are dropped.
  group_by(groups,
           {Json{{"id", "c1"}, {"p", "p"}}, Json{{"id", "c2"}, {"p", ""}}, Json{{"id", "c3"}, {"p", 1}},
            Json{{"id", "c4"}}},
           "p");
  // A group moves to the first parent with its id, so the second p gets an empty array and not a
  // copy. A parent without an id counts as having the empty id and takes c2. A value that is not
  // an object passes through untouched.
  auto parents =
      attach_children({Json{{"id", "p"}}, Json{{"id", "p"}}, Json{{"name", "no id"}}, Json("not an object")},
                      groups, "children");
  EXPECT_EQ(write_json(Json(parents)),
            R"([{"children":[{"id":"c1","p":"p"}],"id":"p"},{"children":[],"id":"p"},)"
            R"({"children":[{"id":"c2","p":""}],"name":"no id"},"not an object"])");
  // Attaching takes the groups out of the map, so it cannot serve a second call.
  EXPECT_TRUE(groups.empty());
}

TEST(RowSets, CollectIdsFilterSizesAndSelectRows) {
  Rows sizes(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id", "name"}));
  sizes.push_back({std::string("s1"), std::string("Large")});
  sizes.push_back({std::string("s2"), std::string("")});
  sizes.push_back({std::string("s1"), std::string("Small")});
  std::set<std::string> ids;
  // The ids go into a set, so s1, present in two rows, is counted once.
  ASSERT_TRUE(collect_row_ids(sizes, ids));
  EXPECT_EQ(ids, (std::set<std::string>{"s1", "s2"}));

  auto large = filter_size_rows(sizes, Json{{"sizeName", "Large"}});
  ASSERT_TRUE(large);
  ASSERT_EQ(large->size(), 1u);
  EXPECT_EQ((*large)[0].get_text("id").value_or(""), "s1");
  // A sizeName that is not a string is compared as an empty name, which selects s2 and not every
  // row.
  auto unnamed = filter_size_rows(sizes, Json{{"sizeName", 3}});
  ASSERT_TRUE(unnamed);
  ASSERT_EQ(unnamed->size(), 1u);
  EXPECT_EQ((*unnamed)[0].get_text("id").value_or(""), "s2");

  // The flag column is_x keeps both its name and its number here, unlike in row_to_json_object.
  Rows same_name(
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "a", "is_x"}));
  same_name.push_back({std::int64_t{1}, std::int64_t{2}, std::int64_t{1}});
  auto objects = collect_select_rows(same_name);
  ASSERT_TRUE(objects);
  EXPECT_EQ(write_json(Json(*objects)), R"([{"a":2,"is_x":1}])");
  Rows infinite(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"v"}));
  // An infinite REAL fails the whole collection, where row_to_json_object writes null.
  infinite.push_back({std::numeric_limits<double>::infinity()});
  auto refused = collect_select_rows(infinite);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to decode v as finite REAL");
}

}  // namespace
}  // namespace tavolin::server
