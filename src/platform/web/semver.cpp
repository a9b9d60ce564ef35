/*
 * Reads semantic versions into numbers and identifier strings, writes them back and ranks them.
 * `parse_semver` works from left to right on a view that `read_number` and `expect_dot` shorten as
 * they consume it, so the order of those calls is the grammar. What remains after the patch number
 * is split at "+" and checked by `check_identifiers`. `compare_precedence` relies on these checks,
 * above all on numeric pre-release identifiers having no leading zeros.
 */
#include "platform/web/semver.h"

#include "common/ascii.h"

#include <limits>
#include <utility>
#include <vector>

namespace tavolin::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ascii_alnum(c) || c == '-'; }

// Takes the leading digits off `text` and returns their value; whatever follows them is left for
// the caller. On failure `text` is unchanged.
std::expected<std::uint64_t, std::string> read_number(std::string_view& text, std::string_view what) {
  if (text.empty()) return std::unexpected("unexpected end of input while parsing " + std::string(what));
  if (!is_digit(text.front())) {
    return std::unexpected("unexpected character '" + std::string(1, text.front()) + "' while parsing " +
                           std::string(what));
  }
  std::size_t length = 0;
  while (length < text.size() && is_digit(text[length])) ++length;
  // A lone "0" is a valid number; "01" is not.
  if (length > 1 && text.front() == '0')
    return std::unexpected("invalid leading zero in " + std::string(what));
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 the digit 5
    // gives exactly the 64-bit maximum and is accepted, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::unexpected("value of " + std::string(what) + " exceeds u64::MAX");
    }
    value = value * 10 + digit;
  }
  text.remove_prefix(length);
  return value;
}

// `next` names the number after the dot. The error text works out the number before it by
// comparing `next` with "minor version number", so callers must pass exactly that wording.
std::expected<void, std::string> expect_dot(std::string_view& text, std::string_view next) {
  if (text.empty()) return std::unexpected("unexpected end of input while parsing " + std::string(next));
  if (text.front() != '.') {
    return std::unexpected("unexpected character '" + std::string(1, text.front()) + "' after " +
                           std::string(next == "minor version number" ? "major" : "minor") +
                           " version number, expected '.'");
  }
  text.remove_prefix(1);
  return {};
}

// Dot-separated identifiers; numeric ones of a pre-release have no leading zero.
std::expected<void, std::string> check_identifiers(std::string_view text, std::string_view what,
                                                   bool numeric_rule) {
  if (text.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
  std::size_t start = 0;
  // `<=` gives a trailing dot one more round: for "rc." the second round starts at 3, finds an
  // empty part and refuses it. For "rc" the next start is 3, past the size of 2, and the loop
  // ends.
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
    for (char c : part) {
      if (!is_ident_char(c)) {
        return std::unexpected("unexpected character '" + std::string(1, c) + "' while parsing " +
                               std::string(what));
      }
    }
    bool numeric = true;
    for (char c : part) numeric = numeric && is_digit(c);
    // Refuses "007" but accepts "0" and "0a7", which is not purely numeric. Build metadata is
    // passed with the rule off, so "007" is fine there.
    if (numeric_rule && numeric && part.size() > 1 && part.front() == '0') {
      return std::unexpected("invalid leading zero in " + std::string(what) + " identifier");
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

// An empty `pre` or `build` can stand for "none" because the parser refuses a bare "-" or "+".
std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  SemVer version;
  auto major = read_number(text, "major version number");
  if (!major) return std::unexpected(major.error());
  if (auto dot = expect_dot(text, "minor version number"); !dot) return std::unexpected(dot.error());
  auto minor = read_number(text, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (auto dot = expect_dot(text, "patch version number"); !dot) return std::unexpected(dot.error());
  auto patch = read_number(text, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;

  // The "+" is looked for before the "-", since build metadata may contain hyphens: "1.2.3+a-b"
  // has the build "a-b" and no pre-release.
  const auto plus = text.find('+');
  std::string_view build = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
  std::string_view before_build = text.substr(0, plus);
  if (!before_build.empty()) {
    if (before_build.front() != '-') {
      return std::unexpected("unexpected character '" + std::string(1, before_build.front()) +
                             "' after patch version number");
    }
    before_build.remove_prefix(1);
    if (auto ok = check_identifiers(before_build, "pre-release", true); !ok)
      return std::unexpected(ok.error());
    version.pre = std::string(before_build);
  }
  // Tests for the sign and not for an empty `build`, so that "1.2.3+" reaches the check and is
  // refused.
  if (plus != std::string_view::npos) {
    if (auto ok = check_identifiers(build, "build metadata", false); !ok) return std::unexpected(ok.error());
    version.build = std::string(build);
  }
  return version;
}

// Returns 0 for versions that differ in build metadata alone, although `operator==` tells them
// apart.
int compare_precedence(const SemVer& a, const SemVer& b) {
  for (auto [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release ranks below its release: 1.0.0-rc comes before 1.0.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // The parts are views into `a.pre` and `b.pre`, so nothing is copied.
  auto split = [](std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      auto dot = text.find('.', start);
      parts.push_back(
          text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) return parts;
      start = dot + 1;
    }
  };
  auto numeric = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto left = split(a.pre);
  const auto right = split(b.pre);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool ln = numeric(left[i]);
    const bool rn = numeric(right[i]);
    if (ln && rn) {
      // No leading zeros: the longer number is the larger.
      if (left[i].size() != right[i].size()) return left[i].size() < right[i].size() ? -1 : 1;
      if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    } else if (ln != rn) {
      // A numeric identifier ranks below one with letters or hyphens: "1" comes before "alpha".
      return ln ? -1 : 1;
    } else if (left[i] != right[i]) {
      // Plain byte order, so upper case sorts before lower case: "Beta" comes before "alpha".
      return left[i] < right[i] ? -1 : 1;
    }
  }
  // All shared parts are equal, so the longer list wins: "alpha" comes before "alpha.1".
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace tavolin::platform
