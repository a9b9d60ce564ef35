#pragma once
// Bytes written as hexadecimal text: two digits a byte, the high nibble
// first, no prefix or separator; and the test for a hexadecimal digit. Kept
// in the header so that the few sources built on their own (the fuzz
// harnesses) need no further file for it.
#include <span>
#include <string>

namespace tavolin {

enum class HexCase { lower, upper };

// Writes the 2 * bytes.size() digits of `bytes` at `out` and gives the end.
inline char* hex_encode(std::span<const unsigned char> bytes, char* out, HexCase letters = HexCase::lower) {
  const char* digits = letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  for (unsigned char byte : bytes) {
    *out++ = digits[byte >> 4];
    *out++ = digits[byte & 0x0f];
  }
  return out;
}

// Appends the digits of `bytes` to `out`.
inline void hex_encode(std::span<const unsigned char> bytes, std::string& out,
                       HexCase letters = HexCase::lower) {
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  hex_encode(bytes, out.data() + at, letters);
}

// The digits of `bytes`.
inline std::string hex_encode(std::span<const unsigned char> bytes, HexCase letters = HexCase::lower) {
  std::string out;
  hex_encode(bytes, out, letters);
  return out;
}

// Whether `c` is a hexadecimal digit, of either case.
constexpr bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace tavolin
