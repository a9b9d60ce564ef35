#pragma once
// How the shell protects the pages it shows: the content security policy sent
// with embedded HTML, extra headers on asset answers, the prototype lock and
// the bridge pattern, all written into every page's initialization script.
#include "platform/desktop/assets.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavolin::platform {

// One policy text, or directives with their sources.
using ContentSecurityPolicy = std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

// The page speaks to the bridge directly; there is no isolation frame.
enum class InjectionPattern { brownfield };

struct SecurityPolicy {
  std::optional<ContentSecurityPolicy> csp;      // the one the asset scheme reads
  std::optional<ContentSecurityPolicy> dev_csp;  // never read by this shell
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  bool freeze_prototype = false;
  InjectionPattern pattern = InjectionPattern::brownfield;
};

// The script that locks "Object.prototype"; part of the page's initialization
// script only with `freeze_prototype`.
inline constexpr std::string_view kFreezePrototypeScript = "Object.freeze(Object.prototype);";

// The script the shell runs first in every page.
std::string page_initialization_script(const SecurityPolicy& policy);

// The Content-Security-Policy header value for a page: `policy` with the
// script hashes added to "script-src" and the style hashes to "style-src".
std::string content_security_policy_header(const ContentSecurityPolicy& policy,
                                           const std::vector<PolicyHash>& hashes);

}  // namespace tavolin::platform
