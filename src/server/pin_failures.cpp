#include "server/pin_failures.h"

#include <cassert>

namespace tavolin::server {

void PinFailureLimiter::forgive(Count& count, const PinFailureBudget& budget, TimePoint now) {
  if (count.failures == 0 || now <= count.since) return;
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

std::pair<PinFailureLimiter::Keyed*, std::string_view> PinFailureLimiter::party_count(
    PinCheckParties parties) {
  if (!parties.member.empty()) return {&members_, parties.member};
  if (!parties.device.empty()) return {&devices_, parties.device};
  return {nullptr, {}};
}

bool PinFailureLimiter::admit(PinCheckParties parties, const Clock& clock) {
  std::lock_guard lock(mutex_);
  const auto now = clock.steady_now();
  forgive(total_, in_total_, now);
  if (total_.failures >= in_total_.limit) return false;
  const auto [counts, key] = party_count(parties);
  if (counts) {
    if (counts->failures(key, now) >= counts->budget.limit) return false;
    counts->add(key, now);
  }
  add(total_, now);
  assert(total_.failures <= in_total_.limit);
  return true;
}

void PinFailureLimiter::give_back(PinCheckParties parties) {
  std::lock_guard lock(mutex_);
  if (const auto [counts, key] = party_count(parties); counts) counts->give_back(key);
  if (total_.failures > 0) --total_.failures;
}

}  // namespace tavolin::server
