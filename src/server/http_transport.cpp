// The only file of the HTTP side that includes Beast (it is slow to compile);
// the WebSocket side has websocket_transport.cpp to itself.
#include "common/ascii.h"
#include "common/await.h"
#include "common/log.h"
#include "common/runtime.h"
#include "server/http_server.h"
#include "server/io_threads.h"
#include "server/websocket_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <csignal>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tavolin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kServerLog = "tavolin_epos_lib::server";
// After refusing a body that was not read, the rest of it is discarded for a
// while so that the peer, still sending, reads the answer instead of a reset.
constexpr std::size_t kLingerBytes = 4 * kMaxRequestBodyBytes;
constexpr auto kLingerTime = std::chrono::seconds(5);
// Evicted connections whose descriptors may still be open at once.
constexpr std::size_t kMostEvictionsUnderWay = 8;

// Malformed requests (as opposed to a peer that went away or a time-out).
bool is_parse_error(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void log_task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log_error(kServerLog, "Connection task failed: {}", e.what());
  } catch (...) {
    log_error(kServerLog, "Connection task failed");
  }
}

using Clock = std::chrono::steady_clock;

// The threads that carry the connections, one per core and at least two. A
// connection stays on the one it was accepted onto for its whole life.
SingleThreadContexts& connection_threads() {
  static auto* threads = new SingleThreadContexts("connection", std::max<std::size_t>(2, usable_cpu_count()));
  return *threads;
}

// Where a connection is in its life. It is set on the connection's own
// thread only, through Connection::enter, and read on the server's strand,
// where the bounds decide from it alone (room_for) which connections may be
// taken.
enum class Phase : std::uint8_t {
  awaiting_first_request,  // accepted; no byte of a request yet
  awaiting_next_request,   // a kept connection between two requests
  reading_head,            // a request's first bytes have come
  handling,                // the head is read: admission, then the route
  reading_body,            // admitted; the body is on its way
  writing,                 // the answer is going out
  lingering,               // closing, discarding what the peer still sends
  ended,                   // closed, or handed to a WebSocket session
};

// The moves a connection makes; anything else is a fault of this file.
constexpr bool may_follow(Phase from, Phase to) {
  if (to == Phase::ended) return true;
  switch (from) {
    case Phase::awaiting_first_request:
    case Phase::awaiting_next_request: return to == Phase::reading_head;
    case Phase::reading_head: return to == Phase::handling || to == Phase::writing;
    case Phase::handling: return to == Phase::reading_body || to == Phase::writing;
    case Phase::reading_body:
      // Writing only when a handler failed mid-body.
      return to == Phase::reading_body || to == Phase::handling || to == Phase::writing;
    case Phase::writing: return to == Phase::awaiting_next_request || to == Phase::lingering;
    case Phase::lingering:
    case Phase::ended: return false;
  }
  return false;
}

// What making room may do to a connection.
enum class Room : std::uint8_t {
  keep,                // not to be taken now
  close_now,           // it waits for nothing of a request: its wait ends
  end_body,            // its body stops coming: answered as a body that did not come
  close_after_answer,  // a stranger's answer is going out; it closes once it is out
};

// The one table of what a bound may take. A stranger (no request of it has
// presented a good device token) gives its place up in any wait, since a
// flood of slow strangers must not keep tablets out. A device's connection
// is taken only between two requests, or in a body from which no byte has
// come for the stall the server allows at the cap: a request of a device
// whose first byte has been read is otherwise answered, whatever bound is
// reached meanwhile.
constexpr Room room_for(bool device, Phase phase, bool body_stalled) {
  switch (phase) {
    case Phase::awaiting_first_request:
    case Phase::awaiting_next_request:
    case Phase::lingering: return Room::close_now;
    case Phase::reading_head: return device ? Room::keep : Room::close_now;
    case Phase::reading_body: return !device || body_stalled ? Room::end_body : Room::keep;
    case Phase::writing: return device ? Room::keep : Room::close_after_answer;
    case Phase::handling:
    case Phase::ended: return Room::keep;
  }
  return Room::keep;
}

