#pragma once
// Standard base64 (RFC 4648, with padding), for bytes carried inside JSON, and
// its URL-safe form without padding, for the parts of device tokens.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Fails on a character outside the alphabet or a length that is not a
// multiple of four.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// The URL-safe alphabet ('-' and '_'), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Refuses padding, characters of the standard alphabet's '+' and '/', a
// length that no encoding has and unused low bits that are not zero, so each
// byte string has exactly one accepted text.
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);
// Whether `text` is exactly base64url_encode(bytes), that is whether
// base64url_decode(text) gives `bytes`; without allocating, and for texts of
// the right length without stopping at the first difference.
bool is_base64url_of(std::string_view text, std::span<const std::uint8_t> bytes);

}  // namespace tavolin
