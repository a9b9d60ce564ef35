/*
 * Serves canned HTTP answers from a background thread. start binds the port and launches
 * accept_loop, which gives each connection its own session; a session does the TLS handshake if
 * needed and lets exchange read one request, record it and send the reply. All coroutines run on
 * the single io thread, while the test's thread calls serve and requests, so the mutex guards the
 * routes and the recorded requests that both sides touch.
 */
#include "support/release_server.h"

#include <cctype>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <mutex>
#include <thread>

namespace tavolin::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ReleaseServer::Impl {
  asio::io_context io;
  // Needs io to be constructed first, so the order of these members matters.
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, ReleaseReply, std::less<>> routes;
  std::vector<ReleaseRequest> requests;

  // Returns a copy, so the lock is not held while sending and a route may be replaced meanwhile.
  // The target must match exactly: "/app.js?v=1" does not find "/app.js".
  ReleaseReply reply_for(const std::string& target) {
    std::lock_guard lock(mutex);
    auto it = routes.find(target);
    if (it != routes.end()) return it->second;
    return ReleaseReply::status_of(404, "Not Found", "no such file");
  }

  static std::string answer(const ReleaseReply& reply) {
    std::string reason = reply.reason.empty() ? (reply.status == 200 ? "OK" : "Status") : reply.reason;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // The full size is announced even for a cut reply: a body of 10 bytes announces 10 and sends
    // 5, which the client sees as a broken transfer.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.cut_short ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
    return out;
  }

  // One request on `stream`, answered from the table.
  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    std::string head;
    // May read past the blank line, so the start of a body can already be in head. Headers beyond
    // 64 KiB raise an error that ends the session.
    co_await asio::async_read_until(stream, asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n",
                                    asio::use_awaitable);
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    head = head.substr(0, head.find("\r\n\r\n") + 4);
    ReleaseRequest request;
    request.head = head;
    // A body announced by Content-Length is read whole (a client that sends
    // one would otherwise see its connection reset), and kept.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lowercasing keeps the length, so the offset also fits head. The leading line break keeps
    // names such as X-Content-Length from matching; the search text is 17 characters long, and
    // stoul skips the space after it.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      const std::size_t length = std::stoul(head.substr(at + 17));
      if (rest.size() < length) {
        // Reads only what is missing: with 100 bytes announced and 30 already here, 70 more.
        co_await asio::async_read(stream, asio::dynamic_buffer(rest),
                                  asio::transfer_exactly(length - rest.size()), asio::use_awaitable);
      }
      request.body = rest.substr(0, length);
    }
    std::string line = head.substr(0, head.find("\r\n"));
    request.method = line.substr(0, line.find(' '));
    std::size_t start = line.find(' ') + 1;
    // For "GET /app.js HTTP/1.1" start is 4 and the next space is at 11, which leaves the 7
    // characters "/app.js".
    request.target = line.substr(start, line.find(' ', start) - start);
    {
      // Recorded before the answer goes out, so a client that has its answer finds its request in
      // requests(). The lock must end before reply_for, which takes the same mutex.
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    std::string out = answer(reply_for(request.target));
    co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    try {
      if (tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await exchange(stream);
        stream.lowest_layer().close();
      } else {
        co_await exchange(socket);
        socket.shutdown(tcp::socket::shutdown_send);
        socket.close();
      }
    } catch (const std::exception&) {
      // A client that goes away or refuses our certificate ends only its session.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      // With the error redirected, a failing accept ends the loop quietly instead of throwing.
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

ReleaseReply ReleaseReply::ok(std::string body, Headers headers) {
  ReleaseReply reply;
  reply.headers = std::move(headers);
  reply.body = std::move(body);
  return reply;
}

ReleaseReply ReleaseReply::status_of(unsigned status, std::string reason, std::string body) {
  ReleaseReply reply;
  reply.status = status;
  reply.reason = std::move(reason);
  reply.body = std::move(body);
  return reply;
}

ReleaseReply ReleaseReply::cut() const {
  ReleaseReply reply = *this;
  reply.cut_short = true;
  return reply;
}

ReleaseServer::ReleaseServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ReleaseServer> ReleaseServer::start(std::optional<TestCertificates> certificates) {
  auto impl = std::make_unique<Impl>();
  if (certificates) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(certificates->server_pem));
    impl->tls->use_private_key(asio::buffer(certificates->server_key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free one, which port() reads back, so servers can run side by
  // side.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // Captures the address of io, which stays valid when the unique_ptr to its Impl is moved.
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<ReleaseServer>(new ReleaseServer(std::move(impl)));
}

ReleaseServer::~ReleaseServer() {
  // Sessions still open are abandoned. The join must come before Impl is freed, since the thread
  // uses it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void ReleaseServer::serve(std::string path, ReleaseReply reply) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier reply for the same path; requests already being answered keep their copy.
  impl_->routes[std::move(path)] = std::move(reply);
}

void ReleaseServer::redirect(std::string path, std::string location, unsigned status) {
  ReleaseReply reply = ReleaseReply::status_of(status, "Found", "moved");
  reply.headers = {{"Location", std::move(location)}};
  serve(std::move(path), std::move(reply));
}

std::uint16_t ReleaseServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ReleaseServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::vector<ReleaseRequest> ReleaseServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace tavolin::testing