struct Connection {
  explicit Connection(tcp::socket accepted) : socket(std::move(accepted)), watchdog(socket.get_executor()) {
    since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Everything here but the atomics and what is marked for the server's
  // strand is touched only on the connection's own thread (its executor is a
  // single-threaded context).
  tcp::socket socket;
  // One timer for the whole connection. A phase moves `deadline` (a plain
  // store); the timer wakes at the latest every `shortest` time-out and
  // ends the wait once the deadline has passed, as a per-operation timer
  // would have done.
  asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  bool timed_out = false;
  // Its body was ended to make room at the cap: the body reads as timed out.
  bool body_cut = false;
  beast::flat_buffer buffer;  // kept across keep-alive requests
  std::string head;           // the answer's head, its room reused
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  // A request of it has passed the device-token gate: it is a paired
  // device's, keeps the longer time-outs and is taken at the cap only by the
  // device rows of room_for (read on the strand too).
  std::atomic<bool> trusted{false};
  // Whether it has been counted against the device that presented the
  // token (once, for the first device it named).
  bool attributed = false;
  // How many kept connections its device has, once the strand has counted
  // it; past kKeptConnectionsPerDevice its next answer may say it closes.
  std::shared_ptr<const std::atomic<std::size_t>> device_connections;
  // The server is stopping, or wants the place back: the connection ends
  // after the request under way, if any.
  bool closing = false;
  // Server strand only: told to close; and the device it is counted against,
  // with its place in that device's order.
  bool evicted = false;
  std::string holder;
  std::uint64_t serial = 0;

  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  // Since when it has been in its phase, or, reading a body, since its last
  // bytes came.
  Clock::time_point in_phase_since() const {
    return Clock::time_point(Clock::duration(since_.load(std::memory_order_relaxed)));
  }
  bool body_stalled(Clock::time_point now, Clock::duration stall) const {
    return phase() == Phase::reading_body && now - in_phase_since() >= stall;
  }

  // The only writer of the phase.
  void enter(Phase next) {
    const Phase now = phase_.load(std::memory_order_relaxed);
    assert(may_follow(now, next));
    (void)now;
    since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    phase_.store(next, std::memory_order_release);
  }

  void expires_after(Clock::duration timeout) { deadline = Clock::now() + timeout; }
  void expires_never() { deadline = Clock::time_point::max(); }
  // A failure of an operation the watchdog or the cap cut short reads as a
  // time-out.
  error_code outcome(error_code ec) const {
    return (timed_out || body_cut) && ec ? error_code(beast::error::timeout) : ec;
  }

 private:
  std::atomic<Phase> phase_{Phase::awaiting_first_request};
  std::atomic<Clock::rep> since_{0};
};

// The timer's expiry never lies after a deadline a later phase can set: it is
// at most `shortest` (the least of all time-outs) from when it was armed. A
// body that does not come is answered (its read is cancelled, not the
// connection closed); any other wait past its deadline ends the connection.
void watch(const std::shared_ptr<Connection>& connection, Clock::duration shortest) {
  Connection& c = *connection;
  c.watchdog.expires_at(std::min(c.deadline, Clock::now() + shortest));
  c.watchdog.async_wait([connection, shortest](error_code ec) {
    Connection& c = *connection;
    if (ec || c.phase() == Phase::ended) return;
    if (Clock::now() >= c.deadline) {
      c.timed_out = true;
      error_code ignored;
      if (c.phase() != Phase::reading_body) {
        c.socket.close(ignored);
        return;
      }
      c.socket.cancel(ignored);
      c.expires_never();
    }
    watch(connection, shortest);
  });
}

using Parser = http::request_parser<http::buffer_body>;

Request make_request(const Parser& parser, const Connection& connection) {
  const auto& header = parser.get();
  Request request;
  request.method = std::string(header.method_string());
  const std::string_view target = header.target();
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  request.headers.reserve(static_cast<std::size_t>(std::distance(header.begin(), header.end())));
  for (const auto& field : header)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.peer_ip = connection.peer_ip;
  request.peer_port = connection.peer_port;
  request.upgradable = header.version() == 11;
  return request;
}

// An HTTP/1.1 client that asked may wait for `100 Continue` before it sends the body.
bool expects_continue(const Parser& parser) {
  const auto& header = parser.get();
  return header.version() == 11 && iequals_ascii(header[http::field::expect], "100-continue");
}

// Grows `body` by the room the next read may fill and points the parser at
// it; gives that room.
std::size_t lend_room(Parser& parser, std::string& body) {
  // One byte beyond the cap is asked for, to tell "exactly the cap" apart
  // from "more than the cap" on chunked bodies.
  std::size_t room = std::min<std::size_t>(64 * 1024, kMaxRequestBodyBytes + 1 - body.size());
  const std::size_t before = body.size();
  // A stated length needs no more room than what is left of it (the buffer
  // is zero-filled as it grows, which costs on every small request).
  if (const auto length = parser.content_length(); length && *length >= before)
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *length - before + 1));
  body.resize(before + room);
  parser.get().body().data = body.data() + before;
  parser.get().body().size = room;
  return room;
}

// Whether the body may be read on after a read that ended with `ec` (a
// time-out already read as such); otherwise records in the request why not.
bool keep_reading(error_code ec, Request& request) {
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    request.body_state = BodyState::failed;
    request.body_error = ec.message();
    return false;
  }
  if (request.body.size() > kMaxRequestBodyBytes) {
    request.body.resize(kMaxRequestBodyBytes);
    request.body_state = BodyState::too_large;
    return false;
  }
  return true;
}

