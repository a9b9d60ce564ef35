/*
 * Turns Asio and Beast asynchronous operations into blocking calls with a time limit, for plain
 * HTTP, hand-made WebSocket frames and a full WebSocket client. Every connection owns its own
 * io_context, which runs only while a call is waiting, so nothing happens on it between calls.
 * Bytes read past the end of one answer stay in the connection's buffer and are used first by the
 * next read. The hand-made WebSocket client is built on the HTTP connection and inherits that
 * buffer after its handshake. Failures come back as text naming the step that failed.
 */
#include "support/http_client.h"

#include "common/ascii.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace tavolin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return iequals_ascii(header.first, name); });
}

// Runs one asynchronous operation on `io` to its end, or cancels it through
// `cancel` once `timeout` has passed.
template <class Start, class Cancel>
error_code run_one(asio::io_context& io, std::chrono::milliseconds timeout, Start start, Cancel cancel) {
  // Empty means the handler has not run yet, which keeps a time-out apart from an operation that
  // completed with a success code.
  std::optional<error_code> result;
  // A context that ran out of work is left stopped, and without a restart the next run would
  // return at once. The same holds for the second restart below.
  io.restart();
  // The extra parameters swallow whatever else an operation reports, such as a byte count, so one
  // handler fits them all.
  start([&result](error_code ec, auto&&...) { result = ec; });
  io.run_for(timeout);
  if (result) return *result;
  // Cancelling makes the pending operation complete, and running the context again lets its
  // handler finish. Returning earlier would leave a handler holding references to `result` and to
  // the caller's buffers. Whatever that late handler reports, the caller gets `timed_out`.
  cancel();
  io.restart();
  io.run();
  return asio::error::timed_out;
}

std::expected<void, std::string> connect_local(asio::io_context& io, tcp::socket& socket, std::uint16_t port,
                                               std::string_view source = {}) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  // Binding needs an open socket, so it is opened here first; without a source, the connect opens
  // it itself. Port 0 lets the system pick the local port. The first step that fails skips the
  // rest, and its error is the one reported.
  if (!source.empty()) {
    error_code ec;
    const auto address = asio::ip::make_address_v4(source, ec);
    if (!ec) socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(address, 0), ec);
    if (ec) return std::unexpected("bind " + std::string(source) + ": " + ec.message());
  }
  const error_code ec = run_one(
      io, kClientGuard, [&](auto handler) { socket.async_connect(endpoint, handler); },
      [&] { socket.close(); });
  if (ec) return std::unexpected("connect: " + ec.message());
  return {};
}

std::string serialize_request(const std::string& method, const std::string& target, const Headers& headers,
                              const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  if (!has_header(headers, "Host")) text += "Host: 127.0.0.1\r\n";
  // An empty POST still gets "Content-Length: 0", while an empty GET gets no length.
  const bool wants_length = !body.empty() || method == "POST" || method == "PUT";
  // A length or transfer coding given by the caller suppresses the computed one, so a test can
  // state its own framing, even one that disagrees with the body.
  if (wants_length && !has_header(headers, "Content-Length") && !has_header(headers, "Transfer-Encoding"))
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  return text + body;
}

// Copies everything out, since the parser that owns the message ends with the read. Repeated
// fields stay separate entries in their order of arrival.
HttpReply to_reply(const http::response<http::string_body>& message) {
  HttpReply reply;
  reply.status = message.result_int();
  for (const auto& field : message)
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = message.body();
  return reply;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals_ascii(key, name)) return value;
  return std::nullopt;
}

// The socket refers to `io`, so `io` must be declared first and destroyed last. Holding all this
// behind a pointer keeps those addresses fixed when the connection object is moved.
struct HttpConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;
// Defaulted here rather than in the header because destroying the pointer needs the complete
// `Impl`.
HttpConnection::~HttpConnection() = default;

std::expected<HttpConnection, std::string> HttpConnection::open(std::uint16_t port, std::string_view source) {
  auto impl = std::make_unique<Impl>();
  if (auto connected = connect_local(impl->io, impl->socket, port, source); !connected)
    return std::unexpected(connected.error());
  return HttpConnection(std::move(impl));
}

// `bytes` is not copied; it only has to outlive this call, because the call returns after the
// handler has run. After a time-out, part of it may already have been sent.
std::expected<void, std::string> HttpConnection::write(std::string_view bytes) {
  const error_code ec = run_one(
      impl_->io, kClientGuard,
      [&](auto handler) { asio::async_write(impl_->socket, asio::buffer(bytes), handler); },
      [&] { impl_->socket.cancel(); });
  if (ec) return std::unexpected("write: " + ec.message());
  return {};
}

