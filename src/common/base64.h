#pragma once
// Standard base64 (RFC 4648, with padding), for bytes carried inside JSON.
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

}  // namespace tavolin
