#include "common/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavolin {
namespace {

TEST(WriteJson, NumbersKeepTheirKind) {
  struct Case { Json value; const char* text; };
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
  const std::string texts[] = {"",          "plain text 123", "a\"b",    "back\\slash",
                               "tab\tnew\n", std::string("nul\0in", 6), "\x7f del",   "é ü",
                               "\xff bad",  "\xe2\x82 cut", "/slash",       "\x1f"};
  for (const auto& text : texts) {
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + write_json(Json(text))) << text;
  }
}

TEST(JsonIdentical, TellsIntegerFromFloat) {
  EXPECT_FALSE(json_identical(Json::parse("1"), Json::parse("1.0")));
  EXPECT_TRUE(json_identical(Json::parse("{\"a\":[1,2.0]}"), Json::parse("{\"a\":[1,2.0]}")));
  EXPECT_FALSE(json_identical(Json(0.0), Json(-0.0)));
}

}  // namespace
}  // namespace tavolin
