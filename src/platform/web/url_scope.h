#pragma once
// How the HTTP plug-in bounds a fetch by its scope values: objects whose
// member "url" holds a URL pattern "scheme://host" or "scheme://host:port".
// The scheme is compared exactly (lower case); host and port are wildcard
// patterns. A pattern without a port admits only URLs that give none, one with
// a port only URLs that give one. Path, query and fragment are not bounded.
#include "platform/desktop/access.h"

#include <expected>
#include <string>
#include <string_view>

namespace tavolin::platform {

// Admits `url` when an allowed value matches it and no denied value does;
// otherwise fails with "url not allowed on the configured scope: {url}".
std::expected<void, std::string> check_scoped_url(std::string_view url, const ScopeGrant& scope);

}  // namespace tavolin::platform
