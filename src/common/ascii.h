#pragma once
// Case and classes of ASCII letters, for protocol text: SQL words, header
// names, media types, schemes, hosts, charset labels. The <cctype> functions
// answer by the process locale, and a toolkit may set that from the user's
// (under tr_TR.UTF-8 'I' has no lower case of one byte, so the C library
// leaves it as it is); these answer the same under every locale. Only 'A'..'Z' and 'a'..'z'
// change case; every other byte, each byte of a UTF-8 sequence included, is
// left as it is and is no letter, digit or space. Kept in the header so that
// the sources built on their own (the fuzz harnesses) need no further file.
#include <algorithm>
#include <string>
#include <string_view>

namespace tavolin {

constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(char c) { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// The six bytes isspace takes in the "C" locale: blank, \t, \n, \v, \f, \r.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` with its ASCII capitals in lower case.
inline std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// Whether `a` and `b` are the same text but for the case of ASCII letters.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Whether `text` begins with `prefix` but for the case of ASCII letters.
constexpr bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

}  // namespace tavolin
