/*
 * Asks the configured endpoints in turn for a release manifest and decides whether it offers this
 * machine a newer version. `check_for_update` fetches, and `read_update_manifest` compares
 * versions and picks the package for the target. Results have three forms: an update, an empty
 * optional for "nothing to install", and an error text. An error moves on to the next endpoint,
 * while either of the other two ends the check.
 */
#include "platform/desktop/update_check.h"

#include "platform/web/semver.h"

#include <fmt/format.h>
#include <sys/utsname.h>

namespace tavolin::platform {
namespace {

std::expected<SemVer, std::string> read_version(std::string_view text) {
  // Takes off one leading "v", so "v1.4.0" and "1.4.0" read the same.
  if (text.starts_with('v')) text.remove_prefix(1);
  return parse_semver(text);
}

// A missing key and a value that is not a text both give nullopt, so a null "notes" counts as no
// notes.
std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Json update_found_json(const UpdateFound& update) {
  // Missing date and notes are written as null, so the reader finds the same five keys each time.
  // The package's address and signature appear only within "rawJson".
  return Json{{"currentVersion", update.current_version},
              {"version", update.version},
              {"date", update.date ? Json(*update.date) : Json()},
              {"body", update.notes ? Json(*update.notes) : Json()},
              {"rawJson", update.raw}};
}

std::string update_target() {
  struct utsname name {};
  // On a 64-bit ARM machine uname gives "aarch64", hence "linux-aarch64". The result must equal a
  // key under the manifest's "platforms" exactly.
  std::string arch = ::uname(&name) == 0 ? name.machine : "x86_64";
  return "linux-" + arch;
}

std::expected<std::optional<UpdateFound>, std::string> read_update_manifest(std::string_view manifest,
                                                                            std::string_view current,
                                                                            std::string_view target) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
  // turns into an error text.
  Json raw = Json::parse(manifest, nullptr, false);
  if (raw.is_discarded() || !raw.is_object())
    return std::unexpected(std::string("The release manifest is not a JSON object"));
  auto version_text = optional_text(raw, "version");
  if (!version_text) return std::unexpected(std::string("The release manifest has no version"));
  auto offered = read_version(*version_text);
  if (!offered)
    return std::unexpected(
        fmt::format("The release manifest's version {} is invalid: {}", *version_text, offered.error()));
  auto running = read_version(current);
  if (!running)
    return std::unexpected(fmt::format("The running version {} is invalid: {}", current, running.error()));
  // Equal or older versions end here: 1.4.0 offered to 1.4.0 or 1.5.0 is no update. This comes
  // before the package is looked up, so faults in "platforms" go unreported for a release that is
  // not newer.
  if (compare_precedence(*offered, *running) <= 0) return std::optional<UpdateFound>{};

  // Without "platforms", the address and signature are read from the top level of the manifest,
  // whatever the target.
  const Json* entry = &raw;
  if (auto platforms = raw.find("platforms"); platforms != raw.end()) {
    if (!platforms->is_object())
      return std::unexpected(std::string("The release manifest's platforms are not an object"));
    auto it = platforms->find(target);
    // A release without a package for this machine is no update for it.
    if (it == platforms->end()) return std::optional<UpdateFound>{};
    if (!it->is_object())
      return std::unexpected(fmt::format("The release manifest's entry {} is not an object", target));
    entry = &*it;
  }
  auto url = optional_text(*entry, "url");
  auto signature = optional_text(*entry, "signature");
  if (!url || !signature)
    return std::unexpected(fmt::format("The release manifest names no package for {}", target));
  UpdateFound found;
  found.current_version = std::string(current);
  // Kept as the manifest writes it, with a leading "v" if it has one.
  found.version = *version_text;
  found.date = optional_text(raw, "pub_date");
  found.notes = optional_text(raw, "notes");
  found.url = std::move(*url);
  found.signature = std::move(*signature);
  // Moved last: `entry` points into `raw`, and the date and notes are read from it too.
  found.raw = std::move(raw);
  return std::optional<UpdateFound>(std::move(found));
}

std::expected<std::optional<UpdateFound>, std::string> check_for_update(const UpdaterSettings& settings,
                                                                        std::string_view current,
                                                                        FetchLimits limits) {
  // The manifest limit is only a ceiling; a smaller limit from the caller stays in force.
  limits.max_body_bytes = std::min(limits.max_body_bytes, kMaxManifestBytes);
  // Holds the latest failure. When two endpoints fail, the caller learns only of the second; with
  // no endpoints this first text is returned.
  std::string failure = "No update endpoint is configured";
  // The fetch takes a cancel flag; this one stays false, so a check cannot be cancelled.
  const std::atomic<bool> never_cancelled = false;
  for (const auto& endpoint : settings.endpoints) {
    FetchRequest request;
    request.url = endpoint.text();
    request.headers = {{"Accept", "application/json"}};
    auto response = perform_fetch(request, limits, never_cancelled);
    if (!response) {
      failure =
          fmt::format("Could not fetch the release manifest from {}: {}", request.url, response.error());
      continue;
    }
    // 204: the server says there is nothing newer.
    if (response->status == 204) return std::optional<UpdateFound>{};
    if (response->status != 200) {
      failure = fmt::format("The release manifest at {} answered {}", request.url, response->status);
      continue;
    }
    const std::string text(response->body.begin(), response->body.end());
    auto read = read_update_manifest(text, current, update_target());
    // A manifest that reads well settles the check even when it offers nothing; later endpoints
    // are not asked for something newer.
    if (read) return read;
    failure = std::move(read.error());
  }
  return std::unexpected(std::move(failure));
}

}  // namespace tavolin::platform
