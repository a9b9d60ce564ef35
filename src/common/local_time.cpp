#include "common/local_time.h"

#include <date/tz.h>

#include <cstdlib>
#include <exception>

namespace tavolin {

std::expected<TimeZone, std::string> TimeZone::named(std::string_view name) {
  try {
    return TimeZone(date::locate_zone(name));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

const TimeZone& TimeZone::utc() {
  static const TimeZone zone = [] {
    auto found = named("UTC");
    // The zone database without UTC is a broken installation; there is no
    // sane wall clock to fall back on.
    if (!found) std::abort();
    return *found;
  }();
  return zone;
}

const TimeZone& TimeZone::current() {
  static const TimeZone zone = []() -> TimeZone {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
      std::string_view name(tz);
      if (name.front() == ':') name.remove_prefix(1);
      if (auto found = named(name)) return *found;
    }
    try {
      return TimeZone(date::current_zone());
    } catch (const std::exception&) {
      return utc();
    }
  }();
  return zone;
}

LocalTime TimeZone::local(std::chrono::system_clock::time_point at) const {
  using namespace std::chrono;
  const auto seconds_at = floor<seconds>(at);
  const auto wall = zone_->to_local(seconds_at);
  const auto day = floor<days>(wall);
  const year_month_day ymd{sys_days(day.time_since_epoch())};
  const hh_mm_ss clock{wall - day};
  const weekday wd{sys_days(day.time_since_epoch())};

  // Written by hand rather than with printf, which was most of the cost of a
  // call (every priced item asks). The years of a system_clock time point
  // (1678 to 2261) always have four digits.
  const auto year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  char date_time[19];
  auto two = [&date_time](int at, unsigned value) {
    date_time[at] = static_cast<char>('0' + value / 10 % 10);
    date_time[at + 1] = static_cast<char>('0' + value % 10);
  };
  two(0, year / 100);
  two(2, year % 100);
  date_time[4] = '-';
  two(5, static_cast<unsigned>(ymd.month()));
  date_time[7] = '-';
  two(8, static_cast<unsigned>(ymd.day()));
  date_time[10] = 'T';
  two(11, static_cast<unsigned>(clock.hours().count()));
  date_time[13] = ':';
  two(14, static_cast<unsigned>(clock.minutes().count()));
  date_time[16] = ':';
  two(17, static_cast<unsigned>(clock.seconds().count()));
  LocalTime local;
  local.date_time.assign(date_time, sizeof date_time);
  local.hh_mm = local.date_time.substr(11, 5);
  local.weekday = static_cast<int>(wd.c_encoding());
  return local;
}

std::string TimeZone::name() const { return zone_->name(); }

}  // namespace tavolin
