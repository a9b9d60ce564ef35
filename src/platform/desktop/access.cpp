/*
 * Decides whether a page's call to a plug-in command is admitted, and gathers the scope values it
 * runs under. classify_page supplies the origin stored in the CallSender; resolve filters the
 * command's grants against that sender, and the grants it returns are the input of scope_values.
 * Label patterns are checked once in compile and interpreted by fnmatch on each match.
 */
#include "platform/desktop/access.h"

#include <fnmatch.h>

namespace tavolin::platform {

std::expected<LabelPattern, std::string> LabelPattern::compile(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 1 == text.size()) return std::unexpected(std::string("pattern ends in an escape"));
      // Steps over the escaped character, so "\[" does not open a class.
      ++i;
    } else if (text[i] == '[') {
      std::size_t close = text.find(']', i + 2);  // "[]...]" holds a literal ']'
      if (close == std::string_view::npos) return std::unexpected(std::string("unclosed character class"));
      i = close;
    }
  }
  return LabelPattern(std::string(text));
}

bool LabelPattern::matches(std::string_view label) const {
  // fnmatch reads C strings: a label with a NUL byte can never be a label.
  if (label.find('\0') != std::string_view::npos) return false;
  // With no flags set, "*" also matches "/", so a URL pattern can span several path segments.
  return fnmatch(text_.c_str(), std::string(label).c_str(), 0) == 0;
}

PageOrigin classify_page(std::string_view url) {
  if (url == kAppOrigin) return PageOrigin{};
  if (url.size() > kAppOrigin.size() && url.starts_with(kAppOrigin) && url[kAppOrigin.size()] == '/') {
    return PageOrigin{};
  }
  return PageOrigin{false, std::string(url)};
}

namespace {

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const LabelPattern& pattern : patterns)
    if (pattern.matches(label)) return true;
  return false;
}

bool admits(const CommandGrant& grant, const CallSender& sender) {
  // Equal values mean a mismatch: a URL pattern with a local page, or no pattern with a remote
  // one.
  if (grant.remote_url.has_value() == sender.origin.local) return false;
  if (grant.remote_url && !grant.remote_url->matches(sender.origin.url)) return false;
  // One matching label of either kind is enough; a grant with both lists empty admits nobody.
  return any_matches(grant.webviews, sender.webview) || any_matches(grant.windows, sender.window);
}

}  // namespace

std::optional<std::vector<CommandGrant>> AccessChecker::resolve(std::string_view command,
                                                                const CallSender& sender) const {
  // A denied name refuses every sender; the windows and origins listed with the denial are not
  // consulted.
  if (table_.denied.contains(command)) return std::nullopt;
  auto found = table_.allowed.find(command);
  if (found == table_.allowed.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const CommandGrant& grant : found->second)
    if (admits(grant, sender)) kept.push_back(grant);
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Values are appended without removing duplicates, so two grants sharing a scope key add it twice.
// Unknown keys are skipped, and the global scope is added even when `grants` is empty.
ScopeGrant AccessChecker::scope_values(const std::vector<CommandGrant>& grants,
                                       std::string_view plugin) const {
  ScopeGrant out;
  auto add = [&out](const ScopeGrant& scope) {
    out.allowed.insert(out.allowed.end(), scope.allowed.begin(), scope.allowed.end());
    out.denied.insert(out.denied.end(), scope.denied.begin(), scope.denied.end());
  };
  for (const CommandGrant& grant : grants) {
    if (!grant.scope) continue;
    if (auto scope = table_.command_scopes.find(*grant.scope); scope != table_.command_scopes.end())
      add(scope->second);
  }
  if (auto global = table_.global_scopes.find(plugin); global != table_.global_scopes.end())
    add(global->second);
  return out;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace tavolin::platform
