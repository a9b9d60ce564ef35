/*
 * Sends each record down two independent paths: to standard error when its level passes the
 * current threshold, and to whichever captures are alive, whatever the threshold. The threshold is
 * an atomic; the captures sit in a list under a mutex with an atomic count beside it, so a record
 * nobody wants costs little more than two atomic loads. A capture enters the list when built and
 * leaves it when destroyed. Locks nest in one order: the list's, then a capture's own.
 */
#include "common/log.h"

#include "common/ascii.h"
#include "common/settings.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tavolin {

struct LogCapture::Impl {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

namespace {

LogLevel level_from_environment() {
  const auto text = read_setting(Setting::log);
  return text ? parse_log_level(*text) : LogLevel::info;
}

// The first call reads the environment, even when it comes from set_log_level, whose store then
// replaces what was read. Smaller numbers are more severe, so at info (2) a warn (1) passes and a
// debug (3) does not.
std::atomic<int>& current_level() {
  static std::atomic<int> level{static_cast<int>(level_from_environment())};
  return level;
}

// Captures are rare (tests only), so one lock around the list is enough; the
// counter lets the hot path skip that lock when none is installed.
std::atomic<int> capture_count{0};
std::mutex& capture_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<LogCapture*>& captures() {
  static std::vector<LogCapture*> list;
  return list;
}

spdlog::logger& stderr_logger() {
  // Never destroyed: records may still come from detached tasks while the
  // process exits.
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* made = new spdlog::logger("tavolin", std::move(sink));
    made->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %v",
                                                                    spdlog::pattern_time_type::utc, "\n"));
    // log_record has already compared the level, so the logger lets everything through; a stricter
    // level here would hide records once the threshold is raised at run time.
    made->set_level(spdlog::level::trace);
    made->flush_on(spdlog::level::trace);
    return made;
  }();
  return *logger;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
  }
  return "INFO";
}

LogLevel parse_log_level(std::string_view text) {
  const std::string lower = to_ascii_lower(text);
  if (lower == "error") return LogLevel::error;
  if (lower == "warn") return LogLevel::warn;
  if (lower == "debug") return LogLevel::debug;
  if (lower == "trace") return LogLevel::trace;
  return LogLevel::info;
}

LogLevel log_level() { return static_cast<LogLevel>(current_level().load()); }

void set_log_level(LogLevel level) { current_level().store(static_cast<int>(level)); }

bool log_enabled(LogLevel level) {
  return static_cast<int>(level) <= current_level().load() || capture_count.load() > 0;
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) <= current_level().load()) {
    stderr_logger().log(to_spdlog(level), "{} {}: {}", log_level_name(level), target, message);
  }
  // The count is read without the lock, so the last capture may go in between; the loop then finds
  // an empty list. Holding the lock over the loop keeps a capture from being destroyed while add
  // runs on it.
  if (capture_count.load() > 0) {
    LogRecord record{level, std::string(target), std::string(message)};
    std::lock_guard lock(capture_mutex());
    for (LogCapture* capture : captures()) capture->add(record);
  }
}

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(capture_mutex());
  captures().push_back(this);
  capture_count.fetch_add(1);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(capture_mutex());
  std::erase(captures(), this);
  capture_count.fetch_sub(1);
}

void LogCapture::add(const LogRecord& record) {
  std::lock_guard lock(impl_->mutex);
  impl_->records.push_back(record);
}

// Gives a copy, so the caller can walk it while other threads go on adding records.
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(impl_->mutex);
  return std::ranges::any_of(impl_->records, [text](const LogRecord& r) {
    return r.target.find(text) != std::string::npos || r.message.find(text) != std::string::npos;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

}  // namespace tavolin
