/*
 * Checks how a level is read from text, what a record looks like on standard error, and how
 * LogCapture collects records for tests. The level is shared by the whole process, so each test
 * that changes it saves the old one and puts it back before its checks.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace tavolin {
namespace {

TEST(Log, ParsesTheEnvironmentLevel) {
  struct Case {
    const char* text;
    LogLevel level;
  };
  // Case does not matter, and an empty or unknown word falls back to info.
  const Case cases[] = {
      {"error", LogLevel::error}, {"WARN", LogLevel::warn},   {"info", LogLevel::info},
      {"Debug", LogLevel::debug}, {"trace", LogLevel::trace}, {"", LogLevel::info},
      {"loud", LogLevel::info},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.text), c.level) << c.text;
}

TEST(Log, WritesOneLinePerRecordToStandardError) {
  const LogLevel before = log_level();
  set_log_level(LogLevel::info);
  ::testing::internal::CaptureStderr();
  log_info("tavolin_epos_lib::server", "Local POS server listening on port {}", 5300);
  log_debug("tavolin_epos_lib::server", "not shown at info");
  const std::string text = ::testing::internal::GetCapturedStderr();
  // Restored before the assertions, because a failed ASSERT leaves the function at once and later
  // tests would run with the changed level.
  set_log_level(before);
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO tavolin_epos_lib::server: )"
                        R"(Local POS server listening on port 5300)");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The match must cover the whole text without its final newline, so a debug line written as well
  // would fail it.
  EXPECT_TRUE(std::regex_match(text.substr(0, text.size() - 1), line)) << text;
}

TEST(Log, CaptureSeesEveryLevelWhateverTheSetting) {
  const LogLevel before = log_level();
  set_log_level(LogLevel::error);
  // Both records below rank under error, so they are kept from standard error yet still reach the
  // capture.
  LogCapture capture;
  ::testing::internal::CaptureStderr();
  log_trace("tavolin_epos_lib::server::auth", "token {} checked", "abc");
  log_warn("tavolin_epos_lib::server::ws", "session lagged by {} events", 3);
  const std::string text = ::testing::internal::GetCapturedStderr();
  set_log_level(before);
  EXPECT_EQ(text, "");

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::trace);
  EXPECT_EQ(records[0].target, "tavolin_epos_lib::server::auth");
  EXPECT_EQ(records[0].message, "token abc checked");
  EXPECT_EQ(records[1].level, LogLevel::warn);
  EXPECT_TRUE(capture.contains("lagged by 3"));
  EXPECT_FALSE(capture.contains("secret"));
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace tavolin