// Fills request.body and its state. False when the connection cannot carry
// another request afterwards (body left unread or the stream broken). Each
// read that brings bytes restarts the connection's time in its phase, which
// is what the stall rule at the cap looks at.
asio::awaitable<bool> read_body(Connection& connection, Parser& parser, Request& request,
                                const HttpServerOptions& options) {
  if (parser.is_done()) co_return true;
  if (const auto length = parser.content_length(); length && *length > kMaxRequestBodyBytes) {
    request.body_state = BodyState::too_large;
    co_return false;
  }
  connection.enter(Phase::reading_body);
  if (expects_continue(parser)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    connection.expires_after(options.write_timeout);
    auto [ec, n] = co_await asio::async_write(connection.socket, asio::buffer(kContinue), kAwait);
    if (ec) {
      request.body_state = BodyState::failed;
      request.body_error = connection.outcome(ec).message();
      co_return false;
    }
  }
  connection.expires_after(connection.trusted ? options.body_timeout
                                              : std::min(options.body_timeout, options.stranger_timeout));
  std::string& body = request.body;
  while (!parser.is_done()) {
    const std::size_t before = body.size();
    const std::size_t room = lend_room(parser, body);
    auto [read_error, n] =
        co_await http::async_read_some(connection.socket, connection.buffer, parser, kAwait);
    body.resize(before + room - parser.get().body().size);
    if (!keep_reading(connection.outcome(read_error), request)) co_return false;
    if (body.size() > before) connection.enter(Phase::reading_body);
  }
  co_return true;
}

// What the route made of a request, and what that leaves of the connection.
struct Handled {
  Response answer;
  bool reusable = true;      // the connection may carry another request
  bool body_unread = false;  // bytes of the body are still on their way
};

// The route and the gate decide on the head alone, so a request that is
// refused is never invited to send its body (no `100 Continue`) nor made to
// wait while it does. A handler that throws answers 500. The first request
// that presents a device's token waits for `attribute` to count it against
// the device before its body is read, so that its answer already knows
// whether it is one too many.
template <typename Attribute>
asio::awaitable<Handled> handle_request(Connection& c, Parser& parser, Request& request, const Router& router,
                                        const HttpServerOptions& options, const Attribute& attribute) {
  Handled handled;
  try {
    Admission admission = co_await router.admit(request);
    if (admission.answer) {
      handled.answer = std::move(*admission.answer);
      // The unread body would be taken for the next request.
      handled.body_unread = !parser.is_done();
      handled.reusable = !handled.body_unread;
    } else {
      if (admission.token_accepted) {
        c.trusted.store(true, std::memory_order_release);
        if (!c.attributed && !admission.holder.empty()) {
          c.attributed = true;
          co_await attribute(std::move(admission.holder));
        }
      }
      handled.reusable = co_await read_body(c, parser, request, options);
      // A body ended to make room may still be on its way: its answer is
      // read before a reset would cut it off.
      handled.body_unread = request.body_state == BodyState::too_large || c.body_cut;
      if (c.phase() == Phase::reading_body) c.enter(Phase::handling);
      c.expires_never();
      handled.answer = co_await router.run(std::move(admission), std::move(request));
    }
  } catch (const std::exception& e) {
    log_error(kServerLog, "Request handler failed: {}", e.what());
    handled.answer = Response::empty(500);
    if (!parser.is_done()) {
      handled.reusable = false;
      handled.body_unread = true;
    }
  }
  co_return std::move(handled);
}

bool bodiless_status(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Header values go out without the blanks and tabs around them; a name or a
// value that cannot be framed (over 65,533 bytes) fails the answer.
bool append_field(std::string& out, std::string_view name, std::string_view value) {
  constexpr std::size_t kMaxPart = std::numeric_limits<std::uint16_t>::max() - 2;
  if (name.size() > kMaxPart || value.size() > kMaxPart) return false;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  out.append(name).append(": ").append(value).append("\r\n");
  return true;
}

// The answer's head as the library's own writer frames it: the status line
// with the standard reason phrase, the handler's headers in order (less
// Content-Length, Connection and Transfer-Encoding), `Connection` as
// keep-alive needs it for the version, then the body's length. Gives the
// bytes of the body to send after it, or none when the answer cannot be
// framed.
std::optional<std::string_view> frame_answer(std::string& out, const Response& answer, bool head,
                                             unsigned version, bool keep_alive) {
  out.clear();
  const unsigned status = answer.status;
  if (status > 999) return std::nullopt;  // no three-digit code to send
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + status / 100),
                       static_cast<char>('0' + status / 10 % 10),
                       static_cast<char>('0' + status % 10),
                       ' '};
  out.append(line, sizeof line);
  out.append(std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
  out.append("\r\n");
  std::optional<std::string_view> stated_length;
  for (const auto& [name, value] : answer.headers) {
    if (iequals_ascii(name, "Content-Length")) {
      stated_length = value;
      continue;
    }
    if (iequals_ascii(name, "Connection") || iequals_ascii(name, "Transfer-Encoding")) continue;
    if (!append_field(out, name, value)) return std::nullopt;
  }
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  if (bodiless_status(status)) {
    out.append("\r\n");
    return std::string_view();
  }
  if (head) {
    // The router states GET's length; the body itself is never sent.
    if (!append_field(out, "Content-Length", stated_length.value_or("0"))) return std::nullopt;
    out.append("\r\n");
    return std::string_view();
  }
  char digits[24];
  const auto [end, ignored] = std::to_chars(std::begin(digits), std::end(digits), answer.body.size());
  out.append("Content-Length: ").append(digits, end).append("\r\n\r\n");
  return std::string_view(answer.body);
}