std::expected<HttpReply, std::string> HttpConnection::read_reply(bool head) {
  http::response_parser<http::string_body> parser;
  // Raises Beast's default body limit to 64 MiB, so that large answers can be read whole.
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may state a Content-Length with no body behind it. Without the skip, the
  // parser would wait for bytes that never come.
  parser.skip(head);
  const error_code ec = run_one(
      impl_->io, kClientGuard,
      [&](auto handler) { http::async_read(impl_->socket, impl_->buffer, parser, handler); },
      [&] { impl_->socket.cancel(); });
  if (ec) return std::unexpected("read: " + ec.message());
  return to_reply(parser.get());
}

std::expected<HttpReply, std::string> HttpConnection::request(std::string method, std::string target,
                                                              Headers headers, std::string body) {
  const bool head = method == "HEAD";
  // A server may answer before reading all of a large body, so a failed
  // write still leaves its answer to read.
  const auto written = write(serialize_request(method, target, headers, body));
  auto reply = read_reply(head);
  // When both steps fail, the write error is given, being the earlier one; when only the read
  // fails, its own error is returned.
  if (!reply && !written) return std::unexpected(written.error());
  return reply;
}

bool HttpConnection::closed_by_peer() {
  // Bytes already held mean the server sent something more, so the answer is no without touching
  // the socket.
  if (impl_->buffer.size() > 0) return false;
  std::size_t received = 0;
  const error_code ec = run_one(
      impl_->io, kClientGuard,
      [&](auto handler) {
        impl_->socket.async_read_some(impl_->buffer.prepare(4096),
                                      [&received, handler](error_code ec, std::size_t n) mutable {
                                        // `run_one` discards the byte count, so this wrapper saves
                                        // it before passing the error on.
                                        received = n;
                                        handler(ec);
                                      });
      },
      [&] { impl_->socket.cancel(); });
  // Bytes that came instead of a close are kept for the next read. A time-out also ends as false,
  // since its error is neither of the two below.
  impl_->buffer.commit(received);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::expected<std::string, std::string> HttpConnection::read_some(std::chrono::milliseconds timeout) {
  // For example, a WebSocket frame that arrived together with the 101 answer was read into this
  // buffer and must be handed out first.
  if (impl_->buffer.size() > 0) {
    std::string held = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
    return held;
  }
  std::string bytes(4096, '\0');
  std::size_t received = 0;
  const error_code ec = run_one(
      impl_->io, timeout,
      [&](auto handler) {
        impl_->socket.async_read_some(asio::buffer(bytes),
                                      [&received, handler](error_code ec, std::size_t n) mutable {
                                        received = n;
                                        handler(ec);
                                      });
      },
      [&] { impl_->socket.cancel(); });
  // An empty string can stand for the end of the stream because a successful read into a non-empty
  // buffer brings at least one byte.
  if (ec == asio::error::eof) return std::string();
  if (ec) return std::unexpected("read: " + ec.message());
  bytes.resize(received);
  return bytes;
}

std::expected<RawWebSocket, std::string> RawWebSocket::open(std::uint16_t port, const std::string& target) {
  auto connection = HttpConnection::open(port);
  if (!connection) return std::unexpected(connection.error());
  auto written = connection->write("GET " + target +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                   "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  if (!written) return std::unexpected(written.error());
  auto answer = connection->read_reply();
  if (!answer) return std::unexpected(answer.error());
  // The status alone decides; the answer's other handshake fields are not compared with the
  // request.
  if (answer->status != 101)
    return std::unexpected("status " + std::to_string(answer->status) + ": " + answer->body);
  return RawWebSocket(std::move(*connection));
}

std::expected<void, std::string> RawWebSocket::send(unsigned opcode, std::string_view payload) {
  std::string frame;
  // The top bit marks the frame as final. `opcode` is not masked, so a value above 15 would also
  // set reserved bits. Opcode 1 gives 0x81.
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    // The top bit says that the payload is masked: five bytes give 0x85.
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 127);
    // Writes the length with its highest byte first: 70000 ends in 01 11 70 after five zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  // Masking is an XOR with these four bytes, and XOR with zero changes nothing, so the payload can
  // be appended directly.
  frame.append(4, '\0');
  frame.append(payload);
  return connection_.write(frame);
}

std::expected<RawWebSocket::Frame, std::string> RawWebSocket::read_frame(std::chrono::milliseconds timeout) {
  // One deadline covers the whole frame, so a server sending a byte at a time cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole frame once `pending_` holds it, otherwise nothing yet.
  auto parse = [this]() -> std::optional<Frame> {
    if (pending_.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
    std::size_t length = byte(1) & 0x7F;
    std::size_t at = 2;
    // 126 and 127 are markers: the real length follows in two or eight bytes, highest first. The
    // bytes 01 2C give 1 * 256 + 44 = 300.
    if (length >= 126) {
      const std::size_t width = length == 126 ? 2 : 8;
      if (pending_.size() < at + width) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < width; ++i) length = length << 8 | byte(at + i);
      at += width;
    }
    if (pending_.size() < at + length) return std::nullopt;
    // The final bit is dropped, so fragments of a message come out as separate frames, the later
    // ones with opcode 0.
    Frame frame{byte(0) & 0x0Fu, pending_.substr(at, length)};
    // Only this frame is removed; the start of a following one stays for the next call.
    pending_.erase(0, at + length);
    return frame;
  };
  while (true) {
    // Parsing comes before the deadline check, so a frame already complete in `pending_` is
    // returned even when no time is left.
    if (auto frame = parse()) return *frame;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("read: timed out"));
    auto bytes = connection_.read_some(left);
    if (!bytes) return std::unexpected(bytes.error());
    // This is reported even when part of a frame is held; those bytes stay in `pending_`, as they
    // do after a time-out.
    if (bytes->empty()) return std::unexpected(std::string("end of stream"));
    pending_ += *bytes;
  }
}

