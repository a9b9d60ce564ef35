#include "server/pin_failures.h"

#include <cassert>

namespace tavolin::server {
void PinFailureLimiter::forgive(Count& count, const PinFailureBudget& budget,
                                std::chrono::steady_clock::time_point now) {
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

bool PinFailureLimiter::admit(std::string_view member, const Clock& clock) {
  std::lock_guard lock(mutex_);
  const auto now = clock.steady_now();
  forgive(total_, in_total_, now);
  if (member.empty()) {
    // A check that names nobody cannot be pinned on anyone: the total alone
    // holds it, so one tablet's mistyped PINs do not close sign-in on the
    // others long before the total would.
    if (total_.failures >= in_total_.limit) return false;
    if (total_.failures++ == 0) total_.since = now;
    assert(total_.failures <= in_total_.limit);
    return true;
  }
  auto found = members_.find(member);
  if (found != members_.end()) {
    forgive(found->second, per_member_, now);
    if (found->second.failures == 0) {
      // Nothing left to remember: the map holds only members with failures.
      members_.erase(found);
      found = members_.end();
    }
  }
  const std::uint32_t member_failures = found == members_.end() ? 0 : found->second.failures;
  if (member_failures >= per_member_.limit || total_.failures >= in_total_.limit) return false;
  if (found == members_.end()) found = members_.emplace(std::string(member), Count{0, now}).first;
  if (found->second.failures++ == 0) found->second.since = now;
  if (total_.failures++ == 0) total_.since = now;
  assert(found->second.failures <= per_member_.limit && total_.failures <= in_total_.limit);
  return true;
}

void PinFailureLimiter::give_back(std::string_view member) {
  std::lock_guard lock(mutex_);
  if (auto found = members_.find(member); found != members_.end()) {
    if (found->second.failures > 0) --found->second.failures;
    if (found->second.failures == 0) members_.erase(found);
  }
  if (total_.failures > 0) --total_.failures;
}

}  // namespace tavolin::server
