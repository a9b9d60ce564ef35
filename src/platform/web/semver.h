#pragma once
// Semantic versions (semver.org 2.0): "MAJOR.MINOR.PATCH", then optionally
// "-" and a pre-release, then optionally "+" and build metadata. Numbers have
// no leading zeros; each dot-separated identifier is [0-9A-Za-z-]+.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavolin::platform {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty when there is none
  std::string build;  // empty when there is none

  // Prints back the form it was read from.
  std::string text() const;
  bool operator==(const SemVer&) const = default;
};

// Fails with a plain reason naming what is wrong ("unexpected end of input
// while parsing minor version number", "invalid leading zero in patch version
// number", ...).
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence by semver.org's rule 11 (build metadata plays no part): below
// zero when `a` comes before `b`, zero when they rank equal, above zero after.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace tavolin::platform
