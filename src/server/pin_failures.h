#pragma once
// Failed staff PIN checks counted per staff member and across the whole
// till, whichever addresses they come from.
//
// The per-address window of `pin_limiter` holds one client to a few attempts
// a minute, but a client with many addresses (or one that rotates through
// them) escapes it, and a four-digit PIN has only 10,000 values. Here every
// admitted check is counted as a failure when it starts, against the member
// it names (a check that names nobody counts against the total only) and
// against the total; a success gives its attempt back. Time forgives: one
// failure of a count every `forgive_every` since it last changed. A count at
// its limit refuses further checks (the whole till's count refuses every
// check) until time has forgiven one.
//
// With the limits below a member named in the checks can be tried 10 times
// and then 6 times a day: sweeping 10,000 values takes years, while the other
// members, whose counts are their own, go on signing in. The total stops a
// sweep of checks that name nobody at 60, then 72 a day, so that one PIN of
// 10,000 values takes more than four months to sweep; the total is kept
// that loose because every mistyped PIN of the venue's tablets lands there,
// and a busy evening's slips must not close sign-in for everyone.
// A success does not clear a count: an insider who knows one PIN must not
// be able to buy more guesses at another with it.
#include "common/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tavolin::server {

struct PinFailureBudget {
  std::uint32_t limit;
  std::chrono::seconds forgive_every;
};

inline constexpr PinFailureBudget kPinFailuresPerMember{10, std::chrono::hours(4)};
inline constexpr PinFailureBudget kPinFailuresInTotal{60, std::chrono::minutes(20)};

// Thread-safe; one per server, in memory only. Invariant: every count is at
// most its budget's limit.
class PinFailureLimiter {
 public:
  explicit PinFailureLimiter(PinFailureBudget per_member = kPinFailuresPerMember,
                             PinFailureBudget in_total = kPinFailuresInTotal)
      : per_member_(per_member), in_total_(in_total) {}

  // Admits a check for `member` (empty: a check that names nobody) and counts
  // it as failed, or refuses it (false) and counts nothing when the member's
  // count or the total is at its limit.
  bool admit(std::string_view member, const Clock& clock);

  // Gives back the attempt of an admitted check that succeeded, or that
  // ended before the PIN was looked at.
  void give_back(std::string_view member);

 private:
  struct Count {
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point since;  // of the last change or forgiveness
  };
  static void forgive(Count& count, const PinFailureBudget& budget,
                      std::chrono::steady_clock::time_point now);

  const PinFailureBudget per_member_;
  const PinFailureBudget in_total_;
  std::mutex mutex_;
  std::map<std::string, Count, std::less<>> members_;
  Count total_;
};

}  // namespace tavolin::server
