#pragma once
// The updater plug-in's check: asks the release-manifest address whether a
// version newer than the running one is published for this platform.
//
// The manifest is JSON: {"version", "notes"?, "pub_date"?, "platforms": {
// "linux-x86_64": {"url", "signature"}, ...}}, or the single-platform form
// with "url" and "signature" beside "version". A leading "v" on the version
// is allowed. At most `kMaxManifestBytes` are read.
#include "common/json.h"
#include "platform/desktop/updater.h"
#include "platform/web/http_fetch.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::platform {

inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

struct UpdateFound {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;        // of the package for this platform
  std::string signature;  // Base64 of its signature file
  Json raw;               // the manifest as received
};

// The answer of the updater's "check": {currentVersion, version, date, body,
// rawJson}, with null for an absent date or body.
Json update_found_json(const UpdateFound& update);

// This machine's key in a manifest's "platforms" ("linux-x86_64", ...).
std::string update_target();

// Reads a manifest; nullopt when it offers nothing newer than `current` for
// `target`. Fails with a plain reason on a manifest it cannot read.
std::expected<std::optional<UpdateFound>, std::string> read_update_manifest(std::string_view manifest,
                                                                            std::string_view current,
                                                                            std::string_view target);

// Asks the endpoints in order, the next one only when one cannot be reached
// or answers other than 200 with a readable manifest; the last failure is the
// answer. Blocking: run it on the blocking pool.
std::expected<std::optional<UpdateFound>, std::string> check_for_update(const UpdaterSettings& settings,
                                                                        std::string_view current,
                                                                        FetchLimits limits = {});

}  // namespace tavolin::platform
