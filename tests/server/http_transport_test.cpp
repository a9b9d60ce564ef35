#include "server/http_server.h"
#include "server/websocket_connection.h"

#include "support/async_test.h"
#include "support/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace tavolin::server {
namespace {

namespace asio = boost::asio;
using tavolin::testing::http_request;
using tavolin::testing::HttpConnection;
using tavolin::testing::WsClient;

std::string state_name(BodyState state) {
  switch (state) {
    case BodyState::complete: return "complete";
    case BodyState::too_large: return "too_large";
    case BodyState::failed: return "failed";
  }
  return "?";
}

// What a body handler saw: its state, its length and why it failed.
std::string body_seen(const Request& request) {
  std::string seen = state_name(request.body_state) + " " + std::to_string(request.body.size());
  if (!request.body_error.empty()) seen += ": " + request.body_error;
  return seen;
}

// A request held inside its handler until the test lets it go.
struct HeldRequest {
  std::promise<void> entered;
  std::mutex mutex;
  std::shared_ptr<asio::steady_timer> release;

  void let_go() {
    std::lock_guard lock(mutex);
    asio::post(release->get_executor(), [timer = release] { timer->cancel(); });
  }
};

// The time-outs the tests below shorten to: long enough that a loaded
// machine sends a whole request head well within it, short enough that
// waiting one out stays cheap.
constexpr std::chrono::milliseconds kShortTimeout{300};

// Echo sessions whose task has not yet returned.
std::atomic<int> running_echo_sessions{0};

// Echoes text messages; "bye" makes the server close with a bare close frame.
asio::awaitable<void> echo_session(std::shared_ptr<WebSocketConnection> connection) {
  running_echo_sessions.fetch_add(1);
  struct Running {
    ~Running() { running_echo_sessions.fetch_sub(1); }
  } running;
  while (auto message = co_await connection->receive()) {
    if (message->data == "bye") {
      co_await connection->send_close();
      co_return;
    }
    if (!co_await connection->send_text("echo " + message->data)) co_return;
  }
}

asio::awaitable<void> drain(std::shared_ptr<WebSocketConnection> connection) {
  while (true) {
    const auto message = co_await connection->receive();
    if (!message) co_return;
  }
}

// Receiving tasks still running on the test's executor; the fixture waits
// for them before its context goes, since their connection may outlive it.
using OpenDrains = std::shared_ptr<std::atomic<int>>;

// Sends while another task, on another executor, keeps a receive pending:
// the shape of an event session.
asio::awaitable<void> push_session(asio::any_io_executor elsewhere, OpenDrains drains,
                                   std::shared_ptr<WebSocketConnection> connection) {
  drains->fetch_add(1);
  asio::co_spawn(elsewhere, drain(connection), [drains](std::exception_ptr) { drains->fetch_sub(1); });
  for (const char* text : {"one", "two", "three"})
    if (!co_await connection->send_text(text)) co_return;
  co_await connection->send_close();
}

// Flood sessions whose sends have failed, which only a closed connection makes them.
std::atomic<int> ended_floods{0};

// Sends 64 KiB texts for as long as the device takes them.
asio::awaitable<void> flood_session(std::shared_ptr<WebSocketConnection> connection) {
  const std::string text(64 * 1024, 'f');
  while (co_await connection->send_text(text)) {}
  ended_floods.fetch_add(1);
}

// Requests of /gated/busy whose handler has begun, and whether they may end.
std::atomic<int> busy_entered{0};
std::atomic<bool> busy_released{false};

Router test_router(std::shared_ptr<HeldRequest> held, asio::any_io_executor elsewhere, OpenDrains drains) {
  Router router;
  router.add("GET", "/echo", [](Request request) -> asio::awaitable<Response> {
    co_return Response::text(200, request.method + " " + request.peer_ip + ":" +
                                      std::to_string(request.peer_port) + " " + request.query);
  });
  router.add("POST", "/body", [](Request request) -> asio::awaitable<Response> {
    co_return Response::text(200, body_seen(request));
  });
  // Behind the gate, which lets through only "Bearer good".
  router.add(
      "GET", "/gated", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "gated"); },
      RouteTier::device);
  router.add(
      "POST", "/gated",
      [](Request request) -> asio::awaitable<Response> { co_return Response::text(200, body_seen(request)); },
      RouteTier::device);
  // Busy with its request until the test lets it end.
  router.add(
      "GET", "/gated/busy",
      [](Request) -> asio::awaitable<Response> {
        busy_entered.fetch_add(1);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!busy_released.load()) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return Response::text(200, "busy");
      },
      RouteTier::device);
  // "Bearer good" is nobody's token; "Bearer device-X" is device X's.
  router.set_gate([](const Request& request) -> asio::awaitable<std::optional<Response>> {
    const auto value = request.header("authorization").value_or("");
    if (value == "Bearer good" || value.starts_with("Bearer device-")) co_return std::nullopt;
    co_return Response::empty(401);
  });
  router.set_presenter([](const Request& request) {
    const auto value = request.header("authorization").value_or("");
    constexpr std::string_view kDevice = "Bearer device-";
    return value.starts_with(kDevice) ? std::string(value.substr(kDevice.size())) : std::string();
  });
  router.add("GET", "/ws", [](Request request) -> asio::awaitable<Response> {
    if (auto refusal = check_websocket_upgrade(request)) co_return std::move(*refusal);
    co_return accept_websocket(echo_session);
  });
  // Echo sessions held by whoever the query names.
  router.add("GET", "/holder", [](Request request) -> asio::awaitable<Response> {
    co_return accept_websocket(echo_session, request.query);
  });
  router.add("GET", "/flood",
             [](Request) -> asio::awaitable<Response> { co_return accept_websocket(flood_session); });
  router.add("GET", "/push", [elsewhere, drains](Request) -> asio::awaitable<Response> {
    co_return accept_websocket([elsewhere, drains](std::shared_ptr<WebSocketConnection> connection) {
      return push_session(elsewhere, drains, std::move(connection));
    });
  });
  // Headers the transport frames itself (length, connection, coding) are
  // dropped; values lose the blanks around them.
  router.add("GET", "/framed", [](Request) -> asio::awaitable<Response> {
    Response answer = Response::text(200, "framed");
    answer.headers.emplace_back("X-Padded", " \tpadded value\t ");
    answer.headers.emplace_back("Content-Length", "999");
    answer.headers.emplace_back("connection", "upgrade");
    answer.headers.emplace_back("Transfer-Encoding", "chunked");
    answer.headers.emplace_back("X-Twice", "1");
    answer.headers.emplace_back("X-Twice", "2");
    co_return answer;
  });
  router.add("DELETE", "/framed",
             [](Request) -> asio::awaitable<Response> { co_return Response::empty(204); });
  // Longer than the header time-out the tests below set.
  router.add("GET", "/slow", [](Request) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 4 * kShortTimeout);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Response::text(200, "slow");
  });
  router.add("GET", "/held", [held](Request) -> asio::awaitable<Response> {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(held->mutex);
      held->release = timer;
    }
    held->entered.set_value();
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Response::text(200, "done");
  });
  return router;
}

