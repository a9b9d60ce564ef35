#pragma once
// The six-digit pairing code that the till shows its staff, and the per-client
// attempt limiter that keeps a client from guessing it (or a staff PIN) quickly.
//
// There is one code per running server. It lives PAIRING_CODE_TTL on the
// monotonic clock, is replaced lazily when found older than that (there is no
// timer), and is replaced at once after every successful use, so each code
// pairs one device only. Nothing here is stored; each start makes a new code.
//
// A limiter admits RATE_LIMIT_MAX_ATTEMPTS attempts per key in a window that
// opens at the key's first admitted attempt and lasts while the elapsed time,
// truncated to whole seconds, is at most RATE_LIMIT_WINDOW (so until 61 full
// seconds have passed). Refused attempts are not counted and do not move the
// window. An entry whose window has passed counts as absent; such entries are
// purged a few at a time, oldest first, so a check costs the same however
// many addresses have tried.
//
// The pairing limiter also has a limit across all keys: a per-key limit alone
// lets a client with many addresses guess the code within its lifetime. Once
// kPairingFailuresPerWindow attempts that did not succeed have been admitted
// in one shared window (measured as a key's window is), every key is refused
// until that window has passed. A success (`clear_rate_limit`) gives its
// attempt back. At 20 a minute, a code's 600 seconds allow 200 of its 900,000
// values to be tried.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "server/http.h"

namespace tavolin::server {

inline constexpr std::chrono::seconds PAIRING_CODE_TTL{600};

struct PairingCode {
  std::string code;  // decimal text of 100000..999999, never with a leading zero
  std::chrono::steady_clock::time_point created_at;
};

// A new code drawn uniformly from the 900,000 values by a CSPRNG, made now.
PairingCode generate_pairing_code(const Clock& clock);

// Replaces `code` first when it is more than PAIRING_CODE_TTL old (exactly the
// TTL still counts as valid). Then true, and `code` replaced, only when
// `candidate` has exactly the code's bytes; a wrong guess leaves `code` and its
// age alone. The comparison takes the same time whichever byte differs. The
// caller holds the code's lock.
bool try_consume_pairing_code(PairingCode& code, std::string_view candidate, const Clock& clock);

// The server's one code behind its lock, shared by the pairing routes and the
// till's `get_pairing_code` command.
struct SharedPairingCode {
  std::mutex mutex;
  PairingCode current;
};

// `try_consume_pairing_code` under the code's lock; of two concurrent attempts
// with the same correct code exactly one succeeds.
bool verify_pairing_code(SharedPairingCode& shared, std::string_view candidate, const Clock& clock);

// The digits the till shows: replaces an expired code first, never uses it up.
std::string current_pairing_code(SharedPairingCode& shared, const Clock& clock);

inline constexpr std::uint32_t RATE_LIMIT_MAX_ATTEMPTS = 5;
inline constexpr std::chrono::seconds RATE_LIMIT_WINDOW{60};
inline constexpr std::uint32_t kPairingFailuresPerWindow = 20;

struct RateLimitEntry {
  std::uint32_t attempts = 0;  // admitted in the current window, 1 to 5
  std::chrono::steady_clock::time_point window_start;
};

// One limiter per guarded secret; callers key it by the client's IP text.
struct RateLimiter {
  RateLimiter() = default;
  // With a limit across all keys as well (see the top of this file).
  explicit RateLimiter(std::uint32_t total_limit) : total_limit(total_limit) {}

  std::mutex mutex;
  std::map<std::string, RateLimitEntry, std::less<>> entries;
  // Each window opening in the order made, to purge from the oldest; a
  // record whose entry has since been cleared or reopened is dropped.
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> openings;
  std::optional<std::uint32_t> total_limit;
  // Across all keys: admitted and not given back, in the shared window.
  RateLimitEntry total;
};

// Nothing when the attempt is admitted (and counted); otherwise the 429 answer
// {"error":refusal,"message":refusal} that the route returns unchanged. Call it
// before looking at the secret.
std::optional<Response> check_rate_limit(RateLimiter& limiter, std::string_view key,
                                         std::string_view refusal, const Clock& clock);

// Forgets `key`, so its next attempt opens a new window, and gives its last
// attempt back to the limit across keys; call after a success. Does nothing
// for a key without an entry.
void clear_rate_limit(RateLimiter& limiter, std::string_view key);

}  // namespace tavolin::server
