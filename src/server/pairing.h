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
// within its lifetime, and replacing the code after some wrong guesses does
// not help: each guess keeps its 1 in 900,000 chance whatever code it meets.
// So the wrong codes judged from all addresses together are bounded: at most
// kWrongPairingCodesPerWindow in a window (as a limiter's window, opened by
// the first of them). Past the bound an attempt from an address that sent a
// wrong code within the last kFailedAddressMemory is refused with the
// limiter's 429, without being judged, until the window has passed; an
// address that sent none is judged all the same, so a tablet typing the code
// the till shows pairs at once however long strangers keep the bound spent,
// and its wrong code (which counts towards the bound too) marks it for the
// hour. The wrong code that reaches the bound also replaces the code, so the
// next window's guesses meet a code nobody has guessed at, and logs a warning
// once per flood (a flood goes on while each window opens within a window of
// the last one it spent).
//
// Guesses judged are thus at most the bound a window plus one an hour from
// each address; the server listens on IPv4 only, so with the 254 addresses
// of a /24 network that is 20 every 61 s plus 254 an hour, about 1,434 an
// hour, and the code is found after 900,000 guesses on average: 26 days
// (the bound alone: 45,000 windows, 32 days). The addresses remembered are
// at most kFailedAddressesKept; while that many have failed within the hour,
// an address not among them is taken for one that has failed (it shares the
// bound), so no flood of addresses grows the memory or buys more guesses.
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
#include <unordered_map>
#include <utility>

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
// `candidate` has exactly the code's bytes; a wrong guess leaves `code` and
// its age alone. The comparison takes the same time whichever byte differs.
// The caller holds the code's lock.
bool try_consume_pairing_code(PairingCode& code, std::string_view candidate, const Clock& clock);

// The wrong codes judged from all addresses together (see the top).
inline constexpr std::uint32_t kWrongPairingCodesPerWindow = 20;
// How long an address that sent a wrong code shares that bound.
inline constexpr std::chrono::hours kFailedAddressMemory{1};
inline constexpr std::size_t kFailedAddressesKept = 65'536;

// The IPv4 addresses that sent a wrong code within kFailedAddressMemory,
// with the time of the last one.
struct FailedAddresses {
  std::unordered_map<std::uint32_t, std::chrono::steady_clock::time_point> last_failed;
  // Each failure in the order made, to forget from the oldest; a record
  // whose address has failed again since is dropped.
  std::deque<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> failures;
};

struct WrongPairingCodes {
  // In the window; past kWrongPairingCodesPerWindow only by addresses that
  // had not failed.
  std::uint32_t judged = 0;
  std::chrono::steady_clock::time_point window_start;
  // The start of the last window that spent the bound, to tell one flood
  // from the next.
  std::optional<std::chrono::steady_clock::time_point> last_spent;
  FailedAddresses failed;
};

// The server's one code behind its lock, shared by the pairing routes and the
// till's `get_pairing_code` command.
struct SharedPairingCode {
  std::mutex mutex;
  PairingCode current;
  WrongPairingCodes wrong;
};

enum class PairingVerdict { paired, wrong, refused };

// `try_consume_pairing_code` under the code's lock, unless the window's wrong
// codes have reached their bound and `address` (the client's IP text) sent a
// wrong code within the hour, or is not an IPv4 address, or is unknown while
// the memory is full: `refused` then, and the candidate is not looked at. Of
// two concurrent attempts with the same correct code exactly one succeeds.
PairingVerdict verify_pairing_code(SharedPairingCode& shared, std::string_view candidate,
                                   std::string_view address, const Clock& clock);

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
