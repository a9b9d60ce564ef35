#include "common/ids.h"

#include "common/digits.h"
#include "common/hex.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavolin {
namespace {

void fill_secure(unsigned char* out, std::size_t n) {
  std::size_t filled = 0;
  while (filled < n) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - filled, INT_MAX));
    if (RAND_bytes(out + filled, chunk) != 1) {
      std::fputs("tavolin: the secure random source failed\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(chunk);
  }
}

// Bumped in a forked child, whose copy of every thread's block would
// otherwise hand out the same identifiers as the parent.
std::atomic<unsigned> g_fork_generation{0};

// Identifiers are cut from a block of secure random bytes drawn per thread:
// one RAND_bytes call for many identifiers rather than one each. The bytes
// are the same CSPRNG's, each used once, and never leave the thread before
// they are an identifier.
class IdBytes {
 public:
  IdBytes() {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { ++g_fork_generation; });
    (void)registered;
  }
  IdBytes(const IdBytes&) = delete;
  IdBytes& operator=(const IdBytes&) = delete;
  ~IdBytes() { std::memset(block_.data(), 0, block_.size()); }

  void take(unsigned char (&out)[16]) {
    const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
    if (used_ + sizeof out > block_.size() || generation != generation_) {
      fill_secure(block_.data(), block_.size());
      used_ = 0;
      generation_ = generation;
    }
    std::memcpy(out, block_.data() + used_, sizeof out);
    std::memset(block_.data() + used_, 0, sizeof out);  // used once only
    used_ += sizeof out;
  }

 private:
  std::array<unsigned char, 16 * 32> block_{};
  std::size_t used_ = block_.size();  // empty until first use
  unsigned generation_ = 0;
};

}  // namespace

std::vector<unsigned char> secure_random_bytes(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  fill_secure(bytes.data(), n);
  return bytes;
}

std::string uuid_v4() {
  thread_local IdBytes source;
  unsigned char bytes[16];
  source.take(bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 8-4-4-4-12 digits; the hyphens between the groups stay as they are.
  static constexpr std::size_t kGroupBytes[] = {4, 2, 2, 2, 6};
  std::string text(36, '-');
  char* at = text.data();
  std::size_t from = 0;
  for (std::size_t group : kGroupBytes) {
    if (from != 0) ++at;  // past the hyphen
    at = hex_encode(std::span(bytes + from, group), at);
    from += group;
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
  const int year = static_cast<int>(date.year());

  // Written digit by digit: every request stamps its change with one.
  char text[64];
  char* end = text;
  if (year >= 0 && year <= 9999) {
    end = put_digits(end, year, 4);
  } else {
    end += std::snprintf(end, 16, "%04d", year);
  }
  *end++ = '-';
  end = put_digits(end, static_cast<unsigned>(date.month()), 2);
  *end++ = '-';
  end = put_digits(end, static_cast<unsigned>(date.day()), 2);
  *end++ = 'T';
  end = put_digits(end, time.hours().count(), 2);
  *end++ = ':';
  end = put_digits(end, time.minutes().count(), 2);
  *end++ = ':';
  end = put_digits(end, time.seconds().count(), 2);
  if (fraction != 0) {
    *end++ = '.';
    if (fraction % 1'000'000 == 0)
      end = put_digits(end, fraction / 1'000'000, 3);
    else if (fraction % 1'000 == 0)
      end = put_digits(end, fraction / 1'000, 6);
    else
      end = put_digits(end, fraction, 9);
  }
  std::memcpy(end, "+00:00", 6);
  end += 6;
  return std::string(text, static_cast<std::size_t>(end - text));
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace tavolin
