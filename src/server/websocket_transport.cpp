// The only file of the WebSocket side that includes Beast.
//
// Beast does the handshake and reads: it unmasks, checks and discards what
// the device sends, and answers pings and close frames itself. The frames the
// server sends are written here, straight onto the socket: a server frame is
// unmasked, so a batch of event texts goes out as one write of their frames.
// Beast's own writes (the handshake answer, pongs, the answer to a close) and
// ours pass one queue of whole writes on the connection's executor, so no
// frame can ever land inside another.
#include "server/websocket_transport.h"
#include "common/await.h"
#include "common/runtime.h"
#include "server/io_threads.h"
#include "server/websocket_connection.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace tavolin::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kCloseLingerTime = std::chrono::seconds(2);
constexpr std::size_t kCloseLingerBytes = 64 * 1024;

// Appends one text message as it stands on the wire: a single final text
// frame, however long, since devices read each frame as one whole event.
void append_text_frame(std::string& out, std::string_view text) {
  std::array<char, 10> header{};
  std::size_t header_bytes = 2;
  header[0] = static_cast<char>(0x81);  // FIN, text
  const std::uint64_t length = text.size();
  if (length < 126) {
    header[1] = static_cast<char>(length);
  } else if (length <= 0xffff) {
    header[1] = static_cast<char>(126);
    header[2] = static_cast<char>((length >> 8) & 0xff);
    header[3] = static_cast<char>(length & 0xff);
    header_bytes = 4;
  } else {
    header[1] = static_cast<char>(127);
    for (std::size_t i = 0; i < 8; ++i) header[2 + i] = static_cast<char>((length >> (8 * (7 - i))) & 0xff);
    header_bytes = 10;
  }
  out.append(header.data(), header_bytes);
  out.append(text);
}

using WriteHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// What Beast's stream runs on: reads go straight to the socket, and every
// write, Beast's and ours, joins one queue. Beast writes each control frame
// with one call, and a queued write completes only once all of it is
// written, so every write Beast makes is whole frames. Used on the
// connection's executor only.
class FrameSocket {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = tcp::socket;

