#include "ota_updater/text_decoding.h"

#include <gtest/gtest.h>

namespace tavolin::ota {
namespace {

using namespace std::string_literals;

TEST(TextDecoding, LabelsNameTheirEncoding) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"utf-8", "UTF-8"},
      {"UTF8", "UTF-8"},
      {" unicode-1-1-utf-8\t", "UTF-8"},
      {"ISO-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso-8859-2", "ISO-8859-2"},
      {"iso-8859-9", "windows-1254"},
      {"utf-16", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
      {"shift_jis", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"iso-2022-kr", "replacement"},
      {"koi8-r", "KOI8-R"},
      {"utf-7", std::nullopt},
      {"latin-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [label, expected] : cases) {
    auto found = encoding_for_label(label);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, expected) << label;
  }
}

TEST(TextDecoding, ContentTypeChoosesTheEncoding) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "UTF-8"},
      {"application/json", "UTF-8"},
      {"text/plain; charset=ISO-8859-1", "windows-1252"},
      {"text/plain;charset=\"iso-8859-1\"", "windows-1252"},
      {"TEXT/PLAIN; CHARSET=utf-16le", "UTF-16LE"},
      {"text/plain; format=flowed; charset=koi8-r", "KOI8-R"},
      {"text/plain; charset=x-unknown", "UTF-8"},
      {"text/plain; charset=", "UTF-8"},
      {"text/plain; charset=\"iso-8859-1", "UTF-8"},
      {"text/plain charset=iso-8859-1", "UTF-8"},
      {"not a media type; charset=iso-8859-1", "UTF-8"},
      {"text/plain; charset=iso-8859-1\x01", "UTF-8"},
      {"text/plain; charset=iso-8859-1 \xC3\xA9", "UTF-8"},
      {"text/plain;\tcharset=iso-8859-1", "windows-1252"},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(encoding_for_content_type(header), expected) << header.value_or("<none>");
  }
}

TEST(TextDecoding, DecodesAsTheStandardSays) {
  struct Case {
    std::string bytes;
    std::string encoding;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", "UTF-8", "caf\xC3\xA9"},
      {"\xEF\xBB\xBF{}", "UTF-8", "{}"},
      {"\xEF\xBB\xBF{}", "windows-1252", "{}"},
      {"\xFF\xFE{\0}\0"s, "UTF-8", "{}"},
      {"\xFE\xFF\0{\0}"s, "windows-1252", "{}"},
      {"caf\xE9 \x80 \x81", "windows-1252", "caf\xC3\xA9 \xE2\x82\xAC \xC2\x81"},
      {"caf\xE9", "UTF-8", "caf\xEF\xBF\xBD"},
      // Each maximal bad subpart is one replacement.
      {"a\xF0\x9F\x98z", "UTF-8", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", "UTF-8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "UTF-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82", "UTF-8", "\xEF\xBF\xBD"},
      {std::string("h\0i\0", 4), "UTF-16LE", std::string("hi")},
      {std::string("\x3D\xD8\x00\xDE", 4), "UTF-16LE", "\xF0\x9F\x98\x80"},
      {std::string("\x3D\xD8h\0", 4), "UTF-16LE", "\xEF\xBF\xBDh"},
      {std::string("h\0i", 3), "UTF-16LE", "h\xEF\xBF\xBD"},
      {"\xE1\xE2", "KOI8-R", "\xD0\x90\xD0\x91"},
      {"\x82\xA0", "Shift_JIS", "\xE3\x81\x82"},
      {"\x82", "Shift_JIS", "\xEF\xBF\xBD"},
      {"anything", "replacement", "\xEF\xBF\xBD"},
      {"", "replacement", ""},
      {"a\x80", "x-user-defined", "a\xEF\x9E\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text(c.bytes, c.encoding), c.text)
        << ::testing::PrintToString(c.bytes) << " as " << c.encoding;
  }
}

}  // namespace
}  // namespace tavolin::ota
