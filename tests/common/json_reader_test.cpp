/*
 * Checks the JSON reader through parse_json, which takes a whole text, and through JsonReader,
 * which reads, skips or maps one value at a time. Most tests are tables that pair a text with the
 * value or the exact error message expected, so wording and position are part of what is held. The
 * nesting limit is tested on both the reading and the skipping path, which must agree. The last
 * tests cover error messages that name the member at fault and records read through a list of
 * known fields.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tavolin {
namespace {

// nested(2) gives [[]], so the depth equals the number of opening brackets and the limit is met at
// the column of the bracket that exceeds it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, RefusesMalformedTextWithItsPosition) {
  struct Case {
    std::string text;
    const char* error;
  };
  // A column counts the bytes read on the line up to and including the offending one, so empty
  // text fails at column 0 and {"a" 1} at column 6, where the 1 stands. A newline starts the next
  // line at column 0. A trailing comma is reported at the closing bracket after it, which is why
  // [1,] gives column 4. In the last row six bytes open two levels, and the 126th bracket after
  // them is level 128 at column 132.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[trux]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e309", "number out of range at line 1 column 5"},
      {"-1.5e400", "number out of range at line 1 column 8"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"[{\"a\":" + nested(126) + "}]", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    // Asserted rather than expected, because error() may be read only when there is no value.
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().describe(), c.error) << c.text;
    EXPECT_EQ(value.error().kind, JsonErrorKind::syntax) << c.text;
  }
}

TEST(ParseJson, StringEscapesAndSurrogates) {
  struct Case {
    std::string text;
    // Holds the decoded string when ok is true and the error message otherwise.
    std::string value_or_error;
    bool ok;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t", true},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC", true},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", true},
      {R"("\u0000")", std::string(1, '\0'), true},
      {"\"\xC3\xA9\"", "\xC3\xA9", true},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7", false},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", false},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8", false},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9", false},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8", false},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7", false},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6", false},
      {R"("\u12G4")", "invalid escape at line 1 column 7", false},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3", false},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5", false},  // raw surrogate
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3", false},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    if (c.ok) {
      ASSERT_TRUE(value) << c.text << ": " << value.error().describe();
      EXPECT_EQ(value->get<std::string>(), c.value_or_error) << c.text;
    } else {
      ASSERT_FALSE(value) << c.text;
      EXPECT_EQ(value.error().describe(), c.value_or_error) << c.text;
    }
  }
}

TEST(ParseJson, NumbersKeepIntegersThatFit) {
  struct Case {
    const char* text;
    Json expected;
  };
  // Integers stay integers from the lowest signed to the highest unsigned 64-bit value, and one
  // step beyond either end becomes a double. -0 becomes a double too, since an integer has no
  // negative zero. A number too small for a double becomes zero with its sign kept, whereas one
  // too large is an error.
  const Case cases[] = {
      {"0", Json(0u)},
      {"18446744073709551615", Json(18446744073709551615ull)},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Json(-9223372036854775809.0)},
      {"-3", Json(std::int64_t{-3})},
      {"-0", Json(-0.0)},
      {"3.0", Json(3.0)},
      {"1E2", Json(100.0)},
      {"0.1", Json(0.1)},
      {"1e-400", Json(0.0)},
      {"-1e-400", Json(-0.0)},
      {"1e-99999999999", Json(0.0)},
      {"1.7976931348623157e308", Json(1.7976931348623157e308)},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().describe();
    // Plain equality would take 3 and 3.0 for the same value, so the comparison must also tell the
    // kind of number.
    EXPECT_TRUE(json_identical(*value, c.expected)) << c.text << " gave " << value->dump();
  }
}

TEST(ParseJson, ObjectsSortKeysAndKeepTheLastOfARepeatedKey) {
  auto value = parse_json(" {\"b\":[1,{\"x\":null}],\"a\":true,\"b\":\"again\",\"\\u0063\":false} \r\n\t");
  ASSERT_TRUE(value) << value.error().describe();
  EXPECT_EQ(write_json(*value), R"({"a":true,"b":"again","c":false})");
}

TEST(ParseJson, TellsWhereAKeyWasGivenTwice) {
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> repeated;
  };
  // A path is recorded for each occurrence after the first, so z given three times is listed
  // twice, even where the values are equal. Array elements appear as [0] or [1]. Paths are lists
  // and not joined text, so the key a.b stays one step. They come in reading order: the repeated c
  // inside the first a.b precedes the repeat of a.b itself.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":2}})", {}},
      {R"({"a":1,"a":2})", {{"a"}}},
      {R"({"args":{"pairing":{"k":1,"j":0,"k":2}}})", {{"args", "pairing", "k"}}},
      {R"([{"x":[{"y":1,"y":1}]},{"z":0,"z":0,"z":0}])",
       {{"[0]", "x", "[0]", "y"}, {"[1]", "z"}, {"[1]", "z"}}},
      {R"({"a.b":{"c":1,"c":2},"a.b":3})", {{"a.b", "c"}, {"a.b"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> repeated;
    auto value = parse_json(c.text, repeated);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(*value, parse_json(c.text).value()) << c.text;  // the last value kept, as ever
    EXPECT_EQ(repeated, c.repeated) << c.text;
  }
}

TEST(ParseJson, NestingLimitCountsTheOutermostLevel) {
  // 127 levels are the deepest accepted; the 128th opening bracket is refused.
  EXPECT_TRUE(parse_json(nested(127)));
  EXPECT_FALSE(parse_json(nested(128)));
}

TEST(JsonReader, SkippingHoldsTheNestingLimitWithTheSameText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Skipping builds no value but must count levels as reading does. In the fourth row five bytes
  // come before the 127 brackets, so level 128 falls at column 5 + 127 = 132. The row of a million
  // brackets shows that the skip stops at the limit and does not go down the whole text.
  const Case cases[] = {
      {nested(127), ""},
      {"{\"a\":" + nested(126) + "}", ""},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"},
      {std::string(1'000'000, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    auto skipped = reader.skip_value();
    EXPECT_EQ(skipped ? std::string() : skipped.error().describe(), c.error) << c.text.substr(0, 20);
    if (!skipped) {
      EXPECT_EQ(skipped.error().kind, JsonErrorKind::syntax);
    }
  }
  // Depth given back on the way out: siblings each get the full budget.
  const std::string siblings = "[" + nested(126) + "," + nested(126) + "]";
  JsonReader reader(siblings);
  EXPECT_TRUE(reader.skip_value());
}

TEST(JsonReader, FirstValueOnlyLeavesTheRestUnread) {
  // parse_json refuses characters after the value; read_value stops behind it and does not look at
  // what follows.
  JsonReader reader("{\"a\":1} trailing {garbage");
  auto value = reader.read_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(write_json(*value), R"({"a":1})");
}

TEST(JsonReader, KeptLocationsNameTheMemberOrElement) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The location names the innermost member or element being read. In [1,} a second element was
  // expected, so [1] is named, while the comma in [1,] belongs to the array itself and gets no
  // index. A key counts once it has been read: a.b is named when its colon is missing, but a key
  // that is not a string leaves just a.
  const Case cases[] = {
      {R"({"allocations":[{"staffIds":[1,}]})",
       "allocations[0].staffIds[1]: expected value at line 1 column 32"},
      {R"({"a":{"b" 1}})", "a.b: expected `:` at line 1 column 11"},
      {R"({"a":{1:2}})", "a: key must be a string at line 1 column 7"},
      {R"([[)", "[0]: EOF while parsing a list at line 1 column 2"},
      {R"([1,])", "trailing comma at line 1 column 4"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text, JsonReader::Locations::kept);
    auto value = reader.read_value();
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().describe(), c.error) << c.text;
  }
}

TEST(JsonReader, StrictRecordsRefuseUnknownKeysAndKnowFurtherSpellings) {
  // The first name is the one that messages use; the list after it gives other spellings of the
  // same field.
  static constexpr std::array fields{
      FieldSpec{"userAgent", FieldSpec::Presence::defaulted, {"user-agent", "user_agent"}},
      FieldSpec{"width", FieldSpec::Presence::defaulted}};
  struct Case {
    std::string text;
    bool deny_unknown;
    std::string result;
  };
  // A result is the agent, a space and the width, so a missing agent leaves a leading space and a
  // missing width gives 0.0. Two spellings of one field count as a duplicate, reported at the end
  // of the second key. An unknown key is an error under deny_unknown and is otherwise passed over
  // with its value.
  const Case cases[] = {
      {R"({"user-agent":"a","width":2})", true, "a 2.0"},
      {R"({"user_agent":"a"})", true, "a 0.0"},
      {R"({"width":1.5})", true, " 1.5"},
      {R"({"width":-3})", true, " -3.0"},
      {R"({"other":1,"width":1})", false, " 1.0"},
      {R"({"other":1})", true,
       "unknown field `other`, expected one of `userAgent`, `width` at line 1 column 8"},
      {R"({"userAgent":"a","user-agent":"b"})", true, "duplicate field `userAgent` at line 1 column 29"},
      {R"({"width":"2"})", true, "width: invalid type: string \"2\", expected f64 at line 1 column 12"},
  };
  for (const auto& c : cases) {
    std::string agent;
    double width = 0;
    JsonReader reader(c.text, JsonReader::Locations::kept);
    // The reader matches each key to its place in fields and calls back with that index, whichever
    // spelling was used. The callback must read the value from the reader it is given; an error it
    // returns ends the record and becomes the result.
    auto read = reader.read_record({"Shape", fields, c.deny_unknown},
                                   [&](std::size_t index, JsonReader& r) -> JsonReader::Result<void> {
                                     if (index == 0) {
                                       auto text = r.read_string();
                                       if (!text) return std::unexpected(text.error());
                                       agent = *text;
                                       return {};
                                     }
                                     auto number = r.read_f64();
                                     if (!number) return std::unexpected(number.error());
                                     width = *number;
                                     return {};
                                   });
    const std::string got = read ? agent + " " + format_float(width) : read.error().describe();
    EXPECT_EQ(got, c.result) << c.text;
  }
}

}  // namespace
}  // namespace tavolin
