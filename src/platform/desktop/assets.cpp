/*
 * Answers a page's request for a path with an embedded file, its content type and its headers. The
 * path is cut and trimmed while still escaped, then decoded to raw bytes, and only then repaired
 * as UTF-8, so a character escaped as several bytes is whole before it is checked. The decoded
 * path gives four keys that are tried in order against the asset source. The key that is found,
 * not the path asked for, decides the content type and which page hashes go into the policy
 * header. Nothing is kept between calls.
 */
#include "platform/desktop/assets.h"

#include "platform/desktop/security_policy.h"

#include <array>

namespace tavolin::platform {
namespace {

// The -1 lets the caller test both digits before it combines them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `at`, or 0. A sequence that is cut
// short or malformed yields 0 and is replaced one maximal subpart at a time.
std::size_t valid_sequence(std::string_view bytes, std::size_t at, std::size_t& bad_length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  // At least one byte is skipped for bad input, so the caller's loop always moves on. For E2 82 41
  // the second byte fits and raises this to 2, then 41 fails: one U+FFFD replaces two bytes and
  // the "A" survives.
  bad_length = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Bounds for the second byte alone. The narrower ones below shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xbf;
  // C0 and C1 could only start overlong forms, so they fall to the last branch along with stray
  // continuation bytes.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return 0;
    const unsigned char next = byte(at + i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xbf;
    if (next < lo || next > hi) return 0;
    bad_length = i + 1;
  }
  return length;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t bad = 1;
    const std::size_t good = valid_sequence(bytes, at, bad);
    if (good > 0) {
      out.append(bytes.substr(at, good));
      at += good;
    } else {
      out += "\xEF\xBF\xBD";
      at += bad;
    }
  }
  return out;
}

bool ends_with_html(std::string_view key) { return key.ends_with(".html"); }

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands: "%4" at the end stays "%4". Decoding
    // is a single pass, so "%2541" gives "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return replace_invalid_utf8(bytes);
}

std::string_view asset_content_type(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr std::array kTypes = {
      Type{".html", "text/html"},        Type{".js", "text/javascript"},    Type{".mjs", "text/javascript"},
      Type{".css", "text/css"},          Type{".json", "application/json"}, Type{".png", "image/png"},
      Type{".svg", "image/svg+xml"},     Type{".ico", "image/x-icon"},      Type{".woff2", "font/woff2"},
      Type{".wasm", "application/wasm"},
  };
  for (const auto& type : kTypes) {
    if (key.ends_with(type.extension)) return type.content_type;
  }
  return "application/octet-stream";
}

std::expected<AssetResponse, std::string> serve_asset(const AssetSource& assets, const SecurityPolicy& policy,
                                                      std::string_view target) {
  // Cutting before decoding keeps an escaped "%3F" or "%23" as part of the path.
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // For "/docs/" the keys are "/docs", "/docs.html", "/docs/index.html" and "/index.html". Because
  // of the last one, an unknown path is answered with the start page as text/html, and the error
  // below needs that page to be absent too.
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                 "/index.html"};
  for (const auto& key : candidates) {
    auto bytes = assets.find_asset(key);
    if (!bytes) continue;
    AssetResponse response;
    response.key = key;
    response.content_type = std::string(asset_content_type(key));
    response.body = std::move(*bytes);
    // The hashes are looked up by the key served, so a fallback to "/index.html" carries that
    // page's own hashes.
    if (ends_with_html(key) && policy.csp) {
      response.headers.emplace_back("Content-Security-Policy",
                                    content_security_policy_header(*policy.csp, assets.page_csp_hashes(key)));
    }
    if (policy.headers) {
      for (const auto& header : *policy.headers) response.headers.push_back(header);
    }
    return response;
  }
  return std::unexpected("asset not found: " + path);
}

}  // namespace tavolin::platform
