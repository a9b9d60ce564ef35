/*
 * Checks the ASCII case and character-class helpers on single bytes, on pairs of texts and on
 * prefixes. One byte table drives a shared check that runs twice, first under the default locale
 * and then under a Turkish one, so a helper that consulted the locale would give itself away. The
 * text cases then confirm that comparing two strings agrees with lowering both and comparing the
 * results.
 */
#include "common/ascii.h"

#include "support/thread_locale.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace tavolin {
namespace {

// One input byte with the answers expected for it. Alphanumeric has no field of its own because
// the check derives it from alpha and digit.
struct ByteCase {
  char byte;
  char lower, upper;
  bool alpha, digit, space;
};

// 'I' and 'i', the letters the Turkish locale folds apart; the bytes of 'İ'
// (C4 B0) and 'ı' (C4 B1) in UTF-8, and Latin-1's 'É', which are no ASCII.
constexpr ByteCase kBytes[] = {
    {'I', 'i', 'I', true, false, false},           {'i', 'i', 'I', true, false, false},
    {'A', 'a', 'A', true, false, false},           {'Z', 'z', 'Z', true, false, false},
    {'a', 'a', 'A', true, false, false},           {'z', 'z', 'Z', true, false, false},
    {'@', '@', '@', false, false, false},          {'[', '[', '[', false, false, false},
    {'`', '`', '`', false, false, false},          {'{', '{', '{', false, false, false},
    {'0', '0', '0', false, true, false},           {'9', '9', '9', false, true, false},
    {'/', '/', '/', false, false, false},          {':', ':', ':', false, false, false},
    {' ', ' ', ' ', false, false, true},           {'\t', '\t', '\t', false, false, true},
    {'\n', '\n', '\n', false, false, true},        {'\v', '\v', '\v', false, false, true},
    {'\f', '\f', '\f', false, false, true},        {'\r', '\r', '\r', false, false, true},
    {'\0', '\0', '\0', false, false, false},       {'\x7f', '\x7f', '\x7f', false, false, false},
    {'\xc4', '\xc4', '\xc4', false, false, false}, {'\xb0', '\xb0', '\xb0', false, false, false},
    {'\xb1', '\xb1', '\xb1', false, false, false}, {'\xc9', '\xc9', '\xc9', false, false, false},
    {'\xe9', '\xe9', '\xe9', false, false, false}, {'\xff', '\xff', '\xff', false, false, false},
};

// The table includes the direct neighbours of each range, such as '@' and '[' around A to Z and
// '/' and ':' around the digits, so a bound that is off by one fails here.
void expect_bytes_fold_as_ascii() {
  for (const ByteCase& c : kBytes) {
    // Where char is signed, 0xC4 is negative and would print as ffffffc4; the mask leaves c4.
    SCOPED_TRACE(::testing::Message() << "byte 0x" << std::hex << (static_cast<unsigned>(c.byte) & 0xff));
    EXPECT_EQ(ascii_lower(c.byte), c.lower);
    EXPECT_EQ(ascii_upper(c.byte), c.upper);
    EXPECT_EQ(is_ascii_alpha(c.byte), c.alpha);
    EXPECT_EQ(is_ascii_digit(c.byte), c.digit);
    EXPECT_EQ(is_ascii_alnum(c.byte), c.alpha || c.digit);
    EXPECT_EQ(is_ascii_space(c.byte), c.space);
  }
}

TEST(AsciiFold, ChangesOnlyAsciiLettersAndClassifiesOnlyAsciiBytes) { expect_bytes_fold_as_ascii(); }

TEST(AsciiFold, AnswersTheSameUnderATurkishLocale) {
  testing::ThreadLocale turkish("tr_TR.UTF-8");
  // Without the locale the checks below would only repeat the previous test, so the test reports
  // itself as skipped.
  if (!turkish.installed())
    GTEST_SKIP() << "the locale tr_TR.UTF-8 is not installed (scripts/setup makes it)";
  // What the locale does to <cctype>, which the helper must not follow.
  EXPECT_EQ(std::tolower('I'), 'I');
  // Proves that the locale is in force: elsewhere toupper turns 'i' into 'I', and then the checks
  // that follow would show nothing about Turkish.
  EXPECT_EQ(std::toupper('i'), 'i');
  expect_bytes_fold_as_ascii();
  EXPECT_TRUE(iequals_ascii("AUTHORIZATION", "authorization"));
  EXPECT_EQ(to_ascii_lower("APPLICATION/JSON"), "application/json");
}

TEST(AsciiFold, ComparesAndLowersTextByteForByte) {
  struct Case {
    // Views with an explicit length let a case carry a NUL: "a\0b" with length 3 stays three
    // bytes, where a plain C string would end after "a" and wrongly match "A".
    std::string_view a, b;
    bool equal;
  };
  constexpr Case cases[] = {
      {"", "", true},
      {"Authorization", "AUTHORIZATION", true},
      {"authorization", "AUTHORIZATION", true},
      {"application/json", "APPLICATION/JSON", true},
      {"commit", "COMMIT", true},
      {"PRAGMA application_id", "pragma APPLICATION_ID", true},
      {"Content-Type", "Content-Typ", false},
      {"Content-Type", "Content-Type ", false},
      {"i", "\xc4\xb0", false},  // 'İ' is no capital 'i'
      {"I", "\xc4\xb1", false},  // nor 'ı' a small 'I'
      {"\xc4\xb0", "\xc4\xb0", true},
      {"\xc4\xb0", "\xc4\xb1", false},  // bytes beyond ASCII compare as they are
      {"\xc9", "\xe9", false},          // Latin-1's 'É' and 'é' are no ASCII letters
      {"@", "`", false},                // 0x40 and 0x60 differ by the case bit and are no letters
      {"[", "{", false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal);
    // Swapping the arguments catches a comparison that folds only one side or stops at the end of
    // the shorter text, as with "Content-Typ".
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal);
    EXPECT_EQ(to_ascii_lower(c.a) == to_ascii_lower(c.b), c.equal);
  }
  // ASCII letters are lowered even directly beside high bytes, while C4 B0 and C9 come through
  // unchanged.
  EXPECT_EQ(to_ascii_lower("Content-TYPE: \xc4\xb0STANBUL \xc9t\xc9"),
            "content-type: \xc4\xb0stanbul \xc9t\xc9");
}

// A text shorter than the prefix never matches, so "http" fails against the five characters of
// "https", while an empty prefix matches. The match starts at the first byte, so the leading C4 B0
// is not skipped.
TEST(AsciiFold, PrefixComparesOnlyThePrefixLength) {
  EXPECT_TRUE(istarts_with_ascii("HTTPS://till", "https:"));
  EXPECT_TRUE(istarts_with_ascii("https", "https"));
  EXPECT_TRUE(istarts_with_ascii("x", ""));
  EXPECT_FALSE(istarts_with_ascii("http", "https"));
  EXPECT_FALSE(istarts_with_ascii("\xc4\xb0https", "https"));
}

}  // namespace
}  // namespace tavolin