  FrameSocket(tcp::socket socket, std::chrono::milliseconds stalled_write)
      : socket_(std::move(socket)), stall_(socket_.get_executor()), stalled_write_(stalled_write) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }

  // What keeps the socket alive while a write is with the reactor.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // From now on Beast writes only frames.
  void handshake_done() { handshake_done_ = true; }
  // Beast has queued a close frame (its answer to the device's close, or a
  // protocol failure): nothing may follow it.
  bool close_queued() const { return close_queued_; }
  // Nothing is being written or waiting to be.
  bool idle() const { return !writing_ && queue_.empty(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          std::vector<asio::const_buffer> pieces;
          for (asio::const_buffer piece : beast::buffers_range_ref(buffers)) pieces.push_back(piece);
          if (handshake_done_ && !pieces.empty() && pieces.front().size() > 0 &&
              (*static_cast<const unsigned char*>(pieces.front().data()) & 0x0f) == 0x8)
            close_queued_ = true;
          queue(std::move(pieces), WriteHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Writes `bytes` whole, behind whatever is queued; the handler runs on the
  // connection's executor once all of it is written or the write failed.
  void queue(std::vector<asio::const_buffer> bytes, WriteHandler handler) {
    queue_.push_back({std::move(bytes), std::move(handler)});
    start_next();
  }

 private:
  struct Queued {
    std::vector<asio::const_buffer> buffers;
    WriteHandler handler;
  };

  void start_next() {
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    auto buffers = std::move(queue_.front().buffers);
    auto handler = std::move(queue_.front().handler);
    queue_.pop_front();
    last_progress_ = std::chrono::steady_clock::now();
    watch_for_stall(last_progress_ + stalled_write_);
    // Called before each piece of the write and after each that went out:
    // every call but a failed one is progress.
    auto progress = [this](const error_code& ec, std::size_t) -> std::size_t {
      if (ec) return 0;
      last_progress_ = std::chrono::steady_clock::now();
      return 64 * 1024;
    };
    asio::async_write(
        socket_, std::move(buffers), std::move(progress),
        [this, keep = owner_.lock(), handler = std::move(handler)](error_code ec, std::size_t n) mutable {
          writing_ = false;
          stall_.cancel();
          // On the connection's executor already: Beast's
          // continuation runs here and may queue again.
          asio::dispatch(asio::append(std::move(handler), ec, n));
          start_next();
        });
  }

  // A peer that stops reading leaves a write pending for ever, and with it
  // the session and its place: a write that has made no progress for
  // `stalled_write_` closes the socket, which fails it and ends the session.
  void watch_for_stall(std::chrono::steady_clock::time_point at) {
    stall_.expires_at(at);
    stall_.async_wait([this, keep = owner_.lock()](error_code ec) {
      if (ec || !writing_) return;
      const auto due = last_progress_ + stalled_write_;
      if (std::chrono::steady_clock::now() < due) {
        watch_for_stall(due);
        return;
      }
      error_code ignored;
      socket_.close(ignored);
    });
  }

  tcp::socket socket_;
  std::weak_ptr<void> owner_;
  std::deque<Queued> queue_;
  asio::steady_timer stall_;
  const std::chrono::milliseconds stalled_write_;
  std::chrono::steady_clock::time_point last_progress_;  // of the write with the socket
  bool writing_ = false;                                 // the queue's front write is with the socket
  bool handshake_done_ = false;
  bool close_queued_ = false;
};

// Beast's close handshake ends with a teardown of the stream it runs on.
template <class Handler>
void async_teardown(beast::role_type role, FrameSocket& socket, Handler&& handler) {
  websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// Without the permessage-deflate code: the extension is never negotiated.
using Stream = websocket::stream<FrameSocket, false>;

// Every operation runs on the connection's executor (its session thread's
// context), which is the one the session runs on; a call from elsewhere hops
// there first. Beast allows one read and one write at a time, from one strand.
class BeastConnection final : public WebSocketConnection,
                              public std::enable_shared_from_this<BeastConnection> {
 public:
  BeastConnection(tcp::socket connected, std::chrono::milliseconds stalled_write)
      : stream_(std::move(connected), stalled_write) {
    // The server sends no pings and has no idle time-out; the handshake, the
    // close handshake and every write (see FrameSocket) are bounded.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(30);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    stream_.set_option(timeout);
    stream_.read_message_max(kWebSocketMessageLimit);
    // Should Beast ever write a message itself, it too goes out whole.
    stream_.auto_fragment(false);
    error_code ignored;
    // Writes are tried at once and never block the thread.
    socket().non_blocking(true, ignored);
    // Frames are gathered into whole writes here; Nagle's coalescing would
    // only hold an event back until the device acknowledged the last one.
    socket().set_option(tcp::no_delay(true), ignored);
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
    frames().set_owner(weak_from_this());
    auto [ec] = co_await stream_.async_accept(message, kAwait);
    frames().handshake_done();
    co_return !ec;
  }

  std::optional<asio::any_io_executor> executor() const override { return executor_; }

  asio::awaitable<bool> send_text(std::string text) override {
    if (!on_executor())
      co_return co_await asio::co_spawn(executor_, hop_send_text(shared_from_this(), std::move(text)),
                                        asio::use_awaitable);
    out_.clear();
    append_text_frame(out_, text);
    co_return co_await write_out();
  }

  asio::awaitable<bool> send_texts(std::vector<std::shared_ptr<const std::string>> texts) override {
    if (!on_executor())
      co_return co_await asio::co_spawn(executor_, hop_send_texts(shared_from_this(), std::move(texts)),
                                        asio::use_awaitable);
    out_.clear();
    for (const auto& text : texts) append_text_frame(out_, *text);
    co_return co_await write_out();
  }

  asio::awaitable<bool> send_close() override {
    if (!on_executor())
      co_return co_await asio::co_spawn(executor_, hop_send_close(shared_from_this()), asio::use_awaitable);
    co_return write_close();
  }

  asio::awaitable<std::optional<WsMessage>> receive() override {
    if (!on_executor())
      co_return co_await asio::co_spawn(executor_, hop_receive(shared_from_this()), asio::use_awaitable);
    co_return co_await read_message();
  }

  void close() override {
    asio::post(executor_, [self = shared_from_this()] {
      auto& socket = self->socket();
      if (!socket.is_open()) return;
      error_code ignored;
      // Shutting the receiving side would end the linger's reading at once.
      if (self->close_sent_)
        self->linger_after_close_frame();
      else
        socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
  }

 private:
  FrameSocket& frames() { return stream_.next_layer(); }
  tcp::socket& socket() { return stream_.next_layer().next_layer(); }

  bool on_executor() const {
    if (const auto* own = executor_.target<asio::io_context::executor_type>())
      return own->running_in_this_thread();
    const auto* strand = executor_.target<asio::strand<asio::any_io_executor>>();
    return strand && strand->running_in_this_thread();
  }

  // Writes out_ whole. What the socket takes at once costs no wait; the
  // rest waits its turn in the queue.
  asio::awaitable<bool> write_out() {
    if (frames().close_queued() || close_sent_) co_return false;
    std::size_t written = 0;
    if (frames().idle()) {
      error_code ec;
      written = socket().write_some(asio::buffer(out_), ec);
      if (!ec && written == out_.size()) co_return true;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
      if (ec) written = 0;
    }
    auto rest = asio::buffer(out_) + written;
    auto queue_rest = [this, rest](auto handler) {
      frames().queue({rest}, WriteHandler(std::move(handler)));
    };
    auto [ec, n] = co_await asio::async_initiate<decltype(kAwait), void(error_code, std::size_t)>(
        std::move(queue_rest), kAwait);
    co_return !ec;
  }

  static asio::awaitable<bool> hop_send_text(std::shared_ptr<BeastConnection> self, std::string text) {
    co_return co_await self->send_text(std::move(text));
  }
  static asio::awaitable<bool> hop_send_texts(std::shared_ptr<BeastConnection> self,
                                              std::vector<std::shared_ptr<const std::string>> texts) {
    co_return co_await self->send_texts(std::move(texts));
  }
  static asio::awaitable<bool> hop_send_close(std::shared_ptr<BeastConnection> self) {
    co_return co_await self->send_close();
  }
  static asio::awaitable<std::optional<WsMessage>> hop_receive(std::shared_ptr<BeastConnection> self) {
    co_return co_await self->receive();
  }

  // The server's close frame ends the session: it is written as it stands on
  // the wire (FIN, opcode close, unmasked, no payload) and the send side is
  // shut at once, so the peer reads the frame and then the end of the stream
  // whether or not it ever answers. Beast's own close would wait for that
  // answer. The write does not wait either: two bytes fit unless the peer
  // has stopped reading, and then the frame could not be flushed anyway; for
  // the same reason it is not queued behind a write still in progress.
  bool write_close() {
    static constexpr unsigned char kCloseFrame[] = {0x88, 0x00};
    auto& socket = this->socket();
    error_code ec;
    std::size_t written = 0;
    const bool free = frames().idle() && !frames().close_queued() && !close_sent_;
    if (socket.is_open() && free) written = socket.write_some(asio::buffer(kCloseFrame), ec);
    close_sent_ = true;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    return free && !ec && written == sizeof kCloseFrame;
  }

  // After our close frame the peer may still answer it. Closing the socket
  // with that answer unread would make the kernel reset the connection, and
  // the peer would read an error instead of the end of the stream; so a
  // duplicate of the descriptor reads and drops what still comes, for a
  // bounded time, while the original is closed at once and the session ends
  // as usual.
  void linger_after_close_frame() {
    auto& socket = this->socket();
    const int duplicate = ::dup(socket.native_handle());
    if (duplicate < 0) return;  // out of descriptors: close without it
    auto lingering = std::make_shared<tcp::socket>(socket.get_executor());
    error_code ec;
    lingering->assign(tcp::v4(), duplicate, ec);
    if (ec) {
      ::close(duplicate);
      return;
    }
    asio::co_spawn(socket.get_executor(), drain_until_closed(std::move(lingering)), asio::detached);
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

  asio::awaitable<std::optional<WsMessage>> read_message() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    auto [ec, n] = co_await stream_.async_read(buffer, kAwait);
    if (ec) co_return std::nullopt;
    co_return WsMessage{!stream_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  Stream stream_;
  asio::any_io_executor executor_ = stream_.get_executor();
  std::string out_;  // the frames being written; one write of ours at a time
  bool close_sent_ = false;
};

// Upgraded connections live on io threads of their own, each running one
// single-threaded context. An event then wakes one thread per context rather
// than every io thread of the run time, and a session's hand-offs (the
// channel's wake-up, a write completing) stay on its thread, where Asio passes
// them on without locks or further wake-ups. Started on first use and never
// destroyed, like the run time: sessions live on by themselves.
//
// Half the cores, one to four threads: one event to many sessions is one
// send per session, and the last session of a thread waits for all the sends
// before its own. On an eight-core machine with nothing else running, four
// threads brought the slowest hundredth of one event to 2,000 sessions from
// 9-12 ms to 6-8 ms at 100 and 500 events a second. At 500 a second they
// spend twice the CPU a frame (4 against 2 us), as each write then carries
// fewer events; the sessions' threads are idle between events, so the other
// work only meets them while events go out.
SingleThreadContexts& session_threads() {
  static auto* instance =
      new SingleThreadContexts("event session", std::clamp<std::size_t>(usable_cpu_count() / 2, 1, 4));
  return *instance;
}

}  // namespace

void start_session_threads() { session_threads(); }

namespace {

// Whether the session was taken to make room.
asio::awaitable<bool> serve_upgraded(tcp::socket socket, UpgradeRequest request, Headers answer_headers,
                                     UpgradeTask session, std::string holder,
                                     std::shared_ptr<OpenSessions> sessions,
                                     std::chrono::milliseconds stalled_write) {
  auto connection = std::make_shared<BeastConnection>(std::move(socket), stalled_write);
  if (!sessions->add(connection, holder)) {
    connection->close();
    co_return false;
  }
  // However the session ends (its task may also be destroyed while it
  // waits), the server no longer needs to reach it.
  struct Registered {
    OpenSessions& sessions;
    const WebSocketConnection* connection;
    ~Registered() {
      if (connection) sessions.remove(connection);
    }
    bool release() { return sessions.remove(std::exchange(connection, nullptr)); }
  } registered{*sessions, connection.get()};
  if (co_await connection->accept(request, std::move(answer_headers))) co_await session(connection);
  connection->close();
  co_return registered.release();
}

}  // namespace

bool OpenSessions::add(const std::shared_ptr<WebSocketConnection>& connection, const std::string& holder) {
  std::vector<std::shared_ptr<WebSocketConnection>> oldest;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    const std::uint64_t serial = next_serial_++;
    open_.emplace(connection.get(), Open{connection, holder, serial});
    if (holder.empty()) return true;
    auto& held = by_holder_[holder];
    held.emplace(serial, connection.get());
    // The holder's oldest beyond its share go; their own ends remove them.
    for (auto it = held.begin(); held.size() > kSessionsPerHolder; it = held.erase(it)) {
      auto& open = open_.at(it->second);
      open.holder.clear();
      if (auto kept = open.connection.lock()) oldest.push_back(std::move(kept));
    }
  }
  close(std::move(oldest));
  return true;
}

bool OpenSessions::remove(const WebSocketConnection* connection) {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(connection);
  if (found == open_.end()) return false;
  const bool taken = found->second.taken;
  if (!found->second.holder.empty()) {
    const auto held = by_holder_.find(found->second.holder);
    assert(held != by_holder_.end());
    held->second.erase(found->second.serial);
    if (held->second.empty()) by_holder_.erase(held);
  }
  open_.erase(found);
  return taken;
}

void OpenSessions::close_all() {
  std::vector<std::shared_ptr<WebSocketConnection>> open;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [key, entry] : open_)
      if (auto connection = entry.connection.lock()) open.push_back(std::move(connection));
  }
  close(std::move(open));
}

std::map<std::string, std::size_t, std::less<>> OpenSessions::held() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::size_t, std::less<>> counts;
  for (const auto& [holder, sessions] : by_holder_) counts.emplace(holder, sessions.size());
  return counts;
}

bool OpenSessions::take_oldest_of(std::string_view holder) {
  std::vector<std::shared_ptr<WebSocketConnection>> taken;
  {
    std::lock_guard lock(mutex_);
    const auto found = by_holder_.find(holder);
    if (found == by_holder_.end()) return false;
    auto& held = found->second;
    auto& open = open_.at(held.begin()->second);
    held.erase(held.begin());
    if (held.empty()) by_holder_.erase(found);
    open.holder.clear();
    open.taken = true;
    if (auto connection = open.connection.lock()) taken.push_back(std::move(connection));
  }
  close(std::move(taken));
  return true;
}

void OpenSessions::close(std::vector<std::shared_ptr<WebSocketConnection>> connections) {
  for (const auto& connection : connections) connection->close();
}

asio::awaitable<bool> run_websocket(tcp::socket socket, UpgradeRequest request, Headers answer_headers,
                                    UpgradeTask session, std::string holder,
                                    std::shared_ptr<OpenSessions> sessions,
                                    std::chrono::milliseconds stalled_write) {
  // The descriptor moves to a session thread; this task waits for the end.
  error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) co_return false;
  auto& context = session_threads().next();
  tcp::socket moved(context);
  const auto handle = socket.release(ec);
  if (ec) co_return false;
  moved.assign(protocol, handle, ec);
  if (ec) {
    ::close(handle);
    co_return false;
  }
  co_return co_await asio::co_spawn(
      context,
      serve_upgraded(std::move(moved), std::move(request), std::move(answer_headers), std::move(session),
                     std::move(holder), std::move(sessions), stalled_write),
      asio::use_awaitable);
}

}  // namespace tavolin::server::detail
