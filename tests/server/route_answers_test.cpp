/*
 * Pins helpers that build error answers and apply text and discount rules, with tables of inputs
 * and exact outputs. The tests share no state. The two checks return an optional that is empty
 * when the input is accepted, so a refusal is the value present: a ready 400 answer for length, a
 * plain message for discounts.
 */
#include "server/route_answers.h"

#include <gtest/gtest.h>

namespace tavolin::server {
namespace {

TEST(JsonError, CompactErrorThenMessage) {
  struct Case {
    unsigned status;
    std::string text;
    std::string body;
  };
  const Case cases[] = {
      {404, "Not found", R"({"error":"Not found","message":"Not found"})"},
      {409, "Complete payment at the till",
       R"({"error":"Complete payment at the till","message":"Complete payment at the till"})"},
      {400, "a\"b\\c\nd\x01/é", R"({"error":"a\"b\\c\nd\u0001/é","message":"a\"b\\c\nd\u0001/é"})"},
  };
  for (const auto& c : cases) {
    const auto answer = json_error(c.status, c.text);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST(CheckMaxLength, CountsCodePoints) {
  std::string e_acute_2000;
  // Each é is two bytes in UTF-8, so this string has 4000 bytes but 2000 code points; a byte count
  // would refuse it.
  for (int i = 0; i < 2000; ++i) e_acute_2000 += "é";
  struct Case {
    std::string value;
    bool refused;
  };
  const Case cases[] = {
      {"", false},
      {std::string(2000, 'a'), false},
      {std::string(2001, 'a'), true},
      {e_acute_2000, false},
      {e_acute_2000 + "x", true},
      {std::string(1999, ' ') + "  ", true},  // blanks count; nothing is trimmed
  };
  for (const auto& c : cases) {
    const auto answer = check_max_length(c.value, "notes", 2000);
    ASSERT_EQ(answer.has_value(), c.refused) << c.value.size();
    // An accepted value has no answer to inspect, and dereferencing the empty optional below would
    // be undefined.
    if (!answer) continue;
    EXPECT_EQ(answer->status, 400u);
    EXPECT_EQ(
        answer->body,
        R"({"error":"notes must not exceed 2000 characters","message":"notes must not exceed 2000 characters"})");
  }
}

TEST(CheckTabletDiscount, KeepsOrClearsOnly) {
  struct Case {
    Discount current;
    Discount requested;
    bool refused;
  };
  // A request passes if it repeats the current discount within a small tolerance (10.00005 for 10)
  // or clears it, by type None or value 0. Type names are case-sensitive: "none" with 5 is
  // refused.
  const Case cases[] = {
      {{"Percentage", 10}, {"Percentage", 10}, false},  {{"Percentage", 10}, {"Percentage", 10.00005}, false},
      {{"Percentage", 10}, {"Percentage", 10.5}, true}, {{"Percentage", 10}, {"Fixed", 10}, true},
      {{"Percentage", 10}, {"None", 10}, false},        {{"Percentage", 10}, {"Fixed", 0}, false},
      {{"Percentage", 10}, {"none", 5}, true},          {{"None", 0}, {"Percentage", 5}, true},
  };
  for (const auto& c : cases) {
    const auto refusal = check_tablet_discount(c.current, c.requested);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.requested.type << " " << c.requested.value;
    if (refusal) {
      EXPECT_EQ(*refusal, "Invalid: apply discounts at the till");
    }
  }
}

TEST(TextRules, LengthCountsScalarValuesAndTrimRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
    std::size_t length;
  };
  // The length is that of the untrimmed text: two leading blanks, three characters inside and two
  // trailing ones give 7 in the fourth row.
  const Case cases[] = {
      {"", "", 0},
      {"  Burnt  ", "Burnt", 9},
      {"\t\n\v\f\r x \r", "x", 9},
      {"\u00a0\u3000ж ж\u2028\u205f", "ж ж", 7},
      {"\u200b x", "\u200b x", 3},  // a zero-width space is not white space
      {"\u1680\u2000\u200a\u202f\u0085", "", 5},
      {"😀", "😀", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(text_length(c.text), c.length) << c.text;
  }
}

}  // namespace
}  // namespace tavolin::server
