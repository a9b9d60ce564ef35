/*
 * Puts a running till under a mixed load and samples its memory meanwhile. Each simulated device
 * has a thread, as have the write batches, while one thread reads all the event sessions through
 * epoll. They share one Counters object, adding to its totals and leaving when its stop flag is
 * set. The calling thread opens the sessions before any thread starts, samples on a fixed
 * schedule, then sets the flag, joins the threads, and after that closes the sessions and collects
 * the results.
 */
#include "service_evening.h"

#include "common/json.h"
#include "load_client.h"
#include "support/http_client.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

namespace tavolin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shared by all the load threads and the sampler. The totals and the flag are atomic so that they
// can be read at any moment without the lock.
struct Counters {
  std::atomic<std::int64_t> requests{0};
  std::atomic<std::int64_t> errors{0};
  std::atomic<bool> stop{false};

  std::mutex mutex;
  // Guarded by `mutex` while the threads run, and kept once set; the final read needs no lock
  // because the threads have been joined by then.
  std::string first_unexpected;

  // Counts the answer; true when it has the status the request expects.
  bool answered(const std::expected<HttpReply, std::string>& reply, unsigned expected,
                std::string_view what) {
    // Counted also when no answer came, so a failed exchange adds to both the requests and the
    // errors.
    ++requests;
    const bool good = reply && reply->status == expected;
    if (!good) {
      ++errors;
      std::lock_guard lock(mutex);
      if (first_unexpected.empty()) {
        first_unexpected = fmt::format(
            "{}: {}", what,
            reply ? fmt::format("{} {}", reply->status, reply->body.substr(0, 200)) : reply.error());
      }
    }
    return good;
  }
};

// Sleeps in short steps so that the end of the evening is not waited out.
void pause(const Counters& counters, std::chrono::milliseconds length) {
  const auto until = Clock::now() + length;
  while (!counters.stop && Clock::now() < until) std::this_thread::sleep_for(std::min(length, 50ms));
}

// A waiter's tablet: a table sits down, orders eight lines over a few
// minutes of the evening, the waiter looks at the open tabs, and the tab
// is cleared. Every tablet keeps its connection, as the tablets do.
void tablet(std::uint16_t port, const std::string& token, int number, Counters& counters) {
  const std::string source = fmt::format("127.0.1.{}", 1 + number % 250);
  auto connection = HttpConnection::open(port, source);
  if (!connection) {
    ++counters.errors;
    return;
  }
  const Headers headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  std::int64_t op = 0;
  while (!counters.stop) {
    auto opened = connection->request("POST", "/api/tabs", headers, R"({"staffName":"Ana"})");
    if (!counters.answered(opened, 201, "open a tab")) {
      // Without this wait a tablet whose tabs are refused would send requests in a tight loop.
      pause(counters, 1s);
      continue;
    }
    const std::string id = Json::parse(opened->body).value("id", "");
    for (int line = 0; line < 8 && !counters.stop; ++line) {
      pause(counters, 100ms);
      // `op` runs on from tab to tab and the tablet's number is part of the id, so no id repeats
      // within a run: after a full first tab, tablet 3 goes on with evening-3-8.
      const Json item = {{"clientOpId", fmt::format("evening-{}-{}", number, op++)},
                         {"productId", fmt::format("prod-{:04}", line)},
                         {"quantity", 1},
                         {"unitPrice", 4.5},
                         {"extrasTotal", 0},
                         {"lineTotal", 4.5}};
      counters.answered(connection->request("POST", "/api/tabs/" + id + "/items", headers, item.dump()), 200,
                        "add an item");
    }
    counters.answered(connection->request("GET", "/api/tabs", headers), 200, "list the tabs");
    counters.answered(connection->request("GET", "/api/tabs/" + id, headers), 200, "read the tab");
    // Reached also when the stop flag cut the order short, so a tablet asks to cancel its last tab
    // before it leaves.
    counters.answered(
        connection->request("POST", "/api/tabs/" + id + "/cancel", headers,
                            R"({"notifyKitchen":false,"reason":"Evening over","staffId":"ana"})"),
        204, "cancel the tab");
  }
}

// Asks for the tickets on one kept connection. The half second starts after the answer, so a slow
// till is asked less often. A connection that cannot be opened counts as one error and ends this
// screen.
void kitchen_screen(std::uint16_t port, const std::string& token, Counters& counters) {
  auto connection = HttpConnection::open(port);
  if (!connection) {
    ++counters.errors;
    return;
  }
  const Headers headers = {{"Authorization", "Bearer " + token}};
  while (!counters.stop) {
    counters.answered(connection->request("GET", "/api/kds/tickets", headers), 200, "kitchen tickets");
    pause(counters, 500ms);
  }
}

// The till's own interface: small write batches of its own tables.
void interface_batches(TillProcess& till, Counters& counters) {
  std::int64_t n = 0;
  while (!counters.stop) {
    Json statements = Json::array();
    for (int i = 0; i < 5; ++i) {
      statements.push_back({{"sql", "INSERT INTO evening_log (note) VALUES (?)"},
                            {"params", Json::array({fmt::format("batch line {}", n++)})}});
    }
    auto done = till.call("exec_write_transaction", {{"statements", statements}});
    // A bridge call has no HTTP status to compare, so this does by hand the counting that
    // `answered` does for replies.
    ++counters.requests;
    if (!done) {
      ++counters.errors;
      std::lock_guard lock(counters.mutex);
      if (counters.first_unexpected.empty()) counters.first_unexpected = "write batch: " + done.error();
    }
    pause(counters, 100ms);
  }
}

