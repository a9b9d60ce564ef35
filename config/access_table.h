#pragma once
// Which plug-in commands the application's pages may call, from which windows
// and with which scope. Held here as data of its own; nothing derives it from
// the plug-ins' permission lists at run time.
#include "platform/desktop/access.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavolin::config {

// The app plug-in's command that reports the version of the shell itself.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The windows every grant admits, in the order they are compiled.
inline constexpr std::array<std::string_view, 2> kGrantedWindows = {"customer-display", "main"};

// The URL patterns the HTTP plug-in's fetch may reach, in order.
inline constexpr std::array<std::string_view, 4> kFetchUrlScope = {"http://*:*", "https://*:*", "http://*",
                                                                   "https://*"};
inline constexpr std::uint64_t kFetchScopeReference = 1;

inline constexpr std::size_t kGrantedCommandCount = 113;
inline constexpr std::size_t kGrantCount = 126;

// The granted plug-in commands of one plug-in, in key order.
struct GrantedCommands {
  std::string_view plugin;
  std::span<const std::string_view> commands;
};

// Builds the table: one grant per command, two for the commands listed as
// granted twice; the second grant of the HTTP fetch carries the URL scope.
// Fails with the pattern's error if a window pattern does not compile.
std::expected<platform::CommandAccessTable, std::string> build_command_access_table();

}  // namespace tavolin::config