// Head and body leave in one gathered write.
asio::awaitable<bool> write_answer(Connection& connection, Response answer, bool head, unsigned version,
                                   bool keep_alive, const HttpServerOptions& options) {
  // Writing from here on, framed or not: what follows is the connection's end or its next request.
  connection.enter(Phase::writing);
  const auto body = frame_answer(connection.head, answer, head, version, keep_alive);
  if (!body) {
    log_error(kServerLog, "Connection task failed: an answer header is too large to send");
    co_return false;
  }
  connection.expires_after(options.write_timeout);
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(connection.head), asio::buffer(*body)};
  auto [ec, n] = co_await asio::async_write(connection.socket, buffers, kAwait);
  co_return !ec;
}

asio::awaitable<void> linger_and_close(Connection& connection) {
  // Only the peer's last bytes are awaited: the place may go to another.
  connection.enter(Phase::lingering);
  error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.expires_after(kLingerTime);
  std::array<char, 16 * 1024> scratch;
  std::size_t discarded = 0;
  while (discarded < kLingerBytes) {
    auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
    discarded += n;
  }
  connection.socket.close(ignored);
}

// What a connection does once a request is over.
enum class Next {
  serve_another,
  close,
  linger,       // close after discarding what the peer still sends for a while
  handed_over,  // the socket now belongs to a WebSocket session
};

// The least of all time-outs: the watchdog looks at the deadline this often.
Clock::duration shortest_timeout(const HttpServerOptions& options) {
  return std::min({Clock::duration(options.header_timeout), Clock::duration(options.body_timeout),
                   Clock::duration(options.write_timeout), Clock::duration(options.stranger_timeout),
                   Clock::duration(kLingerTime)});
}

// A stranger gets a short time to send its next head; a paired device's
// kept connection the long one.
void expect_head(Connection& c, const HttpServerOptions& options) {
  c.expires_after(c.trusted ? options.header_timeout
                            : std::min(options.header_timeout, options.stranger_timeout));
}

// Reads a request's head into `parser` as Beast's own reader does, and
// notes the moment its first byte is here: from then on it is a request
// the till answers, whatever bound is reached meanwhile. End of stream
// before any byte reads as the peer's ordinary goodbye.
asio::awaitable<error_code> read_head(Connection& c, Parser& parser) {
  while (true) {
    if (c.buffer.size() > 0) {
      if (c.phase() != Phase::reading_head) c.enter(Phase::reading_head);
      error_code ec;
      c.buffer.consume(parser.put(c.buffer.data(), ec));
      if (ec != http::error::need_more) co_return ec;
    }
    auto [ec, n] =
        co_await c.socket.async_read_some(c.buffer.prepare(beast::read_size(c.buffer, 64 * 1024)), kAwait);
    c.buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return error_code(http::error::end_of_stream);
      error_code partial;
      parser.put_eof(partial);
      co_return partial ? partial : error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

// A head that could not be read: a malformed one is answered (431 for one
// too large, else 400) before the connection lingers; otherwise the peer has
// gone or timed out.
asio::awaitable<Next> answer_unreadable_head(Connection& c, error_code read_error,
                                             const HttpServerOptions& options) {
  if (!is_parse_error(read_error)) co_return Next::close;
  const unsigned status = read_error == http::error::header_limit ? 431 : 400;
  co_await write_answer(c, Response::empty(status), false, 11, false, options);
  co_return Next::linger;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::any_io_executor executor, HttpServerOptions options)
      : executor(executor),
        strand(asio::make_strand(executor)),
        options(options),
        acceptor(strand),
        drained(strand),
        evictions_done(strand) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;  // guards everything below
  HttpServerOptions options;
  tcp::acceptor acceptor;
  asio::steady_timer drained;
  // Woken whenever an evicted connection is gone.
  asio::steady_timer evictions_done;
  bool stopping = false;
  std::set<std::shared_ptr<Connection>> connections;
  // The kept connections of each device, in the order they were counted
  // against it; those told to close are no longer among them.
  struct Holding {
    std::map<std::uint64_t, std::shared_ptr<Connection>> kept;
    // kept.size(), for the device's connections to read on their threads.
    std::shared_ptr<std::atomic<std::size_t>> count = std::make_shared<std::atomic<std::size_t>>(0);
  };
  std::map<std::string, Holding, std::less<>> holdings;
  std::uint64_t next_serial = 0;
  std::size_t websockets = 0;  // upgraded connections still open
  // Reached from the session threads, so that stopping ends the sessions too.
  std::shared_ptr<detail::OpenSessions> sessions = std::make_shared<detail::OpenSessions>();
  std::size_t evicting = 0;  // told to close, not yet gone
  bool accept_failing = false;
  bool at_cap = false;
  // Completions on other threads that are still handing news to the strand.
  // Serving does not end while one is under way: the copy of the strand such
  // a hand-off makes must be gone before the strand's context may go.
  std::shared_ptr<std::atomic<int>> handing_over = std::make_shared<std::atomic<int>>(0);

  asio::awaitable<std::expected<void, std::string>> accept_loop(const Router& router);
  asio::awaitable<void> back_off(const error_code& ec, asio::steady_timer& backoff);
  bool make_room();
  bool take_from_heaviest_device();
  void evict(std::shared_ptr<Connection> connection);
  asio::awaitable<void> attribute_to(std::shared_ptr<Connection> connection, std::string holder);
  asio::awaitable<bool> leave_if_surplus(std::shared_ptr<Connection> connection);
  void forget_holding(Connection& connection);
  void start_connection(tcp::socket socket, const Router& router);
  asio::awaitable<void> wait_until_drained(asio::steady_timer& backoff);
  asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection, const Router& router);
  asio::awaitable<Next> serve_request(const std::shared_ptr<Connection>& connection, Parser& parser,
                                      const Router& router);
  void hand_over_to_websocket(Connection& c, detail::UpgradeRequest&& upgrade_request, Response&& answer);
  void begin_stop();
  void connection_ended(const std::shared_ptr<Connection>& connection);
  void websocket_ended(bool taken);
  bool drained_out() const { return connections.empty() && websockets == 0; }
};

