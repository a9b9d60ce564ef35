#pragma once
// A service evening against a running till, for bench/lan_load's `evening`
// group: tablets that open tabs, add items, read the open tabs and cancel
// their tabs again (so the number of open tabs stays level and a growing
// resident memory shows what the till keeps of its history, not of its
// data), kitchen screens that poll their tickets, WebSocket sessions that
// take every event, and the interface's write batches over the bridge. The
// till's resident memory is sampled all along.
#include "support/till_process.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavolin::testing {

struct EveningLoad {
  int tablets = 50;
  int kitchen_screens = 4;
  int sessions = 200;
  std::chrono::seconds length{600};
  std::chrono::seconds sample_every{10};
};

struct EveningSample {
  double minutes = 0;  // since the load started
  double rss_mib = 0;
  std::int64_t requests = 0;  // answered so far, all kinds
  std::int64_t errors = 0;    // answers that were not what the request expects
};

struct EveningResult {
  double idle_rss_mib = 0;   // before the load
  double peak_rss_mib = 0;   // the process's high-water mark at the end
  double after_rss_mib = 0;  // 30 s after the load ended
  std::vector<EveningSample> samples;
  std::int64_t events_received = 0;
  std::string first_unexpected;  // the first answer that was not as expected
  // Least-squares slope of the resident memory over the second half of the
  // evening, in MiB a minute: near 0 when it has levelled.
  double late_slope_mib_per_minute = 0;
};

// Runs the evening on the till of `till` serving on `port`; `tokens` are
// paired devices' tokens (at least one; reused in turn when fewer than the
// devices of the load). Prints nothing.
EveningResult run_service_evening(TillProcess& till, std::uint16_t port,
                                  const std::vector<std::string>& tokens, const EveningLoad& load);

}  // namespace tavolin::testing
