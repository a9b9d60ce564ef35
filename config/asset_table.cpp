/*
 * Finds embedded files by exact key and decodes them on request. Each lookup runs the Brotli
 * decoder again and returns a new vector, as nothing is cached, while the listing passes on the
 * stored streams undecoded. The policy hashes come from two spans, the global ones first and then
 * those of the page.
 */
#include "asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace tavolin::config {
namespace {

// The table keeps just a span of this array, so it needs static storage; a local array would leave
// the span dangling.
const std::array<platform::PolicyHash, 1> kGlobalHashes = {
    platform::PolicyHash{platform::PolicyHashKind::script, asset_data::kBundleScriptHash}};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::array<std::uint8_t, 64 * 1024> buffer;
  // Each pass yields at most 64 KiB, so a file of 150 KiB takes at least three.
  while (true) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                      &next_out, nullptr);
    // Appended before the result is examined, because the pass that reports success can carry the
    // last bytes.
    out.insert(out.end(), buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream are not part of any file.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      // The whole stream was offered at the start, so there is no more to give; an empty stream
      // ends here too.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ends early
      case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> AssetTable::find_asset(std::string_view key) const {
  // nullopt stands both for an unknown key and for an entry that does not decode.
  const auto entry = std::ranges::find(entries_, key, &asset_data::StoredEntry::key);
  if (entry == entries_.end()) return std::nullopt;
  return brotli_decompress(entry->stored);
}

std::vector<platform::StoredAsset> AssetTable::list_assets() const {
  std::vector<platform::StoredAsset> list;
  list.reserve(entries_.size());
  for (const auto& entry : entries_) list.push_back({entry.key, entry.stored});
  return list;
}

std::vector<platform::PolicyHash> AssetTable::page_csp_hashes(std::string_view page) const {
  std::vector<platform::PolicyHash> hashes(global_hashes_.begin(), global_hashes_.end());
  const auto own = std::ranges::find(page_hashes_, page, &PageHashes::page);
  if (own != page_hashes_.end()) hashes.insert(hashes.end(), own->hashes.begin(), own->hashes.end());
  return hashes;
}

AssetTable embedded_asset_table() { return AssetTable(asset_data::kEntries, kGlobalHashes, {}); }

}  // namespace tavolin::config