// A server on 127.0.0.1 and an ephemeral port, served by two threads.
class TransportTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(io_.get_executor(), options);
    ASSERT_TRUE(server_->bind(0, "127.0.0.1"));
    port_ = server_->local_port().value();
    served_ = asio::co_spawn(io_, server_->serve(router_), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    EXPECT_TRUE(tavolin::testing::eventually([&] { return drains_->load() == 0; }));
    if (server_ && served_.valid()) {
      server_->stop();
      EXPECT_EQ(served_.wait_for(tavolin::testing::kClientGuard), std::future_status::ready);
    }
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<HeldRequest> held_ = std::make_shared<HeldRequest>();
  OpenDrains drains_ = std::make_shared<std::atomic<int>>(0);
  Router router_ = test_router(held_, io_.get_executor(), drains_);
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::future<std::expected<void, std::string>> served_;
};

TEST_F(TransportTest, KeepsTheConnectionAcrossRequests) {
  start();
  auto connection = HttpConnection::open(port_).value();
  const auto first = connection.request("GET", "/echo?token=a%20b").value();
  const auto second = connection.request("GET", "/echo").value();
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(second.status, 200u);
  // Same peer port: both went over the one connection.
  const std::string peer = first.body.substr(4, first.body.find(' ', 4) - 4);
  EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << peer;
  EXPECT_EQ(first.body, "GET " + peer + " token=a%20b");
  EXPECT_EQ(second.body, "GET " + peer + " ");
  EXPECT_EQ(first.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(first.header("Content-Type"), "text/plain; charset=utf-8");

  const auto head = connection.request("HEAD", "/echo").value();
  EXPECT_EQ(head.status, 200u);
  // What GET would send, given the handler echoes the method.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(second.body.size() + 1));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(connection.request("GET", "/missing").value().status, 404u);
}

// The server's end of the connection from `peer_port` to `port` in this
// process, found among the open descriptors; -1 when there is none.
int server_socket_for(std::uint16_t port, std::uint16_t peer_port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0)
      continue;
    if (local.sin_family == AF_INET && ntohs(local.sin_port) == port && ntohs(remote.sin_port) == peer_port) {
      found = fd;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

TEST_F(TransportTest, AnswersGoOutWithoutWaitingForTheDevicesAcknowledgement) {
  start();
  auto connection = HttpConnection::open(port_).value();
  const auto reply = connection.request("GET", "/echo").value();
  // "GET 127.0.0.1:{peer port} "
  const auto colon = reply.body.find(':');
  ASSERT_NE(colon, std::string::npos) << reply.body;
  const auto peer_port = static_cast<std::uint16_t>(std::stoi(reply.body.substr(colon + 1)));
  const int fd = server_socket_for(port_, peer_port);
  ASSERT_GE(fd, 0);
  int no_delay = 0;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
  EXPECT_NE(no_delay, 0);
}

TEST_F(TransportTest, SendsContinueBeforeReadingTheBody) {
  start();
  auto connection = HttpConnection::open(port_).value();
  ASSERT_TRUE(connection.write(
      "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(connection.read_reply().value().status, 100u);
  ASSERT_TRUE(connection.write("hello"));
  const auto reply = connection.read_reply().value();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "complete 5");
}

std::string chunked(const std::string& body) {
  std::string text;
  for (std::size_t at = 0; at < body.size(); at += 100'000) {
    const std::size_t n = std::min<std::size_t>(100'000, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    text += size + body.substr(at, n) + "\r\n";
  }
  return text + "0\r\n\r\n";
}

TEST_F(TransportTest, CapsBodiesAndClosesAfterAnOversizedOne) {
  start();
  struct Case {
    std::size_t size;
    bool chunked;
    std::string body;
    bool closes;
  };
  const Case cases[] = {
      {0, false, "complete 0", false},
      {kMaxRequestBodyBytes, false, "complete 2097152", false},
      {kMaxRequestBodyBytes + 1, false, "too_large 0", true},
      {kMaxRequestBodyBytes, true, "complete 2097152", false},
      {kMaxRequestBodyBytes + 1, true, "too_large 2097152", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    auto connection = HttpConnection::open(port_).value();
    const std::string body(c.size, 'x');
    const auto reply =
        c.chunked ? connection.request("POST", "/body", {{"Transfer-Encoding", "chunked"}}, chunked(body))
                  : connection.request("POST", "/body", {}, body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("Connection") == "close", c.closes);
    if (c.closes) {
      EXPECT_TRUE(connection.closed_by_peer());
    } else {
      EXPECT_EQ(connection.request("POST", "/body", {}, "x").value().body, "complete 1");
    }
  }
}

TEST_F(TransportTest, RefusesMalformedAndOversizedHeadersAndIdlePeers) {
  HttpServerOptions options;
  options.header_timeout = kShortTimeout;
  start(options);
  struct Case {
    std::string bytes;
    unsigned status;  // 0: closed without an answer
  };
  const std::string big(60 * 1024, 'a'), too_big(70 * 1024, 'a');
  const Case cases[] = {
      {"GET /echo HTTP/1.1\r\nX-Token: " + big + "\r\n\r\n", 200},
      {"GET /echo HTTP/1.1\r\nX-Token: " + too_big + "\r\n\r\n", 431},
      {"GET /echo HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nX-Half: ", 0},  // headers never end: time-out
      {"", 0},                                // silent peer: time-out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 30));
    auto connection = HttpConnection::open(port_).value();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(connection.write(c.bytes));
    }
    if (c.status != 0) {
      const auto reply = connection.read_reply();
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, c.status);
      if (c.status == 200) continue;
    }
    EXPECT_TRUE(connection.closed_by_peer());
  }
}

TEST_F(TransportTest, RefusesATransferCodingThatDoesNotEndInChunked) {
  start();
  // Each request carries a second one where its body would be; only a
  // final `chunked` frames a body, anything else is refused and the
  // connection ends before the second request is read.
  const std::string smuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string fields;
    unsigned status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", 400},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: gzip, Chunked\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto connection = HttpConnection::open(port_).value();
    const std::string body = c.status == 200 ? "0\r\n\r\n" : "";
    ASSERT_TRUE(connection.write("POST /body HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + body + smuggled));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, "complete 0");
      EXPECT_EQ(connection.read_reply().value().body.substr(0, 4), "GET ");
      continue;
    }
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(connection.closed_by_peer());
  }
}

TEST_F(TransportTest, AtTheCapANewConnectionTakesTheOldestSilentOnesPlace) {
  HttpServerOptions options;
  options.max_connections = 2;
  // Places at the cap are what is tested, not the stranger time-out, which a
  // loaded machine could reach between two steps.
  options.stranger_timeout = std::chrono::seconds(60);
  start(options);
  auto first = HttpConnection::open(port_).value();
  auto second = HttpConnection::open(port_).value();
  // The third is served; the first, which never sent anything, made room.
  auto third = HttpConnection::open(port_).value();
  EXPECT_EQ(third.request("GET", "/echo").value().status, 200u);
  EXPECT_TRUE(first.closed_by_peer());
  EXPECT_EQ(second.request("GET", "/echo").value().status, 200u);

  // Both open connections are strangers idle between requests: a fourth
  // takes the place of the one idle longest.
  auto fourth = HttpConnection::open(port_).value();
  EXPECT_EQ(fourth.request("GET", "/echo").value().status, 200u);
  EXPECT_TRUE(third.closed_by_peer());
  EXPECT_EQ(second.request("GET", "/echo").value().status, 200u);

  // A connection that goes gives its place back.
  { auto gone = std::move(fourth); }
  EXPECT_TRUE(tavolin::testing::eventually([&] {
    auto fifth = HttpConnection::open(port_);
    if (!fifth) return false;
    auto reply = fifth->request("GET", "/echo");
    return reply && reply->status == 200;
  }));
}

// Idle strangers cannot keep a device out, however many reconnect; the
// places of connections that presented a good token are never taken.
TEST_F(TransportTest, AtTheCapStrangersGiveWayAndPairedDevicesKeepTheirPlaces) {
  HttpServerOptions options;
  options.max_connections = 3;
  // Places at the cap are what is tested, not the stranger time-out, which a
  // loaded machine could reach between two steps.
  options.stranger_timeout = std::chrono::seconds(60);
  start(options);
  const Headers token = {{"Authorization", "Bearer good"}};
  auto device = HttpConnection::open(port_).value();
  ASSERT_EQ(device.request("GET", "/gated", token).value().status, 200u);
  // Strangers of every kind of wait, each reconnecting many times over.
  std::vector<HttpConnection> strangers;
  for (int round = 0; round < 3; ++round) {
    auto answered = HttpConnection::open(port_).value();
    ASSERT_EQ(answered.request("GET", "/echo").value().status, 200u);
    strangers.push_back(std::move(answered));
    auto bodiless = HttpConnection::open(port_).value();
    ASSERT_TRUE(bodiless.write("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
    strangers.push_back(std::move(bodiless));
    strangers.push_back(HttpConnection::open(port_).value());  // silent
  }
  // A second device is served on a new connection, and the first keeps its
  // kept one, though it has waited longest of all.
  auto second_device = HttpConnection::open(port_).value();
  EXPECT_EQ(second_device.request("GET", "/gated", token).value().status, 200u);
  EXPECT_EQ(device.request("GET", "/gated", token).value().status, 200u);

  // With every place a device's, a newcomer is closed at once.
  auto third_device = HttpConnection::open(port_).value();
  ASSERT_EQ(third_device.request("GET", "/gated", token).value().status, 200u);
  auto newcomer = HttpConnection::open(port_).value();
  EXPECT_TRUE(newcomer.closed_by_peer());
  for (auto* kept : {&device, &second_device, &third_device})
    EXPECT_EQ(kept->request("GET", "/gated", token).value().status, 200u);
}

// A connection that has not yet presented a good token waits at most the
// stranger time-out for a head or a body; a device's waits the full ones.
TEST_F(TransportTest, StrangersWaitBrieflyForTheirNextHeadOrBody) {
  HttpServerOptions options;
  options.stranger_timeout = kShortTimeout;
  start(options);
  auto device = HttpConnection::open(port_).value();
  ASSERT_EQ(device.request("GET", "/gated", {{"Authorization", "Bearer good"}}).value().status, 200u);

  auto idle = HttpConnection::open(port_).value();
  ASSERT_EQ(idle.request("GET", "/echo").value().status, 200u);
  EXPECT_TRUE(idle.closed_by_peer());
  auto silent = HttpConnection::open(port_).value();
  EXPECT_TRUE(silent.closed_by_peer());
  // A body that does not come is answered as such, and the connection ends.
  auto bodiless = HttpConnection::open(port_).value();
  ASSERT_TRUE(bodiless.write("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  auto answer = bodiless.read_reply();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body, "failed 0: The socket was closed due to a timeout");
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_TRUE(bodiless.closed_by_peer());

  // The device's connection, idle longer than all of them, is still served.
  EXPECT_EQ(device.request("GET", "/gated", {{"Authorization", "Bearer good"}}).value().status, 200u);
}

// A request the gate refuses is answered on its head: it is never invited to
// send its body, and the connection then ends rather than read the body as
// the next request.
TEST_F(TransportTest, ARefusedRequestIsAnsweredBeforeItsBody) {
  start();
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string length = "Content-Length: 2097152\r\n";
  // The framing and token fields of a POST whose body is never sent.
  const std::string cases[] = {
      length + expect,
      length,
      "Transfer-Encoding: chunked\r\n" + expect,
      length + "Authorization: Bearer bad\r\n" + expect,
  };
  for (const auto& fields : cases) {
    SCOPED_TRACE(fields);
    auto connection = HttpConnection::open(port_).value();
    ASSERT_TRUE(connection.write("POST /gated HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 401u);
    EXPECT_EQ(reply->body, "");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(connection.closed_by_peer());
  }
  // The same request with a good token is invited and read.
  auto connection = HttpConnection::open(port_).value();
  ASSERT_TRUE(
      connection.write("POST /gated HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                       "Authorization: Bearer good\r\n" +
                       expect + "\r\n"));
  EXPECT_EQ(connection.read_reply().value().status, 100u);
  ASSERT_TRUE(connection.write("hello"));
  EXPECT_EQ(connection.read_reply().value().body, "complete 5");
  // A refusal without a body to come keeps the connection.
  EXPECT_EQ(connection.request("GET", "/gated").value().status, 401u);
  EXPECT_EQ(connection.request("GET", "/echo").value().status, 200u);
}

// Reads until `size` bytes have arrived or the stream ends.
std::string read_bytes(HttpConnection& connection, std::size_t size) {
  std::string bytes;
  while (bytes.size() < size) {
    const auto more = connection.read_some();
    if (!more || more->empty()) break;
    bytes += *more;
  }
  return bytes;
}

TEST_F(TransportTest, FramesAnswersByteForByte) {
  start();
  const std::string cors = "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: *\r\n";
  struct Case {
    std::string request;
    std::string answer;
    bool closes;
  };
  const Case cases[] = {
      {"GET /missing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n" + cors + "Content-Length: 0\r\n\r\n",
       false},
      {"GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + cors + "Connection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"GET /missing HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n" + cors + "Content-Length: 0\r\n\r\n",
       true},
      {"GET /missing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\n" + cors + "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n", false},
      {"HEAD /missing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n" + cors + "Content-Length: 0\r\n\r\n",
       false},
      {"OPTIONS /anything HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: *\r\n"
       "Access-Control-Allow-Headers: *\r\nContent-Length: 0\r\n\r\n",
       false},
      {"PUT /framed HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD,DELETE\r\n" + cors + "Content-Length: 0\r\n\r\n",
       false},
      {"GET /framed HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nX-Padded: padded value\r\n"
       "X-Twice: 1\r\nX-Twice: 2\r\n" +
           cors + "Content-Length: 6\r\n\r\nframed",
       false},
      {"HEAD /framed HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nX-Padded: padded value\r\n"
       "X-Twice: 1\r\nX-Twice: 2\r\n" +
           cors + "Content-Length: 999\r\n\r\n",
       false},
      {"DELETE /framed HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n" + cors + "Connection: close\r\n\r\n", true},
      {"GET /missing HTTP/1.1\r\nBad Header\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto connection = HttpConnection::open(port_).value();
    ASSERT_TRUE(connection.write(c.request));
    EXPECT_EQ(read_bytes(connection, c.answer.size()), c.answer);
    if (c.closes) {
      EXPECT_TRUE(connection.closed_by_peer());
    } else {
      EXPECT_EQ(connection.request("GET", "/echo").value().status, 200u);
    }
  }
}

TEST_F(TransportTest, AnswersPipelinedRequestsInOrder) {
  start();
  auto connection = HttpConnection::open(port_).value();
  std::string requests;
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    requests += i % 3 == 2 ? "GET /missing HTTP/1.1\r\n\r\n"
                           : "GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  }
  ASSERT_TRUE(connection.write(requests));
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << reply.error();
    if (i % 3 == 2) {
      EXPECT_EQ(reply->status, 404u);
    } else {
      EXPECT_EQ(reply->status, 200u);
      EXPECT_TRUE(reply->body.ends_with(" n=" + std::to_string(i))) << reply->body;
    }
  }
}

TEST_F(TransportTest, TheHeaderTimeOutRunsBetweenRequestsButNotInTheHandler) {
  HttpServerOptions options;
  options.header_timeout = kShortTimeout;
  start(options);
  auto connection = HttpConnection::open(port_).value();
  // The handler takes four times the time-out; the connection stays.
  const auto slow = connection.request("GET", "/slow");
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->body, "slow");
  // Each answer starts the time-out afresh for the next request.
  EXPECT_EQ(connection.request("GET", "/echo").value().status, 200u);
  EXPECT_EQ(connection.request("GET", "/slow").value().body, "slow");
  // Idle after an answer: closed at the time-out (the client waits far longer).
  EXPECT_TRUE(connection.closed_by_peer());
}

TEST(ConnectionCap, LeavesAReserveOfDescriptors) {
  struct Case {
    std::size_t descriptors, cap;
  };
  const Case cases[] = {{64, 32}, {256, 128}, {512, 384}, {1024, 768}, {20'000, 15'000}};
  for (const auto& c : cases) EXPECT_EQ(connection_cap(c.descriptors), c.cap) << c.descriptors;
}

TEST_F(TransportTest, RefusesBadUpgradesWithTheirTexts) {
  start();
  const Headers good = {{"Connection", "Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto without = [&](std::string_view name) {
    Headers headers;
    for (const auto& header : good)
      if (header.first != name) headers.push_back(header);
    return headers;
  };
  struct Case {
    Headers headers;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {{}, 400, "Connection header did not include 'upgrade'"},
      {without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"},
      {without("Sec-WebSocket-Version"), 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = http_request(port_, "GET", "/ws?token=t", c.headers).value();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  }

  // HTTP/1.0 has no upgrade mechanism.
  auto connection = HttpConnection::open(port_).value();
  std::string request = "GET /ws HTTP/1.0\r\n";
  for (const auto& [name, value] : good) request += name + ": " + value + "\r\n";
  ASSERT_TRUE(connection.write(request + "\r\n"));
  const auto reply = connection.read_reply().value();
  EXPECT_EQ(reply.status, 426u);
  EXPECT_EQ(reply.body, "WebSocket request couldn't be upgraded since no upgrade state was present");
}

TEST_F(TransportTest, UpgradesAndEchoesThenClosesWithoutCode) {
  start();
  auto client = WsClient::connect(port_, "/ws?token=abc");
  ASSERT_TRUE(client) << client.error();
  auto handshake_header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : client->handshake_headers())
      if (key == name) return value;
    return std::nullopt;
  };
  EXPECT_EQ(handshake_header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(handshake_header("Sec-WebSocket-Protocol"));

  ASSERT_TRUE(client->send_text("hello"));
  EXPECT_EQ(client->read_text().value(), "echo hello");
  ASSERT_TRUE(client->ping());
  ASSERT_TRUE(client->send_text(std::string(100'000, 'z')));
  EXPECT_EQ(client->read_text().value().size(), 100'005u);

  ASSERT_TRUE(client->send_text("bye"));
  const auto close = client->read_close();
  ASSERT_TRUE(close) << close.error();
  EXPECT_EQ(close->code, 0u);
  EXPECT_EQ(close->reason, "");
}

TEST_F(TransportTest, TheServersCloseFrameEndsTheStreamWithoutAnAnswer) {
  start();
  auto raw = tavolin::testing::RawWebSocket::open(port_, "/ws");
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_TRUE(raw->send(1, "hello"));
  const auto echo = raw->read_frame();
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->opcode, 1u);
  EXPECT_EQ(echo->payload, "echo hello");

  ASSERT_TRUE(raw->send(1, "bye"));
  const auto close = raw->read_frame();
  ASSERT_TRUE(close) << close.error();
  EXPECT_EQ(close->opcode, 8u);
  EXPECT_EQ(close->payload, "");
  // This client never answers the close; the stream ends all the same (a
  // server waiting for the answer would run into the bound).
  const auto end = raw->read_end(std::chrono::seconds(1));
  EXPECT_TRUE(end) << end.error();
}

// The server's context may go as soon as serving has ended, so no session
// may still be running then: stopping ends the open ones first.
TEST_F(TransportTest, StoppingEndsTheOpenSessionsBeforeServingEnds) {
  start();
  std::vector<WsClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(WsClient::connect(port_, "/ws").value());
    ASSERT_TRUE(clients.back().send_text("hello"));
    EXPECT_EQ(clients.back().read_text().value(), "echo hello");
  }
  server_->stop();
  ASSERT_EQ(served_.wait_for(tavolin::testing::kClientGuard), std::future_status::ready);
  EXPECT_TRUE(served_.get());
  EXPECT_EQ(running_echo_sessions.load(), 0);
  for (auto& client : clients) EXPECT_FALSE(client.read_text());
}

// Whether `client`'s session still answers.
bool echoes(WsClient& client) {
  if (!client.send_text("still there")) return false;
  auto echo = client.read_text();
  return echo && *echo == "echo still there";
}

// A holder keeps a few sessions: each one beyond them closes its oldest,
// and nobody else's.
TEST_F(TransportTest, AHolderKeepsAFewSessionsANewOneClosesItsOldest) {
  start();
  auto other = WsClient::connect(port_, "/holder?b").value();
  std::vector<WsClient> held;
  for (int i = 0; i < 8; ++i) held.push_back(WsClient::connect(port_, "/holder?a").value());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(echoes(held[i]), i >= 4) << i;
  EXPECT_TRUE(echoes(other));
}

// A device keeps a few kept connections: an answer on one beyond them says
// that the connection closes, and it does, after the answer; none is closed
// while it waits unannounced, and nobody else's is touched.
TEST_F(TransportTest, ADeviceKeepsAFewConnectionsOneBeyondThemIsToldSoInItsAnswer) {
  start();
  const Headers a = {{"Authorization", "Bearer device-a"}};
  const Headers b = {{"Authorization", "Bearer device-b"}};
  auto other = HttpConnection::open(port_).value();
  ASSERT_EQ(other.request("GET", "/gated", b).value().status, 200u);
  auto stranger = HttpConnection::open(port_).value();
  ASSERT_EQ(stranger.request("GET", "/echo").value().status, 200u);
  std::vector<HttpConnection> kept;
  for (int i = 0; i < 8; ++i) {
    kept.push_back(HttpConnection::open(port_).value());
    auto reply = kept.back().request("GET", "/gated", a);
    ASSERT_TRUE(reply) << i << ": " << reply.error();
    EXPECT_EQ(reply->status, 200u) << i;
    EXPECT_EQ(reply->header("Connection").value_or(""), i < 4 ? "" : "close") << i;
  }
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(kept[i].closed_by_peer()) << i;
  for (int i = 0; i < 4; ++i) {
    auto reply = kept[i].request("GET", "/gated", a);
    ASSERT_TRUE(reply) << i << ": " << reply.error();
    EXPECT_EQ(reply->status, 200u) << i;
    EXPECT_EQ(reply->header("Connection").value_or(""), "") << i;
  }
  EXPECT_EQ(other.request("GET", "/gated", b).value().status, 200u);
  EXPECT_EQ(stranger.request("GET", "/echo").value().status, 200u);
}

// A device's requests whose bodies are on their way are answered in full
// however many more connections the device opens meanwhile: the bound never
// cuts a request it has begun to read. Of the answers, only those beyond the
// device's share say that their connection closes.
TEST_F(TransportTest, ADevicesRequestsUnderWayAreAnsweredWhateverItOpensMeanwhile) {
  start();
  const std::string head =
      "POST /gated HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer device-a\r\nContent-Length: 10\r\n\r\n";
  std::vector<HttpConnection> posting;
  for (int i = 0; i < 8; ++i) {
    posting.push_back(HttpConnection::open(port_).value());
    ASSERT_TRUE(posting.back().write(head + "01234")) << i;
  }
  // More of the same device's connections, each served, while the bodies wait.
  for (int i = 0; i < 8; ++i) {
    auto more = HttpConnection::open(port_).value();
    auto reply = more.request("GET", "/gated", {{"Authorization", "Bearer device-a"}});
    ASSERT_TRUE(reply) << i << ": " << reply.error();
    EXPECT_EQ(reply->status, 200u) << i;
  }
  std::size_t told_to_close = 0;
  for (std::size_t i = 0; i < posting.size(); ++i) {
    ASSERT_TRUE(posting[i].write("56789")) << i;
    auto reply = posting[i].read_reply();
    ASSERT_TRUE(reply) << i << ": " << reply.error();
    EXPECT_EQ(reply->status, 200u) << i;
    EXPECT_EQ(reply->body, "complete 10") << i;
    if (reply->header("Connection") == "close") ++told_to_close;
  }
  // The 8 GETs' connections closed after their answers or stayed within the
  // share; of the posting ones, at least all but the share were told.
  EXPECT_GE(told_to_close, posting.size() - kKeptConnectionsPerDevice);
}

// At the cap a device's body under way is never taken while bytes of it
// come; one from which none has come for the stall allowed at the cap may
// be, and is answered as a body that did not come.
TEST_F(TransportTest, AtTheCapOnlyADevicesStalledBodyMayBeTaken) {
  HttpServerOptions options;
  options.max_connections = 8;
  options.body_stall_at_cap = std::chrono::milliseconds(600);
  start(options);
  const std::string head =
      "POST /gated HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer device-a\r\nContent-Length: 10\r\n"
      "Expect: 100-continue\r\n\r\n";
  std::vector<HttpConnection> posting;
  for (int i = 0; i < 8; ++i) {
    posting.push_back(HttpConnection::open(port_).value());
    ASSERT_TRUE(posting.back().write(head)) << i;
    // Invited: its head has passed the gate.
    ASSERT_EQ(posting.back().read_reply().value().status, 100u) << i;
    ASSERT_TRUE(posting.back().write("0")) << i;
  }
  // Every place holds a device's body under way: a newcomer is closed at once.
  auto early = HttpConnection::open(port_).value();
  EXPECT_TRUE(early.closed_by_peer());
  // The bodies stall past the rule, but for the last, which keeps coming.
  for (int step = 0; step < 6; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(posting.back().write("1"));
  }
  auto newcomer = HttpConnection::open(port_).value();
  auto served = newcomer.request("GET", "/gated", {{"Authorization", "Bearer device-b"}});
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->status, 200u);
  // A stalled body gave its place up, answered as a body that did not come;
  // the others are answered in full.
  std::size_t taken = 0;
  for (std::size_t i = 0; i + 1 < posting.size(); ++i) {
    std::string answered;
    while (auto bytes = posting[i].read_some(std::chrono::milliseconds(300))) {
      if (bytes->empty()) break;
      answered += *bytes;
    }
    if (!answered.empty()) {
      ++taken;
      EXPECT_TRUE(answered.ends_with("\r\n\r\nfailed 1: The socket was closed due to a timeout")) << answered;
      EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;
      continue;
    }
    ASSERT_TRUE(posting[i].write("123456789")) << i;
    auto reply = posting[i].read_reply();
    ASSERT_TRUE(reply) << i << ": " << reply.error();
    EXPECT_EQ(reply->body, "complete 10") << i;
  }
  EXPECT_EQ(taken, 1u);
  ASSERT_TRUE(posting.back().write("123"));
  auto last = posting.back().read_reply();
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->body, "complete 10");
}

// At the cap, with no stranger to give way, the device holding the most
// connections of both kinds gives an idle kept connection up; a device's few
// (a screen's three sessions and a kept connection) are never touched.
TEST_F(TransportTest, AtTheCapTheDeviceHoldingMostGivesAnIdleConnectionUp) {
  HttpServerOptions options;
  options.max_connections = 12;
  start(options);
  const Headers a = {{"Authorization", "Bearer device-a"}};
  const Headers b = {{"Authorization", "Bearer device-b"}};
  std::vector<WsClient> screen;  // device b's
  for (int i = 0; i < 3; ++i) screen.push_back(WsClient::connect(port_, "/holder?b").value());
  auto screen_kept = HttpConnection::open(port_).value();
  ASSERT_EQ(screen_kept.request("GET", "/gated", b).value().status, 200u);
  std::vector<WsClient> sessions;  // device a's
  for (int i = 0; i < 4; ++i) sessions.push_back(WsClient::connect(port_, "/holder?a").value());
  std::vector<HttpConnection> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(HttpConnection::open(port_).value());
    ASSERT_EQ(kept.back().request("GET", "/gated", a).value().status, 200u) << i;
  }

  // Two newcomers of other devices: device a (eight) gives its two oldest
  // kept connections up, and then holds six.
  std::vector<HttpConnection> newcomers;
  for (const char* token : {"Bearer device-c", "Bearer device-d"}) {
    newcomers.push_back(HttpConnection::open(port_).value());
    auto reply = newcomers.back().request("GET", "/gated", {{"Authorization", token}});
    ASSERT_TRUE(reply) << token << ": " << reply.error();
    EXPECT_EQ(reply->status, 200u) << token;
  }
  EXPECT_TRUE(kept[0].closed_by_peer());
  EXPECT_TRUE(kept[1].closed_by_peer());
  // Nobody holds more than six: the next newcomer is closed at once.
  auto refused = HttpConnection::open(port_).value();
  EXPECT_TRUE(refused.closed_by_peer());
  for (std::size_t i = 2; i < kept.size(); ++i)
    EXPECT_EQ(kept[i].request("GET", "/gated", a).value().status, 200u) << i;
  for (std::size_t i = 0; i < sessions.size(); ++i) EXPECT_TRUE(echoes(sessions[i])) << i;
  for (std::size_t i = 0; i < screen.size(); ++i) EXPECT_TRUE(echoes(screen[i])) << i;
  EXPECT_EQ(screen_kept.request("GET", "/gated", b).value().status, 200u);
}

// When the heaviest device's kept connections are all busy with requests,
// its oldest event session gives way instead, and the busy requests are
// answered.
TEST_F(TransportTest, AtTheCapABusyDeviceGivesItsOldestSessionUp) {
  HttpServerOptions options;
  options.max_connections = 11;
  start(options);
  busy_released = false;
  const Headers b = {{"Authorization", "Bearer device-b"}};
  std::vector<WsClient> screen;  // device b's
  for (int i = 0; i < 3; ++i) screen.push_back(WsClient::connect(port_, "/holder?b").value());
  auto screen_kept = HttpConnection::open(port_).value();
  ASSERT_EQ(screen_kept.request("GET", "/gated", b).value().status, 200u);
  std::vector<WsClient> sessions;  // device a's: four, and three busy connections
  for (int i = 0; i < 4; ++i) sessions.push_back(WsClient::connect(port_, "/holder?a").value());
  const int before = busy_entered.load();
  std::vector<HttpConnection> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(HttpConnection::open(port_).value());
    ASSERT_TRUE(
        busy.back().write("GET /gated/busy HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer device-a\r\n\r\n"));
  }
  ASSERT_TRUE(tavolin::testing::eventually([&] { return busy_entered.load() == before + 3; }));

  auto newcomer = HttpConnection::open(port_).value();
  auto served = newcomer.request("GET", "/gated", {{"Authorization", "Bearer device-e"}});
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->status, 200u);
  EXPECT_FALSE(echoes(sessions[0]));
  for (std::size_t i = 1; i < sessions.size(); ++i) EXPECT_TRUE(echoes(sessions[i])) << i;
  busy_released = true;
  for (std::size_t i = 0; i < busy.size(); ++i) {
    auto reply = busy[i].read_reply();
    ASSERT_TRUE(reply) << i << ": " << reply.error();
    EXPECT_EQ(reply->body, "busy") << i;
  }
  for (std::size_t i = 0; i < screen.size(); ++i) EXPECT_TRUE(echoes(screen[i])) << i;
  EXPECT_EQ(screen_kept.request("GET", "/gated", b).value().status, 200u);
}

// A session whose device has stopped reading is closed once its write has
// made no progress for the write time-out.
TEST_F(TransportTest, ASessionWhoseWritesMakeNoProgressIsClosed) {
  HttpServerOptions options;
  options.write_timeout = kShortTimeout;
  start(options);
  const int before = ended_floods.load();
  auto stalled = WsClient::connect(port_, "/flood").value();  // and never read
  EXPECT_TRUE(tavolin::testing::eventually([&] { return ended_floods.load() == before + 1; }));
}

TEST_F(TransportTest, SendsWhileAnotherTaskReceives) {
  start();
  auto client = WsClient::connect(port_, "/push").value();
  ASSERT_TRUE(client.send_text("ignored"));
  for (const char* text : {"one", "two", "three"}) EXPECT_EQ(client.read_text().value(), text);
  const auto close = client.read_close();
  ASSERT_TRUE(close) << close.error();
  EXPECT_EQ(close->code, 0u);
}

TEST_F(TransportTest, StopLetsTheOpenRequestFinish) {
  start();
  auto idle = HttpConnection::open(port_).value();
  ASSERT_EQ(idle.request("GET", "/echo").value().status, 200u);

  auto busy = std::async(std::launch::async, [port = port_] { return http_request(port, "GET", "/held"); });
  held_->entered.get_future().wait();
  server_->stop();
  // Accepting has stopped once a new connection is refused.
  EXPECT_TRUE(tavolin::testing::eventually([&] { return !HttpConnection::open(port_); }));
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_EQ(served_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  held_->let_go();
  const auto reply = busy.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->header("Connection"), "close");
  ASSERT_EQ(served_.wait_for(tavolin::testing::kClientGuard), std::future_status::ready);
  EXPECT_TRUE(served_.get());
}

TEST_F(TransportTest, FallsBackWhenTheFirstPortIsTaken) {
  start();
  HttpServer taken(io_.get_executor());
  ASSERT_TRUE(taken.bind(0));
  const std::uint16_t busy_port = taken.local_port().value();

  HttpServer second(io_.get_executor());
  const auto bound = bind_server_port(second, busy_port);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_NE(*bound, busy_port);
  EXPECT_EQ(second.local_port().value(), *bound);

  EXPECT_EQ(HttpServer(io_.get_executor()).local_port().error().empty(), false);
}

}  // namespace
}  // namespace tavolin::server
