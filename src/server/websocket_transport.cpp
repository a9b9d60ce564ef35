// The only file of the WebSocket side that includes Beast.
#include "server/websocket.h"
#include "server/websocket_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>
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
      error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both,
                                                               ignored);
      beast::get_lowest_layer(self->stream_).close();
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

  static asio::awaitable<bool> write_close(std::shared_ptr<BeastConnection> self) {
    // A default reason carries code "none": the frame has no payload.
    auto [ec] = co_await self->stream_.async_close(websocket::close_reason{}, kAwait);
    co_return !ec;
  }

  static asio::awaitable<std::optional<WsMessage>> read_message(
      std::shared_ptr<BeastConnection> self) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await self->stream_.async_read(buffer, kAwait);
    if (ec) co_return std::nullopt;
    co_return WsMessage{!self->stream_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  Stream stream_;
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
