// The event stream's frames on the wire, read by a strict client of raw
// bytes: frames written together, pongs among them, a device that stops
// reading, and a device that closes.
#include "common/log.h"
#include "live_server.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <regex>
#include <string>
#include <vector>

namespace tavolin::server {
namespace {

using namespace std::chrono_literals;

// A guard against a broken server, not a time any test depends on.
constexpr auto kGuard = 20s;

struct Frame {
  bool fin = false;
  unsigned opcode = 0;
  std::string payload;
};

// A WebSocket client on a plain blocking socket whose receive buffer can be
// made small, so that the server's writes back up.
class RawClient {
 public:
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), in_(std::move(other.in_)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  static std::expected<RawClient, std::string> connect(std::uint16_t port, const std::string& token,
                                                       int receive_buffer = 0) {
    RawClient client(::socket(AF_INET, SOCK_STREAM, 0));
    if (receive_buffer > 0)
      ::setsockopt(client.fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return std::unexpected("connect failed");
    const std::string request =
        "GET /ws?token=" + token +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!client.write_all(request)) return std::unexpected("request not written");
    while (client.in_.find("\r\n\r\n") == std::string::npos) {
      if (!client.fill()) return std::unexpected("no handshake answer");
    }
    const auto end = client.in_.find("\r\n\r\n") + 4;
    if (!client.in_.starts_with("HTTP/1.1 101")) return std::unexpected(client.in_.substr(0, end));
    client.in_.erase(0, end);
    return client;
  }

  // A client frame: final, masked as clients must.
  bool send_frame(unsigned opcode, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    frame += static_cast<char>(0x80 | payload.size());  // control-sized payloads only
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return write_all(frame);
  }

  // The next frame as the server wrote it, checked as a client must check
  // it. Fails on a malformed frame, the end of the stream or the guard.
  std::expected<Frame, std::string> read_frame() {
    while (in_.size() < 2)
      if (!fill()) return std::unexpected(in_.empty() ? "end of stream" : "cut frame");
    const auto first = static_cast<unsigned char>(in_[0]);
    const auto second = static_cast<unsigned char>(in_[1]);
    if (first & 0x70) return std::unexpected("reserved bits set");
    if (second & 0x80) return std::unexpected("masked server frame");
    Frame frame{(first & 0x80) != 0, first & 0x0fu, {}};
    std::size_t length = second & 0x7f;
    std::size_t header = 2;
    if (length >= 126) {
      header = length == 126 ? 4 : 10;
      while (in_.size() < header)
        if (!fill()) return std::unexpected("cut header");
      length = 0;
      for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<unsigned char>(in_[i]);
    }
    if (frame.opcode >= 0x8 && (!frame.fin || length > 125)) return std::unexpected("bad control frame");
    while (in_.size() < header + length)
      if (!fill()) return std::unexpected("cut payload");
    frame.payload = in_.substr(header, length);
    in_.erase(0, header + length);
    return frame;
  }

  // True when the server ends the stream without sending anything more.
  bool at_end() { return in_.empty() && !fill(); }

 private:
  explicit RawClient(int fd) : fd_(fd) {}

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool fill() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) != 1) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
};

// The frames of one text message: a single final text frame, however long,
// in each of the three length forms.
std::vector<Frame> expected_frames(const std::string& text) { return {{true, 0x1u, text}}; }

// An event whose text is about `size` bytes, numbered so order can be read.
PosEvent numbered_event(int number, std::size_t size) {
  std::string id = std::to_string(number) + ":";
  id.resize(std::max(id.size(), size), 'x');
  return TabUpdated{std::move(id)};
}

int number_of(const std::string& text) {
  const auto at = text.find("\"tab_id\":\"");
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + 10));
}

class WsWire : public testing::ServerFixture {
 protected:
  void SetUp() override { run_sql(testing::ui_schema_sql()); }
};

