#include "common/local_time.h"

#include "common/digits.h"
#include "common/settings.h"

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
    if (const auto tz = read_setting(Setting::time_zone)) {
      std::string_view name(*tz);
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
  char date_time[19];
  char* end = put_digits(date_time, static_cast<int>(ymd.year()), 4);
  *end++ = '-';
  end = put_digits(end, static_cast<unsigned>(ymd.month()), 2);
  *end++ = '-';
  end = put_digits(end, static_cast<unsigned>(ymd.day()), 2);
  *end++ = 'T';
  end = put_digits(end, clock.hours().count(), 2);
  *end++ = ':';
  end = put_digits(end, clock.minutes().count(), 2);
  *end++ = ':';
  put_digits(end, clock.seconds().count(), 2);
  LocalTime local;
  local.date_time.assign(date_time, sizeof date_time);
  local.hh_mm = local.date_time.substr(11, 5);
  local.weekday = static_cast<int>(wd.c_encoding());
  return local;
}

std::string TimeZone::name() const { return zone_->name(); }

}  // namespace tavolin
