#pragma once
// The six-digit pairing code that the till shows its staff, and the per-client
// attempt limiter that keeps a client from guessing it (or a staff PIN) quickly.
//
// There is one code per running server. It lives PAIRING_CODE_TTL on the
// monotonic clock, is replaced lazily when found older than that (there is no
// timer), and is replaced at once after every successful use, so each code
// pairs one device only. Nothing here is stored; each start makes a new code.
//
// A per-address limit alone lets a client with many addresses guess the code
// within its lifetime, and a limit across addresses that refuses everyone
// lets any device on the network stop all pairing. Instead each code takes
// at most kWrongCodesPerCode wrong guesses, from all addresses together: the
// last of them replaces it, exactly as a successful use does. Whoever guesses
// has that many tries at one code of 900,000; a tablet holding the code now
// shown (`get_pairing_code`) pairs at once.
//
// A limiter admits RATE_LIMIT_MAX_ATTEMPTS attempts per key in a window that
// opens at the key's first admitted attempt and lasts while the elapsed time,
// truncated to whole seconds, is at most RATE_LIMIT_WINDOW (so until 61 full
// seconds have passed). Refused attempts are not counted and do not move the
// window. An entry whose window has passed counts as absent; such entries are
// purged a few at a time, oldest first, so a check costs the same however
// many addresses have tried.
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
inline constexpr std::uint32_t kWrongCodesPerCode = 20;

struct PairingCode {
  std::string code;  // decimal text of 100000..999999, never with a leading zero
  std::chrono::steady_clock::time_point created_at;
  std::uint32_t wrong_guesses = 0;  // compared and not matched, 0 to kWrongCodesPerCode - 1
};

// A new code drawn uniformly from the 900,000 values by a CSPRNG, made now.
PairingCode generate_pairing_code(const Clock& clock);

// Replaces `code` first when it is more than PAIRING_CODE_TTL old (exactly the
// TTL still counts as valid). Then true, and `code` replaced, only when
// `candidate` has exactly the code's bytes; a wrong guess leaves the digits
// and their age alone, except that the kWrongCodesPerCode-th replaces them.
// The comparison takes the same time whichever byte differs. The caller holds
// the code's lock.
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

struct RateLimitEntry {
  std::uint32_t attempts = 0;  // admitted in the current window, 1 to 5
  std::chrono::steady_clock::time_point window_start;
};

// One limiter per guarded secret; callers key it by the client's IP text.
struct RateLimiter {
  std::mutex mutex;
  std::map<std::string, RateLimitEntry, std::less<>> entries;
  // Each window opening in the order made, to purge from the oldest; a
  // record whose entry has since been cleared or reopened is dropped.
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> openings;
};

// Nothing when the attempt is admitted (and counted); otherwise the 429 answer
// {"error":refusal,"message":refusal} that the route returns unchanged. Call it
// before looking at the secret.
std::optional<Response> check_rate_limit(RateLimiter& limiter, std::string_view key, std::string_view refusal,
                                         const Clock& clock);

// Forgets `key`, so its next attempt opens a new window; call after a
// success. Does nothing for a key without an entry.
void clear_rate_limit(RateLimiter& limiter, std::string_view key);

}  // namespace tavolin::server
