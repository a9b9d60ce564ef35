// The one UTF-8 reader and writer. Its callers (router, JSON reader, SQL
// values, column keys, OTA text) test their own texts; the table of what is
// well-formed is here.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tavolin {
namespace {

TEST(ReadUtf8, TellsEachSequenceAtTheFrontOfTheText) {
  struct Case {
    std::string bytes;
    bool valid;
    std::size_t length;
    bool truncated;
    char32_t code_point;
  };
  const Case cases[] = {
      // The bounds of each width.
      {"A", true, 1, false, 0x41},
      {std::string(1, '\0'), true, 1, false, 0},
      {"\x7F", true, 1, false, 0x7F},
      {"\xC2\x80", true, 2, false, 0x80},
      {"\xDF\xBF", true, 2, false, 0x7FF},
      {"\xE0\xA0\x80", true, 3, false, 0x800},
      {"\xED\x9F\xBF", true, 3, false, 0xD7FF},
      {"\xEE\x80\x80", true, 3, false, 0xE000},
      {"\xEF\xBF\xBF", true, 3, false, 0xFFFF},
      {"\xF0\x90\x80\x80", true, 4, false, 0x10000},
      {"\xF4\x8F\xBF\xBF", true, 4, false, 0x10FFFF},
      {"\xC3\xA9rest", true, 2, false, 0xE9},  // only the first sequence
      // Bytes that start no sequence.
      {"\x80", false, 1, false, 0},
      {"\xBF\x80", false, 1, false, 0},
      {"\xC0\x80", false, 1, false, 0},  // overlong NUL
      {"\xC1\xBF", false, 1, false, 0},
      {"\xF5\x80\x80\x80", false, 1, false, 0},
      {"\xFF", false, 1, false, 0},
      // A second byte outside the lead's range: overlong, surrogate, too large.
      {"\xE0\x9F\xBF", false, 1, false, 0},
      {"\xED\xA0\x80", false, 1, false, 0},
      {"\xED\xBF\xBF", false, 1, false, 0},
      {"\xF0\x8F\xBF\xBF", false, 1, false, 0},
      {"\xF4\x90\x80\x80", false, 1, false, 0},
      // A later byte that is no continuation: the bytes before it count.
      {"\xE2\x28\xA1", false, 1, false, 0},
      {"\xE2\x82\x28", false, 2, false, 0},
      {"\xF0\x9F\x98\x28", false, 3, false, 0},
      {"\xC2\xC2\x80", false, 1, false, 0},
      // The text ends inside a sequence.
      {"\xC2", false, 1, true, 0},
      {"\xE2\x82", false, 2, true, 0},
      {"\xF0\x9F\x98", false, 3, true, 0},
      {"\xF4\x8F", false, 2, true, 0},
  };
  for (const auto& c : cases) {
    const auto sequence = read_utf8(c.bytes);
    EXPECT_EQ(sequence.valid, c.valid) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(sequence.length, c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(sequence.truncated, c.truncated) << ::testing::PrintToString(c.bytes);
    if (c.valid) {
      EXPECT_EQ(sequence.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
    }
  }
}

TEST(IsUtf8, HoldsForWholeTextsOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {std::string("a\0b", 3), true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"trail\x80", false},
      {"\x80lead", false},
      {"mid\xED\xA0\x80"
       "dle",
       false},
      {"ends inside \xE2\x82", false},
      {"\xC0\xAF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(AppendUtf8, WritesWhatReadUtf8ReadsBack) {
  const char32_t code_points[] = {0x0,    0x41,   0x7F,   0x80,    0x7FF,   0x800,   0xD7FF,
                                  0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  const std::size_t lengths[] = {1, 1, 1, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4};
  for (std::size_t i = 0; i < std::size(code_points); ++i) {
    const auto code_point = static_cast<std::uint32_t>(code_points[i]);
    std::string out = "x";
    append_utf8(out, code_points[i]);
    ASSERT_EQ(out.size(), 1 + lengths[i]) << std::hex << code_point;
    const auto sequence = read_utf8(std::string_view(out).substr(1));
    EXPECT_TRUE(sequence.valid) << std::hex << code_point;
    EXPECT_EQ(sequence.length, lengths[i]) << std::hex << code_point;
    EXPECT_EQ(sequence.code_point, code_points[i]) << std::hex << code_point;
  }
  std::string euro;
  append_utf8(euro, 0x20AC);
  EXPECT_EQ(euro, "\xE2\x82\xAC");
}

}  // namespace
}  // namespace tavolin