std::expected<void, std::string> RawWebSocket::read_end(std::chrono::milliseconds timeout) {
  // Bytes left over from an earlier `read_frame` also count as data before the end.
  if (!pending_.empty()) return std::unexpected(std::string("bytes before the end"));
  auto bytes = connection_.read_some(timeout);
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->empty()) return std::unexpected(std::string("bytes before the end"));
  return {};
}

std::expected<HttpReply, std::string> http_request(std::uint16_t port, std::string method, std::string target,
                                                   Headers headers, std::string body) {
  auto connection = HttpConnection::open(port);
  if (!connection) return std::unexpected(connection.error());
  return connection->request(std::move(method), std::move(target), std::move(headers), std::move(body));
}

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  Headers handshake_headers;

  // Closes the TCP socket without a WebSocket close handshake. The pending operation then
  // completes, as `run_one` needs, but the connection cannot be used again after a time-out.
  void abort() { beast::get_lowest_layer(ws).close(); }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

std::expected<WsClient, std::string> WsClient::connect(std::uint16_t port, std::string target,
                                                       Headers headers) {
  auto impl = std::make_unique<Impl>();
  if (auto connected = connect_local(impl->io, impl->ws.next_layer(), port); !connected)
    return std::unexpected(connected.error());
  // The stream calls this later, while building the handshake, so it holds its own copy of the
  // headers. `set` replaces a field of the same name, so the last duplicate wins, whereas
  // `serialize_request` writes each one.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type answer;
  const error_code ec = run_one(
      impl->io, kClientGuard,
      [&](auto handler) { impl->ws.async_handshake(answer, "127.0.0.1", target, handler); },
      [&] { impl->abort(); });
  if (ec) {
    if (answer.result_int() != 0)
      return std::unexpected("status " + std::to_string(answer.result_int()) + ": " + answer.body());
    return std::unexpected("handshake: " + ec.message());
  }
  for (const auto& field : answer)
    impl->handshake_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return WsClient(std::move(impl));
}

const Headers& WsClient::handshake_headers() const { return impl_->handshake_headers; }

std::expected<void, std::string> WsClient::send_text(std::string text) {
  // The message type is a setting of the stream that holds for the writes that follow.
  impl_->ws.text(true);
  const error_code ec = run_one(
      impl_->io, kClientGuard, [&](auto handler) { impl_->ws.async_write(asio::buffer(text), handler); },
      [&] { impl_->abort(); });
  if (ec) return std::unexpected("write: " + ec.message());
  return {};
}

// Waits only for the ping to be written. Beast handles the pong, like other control frames, during
// a later read.
std::expected<void, std::string> WsClient::ping() {
  const error_code ec = run_one(
      impl_->io, kClientGuard, [&](auto handler) { impl_->ws.async_ping({}, handler); },
      [&] { impl_->abort(); });
  if (ec) return std::unexpected("ping: " + ec.message());
  return {};
}

std::expected<std::string, std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  // Beast appends to the buffer, so the previous message has to be cleared or it would come back
  // in front of the new one.
  impl_->buffer.clear();
  const error_code ec = run_one(
      impl_->io, timeout, [&](auto handler) { impl_->ws.async_read(impl_->buffer, handler); },
      [&] { impl_->abort(); });
  if (ec == websocket::error::closed) return std::unexpected(std::string("closed"));
  if (ec) return std::unexpected("read: " + ec.message());
  if (!impl_->ws.got_text()) return std::unexpected(std::string("binary message"));
  return beast::buffers_to_string(impl_->buffer.data());
}

std::expected<WsClient::Close, std::string> WsClient::read_close(std::chrono::milliseconds timeout) {
  while (true) {
    impl_->buffer.clear();
    // `timeout` applies to each read, not to the whole wait, so every message that arrives starts
    // it afresh. Messages read before the close are discarded.
    const error_code ec = run_one(
        impl_->io, timeout, [&](auto handler) { impl_->ws.async_read(impl_->buffer, handler); },
        [&] { impl_->abort(); });
    if (!ec) continue;
    if (ec != websocket::error::closed) return std::unexpected("read: " + ec.message());
    const auto& reason = impl_->ws.reason();
    return Close{static_cast<unsigned>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
  }
}

}  // namespace tavolin::testing
