#pragma once
// Small configuration files the device layers read on each use (the printer
// list, the serial port map). Each is JSON kept in the application data
// folder, read whole and with a size limit, so a stray large file cannot make
// the till allocate without bound.
#include "common/json.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavolin::platform {

inline constexpr std::size_t kMaxSettingsFileBytes = 256 * 1024;

enum class SettingsFileFault {
  unreadable,  // `errnum` says why
  malformed,   // too large, or not JSON
};

struct SettingsFileError {
  SettingsFileFault fault = SettingsFileFault::unreadable;
  int errnum = 0;
  std::string detail;  // for the log
};

// The file's JSON value; nullopt when the file does not exist.
std::expected<std::optional<Json>, SettingsFileError> read_settings_file(const std::filesystem::path& path);

}  // namespace tavolin::platform
