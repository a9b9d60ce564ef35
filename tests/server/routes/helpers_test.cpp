/*
 * Pins down two readers of JSON arrays, one for texts and one for any elements: what they return,
 * and the exact error text with its position for input they refuse.
 */
#include "server/routes/helpers.h"

#include <gtest/gtest.h>

namespace tavolin::server {
namespace {

TEST(ParseStringList, ReadsOnlyAWholeArrayOfTexts) {
  // A null error marks a case that must succeed; texts is compared only then.
  struct Case { const char* text; std::vector<std::string> texts; const char* error; };
  // Columns count from 1: in ["a",1] the 1 is the sixth character. An object in place of the array
  // is reported at column 0, but null at column 4, its last letter.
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
  // A key given twice is no error: the later value, d2, replaces the first.
  auto values = parse_json_array(R"([{"id":"d1","id":"d2"}])");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ(write_json((*values)[0]), R"({"id":"d2"})");

  values = parse_json_array(R"([1.5, "x", null])");
  ASSERT_TRUE(values);
  EXPECT_EQ(write_json(Json(*values)), R"([1.5,"x",null])");

  struct Case { std::string text; const char* error; };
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
  // The deepest nesting accepted is 127 arrays; the case above with 128 is refused at its 128th
  // bracket.
  EXPECT_TRUE(parse_json_array(std::string(127, '[') + std::string(127, ']')));
}

}  // namespace
}  // namespace tavolin::server
