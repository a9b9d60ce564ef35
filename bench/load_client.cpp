/*
 * Loads the till from outside over blocking loopback sockets, and reads a process's memory from
 * /proc. The load run gives every connection a thread, a read buffer and a result vector of its
 * own, so timing needs no lock. The threads are joined before their vectors are merged and sorted,
 * and the rate, the 99th percentile and the requests in flight all come from that one merged list.
 * A WebSocket session is opened with a handshake written by hand and then handed over as a bare
 * descriptor.
 */
#include "load_client.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace tavolin::testing {

namespace {

// A connection to the till on loopback, without Nagle's delay; -1 when none.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int open_websocket(std::uint16_t port, const std::string& token) {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  const std::string request = fmt::format(
      "GET /ws?token={} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      token);
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string answer;
  // One byte at a time, so that nothing past the blank line is taken: the caller gets just the
  // descriptor, and frames sent right behind the handshake must still be in the socket.
  char c;
  while (!answer.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) answer += c;
  if (!answer.starts_with("HTTP/1.1 101")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Reads one answer from `fd` into `buffer` (which keeps what follows it);
// its status, or 0 when the connection failed or the answer has no length.
int read_answer(int fd, std::string& buffer) {
  char chunk[16384];
  // npos until the head is whole, then the size of the whole answer, so a head is parsed once
  // however many reads its body takes.
  std::size_t need = std::string::npos;
  int status = 0;
  for (;;) {
    if (need == std::string::npos) {
      if (const std::size_t end = buffer.find("\r\n\r\n"); end != std::string::npos) {
        // "HTTP/1.1 " is nine characters, so "HTTP/1.1 200 OK" gives 200; the min keeps the
        // pointer inside a shorter buffer.
        status = std::atoi(buffer.c_str() + std::min<std::size_t>(buffer.size(), 9));
        std::size_t length = 0;
        const std::string_view head(buffer.data(), end);
        for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
             at = head.find("\r\n", at + 2)) {
          constexpr std::string_view kField = "content-length:";
          const std::string_view line = head.substr(at + 2, kField.size());
          if (line.size() == kField.size() &&
              std::equal(line.begin(), line.end(), kField.begin(),
                         [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
            length = std::strtoul(head.data() + at + 2 + kField.size(), nullptr, 10);
          }
        }
        // The 4 is the blank line's "\r\n\r\n": a head ending at 100 with a length of 20 needs 124
        // bytes.
        need = end + 4 + length;
      }
    }
    if (need != std::string::npos && buffer.size() >= need) {
      buffer.erase(0, need);
      return status;
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

LatencyRun run_closed_loop(std::uint16_t port, int connections, int seconds, const std::string& request) {
  return run_closed_loop(port, std::vector<std::string>(static_cast<std::size_t>(connections), request),
                         seconds);
}

LatencyRun run_closed_loop(std::uint16_t port, const std::vector<std::string>& requests, int seconds) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> results(requests.size());
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  {
    // Leaving this block joins the threads, so `results` is complete and no longer written when it
    // is read below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&result = results[i], &request = requests[i], port, end] {
        result.reserve(1 << 18);
        int fd = connect_loopback(port);
        std::string buffer;
        // The deadline is checked before a send, so a request under way is still finished and
        // counted; the rate therefore uses the measured time, not `seconds`.
        while (fd >= 0 && Clock::now() < end) {
          const auto sent = Clock::now();
          if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
          if (read_answer(fd, buffer) == 0) break;
          result.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
        if (fd >= 0) ::close(fd);
      });
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  LatencyRun run;
  for (const auto& result : results) all.insert(all.end(), result.begin(), result.end());
  if (all.empty() || elapsed <= 0) return run;
  std::sort(all.begin(), all.end());
  double sum_ms = 0;
  for (double ms : all) sum_ms += ms;
  run.rate = static_cast<double>(all.size()) / elapsed;
  // With 200 latencies this is index 198, the second largest; the index stays below the size for
  // any list that is not empty.
  run.p99_ms = all[all.size() * 99 / 100];
  // Fifty connections busy for all of 10 s add up to 500,000 ms, which gives 50.
  run.in_flight = sum_ms / 1000 / elapsed;
  return run;
}

double resident_mib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow at once, so a longer name that begins with `field` does not match. The
    // file counts in kB: 20480 becomes 20.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atof(line.c_str() + field.size() + 1) / 1024;
  }
  return 0;
}

}  // namespace tavolin::testing