// Reads every session's frames and counts the text frames; the event
// payloads themselves are not looked at.
std::int64_t read_sessions(const std::vector<int>& sessions, const Counters& counters) {
  const int epoll = ::epoll_create1(0);
  // Indexed by descriptor, and holds the start of a frame whose rest has not arrived. Descriptor
  // 210 needs 211 entries; those that belong to no session stay empty.
  std::vector<std::string> pending;
  for (int fd : sessions) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    if (static_cast<std::size_t>(fd) >= pending.size()) pending.resize(fd + 1);
  }
  std::int64_t frames = 0;
  std::vector<char> buffer(1 << 16);
  epoll_event events[64];
  while (!counters.stop) {
    // The 50 ms limit lets the loop see the stop flag when no events come; a failed wait gives -1
    // and skips the loop below.
    const int ready = ::epoll_wait(epoll, events, 64, 50);
    for (int e = 0; e < ready; ++e) {
      const int fd = events[e].data.fd;
      // One read for each ready descriptor is enough: epoll is level-triggered here, so bytes left
      // over are reported again by the next wait.
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // An ended session would be reported as ready over and over, so it leaves the epoll set. Its
      // descriptor stays open, since run_service_evening closes them all.
      if (n <= 0) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        continue;
      }
      std::string& data = pending[fd];
      data.append(buffer.data(), static_cast<std::size_t>(n));
      take_frames(data, [&](unsigned char first, std::string_view) {
        // The low four bits are the opcode, and 1 is text: 0x81 counts, a ping's 0x89 does not.
        // Continuation frames have opcode 0, so a message in pieces counts once.
        if ((first & 0x0f) == 0x1) ++frames;
      });
    }
  }
  ::close(epoll);
  return frames;
}

// Fits a line through the samples from `from_minute` on. Memory of 10, 12 and 14 MiB at minutes 1,
// 2 and 3 gives (3 * 76 - 6 * 36) / (3 * 14 - 36) = 12 / 6 = 2 MiB a minute.
double late_slope(const std::vector<EveningSample>& samples, double from_minute) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& sample : samples) {
    if (sample.minutes < from_minute) continue;
    n += 1;
    sx += sample.minutes;
    sy += sample.rss_mib;
    sxx += sample.minutes * sample.minutes;
    sxy += sample.minutes * sample.rss_mib;
  }
  const double denominator = n * sxx - sx * sx;
  // One sample, or several at the same minute, has no slope and would divide by zero.
  return n < 2 || denominator == 0 ? 0 : (n * sxy - sx * sy) / denominator;
}

}  // namespace

EveningResult run_service_evening(TillProcess& till, std::uint16_t port,
                                  const std::vector<std::string>& tokens, const EveningLoad& load) {
  EveningResult result;
  // The table takes the interface's batches, and 'ana' is the staff id the tablets cancel with.
  // Both statements can run again on a database that already has them.
  const Json setup = {
      {"statements",
       Json::array({{{"sql", "CREATE TABLE IF NOT EXISTS evening_log (id INTEGER PRIMARY KEY, note TEXT)"},
                     {"params", Json::array()}},
                    {{"sql",
                      "INSERT OR IGNORE INTO pos_staff (id, name, pin_hash, role, colour) VALUES "
                      "('ana', 'Ana', 'none', 'Manager', '#f00')"},
                     {"params", Json::array()}}})}};
  // The check for tokens must come before `token` is used, which takes a remainder by their
  // number: with 3 tokens, device 5 gets tokens[2].
  if (!till.call("exec_write_transaction", setup) || tokens.empty()) return result;
  const auto token = [&](int device) { return tokens[static_cast<std::size_t>(device) % tokens.size()]; };

  result.idle_rss_mib = resident_mib(till.pid());
  Counters counters;
  std::vector<int> sessions;
  for (int s = 0; s < load.sessions; ++s) {
    const int fd = open_websocket(port, token(s));
    if (fd >= 0) sessions.push_back(fd);
  }
  std::int64_t frames = 0;
  std::vector<std::thread> threads;
  // `frames` can be a plain integer: the reader thread alone writes it, and it is read after the
  // join.
  threads.emplace_back([&] { frames = read_sessions(sessions, counters); });
  // `t` is captured by value, since the loop moves on while the new thread starts.
  for (int t = 0; t < load.tablets; ++t)
    threads.emplace_back([&, t] { tablet(port, token(t), t, counters); });
  for (int k = 0; k < load.kitchen_screens; ++k)
    threads.emplace_back([&, k] { kitchen_screen(port, token(load.tablets + k), counters); });
  threads.emplace_back([&] { interface_batches(till, counters); });

  const auto start = Clock::now();
  // Times are counted from `start`, so a late sample does not shift the next ones. 600 s in steps
  // of 10 s gives 60 samples, the last at the end itself. `sample_every` must be above zero, or
  // the loop would not end.
  for (auto next = start + load.sample_every; next <= start + load.length; next += load.sample_every) {
    std::this_thread::sleep_until(next);
    result.samples.push_back({std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count(),
                              resident_mib(till.pid()), counters.requests.load(), counters.errors.load()});
  }
  counters.stop = true;
  // The join comes before the sessions are closed, because the reader may still be using their
  // descriptors.
  for (auto& thread : threads) thread.join();
  for (int fd : sessions) ::close(fd);
  result.events_received = frames;
  result.first_unexpected = counters.first_unexpected;
  result.peak_rss_mib = resident_mib(till.pid(), "VmHWM");
  std::this_thread::sleep_for(30s);
  result.after_rss_mib = resident_mib(till.pid());
  const double minutes = std::chrono::duration<double, std::ratio<60>>(load.length).count();
  // For 600 s this is 10 minutes, so the line is fitted from minute 5 on and the till's warming up
  // stays out of it.
  result.late_slope_mib_per_minute = late_slope(result.samples, minutes / 2);
  return result;
}

}  // namespace tavolin::testing