asio::awaitable<std::expected<void, std::string>> HttpServer::Impl::accept_loop(const Router& router) {
  if (stopping) co_return std::expected<void, std::string>{};
  if (!acceptor.is_open()) co_return std::unexpected(std::string("the server is not bound"));
  asio::steady_timer backoff(strand);
  while (!stopping) {
    // An evicted connection keeps its descriptor until its own thread has
    // closed it, and under load those closes lag behind a stream of new
    // connections: the descriptors kept free for everything else would run
    // out. So no more is taken while a few are still on their way out.
    while (evicting >= kMostEvictionsUnderWay && !stopping) {
      evictions_done.expires_at(asio::steady_timer::time_point::max());
      co_await evictions_done.async_wait(kAwait);
    }
    if (stopping) break;
    auto [ec, socket] = co_await acceptor.async_accept(connection_threads().next().get_executor(), kAwait);
    if (stopping) break;
    if (ec) {
      co_await back_off(ec, backoff);
      continue;
    }
    if (accept_failing) log_info(kServerLog, "Accepting connections again");
    accept_failing = false;
    if (!make_room()) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    start_connection(tcp::socket(std::move(socket)), router);
  }
  co_await wait_until_drained(backoff);
  co_return std::expected<void, std::string>{};
}

// Out of descriptors and the like pass; waiting a little keeps the accept
// loop from spinning while they last, and one record says so.
asio::awaitable<void> HttpServer::Impl::back_off(const error_code& ec, asio::steady_timer& backoff) {
  if (!accept_failing)
    log_warn(kServerLog, "Accepting a connection failed: {}; retrying until it works", ec.message());
  accept_failing = true;
  backoff.expires_after(options.accept_retry);
  co_await backoff.async_wait(kAwait);
}

// Serves an accepted socket on its own thread; the strand hears when it ends.
void HttpServer::Impl::start_connection(tcp::socket socket, const Router& router) {
  auto connection = std::make_shared<Connection>(std::move(socket));
  error_code peer_error;
  const auto peer = connection->socket.remote_endpoint(peer_error);
  if (peer_error) return;  // gone already
  // An answer larger than one segment would otherwise wait for the
  // device's delayed acknowledgement of its first part.
  error_code no_delay_error;
  connection->socket.set_option(tcp::no_delay(true), no_delay_error);
  connection->peer_ip = peer.address().to_string();
  connection->peer_port = peer.port();
  // Takeable from the start (it awaits its first request): under a flood
  // its task may not have run yet.
  connections.insert(connection);
  asio::co_spawn(
      connection->socket.get_executor(), run_connection(connection, router),
      // The server is handed on, not kept here: this runs on the
      // connection's thread, and serving may end (and its
      // context go) as soon as the strand has taken the news.
      [self = shared_from_this(), connection, handing_over = handing_over](std::exception_ptr error) mutable {
        if (error) log_task_failure(error);
        handing_over->fetch_add(1);
        {
          auto& strand = self->strand;
          asio::post(strand, [self = std::move(self), connection = std::move(connection)] {
            self->connection_ended(connection);
          });
        }
        handing_over->fetch_sub(1);
      });
}

