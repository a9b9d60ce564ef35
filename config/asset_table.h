#pragma once
// The embedded web assets: the files of the built interface, each stored as
// one Brotli stream under its path ("/index.html"), with the content security
// policy hashes the build computed. The table only refers to static data, so
// making, moving or copying it copies no file.
#include "asset_data.h"
#include "platform/desktop/assets.h"

#include <array>
#include <span>
#include <string_view>

namespace tavolin::config {

struct PageHashes {
  std::string_view page;
  std::span<const platform::PolicyHash> hashes;
};

class AssetTable final : public platform::AssetSource {
 public:
  AssetTable(std::span<const asset_data::StoredEntry> entries,
             std::span<const platform::PolicyHash> global_hashes, std::span<const PageHashes> page_hashes)
      : entries_(entries), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  std::optional<std::vector<std::uint8_t>> find_asset(std::string_view key) const override;
  std::vector<platform::StoredAsset> list_assets() const override;
  std::vector<platform::PolicyHash> page_csp_hashes(std::string_view page) const override;

 private:
  std::span<const asset_data::StoredEntry> entries_;
  std::span<const platform::PolicyHash> global_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// The table of this build: the generated entries, the bundle's script hash as
// the one global hash, and no page hashes.
AssetTable embedded_asset_table();

// One whole Brotli stream, decoded; nullopt when it is malformed or cut short.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace tavolin::config
