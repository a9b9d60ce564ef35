/*
 * Checks the happy hour answer against a small calendar in a SQLite file. Each reading sets a
 * manual clock to a UTC instant, asks for the status in a given time zone and compares the JSON
 * text that comes back. The fixture lays down the schema and the calendar again for each test, so
 * one test can drop tables without disturbing another. The tests go from the edges of the time
 * windows, through the override settings, to tables that are gone.
 */
#include "server/routes/happy_hour.h"

#include "server/server_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace tavolin::server {
namespace {

using namespace std::chrono;

// The text is copied because sscanf needs a closing NUL, which a string_view does not promise. All
// six fields must be read: "2026-06-05T18:00:00" becomes midnight UTC of 5 June plus 18 hours.
system_clock::time_point utc_time(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  const std::string copy(text);
  EXPECT_EQ(std::sscanf(copy.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &sec), 6) << text;
  const sys_days day = year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d);
  return day + hours{h} + minutes{mi} + seconds{sec};
}

// Friday (day 5) 17:00 to 19:00, an inactive Friday schedule all day, and a
// venue event on Friday 5 June 2026 from 18:00 to 23:00 local time.
constexpr std::string_view kCalendarSql = R"sql(
INSERT INTO happy_hour_schedules (id, day_of_week, start_time, end_time, is_active) VALUES
  ('fri', 5, '17:00', '19:00', 1), ('off', 5, '00:00', '24:00', 0);
INSERT INTO venue_event_windows (booking_id, starts_at, ends_at) VALUES
  ('bk-1', '2026-06-05T18:00:00', '2026-06-05T23:00:00');
)sql";

class HappyHourStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_.path() / "epos.db");
    ASSERT_TRUE(conn) << conn.error();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(conn_->execute_batch(testing::ui_schema_sql()));
    ASSERT_TRUE(conn_->execute_batch(kCalendarSql));
  }

  std::string status_at(std::string_view at, const TimeZone& zone) {
    // Asks at the last millisecond of the given second: 18:59:59 is read as 18:59:59.999 and must
    // still fall before an end of 19:00, so rounding up would show.
    clock_.set_system(utc_time(at) + milliseconds(999));
    return write_json(happy_hour_status(*conn_, clock_, zone));
  }

  // Declared before the connection and so destroyed after it: the database is closed before its
  // directory object goes.
  tavolin::testing::TempDir dir_;
  std::optional<Connection> conn_;
  ManualClock clock_;
};

// Compared as text, so the order of the keys and the absence of spaces count as well as the
// values.
constexpr const char* kNone = R"({"isHappyHour":false,"scheduleActive":false,"venueEventActive":false})";
constexpr const char* kHappy = R"({"isHappyHour":true,"scheduleActive":true,"venueEventActive":false})";
constexpr const char* kBoth = R"({"isHappyHour":true,"scheduleActive":true,"venueEventActive":true})";
constexpr const char* kEvent = R"({"isHappyHour":false,"scheduleActive":false,"venueEventActive":true})";

TEST_F(HappyHourStatus, ScheduleAndEventWindowAtTheirEdges) {
  struct Case {
    const char* at;
    const char* zone;
    const char* answer;
  };
  const Case cases[] = {
      {"2026-12-18T17:00:00", "UTC", kHappy},            // Friday, start inclusive
      {"2026-12-18T18:59:59", "UTC", kHappy},            // the seconds do not count
      {"2026-12-18T19:00:00", "UTC", kNone},             // end exclusive
      {"2026-12-17T18:00:00", "UTC", kNone},             // Thursday
      {"2026-06-05T17:59:59", "UTC", kHappy},            // before the event
      {"2026-06-05T18:00:00", "UTC", kBoth},             // the event's first second
      {"2026-06-05T22:59:59", "UTC", kEvent},            // its last
      {"2026-06-05T23:00:00", "UTC", kNone},             // over
      {"2026-06-05T16:30:00", "Europe/London", kHappy},  // 17:30 in summer time
      {"2026-06-05T21:59:59", "Europe/London", kEvent},  // 22:59:59 local
      {"2026-06-05T22:00:00", "Europe/London", kNone},
  };
  for (const Case& c : cases) {
    auto zone = TimeZone::named(c.zone);
    ASSERT_TRUE(zone);
    EXPECT_EQ(status_at(c.at, *zone), c.answer) << c.at << " " << c.zone;
  }
}

TEST_F(HappyHourStatus, OverridesDecideEachQuestionOnItsOwn) {
  struct Case {
    const char* settings;
    const char* at;
    const char* answer;
  };
  // Only the exact texts take effect. On Friday at 12:00 the schedule is not running, so
  // 'schedule' leaves happy hour false, while 'ON' and ' on' change nothing and give the plain
  // answer.
  const Case cases[] = {
      // Happy hour forced off in its schedule; the schedule still shows.
      {"('happy_hour_override','off')", "2026-12-18T17:30:00",
       R"({"isHappyHour":false,"scheduleActive":true,"venueEventActive":false})"},
      // Forced on: the event does not outrank it here, unlike in pricing.
      {"('happy_hour_override','on')", "2026-06-05T20:00:00",
       R"({"isHappyHour":true,"scheduleActive":false,"venueEventActive":true})"},
      {"('venue_event_override','off')", "2026-06-05T20:00:00", kNone},
      {"('venue_event_override','on'),('happy_hour_override','schedule')", "2026-12-18T12:00:00", kEvent},
      {"('venue_event_override','ON'),('happy_hour_override',' on')", "2026-12-18T12:00:00", kNone},
  };
  for (const Case& c : cases) {
    // The settings are inserted and read on the same connection, so the status sees them before
    // any commit. The rollback then removes them, and no override carries over into the next case.
    ASSERT_TRUE(conn_->execute("BEGIN"));
    ASSERT_TRUE(conn_->execute("INSERT INTO device_settings (key, value) VALUES " + std::string(c.settings)));
    EXPECT_EQ(status_at(c.at, TimeZone::utc()), c.answer) << c.settings;
    ASSERT_TRUE(conn_->execute("ROLLBACK"));
  }
}

TEST_F(HappyHourStatus, AReadingThatFailsCountsAsNothing) {
  ASSERT_TRUE(conn_->execute("INSERT INTO device_settings VALUES ('venue_event_override','on')"));
  ASSERT_TRUE(conn_->execute("DROP TABLE happy_hour_schedules"));
  // Friday 17:30 lies inside the schedule, so a false here comes from the dropped table, while the
  // override is still read.
  EXPECT_EQ(status_at("2026-12-18T17:30:00", TimeZone::utc()), kEvent);
  ASSERT_TRUE(conn_->execute("DROP TABLE device_settings"));
  // With the settings gone the override no longer counts. The event is still true because 20:00
  // lies inside its stored window of 18:00 to 23:00.
  EXPECT_EQ(status_at("2026-06-05T20:00:00", TimeZone::utc()), kEvent);
  ASSERT_TRUE(conn_->execute("DROP TABLE venue_event_windows"));
  EXPECT_EQ(status_at("2026-06-05T20:00:00", TimeZone::utc()), kNone);
}

}  // namespace
}  // namespace tavolin::server
