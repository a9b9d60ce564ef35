#include "server/pairing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <cstring>
#include <limits>

#include "common/ids.h"
#include "common/log.h"
#include "server/route_answers.h"

namespace tavolin::server {
namespace {

constexpr std::uint32_t kCodeLow = 100'000;
constexpr std::uint32_t kCodeCount = 900'000;

// Uniform over [0, kCodeCount): a draw at or above the largest multiple of
// kCodeCount that fits in 32 bits is thrown away, so no value is favoured.
std::uint32_t uniform_code_offset() {
  constexpr std::uint64_t range = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  constexpr std::uint64_t limit = range - range % kCodeCount;
  for (;;) {
    const auto bytes = secure_random_bytes(sizeof(std::uint32_t));
    std::uint32_t draw = 0;
    std::memcpy(&draw, bytes.data(), sizeof draw);
    if (draw < limit) return draw % kCodeCount;
  }
}

// Whole seconds since `start`; the limiter's window is measured this way.
std::int64_t whole_seconds_since(std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
}

bool window_passed(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  return whole_seconds_since(start, now) > RATE_LIMIT_WINDOW.count();
}

// How long a window lasts: while its whole seconds are at most the window.
constexpr std::chrono::seconds kWindowSpan = RATE_LIMIT_WINDOW + std::chrono::seconds(1);

constexpr std::string_view kPairingLogTarget = "tavolin_epos_lib::server::auth";

// The dotted-decimal IPv4 text as a number; none for anything else.
std::optional<std::uint32_t> ipv4_number(std::string_view text) {
  char terminated[INET_ADDRSTRLEN];
  if (text.size() >= sizeof terminated) return std::nullopt;
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';
  in_addr address{};
  if (::inet_pton(AF_INET, terminated, &address) != 1) return std::nullopt;
  return address.s_addr;
}

void forget_old_failures(FailedAddresses& failed, std::chrono::steady_clock::time_point now) {
  while (!failed.failures.empty() && now - failed.failures.front().second > kFailedAddressMemory) {
    const auto& [address, at] = failed.failures.front();
    if (const auto found = failed.last_failed.find(address);
        found != failed.last_failed.end() && found->second == at)
      failed.last_failed.erase(found);
    failed.failures.pop_front();
  }
}

// Whether the address has sent no wrong code within the hour, as far as the
// memory can tell: one it cannot tell about has.
bool is_newcomer(const FailedAddresses& failed, std::optional<std::uint32_t> address) {
  return address && !failed.last_failed.contains(*address) &&
         failed.last_failed.size() < kFailedAddressesKept;
}

// Remembers the address's wrong code; an address not remembered while the
// memory is full stays unremembered, and is taken for one that failed.
void remember_failure(FailedAddresses& failed, std::optional<std::uint32_t> address,
                      std::chrono::steady_clock::time_point now) {
  if (!address) return;
  const auto found = failed.last_failed.find(*address);
  if (found == failed.last_failed.end()) {
    if (failed.last_failed.size() >= kFailedAddressesKept) return;
    failed.last_failed.emplace(*address, now);
  } else {
    found->second = now;
  }
  failed.failures.emplace_back(*address, now);
}

}  // namespace

PairingCode generate_pairing_code(const Clock& clock) {
  return PairingCode{std::to_string(kCodeLow + uniform_code_offset()), clock.steady_now()};
}

// The old digits must be gone before anyone compares or shows them.
static void renew_if_expired(PairingCode& code, const Clock& clock) {
  if (clock.steady_now() - code.created_at > PAIRING_CODE_TTL) code = generate_pairing_code(clock);
}

bool try_consume_pairing_code(PairingCode& code, std::string_view candidate, const Clock& clock) {
  renew_if_expired(code, clock);
  // Only the length may leak through timing, and every code has six digits.
  const bool equal = candidate.size() == code.code.size() &&
                     CRYPTO_memcmp(candidate.data(), code.code.data(), candidate.size()) == 0;
  if (!equal) return false;
  code = generate_pairing_code(clock);
  return true;
}

PairingVerdict verify_pairing_code(SharedPairingCode& shared, std::string_view candidate,
                                   std::string_view address, const Clock& clock) {
  std::lock_guard lock(shared.mutex);
  const auto now = clock.steady_now();
  WrongPairingCodes& wrong = shared.wrong;
  if (wrong.judged > 0 && window_passed(wrong.window_start, now)) wrong.judged = 0;
  forget_old_failures(wrong.failed, now);
  const auto number = ipv4_number(address);
  if (wrong.judged >= kWrongPairingCodesPerWindow && !is_newcomer(wrong.failed, number))
    return PairingVerdict::refused;
  if (try_consume_pairing_code(shared.current, candidate, clock)) return PairingVerdict::paired;
  remember_failure(wrong.failed, number, now);
  if (wrong.judged++ == 0) wrong.window_start = now;
  if (wrong.judged == kWrongPairingCodesPerWindow) {
    // The guesses of this window must not carry over to the next one.
    shared.current = generate_pairing_code(clock);
    const bool same_flood = wrong.last_spent && wrong.window_start - *wrong.last_spent <= 2 * kWindowSpan;
    wrong.last_spent = wrong.window_start;
    if (!same_flood) {
      log_warn(kPairingLogTarget,
               "{} wrong pairing codes within a minute from all addresses together: pairing is "
               "refused to the addresses that sent one until the minute has passed, and the code "
               "shown has been replaced",
               kWrongPairingCodesPerWindow);
    }
  }
  return PairingVerdict::wrong;
}

std::string current_pairing_code(SharedPairingCode& shared, const Clock& clock) {
  std::lock_guard lock(shared.mutex);
  renew_if_expired(shared.current, clock);
  return shared.current.code;
}

namespace {

// At most this many records are looked at per check: each check opens at most
// one window, so the purge still keeps up with the openings.
constexpr int kPurgePerCheck = 2;

void purge_some(RateLimiter& limiter, std::chrono::steady_clock::time_point now) {
  for (int i = 0; i < kPurgePerCheck && !limiter.openings.empty(); ++i) {
    const auto& [key, opened] = limiter.openings.front();
    if (!window_passed(opened, now)) return;
    if (const auto found = limiter.entries.find(key);
        found != limiter.entries.end() && found->second.window_start == opened)
      limiter.entries.erase(found);
    limiter.openings.pop_front();
  }
}

}  // namespace

std::optional<Response> check_rate_limit(RateLimiter& limiter, std::string_view key, std::string_view refusal,
                                         const Clock& clock) {
  std::lock_guard lock(limiter.mutex);
  const auto now = clock.steady_now();
  purge_some(limiter, now);
  auto found = limiter.entries.find(key);
  if (found != limiter.entries.end() && window_passed(found->second.window_start, now)) {
    limiter.entries.erase(found);
    found = limiter.entries.end();
  }
  if (found != limiter.entries.end() && found->second.attempts >= RATE_LIMIT_MAX_ATTEMPTS)
    return json_error(429, refusal);
  if (found == limiter.entries.end()) {
    limiter.entries.emplace(std::string(key), RateLimitEntry{1, now});
    limiter.openings.emplace_back(std::string(key), now);
    return std::nullopt;
  }
  ++found->second.attempts;
  return std::nullopt;
}

void clear_rate_limit(RateLimiter& limiter, std::string_view key) {
  std::lock_guard lock(limiter.mutex);
  const auto found = limiter.entries.find(key);
  if (found == limiter.entries.end()) return;
  limiter.entries.erase(found);
}

}  // namespace tavolin::server
