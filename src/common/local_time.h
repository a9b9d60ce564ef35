#pragma once
// The till's wall-clock time. Rules that follow the venue's day (price tiers,
// happy hours) read an instant from a `Clock` and turn it into the local time
// of a `TimeZone`; both are passed in, so tests choose the zone and the
// moment. The zone database is the operating system's (/usr/share/zoneinfo).
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace tavolin {

// One instant as the venue's clock on the wall shows it, whole seconds.
struct LocalTime {
  std::string date_time;  // "%Y-%m-%dT%H:%M:%S", e.g. "2026-12-13T19:00:00"
  std::string hh_mm;      // "%H:%M", 24-hour, zero-padded, e.g. "07:30"
  int weekday = 0;        // 0 Sunday, 1 Monday, ... 6 Saturday
};

class TimeZone {
 public:
  // An IANA zone such as "Europe/London"; fails with the zone database's text
  // when the name is unknown.
  static std::expected<TimeZone, std::string> named(std::string_view name);
  // The operating system's zone: TZ when it names a zone, else the system's
  // setting; UTC when neither can be read. Looked up once per process.
  static const TimeZone& current();
  static const TimeZone& utc();

  // Fractions of a second are dropped (towards the past), never rounded up.
  LocalTime local(std::chrono::system_clock::time_point at) const;
  std::string name() const;

 private:
  explicit TimeZone(const date::time_zone* zone) : zone_(zone) {}
  const date::time_zone* zone_;  // owned by the zone database, lives as long as the process
};

}  // namespace tavolin
