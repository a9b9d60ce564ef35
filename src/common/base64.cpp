/*
 * Converts between bytes and base64 text, in a padded standard form and an unpadded URL-safe form.
 * Encoders pack three bytes into a 24-bit group and cut it into four 6-bit indexes into the
 * alphabet; decoders map characters back through reverse tables built at compile time. The
 * URL-safe encoder reuses the standard one and rewrites its output, while its decoder has its own
 * loop and table. Decoding failures come back as an error string, and nothing here keeps state
 * between calls.
 */
#include "common/base64.h"

#include <array>

namespace tavolin {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Slots for bytes outside the alphabet stay -1, so one lookup both translates and validates a
// character.
constexpr std::array<int, 256> make_reverse(std::string_view alphabet) {
  std::array<int, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // Where char is signed, a byte above 127 would be a negative index without the cast.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return table;
}
constexpr auto kReverse = make_reverse(kAlphabet);
constexpr auto kUrlReverse = make_reverse("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One left-over byte gives two characters and "==", two give three and "=". The byte 0x4D alone
  // becomes "TQ==".
  if (rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("base64 length is not a multiple of 4");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int v;
      // Padding counts only in the last group, as its fourth character or as its third when the
      // fourth is '=' too. Elsewhere '=' falls through to the table, which holds -1 for it.
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++pad;
        v = 0;
      } else {
        v = kReverse[static_cast<unsigned char>(c)];
        if (v < 0 || pad > 0) return std::unexpected("invalid base64 character");
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // Each '=' stands for one byte fewer: "TQ==" has pad 2 and yields only 0x4D.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  // A single left-over character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected("invalid base64url length");
  // One pass over the text in its own alphabet: every token check decodes a
  // payload, so no copy of the text and no second encoding to compare.
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pending = 0;  // low bits of `bits` not yet written out
  for (const char c : text) {
    const int value = kUrlReverse[static_cast<unsigned char>(c)];
    if (value < 0) return std::unexpected("invalid base64url character");
    // Old bits may shift out at the top: at most 6 are pending before this step, so 12 are enough.
    // For "TQ", 19 and 16 make 1232 with 12 pending; 1232 >> 4 is 0x4D and the four bits left are
    // zero.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> pending));
    }
  }
  // A last character with low bits set decodes to the same bytes as the
  // canonical one; refusing it keeps one text per token.
  if ((bits & ((1u << pending) - 1)) != 0) return std::unexpected("invalid base64url trailing bits");
  return out;
}

bool is_base64url_of(std::string_view text, std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kUrlAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t whole = bytes.size() / 3, rest = bytes.size() % 3;
  // Four bytes need 4 + 2 = 6 characters. Checking this first keeps every text[at++] below in
  // range.
  const std::size_t length = whole * 4 + (rest == 0 ? 0 : rest + 1);
  if (text.size() != length) return false;
  unsigned difference = 0;
  std::size_t at = 0;
  auto expect = [&](std::uint32_t sextet) {
    // Mismatches accumulate instead of returning early. The mask here lets callers pass the
    // shifted group with its higher bits still set.
    difference |=
        static_cast<unsigned char>(text[at++]) ^ static_cast<unsigned char>(kUrlAlphabet[sextet & 63]);
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    expect(n >> 18);
    expect(n >> 12);
    expect(n >> 6);
    expect(n);
  }
  if (rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    expect(n >> 18);
    expect(n >> 12);
    if (rest == 2) expect(n >> 6);
  }
  return difference == 0;
}

}  // namespace tavolin