// Texts of every length class in one stream while the device pings: every
// event arrives whole as one frame, in order, and each ping gets its pong
// between frames.
TEST_F(WsWire, FramesWrittenTogetherArriveWholeInOrderWithEveryPongBetweenThem) {
  testing::LiveServer live(start_or_fail());
  auto client = RawClient::connect(live.port(), live.pair("d1"), 4096);
  ASSERT_TRUE(client) << client.error();

  // Together several times what the kernel buffers of one connection hold.
  const std::size_t sizes[] = {10, 125, 126, 4096, 4097, 16'000, 65'535, 65'536, 250'000};
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    const PosEvent event = numbered_event(i, sizes[i % std::size(sizes)]);
    texts.push_back(pos_event_to_json(event));
    live.state().events.send(event);
  }
  // The server is now writing far more than the device's buffers hold.
  const std::vector<std::string> pings = {"p0", "p1", "p2", "p3", "p4"};
  for (const auto& ping : pings) ASSERT_TRUE(client->send_frame(0x9, ping));

  std::vector<Frame> expected;
  for (const auto& text : texts) {
    auto frames = expected_frames(text);
    expected.insert(expected.end(), frames.begin(), frames.end());
  }
  std::vector<std::string> pongs;
  std::size_t next = 0;
  while (next < expected.size() || pongs.size() < pings.size()) {
    auto frame = client->read_frame();
    ASSERT_TRUE(frame) << frame.error() << " after " << next << " frames";
    if (frame->opcode == 0xA) {
      pongs.push_back(frame->payload);
      continue;
    }
    ASSERT_LT(next, expected.size());
    EXPECT_EQ(frame->opcode, expected[next].opcode) << "frame " << next;
    EXPECT_EQ(frame->fin, expected[next].fin) << "frame " << next;
    ASSERT_EQ(frame->payload, expected[next].payload) << "frame " << next;
    ++next;
  }
  EXPECT_EQ(pongs, pings);
}

// A device that stops reading makes its session fall behind: what it then
// receives is every event up to the ones the channel lost, and each gap is
// exactly a lag the session logged.
TEST_F(WsWire, ADeviceThatStopsReadingLosesExactlyTheLaggedEvents) {
  LogCapture log;
  testing::LiveServer live(start_or_fail());
  auto client = RawClient::connect(live.port(), live.pair("d1"), 4096);
  ASSERT_TRUE(client) << client.error();

  constexpr int kEvents = 1000;
  for (int i = 0; i < kEvents; ++i) live.state().events.send(numbered_event(i, 16'000));

  std::vector<int> received;
  while (received.empty() || received.back() != kEvents - 1) {
    std::string text;
    for (;;) {
      auto frame = client->read_frame();
      ASSERT_TRUE(frame) << frame.error() << " after event " << (received.empty() ? -1 : received.back());
      ASSERT_NE(frame->opcode, 0x8u);
      text += frame->payload;
      if (frame->fin) break;
    }
    received.push_back(number_of(text));
  }

  std::vector<std::uint64_t> gaps;
  int expected_next = 0;
  for (const int number : received) {
    ASSERT_GE(number, expected_next);
    if (number > expected_next) gaps.push_back(static_cast<std::uint64_t>(number - expected_next));
    expected_next = number + 1;
  }
  std::vector<std::uint64_t> lags;
  const std::regex lag(R"(WebSocket client d1 lagged, skipped (\d+) events)");
  for (const auto& record : log.records()) {
    std::smatch match;
    if (std::regex_match(record.message, match, lag)) {
      EXPECT_EQ(record.level, LogLevel::warn);
      EXPECT_EQ(record.target, "tavolin_epos_lib::server::ws");
      lags.push_back(std::stoull(match[1]));
    }
  }
  EXPECT_FALSE(lags.empty());
  EXPECT_EQ(gaps, lags);
}

// After the device's close frame the server answers it and sends nothing
// more, though events keep coming.
TEST_F(WsWire, NothingFollowsTheAnswerToTheDevicesClose) {
  testing::LiveServer live(start_or_fail());
  auto client = RawClient::connect(live.port(), live.pair("d1"));
  ASSERT_TRUE(client) << client.error();
  live.state().events.send(TabOpened{"before"});
  auto first = client->read_frame();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->payload, R"({"type":"TabOpened","data":{"tab_id":"before"}})");

  ASSERT_TRUE(client->send_frame(0x8, std::string("\x03\xe8", 2)));  // 1000, no reason
  for (int i = 0; i < 50; ++i) live.state().events.send(TabUpdated{"after"});
  std::vector<Frame> frames;
  for (;;) {
    auto frame = client->read_frame();
    if (!frame) {
      EXPECT_EQ(frame.error(), "end of stream");
      break;
    }
    frames.push_back(*frame);
  }
  // Events published before the close was read may still come first.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().opcode, 0x8u);
  EXPECT_EQ(frames.back().payload, std::string("\x03\xe8", 2));
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].opcode, 0x1u);
}

}  // namespace
}  // namespace tavolin::server
