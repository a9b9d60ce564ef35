/*
 * Checks how JSON values are written, with write_json as the measure for the faster functions that
 * append to a string. Fixed texts pin write_json first; append_json_string, append_json_float and
 * append_json are then compared with its output over values chosen for their edges. Each append
 * starts from a string that already holds a character, so overwriting it would show. The last
 * tests hold number texts steady under another locale and tell integers from floats.
 */
#include "common/json.h"

#include "common/json_reader.h"
#include "common/utf8.h"

#include "support/thread_locale.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

namespace tavolin {
namespace {

TEST(WriteJson, NumbersKeepTheirKind) {
  struct Case {
    Json value;
    const char* text;
  };
  // A double keeps a fraction even when whole, so 4.0 and 4 read back as different kinds. JSON has
  // no text for infinity or NaN, so both become null.
  const Case cases[] = {
      {Json(4.0), "4.0"},
      {Json(-0.0), "-0.0"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(4), "4"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(18446744073709551615ull), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.value), c.text);
}

TEST(WriteJson, CompactSortedAndEscaped) {
  Json v = {{"b", "\x01\"\\\n/é"}, {"a", Json::array({1, 2.5})}};
  EXPECT_EQ(write_json(v), "{\"a\":[1,2.5],\"b\":\"\\u0001\\\"\\\\\\n/é\"}");
  OrderedJson r;
  r["z"] = 1;
  r["a"] = 2;
  EXPECT_EQ(write_json(r), "{\"z\":1,\"a\":2}");
}

TEST(AppendJsonString, WritesEveryTextAsTheWriterDoes) {
  // The text with a NUL inside is given its length of 6, since a plain literal would end at the
  // NUL.
  const std::string texts[] = {"",           "plain text 123",
                               "a\"b",       "back\\slash",
                               "tab\tnew\n", std::string("nul\0in", 6),
                               "\x7f del",   "é ü",
                               "\xff bad",   "\xe2\x82 cut",
                               "/slash",     "\x1f"};
  for (const auto& text : texts) {
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + write_json(Json(text))) << text;
  }
}

// Each byte that is not plain ASCII at every place of a text longer than
// the eight bytes the writer skips at once; text that is not UTF-8 writes
// nothing.
TEST(AppendJsonString, EveryByteIsSeenWhereverItStands) {
  const std::string specials[] = {"\"",
                                  "\\",
                                  "\n",
                                  std::string(1, '\0'),
                                  "\x1f",
                                  "\x7f",
                                  " ",
                                  "é",
                                  "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80",
                                  "\xff",
                                  "\xc3",
                                  "\xed\xa0\x80",
                                  "\xe2\x82"};
  for (const std::string& special : specials) {
    // 17 filler bytes span two blocks of eight and one byte more, so the special bytes start at
    // each offset within a block, cross from one block to the next and fall in the remainder.
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text = std::string(at, 'a') + special + std::string(17 - at, 'b');
      // The second candidate ends right after the special bytes. With é at place 3 it is 5 bytes
      // long, so a sequence is also tried as the very end of the text.
      for (std::string candidate : {text, text.substr(0, at + special.size())}) {
        std::string out = "[";
        append_json_string(out, candidate);
        EXPECT_EQ(out, "[" + write_json(Json(candidate))) << at << ' ' << candidate;
        std::string only = "[";
        const bool utf8 = append_json_string_if_utf8(only, candidate);
        // When the text is refused, the bracket that stood there before must be left alone, with
        // no part of the string behind it.
        EXPECT_EQ(only, utf8 ? out : "[") << at << ' ' << candidate;
        EXPECT_EQ(utf8, is_utf8(candidate)) << at << ' ' << candidate;
      }
    }
  }
}

// Long texts are written in pieces: a sequence, an escape or a fault
// standing across the end of a piece reads as in the whole text.
TEST(AppendJsonString, ALongTextReadsAsAWholeAcrossItsPieces) {
  const std::string specials[] = {"\"",
                                  "\n",
                                  "é",
                                  "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80",
                                  "\xff",
                                  "\xe2\x82",
                                  "\x80\x80\x80\x80",
                                  "\xf0\x9f\x98\x80\x80"};
  for (const std::string& special : specials) {
    // The longest special is five bytes, so starting at kJsonTextPiece - 5 it ends exactly with
    // the piece, and the steps after that move the boundary through it byte by byte. The last two
    // starts lie wholly in the next piece. The long tail carries the text past a second boundary
    // as well.
    for (std::size_t at = kJsonTextPiece - 5; at <= kJsonTextPiece + 1; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(kJsonTextPiece + 7, 'b');
      std::string out = "[";
      const bool utf8 = append_json_string_if_utf8(out, text);
      EXPECT_EQ(utf8, is_utf8(text)) << at << ' ' << special;
      EXPECT_EQ(out, utf8 ? "[" + write_json(Json(text)) : "[") << at << ' ' << special;
    }
  }
}

