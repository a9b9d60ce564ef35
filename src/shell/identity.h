#pragma once
// The till's identity texts, kept in the current user's registry under
// `Software\Tavolin\EPOS` so that they outlive the interface's own storage.
// Two identity keys are known: "registered_device_id" (value
// `RegisteredDeviceId`) and "device_id" (value `DeviceId`); an empty value
// counts as absent.
#include "common/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace tavolin::shell {

// The stored text, or null when the key, the value or its text is missing:
// a registry problem never fails the read. Fails only with
// "Unknown identity key: {key}".
std::expected<Json, std::string> get_persisted_identity(std::string_view key);

// Replaces the value (an empty text clears it in effect); null on success.
// Fails with "Unknown identity key: {key}" before touching the registry, or
// "Failed to create registry key: {}" / "Failed to write registry value: {}".
std::expected<Json, std::string> set_persisted_identity(std::string_view key, std::string_view value);

}  // namespace tavolin::shell
