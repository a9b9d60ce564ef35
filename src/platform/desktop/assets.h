#pragma once
// The embedded web assets as the shell reads them, and its asset scheme: how a
// page's request for a path becomes one of those files.
//
// Look-up of a request: the path (without query or fragment) loses one
// trailing "/", is percent-decoded (invalid UTF-8 becomes U+FFFD) and loses
// one leading "/"; an empty path is "index.html". The keys tried are "/"+path,
// then "/"+path+".html", "/"+path+"/index.html" and last "/index.html"; the
// first found is served, and when none is, the request fails with
// "asset not found: " and the path. Only ".html" answers can carry a
// Content-Security-Policy header, and only when the security policy sets one;
// the policy's extra headers, when it has any, go with every answer.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavolin::platform {

struct SecurityPolicy;

enum class PolicyHashKind { script, style };

// A source expression for a content security policy, e.g. 'sha256-…='.
struct PolicyHash {
  PolicyHashKind kind = PolicyHashKind::script;
  std::string_view text;  // static data
  bool operator==(const PolicyHash&) const = default;
};

struct StoredAsset {
  std::string_view key;
  std::span<const std::uint8_t> stored;  // compressed, static data
};

// The shell's view of an asset table. Safe to call from any thread at once.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // Called once when the shell takes the table; nothing to do for most.
  virtual void setup() {}
  // The file's bytes, decompressed anew on every call; nullopt for a key that
  // is not held exactly (no case folding, no "/" added) and for a stored form
  // that does not decompress.
  virtual std::optional<std::vector<std::uint8_t>> find_asset(std::string_view key) const = 0;
  // The entries in stored order, nothing decompressed.
  virtual std::vector<StoredAsset> list_assets() const = 0;
  // The hashes that apply to every page, then those of `page`.
  virtual std::vector<PolicyHash> page_csp_hashes(std::string_view page) const = 0;
};

struct AssetResponse {
  std::string key;           // the entry served
  std::string content_type;  // from the key's extension
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type
};

// The content type the scheme sends for a key: by its extension, and
// "application/octet-stream" for one it does not know.
std::string_view asset_content_type(std::string_view key);

// Answers a request of the asset scheme for `target` (a path, optionally with
// a query or fragment) as described at the top.
std::expected<AssetResponse, std::string> serve_asset(const AssetSource& assets, const SecurityPolicy& policy,
                                                      std::string_view target);

// Percent-decodes `text`; bytes that are not UTF-8 are replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace tavolin::platform
