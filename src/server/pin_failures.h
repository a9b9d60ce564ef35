#pragma once
// Failed staff PIN checks counted per device, per staff member and across
// the whole till, whichever addresses they come from.
//
// The per-address window of `pin_limiter` holds one client to a few attempts
// a minute, but a client with many addresses (or one that rotates through
// them) escapes it, and a four-digit PIN has only 10,000 values. Here every
// admitted check is counted as a failure when it starts: against the paired
// device whose token it presents, against the member it names (if any) and
// against the total. A success gives its attempt back. Time forgives: one
// failure of a count every `forgive_every` since it last changed. A count at
// its limit refuses further checks of its own (the whole till's count
// refuses every check) until time has forgiven one.
//
// A check that names a member can only ever sign that member in, so the
// member's count holds every guess at that member's PIN: 10, then 6 a day.
// Every check comes from a paired device, so the device's count holds
// whatever one device tries, however many addresses it speaks from: 10
// checks, then 24 a day. That is also all a device can spend of a member's
// count or of the total, so one device cannot close sign-in for the members
// it never named nor for the venue's other tablets. A sweep naming nobody
// tries every member's PIN at once; at one device's pace a four-digit PIN
// takes more than a year (a six-digit one more than a century). The total
// stops sweeps spread over several devices at 60, then 72 a day; it is kept
// that loose because every mistyped PIN of the venue's tablets lands there,
// and a busy evening's slips must not close sign-in for everyone. No single
// device fills it: a device's count is at most a sixth of the total's limit
// and is forgiven no faster, so its share of the total never exceeds it.
// A success does not clear a count: an insider who knows one PIN must not
// be able to buy more guesses at another with it.
#include "common/clock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tavolin::server {

struct PinFailureBudget {
  std::uint32_t limit;
  std::chrono::seconds forgive_every;
};

inline constexpr PinFailureBudget kPinFailuresPerDevice{10, std::chrono::hours(1)};
inline constexpr PinFailureBudget kPinFailuresPerMember{10, std::chrono::hours(4)};
inline constexpr PinFailureBudget kPinFailuresInTotal{60, std::chrono::minutes(20)};
static_assert(kPinFailuresPerDevice.limit * 6 <= kPinFailuresInTotal.limit &&
                  kPinFailuresPerDevice.forgive_every >= kPinFailuresInTotal.forgive_every,
              "one device's failures must stay a share of the total");

// Who a PIN check counts against besides the total: the device that sends
// it, and the member it names. An empty text is none; a check with neither
// (one built by hand) counts against the total only.
struct PinCheckParties {
  std::string_view device;
  std::string_view member;
};

// Thread-safe; one per server, in memory only. Invariant: every count is at
// most its budget's limit, and a keyed count is kept only while it is above 0.
class PinFailureLimiter {
 public:
  explicit PinFailureLimiter(PinFailureBudget per_device = kPinFailuresPerDevice,
                             PinFailureBudget per_member = kPinFailuresPerMember,
                             PinFailureBudget in_total = kPinFailuresInTotal)
      : devices_(per_device), members_(per_member), in_total_(in_total) {}

  // Admits a check and counts it as failed against its parties and the
  // total, or refuses it (false) and counts nothing when any of them is at
  // its limit.
  bool admit(PinCheckParties parties, const Clock& clock);

  // Gives back the attempt of an admitted check that succeeded, or that
  // ended before the PIN was looked at.
  void give_back(PinCheckParties parties);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Count {
    std::uint32_t failures = 0;
    TimePoint since;  // of the last change or forgiveness
  };
  static void forgive(Count& count, const PinFailureBudget& budget, TimePoint now);
  static void add(Count& count, TimePoint now);

  // The counts of one kind of party, by its key.
  struct Keyed {
    explicit Keyed(PinFailureBudget budget) : budget(budget) {}
    // The key's failures once time has forgiven what it has; 0 for none.
    std::uint32_t failures(std::string_view key, TimePoint now);
    void add(std::string_view key, TimePoint now);
    void give_back(std::string_view key);

    const PinFailureBudget budget;
    std::map<std::string, Count, std::less<>> counts;
  };

  // The counts a check of `parties` is held by, besides the total; a party
  // that is absent has a null count.
  std::array<std::pair<Keyed*, std::string_view>, 2> party_counts(PinCheckParties parties);

  std::mutex mutex_;
  Keyed devices_;
  Keyed members_;
  const PinFailureBudget in_total_;
  Count total_;
};

}  // namespace tavolin::server