// Every connection's task, upgraded ones included, ends before serving
// does: their completions post to the strand, whose context the caller
// may destroy as soon as serving has ended.
asio::awaitable<void> HttpServer::Impl::wait_until_drained(asio::steady_timer& backoff) {
  while (!drained_out()) {
    drained.expires_at(asio::steady_timer::time_point::max());
    co_await drained.async_wait(kAwait);
  }
  // The last hand-offs finish within microseconds of their news arriving.
  while (handing_over->load() != 0) {
    backoff.expires_after(std::chrono::milliseconds(1));
    co_await backoff.async_wait(kAwait);
  }
}

// Whether one more connection may be taken. At the cap the stranger that has
// waited longest (for a head, a body or its end) is closed to make room, so
// that idle connections without a good token never keep a device out; with
// none, the device holding the most connections gives one up. Logs once per
// stretch at the cap.
bool HttpServer::Impl::make_room() {
  if (connections.size() + websockets - evicting < options.max_connections) {
    at_cap = false;
    return true;
  }
  std::shared_ptr<Connection> longest;
  Clock::time_point longest_since;
  for (const auto& connection : connections) {
    if (connection->evicted || connection->trusted.load(std::memory_order_acquire) ||
        room_for(false, connection->phase(), true) == Room::keep)
      continue;
    const auto since = connection->in_phase_since();
    if (!longest || since < longest_since) {
      longest = connection;
      longest_since = since;
    }
  }
  if (longest) {
    if (!at_cap)
      log_warn(kServerLog,
               "{} connections are open; new ones take the place of idle ones without a device token",
               options.max_connections);
    at_cap = true;
    evict(longest);
    return true;
  }
  if (take_from_heaviest_device()) {
    if (!at_cap)
      log_warn(kServerLog,
               "{} connections are open; new ones take the place of a connection of the device "
               "holding most",
               options.max_connections);
    at_cap = true;
    return true;
  }
  if (!at_cap)
    log_warn(kServerLog, "{} connections are open and busy; new ones are closed at once",
             options.max_connections);
  at_cap = true;
  return false;
}

// Every place is busy or a device's: the device holding the most
// connections of both kinds, when it holds more than
// kConnectionsNeverTakenPerDevice, gives one up, so that no device keeps the
// others out and the venue's ordinary tablets and screens keep theirs: its
// oldest kept connection between two requests, else its oldest whose body
// has stalled past the stall allowed at the cap, else its oldest event
// session. A device whose connections are all busy with requests is passed
// over for the next.
bool HttpServer::Impl::take_from_heaviest_device() {
  auto held = sessions->held();
  for (const auto& [holder, holding] : holdings) held[holder] += holding.kept.size();
  std::vector<std::pair<std::size_t, std::string_view>> heaviest;
  for (const auto& [holder, count] : held)
    if (count > kConnectionsNeverTakenPerDevice) heaviest.emplace_back(count, holder);
  std::ranges::sort(heaviest, std::greater<>());
  const auto now = Clock::now();
  for (const auto& [count, holder] : heaviest) {
    if (const auto found = holdings.find(holder); found != holdings.end()) {
      for (const Room wanted : {Room::close_now, Room::end_body}) {
        for (const auto& [serial, connection] : found->second.kept) {
          const Room room =
              room_for(true, connection->phase(), connection->body_stalled(now, options.body_stall_at_cap));
          if (room != wanted) continue;
          evict(connection);
          return true;
        }
      }
    }
    if (sessions->take_oldest_of(holder)) {
      ++evicting;
      return true;
    }
  }
  return false;
}

// Tells `connection` to close and stops counting it; its place counts as
// free from now on. By value: the caller's may live in the holding it leaves.
// On its own thread the connection looks at the table again, with its phase
// as it is by then: a wait it is still in ends; a request whose first byte
// has come since is answered, with `Connection: close`.
void HttpServer::Impl::evict(std::shared_ptr<Connection> connection) {
  forget_holding(*connection);
  connection->evicted = true;
  ++evicting;
  asio::post(connection->socket.get_executor(), [connection, stall = options.body_stall_at_cap] {
    Connection& c = *connection;
    c.closing = true;
    const bool device = c.trusted.load(std::memory_order_relaxed);
    error_code ignored;
    switch (room_for(device, c.phase(), c.body_stalled(Clock::now(), stall))) {
      case Room::close_now: c.socket.cancel(ignored); break;
      case Room::end_body:
        c.body_cut = true;
        c.socket.cancel(ignored);
        break;
      case Room::close_after_answer:
      case Room::keep: break;
    }
  });
}

// A request of `connection` presented `holder`'s token: from now on the
// connection counts against that device. Runs on the connection's thread;
// the counting is the strand's.
asio::awaitable<void> HttpServer::Impl::attribute_to(std::shared_ptr<Connection> connection,
                                                     std::string holder) {
  auto count =
      [self = shared_from_this(), connection,
       holder = std::move(holder)]() mutable -> asio::awaitable<std::shared_ptr<std::atomic<std::size_t>>> {
    if (connection->evicted || !self->connections.contains(connection)) co_return nullptr;
    auto& holding = self->holdings[holder];
    connection->serial = self->next_serial++;
    holding.kept.emplace(connection->serial, connection);
    holding.count->store(holding.kept.size(), std::memory_order_relaxed);
    connection->holder = std::move(holder);
    co_return holding.count;
  };
  auto [error, counted] = co_await asio::co_spawn(strand, count(), kAwait);
  if (!error) connection->device_connections = std::move(counted);
}

