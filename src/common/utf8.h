#pragma once
// Strict UTF-8 (RFC 3629), the one reading and writing of it in the till: no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavolin {

// One sequence read from the front of a text.
struct Utf8Sequence {
  bool valid = false;
  // When valid, the whole sequence. Otherwise the lead byte and the
  // continuation bytes that were acceptable before the fault, at least 1: the
  // "maximal subpart" that a decoder replaces with one U+FFFD.
  std::size_t length = 0;
  // When not valid: the text ended inside a sequence whose bytes were all
  // acceptable so far.
  bool truncated = false;
  char32_t code_point = 0;  // when valid
};

// Reads the sequence at the start of `text`, which is not empty.
constexpr Utf8Sequence read_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {.valid = true, .length = 1, .code_point = lead};
  std::size_t width = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {.length = 1};
  }
  char32_t code_point = lead & (0x7F >> width);
  for (std::size_t k = 1; k < width; ++k) {
    if (k >= text.size()) return {.length = k, .truncated = true};
    const unsigned char next = byte(k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return {.length = k};
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {.valid = true, .length = width, .code_point = code_point};
}

// Whether all of `text` is UTF-8.
bool is_utf8(std::string_view text);

// Appends the encoding of `code_point`, a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tavolin
