/*
 * Keeps decaying failure counts for PIN checks, by device, by member and for all together. A check
 * is charged to its counts by admit when it starts, and give_back takes that charge off again if
 * it turns out not to be a failure. Both hold one mutex for their whole run, since even reading a
 * count may lower or erase it.
 */
#include "server/pin_failures.h"

#include <cassert>

namespace tavolin::server {

void PinFailureLimiter::forgive(Count& count, const PinFailureBudget& budget, TimePoint now) {
  if (count.failures == 0 || now <= count.since) return;
  // Whole periods only: at one hour per failure, 3 failures since 10:00 become 1 at 12:30, and
  // `since` moves to 12:00 so the half hour already waited still counts.
  const auto steps = static_cast<std::uint64_t>((now - count.since) / budget.forgive_every);
  if (steps >= count.failures) {
    count = {0, now};
    return;
  }
  count.failures -= static_cast<std::uint32_t>(steps);
  count.since +=
      steps * std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget.forgive_every);
}

void PinFailureLimiter::add(Count& count, TimePoint now) {
  if (count.failures++ == 0) count.since = now;
}

std::uint32_t PinFailureLimiter::Keyed::failures(std::string_view key, TimePoint now) {
  auto found = counts.find(key);
  if (found == counts.end()) return 0;
  forgive(found->second, budget, now);
  const std::uint32_t left = found->second.failures;
  if (left == 0) counts.erase(found);
  return left;
}

void PinFailureLimiter::Keyed::add(std::string_view key, TimePoint now) {
  auto found = counts.find(key);
  if (found == counts.end()) found = counts.emplace(std::string(key), Count{0, now}).first;
  PinFailureLimiter::add(found->second, now);
  assert(found->second.failures <= budget.limit);
}

void PinFailureLimiter::Keyed::give_back(std::string_view key) {
  if (auto found = counts.find(key); found != counts.end()) {
    if (found->second.failures > 0) --found->second.failures;
    if (found->second.failures == 0) counts.erase(found);
  }
}

std::array<std::pair<PinFailureLimiter::Keyed*, std::string_view>, 2> PinFailureLimiter::party_counts(
    PinCheckParties parties) {
  auto count = [](Keyed& keyed, std::string_view key) {
    return std::pair<Keyed*, std::string_view>{key.empty() ? nullptr : &keyed, key};
  };
  return {count(devices_, parties.device), count(members_, parties.member)};
}

bool PinFailureLimiter::admit(PinCheckParties parties, const Clock& clock) {
  std::lock_guard lock(mutex_);
  const auto now = clock.steady_now();
  forgive(total_, in_total_, now);
  if (total_.failures >= in_total_.limit) return false;
  const auto counts = party_counts(parties);
  // Check every count before adding to one: a refusal by the member's count must not leave the
  // device charged.
  for (const auto& [keyed, key] : counts) {
    if (keyed && keyed->failures(key, now) >= keyed->budget.limit) return false;
  }
  for (const auto& [keyed, key] : counts) {
    if (keyed) keyed->add(key, now);
  }
  add(total_, now);
  assert(total_.failures <= in_total_.limit);
  return true;
}

void PinFailureLimiter::give_back(PinCheckParties parties) {
  std::lock_guard lock(mutex_);
  for (const auto& [keyed, key] : party_counts(parties)) {
    if (keyed) keyed->give_back(key);
  }
  // Time may have forgiven this count down to 0 since admit; an unsigned decrement would then wrap
  // to a huge value and block further checks.
  if (total_.failures > 0) --total_.failures;
}

}  // namespace tavolin::server
