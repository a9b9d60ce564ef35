// Stopping the real till binary while it starts, in each of the ways a till
// is stopped, on a machine whose processors are all busy: each stop ends the
// till with the code asked for, never with a crash on the way out.
#include "common/runtime.h"
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavolin::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Keeps every processor of the test busy while it lives, so that the till's
// threads are scheduled late and the moments of its start-up spread out.
class BusyProcessors {
 public:
  BusyProcessors() {
    for (std::size_t i = 0; i < usable_cpu_count(); ++i) {
      spinners_.emplace_back([this] {
        std::uint64_t n = 0;
        while (!done_.load(std::memory_order_relaxed)) n = n * 6364136223846793005ULL + 1;
        sink_.store(n, std::memory_order_relaxed);
      });
    }
  }
  ~BusyProcessors() {
    done_ = true;
    for (auto& spinner : spinners_) spinner.join();
  }
  BusyProcessors(const BusyProcessors&) = delete;
  BusyProcessors& operator=(const BusyProcessors&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> spinners_;
};

// True once the till's `main` has taken SIGTERM and SIGHUP over, which it
// does first of all: before that the process is still the loader's, and a
// signal then takes its default action as for any program.
bool holds_stop_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    std::uint64_t mask = 0;
    std::istringstream(line.substr(7)) >> std::hex >> mask;
    return ((mask >> (SIGTERM - 1)) & 1) != 0 && ((mask >> (SIGHUP - 1)) & 1) != 0;
  }
  return false;
}

struct StopWay {
  const char* name;
  bool needs_bridge;
  int expected_code;
  // Asks the till to stop; its answer, if any, does not matter.
  std::function<void(TillProcess&)> stop;
  // What the log says of the stop, before "Stopped with exit code {code}".
  const char* why;
};

// Names the way in a test's parameter, rather than its bytes.
void PrintTo(const StopWay& way, std::ostream* out) { *out << way.name; }

// The page of the window "main", which may end the process.
Json main_page() { return Json{{"window", "main"}, {"url", "tavolin://localhost/index.html"}}; }

// A till on a copy of `database` (one with the interface's tables, so that
// the LAN server's start gets as far as making its secrets), started on a
// folder of its own; `wait_for_bridge` as TillOptions has it.
std::expected<std::unique_ptr<TillProcess>, std::string> start_on(const std::filesystem::path& database,
                                                                  const std::filesystem::path& root,
                                                                  bool wait_for_bridge) {
  std::filesystem::copy_file(database, till_database_path(root));
  TillOptions options;
  options.reuse_root = root;
  options.extra_env = {{"TAVOLIN_LAN_PORT", "0"}};
  options.wait_for_bridge = wait_for_bridge;
  return TillProcess::start(options);
}

const StopWay kWays[] = {
    {"SIGTERM", false, 0, [](TillProcess& till) { till.send_signal(SIGTERM); },
     "Signal 15 received; stopping"},
    // The terminal that runs the till closed, or its SSH session was lost.
    {"SIGHUP", false, 0, [](TillProcess& till) { till.send_signal(SIGHUP); }, "Signal 1 received; stopping"},
    {"ProcessExit", true, 7,
     [](TillProcess& till) {
       (void)till.call_from(main_page(), "plugin:process|exit", Json{{"code", 7}}, 0ms);
     },
     "Exit asked for with code 7; stopping"},
    {"DestroyingMain", true, 0, [](TillProcess& till) { (void)till.window_op("main", "destroy", 0ms); },
     "The window \"main\" was closed; stopping"},
};

class Stopping : public ::testing::TestWithParam<StopWay> {};

TEST_P(Stopping, DuringStartUpEndsWithTheCodeAsked) {
  const StopWay& way = GetParam();
  TempDir work;
  const auto database = work.path() / "template.db";
  SqliteFile(database).exec(read_source_file("ui/schema.sql"));
  BusyProcessors busy;

  // How long this machine, this busy, takes from a start to the bridge and
  // to the LAN server, which makes its secrets with the random generator
  // just before it serves: the stops are spread over that stretch.
  auto bridge_up = 0ms, lan_up = 0ms;
  {
    TempDir root;
    const auto started = clock::now();
    auto till = start_on(database, root.path(), true);
    ASSERT_TRUE(till) << till.error();
    bridge_up = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
    ASSERT_NE(lan_port(**till), 0) << (*till)->stderr_text();
    lan_up = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
  }

  // From the first moment of `main`, or of the bridge, to a little past the
  // LAN server's start.
  constexpr int kStarts = 8;
  const auto span = (way.needs_bridge ? lan_up - bridge_up : lan_up) + 50ms;
  for (int i = 0; i < kStarts; ++i) {
    const auto delay = span * i / (kStarts - 1);
    SCOPED_TRACE("stopped after " + std::to_string(delay.count()) + " ms");
    TempDir root;
    auto till = start_on(database, root.path(), way.needs_bridge);
    ASSERT_TRUE(till) << till.error();
    if (!way.needs_bridge) {
      const auto deadline = clock::now() + 10s;
      while (!holds_stop_signals((*till)->pid()) && clock::now() < deadline) std::this_thread::yield();
    }
    std::this_thread::sleep_for(delay);
    way.stop(**till);
    const auto code = (*till)->wait_exit(TillProcess::kStopTimeout);
    ASSERT_TRUE(code) << "still running:\n" << (*till)->stderr_text();
    EXPECT_EQ(*code, way.expected_code) << (*till)->stderr_text();
    const std::string log = (*till)->stderr_text();
    const auto why = log.find(way.why);
    EXPECT_NE(why, std::string::npos) << log;
    EXPECT_NE(log.find("Stopped with exit code " + std::to_string(way.expected_code) + "\n", why),
              std::string::npos)
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(EachWay, Stopping, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<StopWay>& info) { return info.param.name; });

}  // namespace
}  // namespace tavolin::testing