// Asked by a connection about to answer while its device holds more kept
// connections than kKeptConnectionsPerDevice: whether it is one too many.
// Decided here, where the device's connections are counted, so that of many
// answering at once only the surplus leave; one that leaves stops counting
// at once and says so in its answer (`Connection: close`), so that the
// device opens a new connection rather than write into a closed one.
asio::awaitable<bool> HttpServer::Impl::leave_if_surplus(std::shared_ptr<Connection> connection) {
  auto decide = [self = shared_from_this(), connection]() -> asio::awaitable<bool> {
    if (connection->holder.empty()) co_return false;
    const auto found = self->holdings.find(connection->holder);
    if (found == self->holdings.end() || found->second.kept.size() <= kKeptConnectionsPerDevice)
      co_return false;
    self->forget_holding(*connection);
    co_return true;
  };
  auto [error, leaves] = co_await asio::co_spawn(strand, decide(), kAwait);
  co_return !error && leaves;
}

void HttpServer::Impl::forget_holding(Connection& connection) {
  if (connection.holder.empty()) return;
  const auto found = holdings.find(connection.holder);
  if (found != holdings.end()) {
    auto& holding = found->second;
    holding.kept.erase(connection.serial);
    holding.count->store(holding.kept.size(), std::memory_order_relaxed);
    if (holding.kept.empty()) holdings.erase(found);
  }
  connection.holder.clear();
}

void HttpServer::Impl::connection_ended(const std::shared_ptr<Connection>& connection) {
  forget_holding(*connection);
  connections.erase(connection);
  if (connection->evicted) {
    --evicting;
    evictions_done.cancel();
  }
  if (stopping && drained_out()) drained.cancel();
}

void HttpServer::Impl::websocket_ended(bool taken) {
  --websockets;
  if (taken) {
    --evicting;
    evictions_done.cancel();
  }
  if (stopping && drained_out()) drained.cancel();
}

void HttpServer::Impl::begin_stop() {
  if (stopping) return;
  stopping = true;
  // Every open connection is told before the port stops taking new ones, so
  // that whoever sees the port refuse knows the open ones are told.
  for (const auto& connection : connections) {
    asio::post(connection->socket.get_executor(), [connection] {
      connection->closing = true;
      error_code ignored;
      // A request whose first byte has come is answered, with
      // `Connection: close`; only a wait for one ends here.
      const Phase phase = connection->phase();
      if (phase == Phase::awaiting_first_request || phase == Phase::awaiting_next_request)
        connection->socket.cancel(ignored);
    });
  }
  sessions->close_all();
  error_code ignored;
  acceptor.close(ignored);
  evictions_done.cancel();
  if (drained_out()) drained.cancel();
}

asio::awaitable<void> HttpServer::Impl::run_connection(std::shared_ptr<Connection> connection,
                                                       const Router& router) {
  Connection& c = *connection;
  // However the task ends, the watchdog lets go of the connection.
  struct Finish {
    Connection& c;
    ~Finish() {
      if (c.phase() != Phase::ended) c.enter(Phase::ended);
      c.watchdog.cancel();
    }
  } finish{c};
  expect_head(c, options);
  watch(connection, shortest_timeout(options));
  Next next = Next::serve_another;
  while (next == Next::serve_another) {
    if (c.closing) {
      next = Next::close;
      break;
    }
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // the cap is applied while reading
    next = co_await serve_request(connection, parser, router);
    if (next == Next::serve_another) expect_head(c, options);
  }
  if (next == Next::handed_over) co_return;
  if (next == Next::linger && !c.timed_out) {
    co_await linger_and_close(c);
  } else {
    error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    c.socket.close(ignored);
  }
}

