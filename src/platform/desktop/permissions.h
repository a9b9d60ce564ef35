#pragma once
// The permission records of the shell's plug-ins, as the access checker keeps
// them beside the command access table. The checker decides no call by them.
#include "common/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavolin::platform {

struct PermissionGroup {
  std::string identifier;
  std::string description;           // always present, empty here
  std::vector<std::string> members;  // in the order given, not key order
  bool operator==(const PermissionGroup&) const = default;
};

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<Json>> scope_allowed;
  std::optional<std::vector<Json>> scope_denied;
  std::optional<std::vector<std::uint8_t>> tags;
  std::int64_t number = 0;
  bool operator==(const PermissionEntry&) const = default;
};

struct PluginPermissions {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry, std::less<>> permissions;
  std::map<std::string, PermissionGroup, std::less<>> named_groups;
  std::optional<Json> attached;
  bool operator==(const PluginPermissions&) const = default;
};

using PermissionCatalogue = std::map<std::string, PluginPermissions, std::less<>>;

}  // namespace tavolin::platform
