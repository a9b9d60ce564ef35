#pragma once
// The process's log: records with a level, a target (the module path of their
// origin, e.g. "tavolin_epos_lib::server") and a formatted message, written to
// standard error as
//   2026-12-15T05:27:23.123Z INFO tavolin_epos_lib::server: message
// The level comes from the environment variable TAVOLIN_LOG (error, warn,
// info, debug or trace; info when unset or unknown), read on first use.
#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavolin {

enum class LogLevel { error, warn, info, debug, trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

// Reads a TAVOLIN_LOG value, without regard to letter case; anything else
// gives info.
LogLevel parse_log_level(std::string_view text);

// The most verbose level written to standard error; changeable at run time.
LogLevel log_level();
void set_log_level(LogLevel level);

// True when a record of `level` would go anywhere (standard error or a
// capture), so callers can skip building costly arguments.
bool log_enabled(LogLevel level);

// Writes one record whose message is already formatted.
void log_record(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level)) return;
  log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::trace, target, format, std::forward<Args>(args)...);
}

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
};

// Test hook: while alive, every record of every level (whatever TAVOLIN_LOG
// says) is also kept here, from any thread. Several captures may be alive at
// once; each sees the records made during its own lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // True when some record's target or message contains `text`.
  bool contains(std::string_view text) const;
  void clear();

 private:
  friend void log_record(LogLevel, std::string_view, std::string_view);
  void add(const LogRecord& record);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavolin
