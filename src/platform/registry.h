#pragma once
// The current user's registry as the identity commands need it. Keys are paths
// below the current user's root ("Software\\Tavolin\\EPOS"); values are texts.
// Errors are the operating system's message with its number, as in
// "Permission denied (os error 13)".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::platform {

// Nothing when the key or the value is absent, unreadable or not a text:
// reading the registry never fails to its caller.
std::optional<std::string> registry_read_string(std::string_view key, std::string_view value_name);

// Creates the key (and its parents) or opens it when it exists.
std::expected<void, std::string> registry_create_key(std::string_view key);

// Replaces the value; the key must exist.
std::expected<void, std::string> registry_write_string(std::string_view key,
                                                       std::string_view value_name,
                                                       std::string_view value);

}  // namespace tavolin::platform
