// The only file of the WebSocket side that includes Beast.
#include "server/websocket_connection.h"
#include "server/websocket_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <memory>
#include <unistd.h>
#include <utility>

namespace tavolin::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kCloseLingerTime = std::chrono::seconds(2);
constexpr std::size_t kCloseLingerBytes = 64 * 1024;

using Stream = websocket::stream<beast::tcp_stream>;

// Every operation on the stream runs on the socket's strand, whichever task
// asks for it: Beast allows one read and one write at a time, but only from
// one strand.
class BeastConnection final : public WebSocketConnection,
                              public std::enable_shared_from_this<BeastConnection> {
 public:
  explicit BeastConnection(tcp::socket socket) : stream_(std::move(socket)) {
    // The server sends no pings and has no idle time-out; the handshake and
    // the close handshake are bounded.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(30);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    stream_.set_option(timeout);
    stream_.read_message_max(kWebSocketMessageLimit);
  }

  asio::awaitable<bool> accept(const UpgradeRequest& request, Headers answer_headers) {
    http::request<http::empty_body> message{http::verb::get, request.target, 11};
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    // Beast insists on Host, which the upgrade checks do not ask for.
    if (message.count(http::field::host) == 0) message.set(http::field::host, "");
    stream_.set_option(websocket::stream_base::decorator(
        [headers = std::move(answer_headers)](websocket::response_type& answer) {
          for (const auto& [name, value] : headers) answer.set(name, value);
        }));
    auto [ec] = co_await stream_.async_accept(message, kAwait);
    co_return !ec;
  }

  asio::awaitable<bool> send_text(std::string text) override {
    co_return co_await asio::co_spawn(executor(), write_text(shared_from_this(), std::move(text)),
                                      asio::use_awaitable);
  }

  asio::awaitable<bool> send_texts(std::vector<std::shared_ptr<const std::string>> texts) override {
    co_return co_await asio::co_spawn(executor(), write_texts(shared_from_this(), std::move(texts)),
                                      asio::use_awaitable);
  }

  asio::awaitable<bool> send_close() override {
    co_return co_await asio::co_spawn(executor(), write_close(shared_from_this()),
                                      asio::use_awaitable);
  }

  asio::awaitable<std::optional<WsMessage>> receive() override {
    co_return co_await asio::co_spawn(executor(), read_message(shared_from_this()),
                                      asio::use_awaitable);
  }

  void close() override {
    asio::post(executor(), [self = shared_from_this()] {
      auto& lowest = beast::get_lowest_layer(self->stream_);
      if (!lowest.socket().is_open()) return;
      error_code ignored;
      // Shutting the receiving side would end the linger's reading at once.
      if (self->close_sent_)
        self->linger_after_close_frame();
      else
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
      lowest.close();
    });
  }

 private:
  asio::any_io_executor executor() { return stream_.get_executor(); }

  // These run on the strand. Plain functions rather than capturing lambda
  // coroutines, whose captures g++ 12 mishandles when they are moved.
  static asio::awaitable<bool> write_text(std::shared_ptr<BeastConnection> self,
                                          std::string text) {
    self->stream_.text(true);
    auto [ec, n] = co_await self->stream_.async_write(asio::buffer(text), kAwait);
    co_return !ec;
  }

  // One hop onto the strand for the whole batch; each text is still its own
  // frame, written by Beast, which alone may write while it answers pings.
  static asio::awaitable<bool> write_texts(std::shared_ptr<BeastConnection> self,
                                           std::vector<std::shared_ptr<const std::string>> texts) {
    self->stream_.text(true);
    for (const auto& text : texts) {
      auto [ec, n] = co_await self->stream_.async_write(asio::buffer(*text), kAwait);
      if (ec) co_return false;
    }
    co_return true;
  }

  // The server's close frame ends the session: it is written as it stands on
  // the wire (FIN, opcode close, unmasked, no payload) and the send side is
  // shut at once, so the peer reads the frame and then the end of the stream
  // whether or not it ever answers. Beast's own close would wait for that
  // answer. The write does not wait either: two bytes fit unless the peer
  // has stopped reading, and then the frame could not be flushed anyway. The
  // forward task is the only writer, so no frame of Beast's is half-written
  // at this point.
  static asio::awaitable<bool> write_close(std::shared_ptr<BeastConnection> self) {
    static constexpr unsigned char kCloseFrame[] = {0x88, 0x00};
    auto& socket = beast::get_lowest_layer(self->stream_).socket();
    error_code ec;
    std::size_t written = 0;
    if (socket.is_open()) {
      socket.non_blocking(true, ec);
      if (!ec) written = socket.write_some(asio::buffer(kCloseFrame), ec);
    }
    self->close_sent_ = true;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return !ec && written == sizeof kCloseFrame;
  }

  // After our close frame the peer may still answer it. Closing the socket
  // with that answer unread would make the kernel reset the connection, and
  // the peer would read an error instead of the end of the stream; so a
  // duplicate of the descriptor reads and drops what still comes, for a
  // bounded time, while the original is closed at once and the session ends
  // as usual.
  void linger_after_close_frame() {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    const int duplicate = ::dup(socket.native_handle());
    if (duplicate < 0) return;  // out of descriptors: close without it
    auto lingering = std::make_shared<tcp::socket>(socket.get_executor());
    error_code ec;
    lingering->assign(tcp::v4(), duplicate, ec);
    if (ec) {
      ::close(duplicate);
      return;
    }
    asio::co_spawn(socket.get_executor(), drain_until_closed(std::move(lingering)),
                   asio::detached);
  }

  static asio::awaitable<void> drain_until_closed(std::shared_ptr<tcp::socket> socket) {
    asio::steady_timer deadline(socket->get_executor(), kCloseLingerTime);
    deadline.async_wait([socket](error_code ec) {
      if (!ec) socket->cancel();
    });
    std::array<char, 4096> scratch;
    std::size_t dropped = 0;
    while (dropped < kCloseLingerBytes) {
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(scratch), kAwait);
      if (ec) break;
      dropped += n;
    }
    deadline.cancel();
    error_code ignored;
    socket->close(ignored);
  }

  static asio::awaitable<std::optional<WsMessage>> read_message(
      std::shared_ptr<BeastConnection> self) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await self->stream_.async_read(buffer, kAwait);
    if (ec) co_return std::nullopt;
    co_return WsMessage{!self->stream_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  Stream stream_;
  bool close_sent_ = false;  // strand only
};

}  // namespace

asio::awaitable<void> run_websocket(tcp::socket socket, UpgradeRequest request,
                                    Headers answer_headers, UpgradeTask session) {
  auto connection = std::make_shared<BeastConnection>(std::move(socket));
  if (!co_await connection->accept(request, std::move(answer_headers))) co_return;
  co_await session(connection);
  connection->close();
}

}  // namespace tavolin::server::detail
