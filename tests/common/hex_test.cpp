/*
 * Checks hex_encode in its returning, appending and pointer forms against one table of bytes and
 * texts, so the three cannot drift apart. The appending form must keep the text already there, and
 * the pointer form must return the place just past its last digit. is_hex is then compared with a
 * written-out list of digits over the whole range of a signed char.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavolin {
namespace {

TEST(HexEncode, WritesTwoDigitsPerByteHighNibbleFirstInTheCaseAsked) {
  struct Case {
    std::vector<unsigned char> bytes;
    HexCase letters;
    std::string text;
  };
  const Case cases[] = {
      {{}, HexCase::lower, ""},
      {{}, HexCase::upper, ""},
      {{0x00}, HexCase::lower, "00"},
      {{0x0f}, HexCase::lower, "0f"},
      {{0xf0}, HexCase::lower, "f0"},
      {{0x0f}, HexCase::upper, "0F"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, HexCase::lower, "0123456789abcdef"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, HexCase::upper, "0123456789ABCDEF"},
      {{0xff, 0x00, 0x7f, 0x80}, HexCase::lower, "ff007f80"},
      {{0xff, 0x00, 0x7f, 0x80}, HexCase::upper, "FF007F80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(c.bytes, c.letters), c.text);

    std::string appended = "k:";
    hex_encode(c.bytes, appended, c.letters);
    EXPECT_EQ(appended, "k:" + c.text);

    // The pointer form writes exactly its digits and leaves what follows.
    std::string buffer(c.text.size() + 1, '#');
    // For the empty rows nothing is written, so the returned pointer equals buffer.data() and the
    // '#' stands first.
    char* end = hex_encode(c.bytes, buffer.data(), c.letters);
    EXPECT_EQ(end, buffer.data() + c.text.size());
    EXPECT_EQ(buffer, c.text + "#");
  }
  EXPECT_EQ(hex_encode(std::vector<unsigned char>{0xab}), "ab") << "lower case unless asked";
}

TEST(HexEncode, AppendsTwoLowerCaseDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  std::string text = "k:";
  hex_encode(bytes, text);
  EXPECT_EQ(text, "k:000fa0ff");
}

TEST(IsHex, TakesTheDigitsOfEitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdefABCDEF";
  // The counter is an int because a signed char could never reach 128 to end the loop.
  for (int c = -128; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(is_hex(ch), digits.find(ch) != std::string::npos) << c;
  }
  // These are the characters just outside the digit ranges, such as '/' before '0' and ':' after
  // '9'. The assertion also holds is_hex to being usable at compile time.
  static_assert(is_hex('F') && !is_hex('g') && !is_hex('/') && !is_hex(':') && !is_hex('@') && !is_hex('`'));
}

}  // namespace
}  // namespace tavolin
