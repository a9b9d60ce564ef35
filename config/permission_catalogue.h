#pragma once
// The permissions that the shell's plug-ins define, with each plug-in's
// default group. The shell keeps the catalogue beside the command access
// table; it decides no call by it.
//
// Naming: for each command X of a plug-in there are exactly two permissions,
// "allow-" + K and "deny-" + K, K being X with '_' written as '-'. A default
// group names allowing permissions of its own plug-in by bare identifier; only
// the core set names other plug-ins' groups, as "{key}:default".
#include "platform/desktop/permissions.h"

#include <span>
#include <string>
#include <string_view>

namespace tavolin::config {

using platform::PermissionCatalogue;
using platform::PermissionEntry;
using platform::PermissionGroup;
using platform::PluginPermissions;

inline constexpr std::size_t kCatalogueEntries = 16;
inline constexpr std::size_t kCataloguePermissions = 374;

// One plug-in's data: its commands in key order and its default group.
struct PluginDefinition {
  std::string_view key;
  std::span<const std::string_view> commands;
  std::span<const std::string_view> default_members;
};

// "allow-" or "deny-" + the command with '_' written as '-'.
std::string permission_identifier(bool allow, std::string_view command);

PermissionCatalogue build_permission_catalogue();

}  // namespace tavolin::config
