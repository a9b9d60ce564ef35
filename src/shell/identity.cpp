/*
 * Both calls turn the caller's key into one of two fixed value names before they reach the
 * registry, so the key's own text never becomes a registry name. A read folds failures there into
 * null, while a write reports which of its two steps failed.
 */
#include "shell/identity.h"

#include "platform/os/registry.h"

#include <optional>

namespace tavolin::shell {
namespace {

constexpr std::string_view kIdentityKey = "Software\\Tavolin\\EPOS";

// The match is exact and case-sensitive: "device_id" gives "DeviceId", while "Device_Id" gives
// nothing and is refused.
std::optional<std::string_view> value_name_of(std::string_view key) {
  if (key == "registered_device_id") return "RegisteredDeviceId";
  if (key == "device_id") return "DeviceId";
  return std::nullopt;
}

std::unexpected<std::string> unknown_key(std::string_view key) {
  return std::unexpected("Unknown identity key: " + std::string(key));
}

}  // namespace

std::expected<Json, std::string> get_persisted_identity(std::string_view key) {
  auto value_name = value_name_of(key);
  if (!value_name) return unknown_key(key);
  auto text = platform::registry_read_string(kIdentityKey, *value_name);
  if (!text || text->empty()) return Json(nullptr);
  return Json(std::move(*text));
}

std::expected<Json, std::string> set_persisted_identity(std::string_view key, std::string_view value) {
  auto value_name = value_name_of(key);
  if (!value_name) return unknown_key(key);
  // The key comes first, since a value needs an existing key to sit in; if this fails, nothing is
  // written.
  if (auto created = platform::registry_create_key(kIdentityKey); !created)
    return std::unexpected("Failed to create registry key: " + created.error());
  if (auto written = platform::registry_write_string(kIdentityKey, *value_name, value); !written)
    return std::unexpected("Failed to write registry value: " + written.error());
  return Json(nullptr);
}

}  // namespace tavolin::shell
