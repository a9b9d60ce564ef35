#pragma once
// What stands in for the current user's registry on Linux.
//
// The hive is one JSON file, <config dir>/registry.json (see paths.h), mode
// 0600, holding an object of keys, each an object of string values:
//   {"Software\\Tavolin\\EPOS": {"DeviceId": "..."}}
// Key and value names compare byte for byte. Every change rewrites the whole
// file atomically (a temporary file in the same folder, fsync, rename), so a
// reader sees the old or the new hive, never a torn one. Failure texts are
// the OS message with its number, "Permission denied (os error 13)", as the
// commands built on this pass them through.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::platform {

// An open key: which hive file and which key in it.
struct RegistryKey {
  std::filesystem::path hive;
  std::string name;
};

// The current user's hive file; fails when no configuration folder is known.
std::expected<std::filesystem::path, std::string> current_user_hive();

// Opens an existing key for reading; nullopt when the hive or the key is
// missing or cannot be read, as a refused open on the till reads as absent.
std::optional<RegistryKey> open_key_read(std::string_view key);
std::optional<RegistryKey> open_key_read(const std::filesystem::path& hive, std::string_view key);

// Opens the key, creating it (and the hive with its 0700 folder) when missing.
std::expected<RegistryKey, std::string> create_key(std::string_view key);
std::expected<RegistryKey, std::string> create_key(const std::filesystem::path& hive, std::string_view key);

// The value as text; nullopt when it is missing or not a string.
std::optional<std::string> query_string_value(const RegistryKey& key, std::string_view name);

// Replaces the value (an empty text is stored as an empty value). Recreates
// the key when it vanished since it was opened.
std::expected<void, std::string> set_string_value(const RegistryKey& key, std::string_view name,
                                                  std::string_view value);

// The same by key path, as the identity commands use it.
// Nothing when the key or the value is absent, unreadable or not a text:
// reading the registry never fails to its caller.
std::optional<std::string> registry_read_string(std::string_view key, std::string_view value_name);
// Creates the key or opens it when it exists.
std::expected<void, std::string> registry_create_key(std::string_view key);
// Replaces the value; the key must exist ("No such file or directory (os error 2)").
std::expected<void, std::string> registry_write_string(std::string_view key, std::string_view value_name,
                                                       std::string_view value);

}  // namespace tavolin::platform