// One request from its head to its answer.
asio::awaitable<Next> HttpServer::Impl::serve_request(const std::shared_ptr<Connection>& connection,
                                                      Parser& parser, const Router& router) {
  Connection& c = *connection;
  const error_code read_error = c.outcome(co_await read_head(c, parser));
  if (read_error) co_return co_await answer_unreadable_head(c, read_error, options);
  c.enter(Phase::handling);

  // A body framed by a coding other than a final `chunked` has no length
  // this server can know: read as bodiless, its bytes would be served as
  // the next request. Such a request is refused and the connection ended.
  if (!parser.chunked() && parser.get().count(http::field::transfer_encoding) > 0) {
    co_await write_answer(c, Response::empty(400), false, 11, false, options);
    co_return Next::linger;
  }

  Request request = make_request(parser, c);
  const auto& header = parser.get();
  const unsigned version = header.version();
  const bool head = header.method() == http::verb::head;
  bool keep_alive = header.keep_alive();
  std::optional<detail::UpgradeRequest> upgrade_request;
  if (beast::websocket::is_upgrade(header))
    upgrade_request = detail::UpgradeRequest{std::string(header.target()), request.headers};

  c.expires_never();
  const auto attribute = [this, &connection](std::string holder) {
    return attribute_to(connection, std::move(holder));
  };
  Handled handled = co_await handle_request(c, parser, request, router, options, attribute);
  if (handled.answer.status == 101) {
    if (handled.answer.upgrade && upgrade_request && handled.reusable && !c.closing && !c.timed_out) {
      hand_over_to_websocket(c, std::move(*upgrade_request), std::move(handled.answer));
      co_return Next::handed_over;
    }
    handled.answer = Response::empty(c.closing ? 503 : 500);
  }

  if (!handled.reusable || c.closing) keep_alive = false;
  if (keep_alive && c.device_connections &&
      c.device_connections->load(std::memory_order_relaxed) > kKeptConnectionsPerDevice)
    keep_alive = !co_await leave_if_surplus(connection);
  // A stranger's wait for its next head starts when its answer is handed
  // over (the write's phase), not when the write's completion next runs
  // here: the peer may have read the answer and sent another connection's
  // request long before.
  const bool written =
      co_await write_answer(c, std::move(handled.answer), head, version, keep_alive, options);
  if (!written) co_return Next::close;
  if (!keep_alive) co_return handled.body_unread ? Next::linger : Next::close;
  c.enter(Phase::awaiting_next_request);
  co_return Next::serve_another;
}

void HttpServer::Impl::hand_over_to_websocket(Connection& c, detail::UpgradeRequest&& upgrade_request,
                                              Response&& answer) {
  // Counted before this connection is forgotten, so that the cap
  // never sees it as gone while the session holds its socket.
  auto self = shared_from_this();
  asio::post(strand, [self] { ++self->websockets; });
  c.enter(Phase::ended);
  asio::co_spawn(
      c.socket.get_executor(),
      detail::run_websocket(std::move(c.socket), std::move(upgrade_request), std::move(answer.headers),
                            std::move(answer.upgrade), std::move(answer.holder), sessions,
                            options.write_timeout),
      // Serving waits for this news, so the strand and its
      // context are still there; the server is not kept
      // alive by the session itself.
      [weak = std::weak_ptr<Impl>(self), handing_over = handing_over](std::exception_ptr error, bool taken) {
        if (error) log_task_failure(error);
        handing_over->fetch_add(1);
        if (auto impl = weak.lock()) {
          auto& strand = impl->strand;
          asio::post(strand, [impl = std::move(impl), taken] { impl->websocket_ended(taken); });
        }
        handing_over->fetch_sub(1);
      });
}

std::size_t connection_cap(std::size_t descriptors) {
  const std::size_t reserved = std::max(std::min<std::size_t>(128, descriptors / 2), descriptors / 4);
  return descriptors - reserved;
}

HttpServer::HttpServer(asio::any_io_executor executor, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), options)) {
  // Before the first connection, while descriptors are still to be had.
  connection_threads();
  detail::start_session_threads();
}

HttpServer::~HttpServer() = default;

std::expected<void, std::string> HttpServer::bind(std::uint16_t port, std::string_view address) {
  error_code ec;
  const auto ip = asio::ip::make_address_v4(address, ec);
  if (ec) return std::unexpected(ec.message());
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor& acceptor = impl_->acceptor;
  if (acceptor.is_open()) acceptor.close(ec);
  auto fail = [&](const error_code& error) -> std::expected<void, std::string> {
    error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(error.message());
  };
  acceptor.open(endpoint.protocol(), ec);
  // As other servers do on Unix: a restart may take the port while old
  // connections sit in TIME_WAIT; a live listener still refuses it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return {};
}

std::expected<std::uint16_t, std::string> HttpServer::local_port() const {
  error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  return endpoint.port();
}

asio::awaitable<std::expected<void, std::string>> HttpServer::serve(const Router& router) {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, impl->accept_loop(router), asio::use_awaitable);
}

void HttpServer::stop() {
  asio::post(impl_->strand, [impl = impl_] { impl->begin_stop(); });
}

std::expected<std::uint16_t, std::string> bind_server_port(HttpServer& server, std::uint16_t first_port) {
  if (!server.bind(first_port)) {
    if (auto second = server.bind(0); !second)
      return std::unexpected("Failed to bind to any port: " + second.error());
  }
  auto port = server.local_port();
  if (!port) return std::unexpected("Failed to get local addr: " + port.error());
  return *port;
}

asio::awaitable<void> shutdown_on_interrupt(HttpServer& server) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  error_code ec;
  signals.add(SIGINT, ec);
  if (ec) {
    log_warn(kServerLog, "Cannot listen for the interrupt signal, serving on: {}", ec.message());
    co_return;
  }
  auto [wait_error, signal] = co_await signals.async_wait(kAwait);
  if (wait_error) co_return;
  server.stop();
}

}  // namespace tavolin::server
