/*
 * Turns a security policy into the two texts a page receives: its first script and its
 * Content-Security-Policy header. A policy given as text is first split into the same directive
 * map as a structured one, so hashes are added in one way for both.
 */
#include "platform/desktop/security_policy.h"

#include <sstream>

namespace tavolin::platform {
namespace {

using Directives = std::map<std::string, std::vector<std::string>>;

// "a b c; d e" into its directives; empty parts are dropped.
Directives parse_directives(const std::string& text) {
  Directives directives;
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ';')) {
    std::stringstream words(part);
    std::string name;
    if (!(words >> name)) continue;
    // The entry is made before sources are read, so a directive without sources, such as
    // "sandbox", is kept. A name given twice gathers the sources of both.
    auto& sources = directives[name];
    std::string source;
    while (words >> source) sources.push_back(source);
  }
  return directives;
}

}  // namespace

std::string page_initialization_script(const SecurityPolicy& policy) {
  std::string script;
  // The lock comes first, so it is in force before the rest of the script runs.
  if (policy.freeze_prototype) script += std::string(kFreezePrototypeScript) + "\n";
  script +=
      "Object.defineProperty(window, '__TAVOLIN_PATTERN__', "
      "{ value: Object.freeze({\"pattern\":\"brownfield\"}) });\n";
  return script;
}

std::string content_security_policy_header(const ContentSecurityPolicy& policy,
                                           const std::vector<PolicyHash>& hashes) {
  Directives directives = std::holds_alternative<std::string>(policy)
                              ? parse_directives(std::get<std::string>(policy))
                              : std::get<Directives>(policy);
  for (const auto& hash : hashes) {
    // Creates the directive when the policy has none.
    directives[hash.kind == PolicyHashKind::script ? "script-src" : "style-src"].emplace_back(hash.text);
  }
  std::string header;
  // The map gives name order, not the order written: "style-src b; default-src a" becomes
  // "default-src a; style-src b".
  for (const auto& [name, sources] : directives) {
    if (!header.empty()) header += "; ";
    header += name;
    for (const auto& source : sources) header += " " + source;
  }
  return header;
}

}  // namespace tavolin::platform
