#pragma once
// A small blocking HTTP/1.1 and WebSocket client for tests that talk to a
// server on 127.0.0.1. A connection may come from another loopback address
// (127.0.0.2, ...), so that one test can stand for several clients that the
// server tells apart by address. Each call has a guard time-out so that a broken server
// fails the test instead of hanging it; no test should depend on its length.
#include "server/http.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavolin::testing {

using server::Headers;

inline constexpr std::chrono::seconds kClientGuard{10};

struct HttpReply {
  unsigned status = 0;
  Headers headers;
  std::string body;

  // First header of that name, without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// One request on a fresh connection. `Host` and `Content-Length` (when there
// is a body or the method is POST or PUT) are added unless given.
std::expected<HttpReply, std::string> http_request(std::uint16_t port, std::string method, std::string target,
                                                   Headers headers = {}, std::string body = {});

// A connection kept open across requests, for keep-alive, raw bytes and
// interim answers such as 100 Continue.
class HttpConnection {
 public:
  // `source` is the local address to connect from; empty lets the system
  // choose.
  static std::expected<HttpConnection, std::string> open(std::uint16_t port, std::string_view source = {});
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;
  ~HttpConnection();

  // Writes the request and reads one final answer.
  std::expected<HttpReply, std::string> request(std::string method, std::string target, Headers headers = {},
                                                std::string body = {});
  // Writes bytes as they are.
  std::expected<void, std::string> write(std::string_view bytes);
  // Reads one answer, interim ones (1xx) included. `head` for a HEAD request.
  std::expected<HttpReply, std::string> read_reply(bool head = false);
  // True when the server closed the connection (end of stream or reset)
  // before sending anything more.
  bool closed_by_peer();
  // The bytes that arrive next: those already buffered, else what one read
  // gives within `timeout`. Empty at the end of the stream; a time-out or a
  // reset is an error.
  std::expected<std::string, std::string> read_some(std::chrono::milliseconds timeout = kClientGuard);

 private:
  struct Impl;
  explicit HttpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A WebSocket client that speaks the frames by hand and answers nothing by
// itself: for a peer that does not follow the protocol, e.g. one that never
// answers a close frame.
class RawWebSocket {
 public:
  struct Frame {
    unsigned opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;
  };
  // Handshakes on `target`; fails unless the answer is 101.
  static std::expected<RawWebSocket, std::string> open(std::uint16_t port, const std::string& target);
  // One masked frame (the mask is all zeroes, so the payload reads as sent).
  std::expected<void, std::string> send(unsigned opcode, std::string_view payload);
  // The next frame the server sends; fails on the end of the stream ("end of
  // stream"), a reset or the time-out.
  std::expected<Frame, std::string> read_frame(std::chrono::milliseconds timeout = kClientGuard);
  // Succeeds when the stream ends within `timeout` with no byte before it.
  std::expected<void, std::string> read_end(std::chrono::milliseconds timeout = kClientGuard);

 private:
  explicit RawWebSocket(HttpConnection connection) : connection_(std::move(connection)) {}
  HttpConnection connection_;
  std::string pending_;
};

// The client side of a WebSocket connection.
class WsClient {
 public:
  // Handshakes on `target` (path and query). A refusal gives the text
  // "status {n}: {body}".
  static std::expected<WsClient, std::string> connect(std::uint16_t port, std::string target,
                                                      Headers headers = {});
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();

  std::expected<void, std::string> send_text(std::string text);
  std::expected<void, std::string> ping();
  // The next text message; fails on a close ("closed"), an error or the
  // guard time-out.
  std::expected<std::string, std::string> read_text(std::chrono::milliseconds timeout = kClientGuard);
  // Reads until the server's close frame and gives its status code (0 when
  // the frame had none) and reason; fails if anything else ends the stream.
  struct Close {
    unsigned code = 0;
    std::string reason;
  };
  std::expected<Close, std::string> read_close(std::chrono::milliseconds timeout = kClientGuard);
  // The headers of the server's 101 answer.
  const Headers& handshake_headers() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavolin::testing
