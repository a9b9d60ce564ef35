#pragma once
// The embedded web assets as the build generated them (see config/CMakeLists.txt):
// static, read-only data that the asset table refers to.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavolin::config::asset_data {

struct StoredEntry {
  std::string_view key;
  std::span<const std::uint8_t> stored;  // one Brotli stream
};

// The loader page, the application bundle and the logo.
inline constexpr std::size_t kEntryCount = 3;

extern const std::array<StoredEntry, kEntryCount> kEntries;  // stored order
// The SHA-256 policy hash of the application bundle, 'sha256-…'.
extern const std::string_view kBundleScriptHash;

}  // namespace tavolin::config::asset_data