// Whole numbers are written without the printer's digit generation below
// 10^15 and by it from there on: both sides of that bound, signs, zeros and
// trailing zeros, against the writer's own text.
TEST(AppendJsonFloat, WritesEveryNumberAsTheWriterDoes) {
  // 999999999999999.5 lies below the bound but is not whole, so it must not be taken for a whole
  // number. 100 and 120 end in zeros that belong to the number and must stay. 9007199254740993 is
  // 2^53 + 1, which no double holds, so the value written is the neighbouring one the literal
  // rounds to.
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           20.0,
                           1.5,
                           -2.25,
                           0.1 + 0.2,
                           1e-7,
                           100.0,
                           120.0,
                           123456789.0,
                           999999999999999.0,
                           -999999999999999.0,
                           1e15,
                           -1e15,
                           1e15 + 2,
                           12345678901234567.0,
                           9007199254740993.0,
                           1e21,
                           1e300,
                           999999999999999.5,
                           0.5,
                           -0.5,
                           5e-324,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest(),
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (const double value : values) {
    std::string out = "x";
    append_json_float(out, value);
    EXPECT_EQ(out, "x" + write_json(Json(value))) << write_json(Json(value));
  }
}

TEST(AppendJson, WritesEveryValueAsTheWriterDoes) {
  // 1e300 * 1e300 overflows to infinity and so is written as null. Invalid UTF-8 appears both as a
  // value and as a key, because keys are written as strings too. The binary value has no JSON type
  // of its own and is held to whatever form the writer gives it.
  const Json values[] = {
      Json(),
      Json(true),
      Json(false),
      Json(0),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(18446744073709551615ull),
      Json(4.0),
      Json(-0.0),
      Json(0.1 + 0.2),
      Json(1e300 * 1e300),
      Json(""),
      Json("\x01\"\\\n/é \xe2\x82\xac"),
      Json("\xff bad \xe2\x82"),
      Json::array(),
      Json::object(),
      Json::parse(R"([1,[2,[3,{}]],{"b":null,"a":[true,"x"]}])"),
      Json{{"z", 1}, {"a", Json{{"tabId", "t\"1"}}}, {"é", "ü"}, {"\n", Json::array({1.5, -2})}},
      Json{{"\xc3 cut key", 1}},
      Json::binary({1, 2, 3}),
  };
  for (const auto& value : values) {
    std::string out = "x";
    append_json(out, value);
    EXPECT_EQ(out, "x" + write_json(value)) << write_json(value);
  }
}

// Under a locale whose decimal separator is a comma, numbers read and write
// as they do in "C": the writer, the reader and the formatter of texts
// follow no locale.
TEST(JsonNumbers, ReadAndWriteAlikeUnderACommaDecimalLocale) {
  ::tavolin::testing::ThreadLocale german("de_DE.UTF-8");
  if (!german.installed()) GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed (scripts/setup makes it)";
  char printed[16];
  // Proves that the locale is really in force. Without this the checks below would pass under "C"
  // and show nothing.
  std::snprintf(printed, sizeof printed, "%.2f", 2.5);
  ASSERT_STREQ(printed, "2,50");  // what a locale-following writer would send

  EXPECT_EQ(write_json(Json{{"price", 2.5}, {"vat", 0.2}, {"total", -1234.125}}),
            R"({"price":2.5,"total":-1234.125,"vat":0.2})");
  std::string appended;
  append_json_float(appended, 0.1 + 0.2);
  EXPECT_EQ(appended, "0.30000000000000004");
  EXPECT_EQ(format_float(1234.5), "1234.5");

  JsonReader reader("[2.5, -0.125, 1e-3]");
  auto read = reader.read_value();
  ASSERT_TRUE(read) << read.error().message;
  // The extra parentheses keep the commas inside the braces from being taken as further macro
  // arguments.
  EXPECT_EQ(*read, (Json{2.5, -0.125, 1e-3}));
  JsonReader one("7.75");
  auto number = one.read_f64();
  ASSERT_TRUE(number) << number.error().message;
  EXPECT_EQ(*number, 7.75);
  // Braces around one number make an array of one element, not the number itself, so this matches
  // [3.5].
  EXPECT_EQ(Json::parse("[3.5]"), (Json{3.5}));
  EXPECT_EQ(fmt::format("(open {:.1f} s)", 48.3), "(open 48.3 s)");
}

TEST(JsonIdentical, TellsIntegerFromFloat) {
  // The usual comparison of Json values treats 1 and 1.0 as equal, and 0.0 and -0.0 too.
  // json_identical tells them apart at each depth, which the tests of the reader rely on.
  EXPECT_FALSE(json_identical(Json::parse("1"), Json::parse("1.0")));
  EXPECT_TRUE(json_identical(Json::parse("{\"a\":[1,2.0]}"), Json::parse("{\"a\":[1,2.0]}")));
  EXPECT_FALSE(json_identical(Json(0.0), Json(-0.0)));
}

}  // namespace
}  // namespace tavolin
