#include "common/ids.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tavolin {

std::vector<unsigned char> secure_random_bytes(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t filled = 0;
  while (filled < n) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - filled, INT_MAX));
    if (RAND_bytes(bytes.data() + filled, chunk) != 1) {
      std::fputs("tavolin: the secure random source failed\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(chunk);
  }
  return bytes;
}

std::string uuid_v4() {
  auto bytes = secure_random_bytes(16);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(hex[bytes[i] >> 4]);
    text.push_back(hex[bytes[i] & 0x0f]);
  }
  return text;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto nanos = time_point_cast<nanoseconds>(at);
  const auto day = floor<days>(nanos);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(nanos - day)};
  const auto fraction = (nanos - floor<seconds>(nanos)).count();

  char text[64];
  int length = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()));
  if (fraction != 0) {
    char* end = text + length;
    const auto room = sizeof text - static_cast<std::size_t>(length);
    if (fraction % 1'000'000 == 0)
      length += std::snprintf(end, room, ".%03lld", static_cast<long long>(fraction / 1'000'000));
    else if (fraction % 1'000 == 0)
      length += std::snprintf(end, room, ".%06lld", static_cast<long long>(fraction / 1'000));
    else
      length += std::snprintf(end, room, ".%09lld", static_cast<long long>(fraction));
  }
  return std::string(text, static_cast<std::size_t>(length)) + "+00:00";
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace tavolin
