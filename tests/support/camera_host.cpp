/*
 * Runs a small HTTPS server on the loopback address that plays the camera host for tests, and
 * writes a shell script that plays its installer. One thread of its own accepts connections and
 * serves each as a coroutine: TLS handshake, one request, one JSON answer, close. What it receives
 * is kept in two lists behind a mutex, which the test's thread reads as copies. The listening
 * socket is open before start() returns, so a client can connect straight away.
 */
#include "support/camera_host.h"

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

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

namespace tavolin::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bounds both the bytes buffered while looking for the end of the head and the length a body may
// announce.
constexpr std::size_t kLimit = 64 * 1024;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F may be.
std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of the first header `name` (lower case) in `head`.
std::optional<std::string> header(const std::string& head, const std::string& name) {
  // Starts at the first line break, which skips the request line. From then on `at` is the break
  // before the line to be read, and the search ends at the final break, where nothing follows.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end - at - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos && lowered(line.substr(0, colon)) == name) {
      std::string value = line.substr(colon + 1);
      // A value of nothing but blanks is erased completely here, and the next line then works on
      // an empty string: npos plus one wraps to 0.
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

std::string answer(unsigned status, const Json& body) {
  static const char* kReasons[] = {"OK", "Bad Request", "Unauthorized", "Not Found"};
  // Any status other than the three named gets the reason "Not Found", so a new status needs its
  // own entry here.
  const char* reason = status == 200   ? kReasons[0]
                       : status == 400 ? kReasons[1]
                       : status == 401 ? kReasons[2]
                                       : kReasons[3];
  std::string text = body.dump();
  // The length is that of the dumped text in bytes. The close header matches the session, which
  // serves one request for each connection.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace

// Everything the server thread touches lives here. The acceptor is declared after the context it
// uses, so it is destroyed first.
struct CameraHost::Impl {
  CameraHostOptions options;
  SelfSignedCertificate certificate;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::thread thread;
  // Guards the two lists below, which the server thread fills while the test reads them. The other
  // members are set before the thread starts.
  mutable std::mutex mutex;
  std::vector<CameraHostRequest> requests;
  std::vector<Json> events;

  std::string respond(const CameraHostRequest& request) {
    // The key is checked before the path, so a request without it gets 401 even for an unknown
    // target. A missing header is an empty optional, which never equals a key.
    if (request.till_key != options.till_key) return answer(401, {{"error", "unknown till key"}});
    if (request.method == "GET" && request.target == "/health") return answer(200, {{"status", "ok"}});
    if (request.method == "POST" && request.target == "/events") {
      // With exceptions turned off, a body that is not JSON gives a discarded value; that is no
      // object, so it falls into the 400 answer below.
      Json event = Json::parse(request.body, nullptr, false);
      if (!event.is_object() || !event.contains("id")) return answer(400, {{"error", "not an event"}});
      std::lock_guard lock(mutex);
      // Events are stored as they come, so one sent twice appears twice in the list.
      events.push_back(event);
      return answer(200, {{"id", event["id"]}, {"accepted", true}});
    }
    return answer(404, {{"error", "not found"}});
  }

  asio::awaitable<void> session(tcp::socket socket) {
    try {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      std::string data;
      // The read may fetch more than the head. The result counts the bytes up to and including the
      // blank line, and whatever lies behind it in `data` is already part of the body.
      std::size_t head_end = co_await asio::async_read_until(stream, asio::dynamic_buffer(data, kLimit),
                                                             "\r\n\r\n", asio::use_awaitable);
      std::string head = data.substr(0, head_end);
      CameraHostRequest request;
      std::string line = head.substr(0, head.find("\r\n"));
      request.method = line.substr(0, line.find(' '));
      // For "POST /events HTTP/1.1" the first blank is at 4, so the target starts at 5 and ends
      // before the blank at 12, which gives 7 characters.
      std::size_t start = line.find(' ') + 1;
      request.target = line.substr(start, line.find(' ', start) - start);
      request.till_key = header(head, "x-cctv-till-key");
      // Without the header the body counts as empty. A value that is no number makes stoul throw,
      // and the handler below ends the session.
      const std::size_t length = std::stoul(header(head, "content-length").value_or("0"));
      if (length > kLimit) co_return;
      request.body = data.substr(head_end);
      // Only what is still missing is read: with a length of 10 and 4 bytes already there, the
      // read asks for exactly 6. Asking for more would wait for bytes the client never sends.
      if (request.body.size() < length) {
        std::string rest(length - request.body.size(), '\0');
        co_await asio::async_read(stream, asio::buffer(rest), asio::use_awaitable);
        request.body += rest;
      }
      request.body.resize(length);
      {
        // The request is recorded before it is judged, so refused ones are listed too. The block
        // frees the mutex before respond() locks it again for an event; holding it across the call
        // would deadlock.
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      std::string out = respond(request);
      co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
      stream.lowest_layer().close();
    } catch (const std::exception&) {
      // A client that refuses the certificate or hangs up ends only its session.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // A failed accept ends the loop, and no further connections are taken.
      if (ec) co_return;
      // Each session runs on its own, so a client that is slow in its handshake does not hold up
      // the next accept.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

CameraHost::CameraHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sets up certificate, socket and thread in that order. A failure such as a port already in use
// throws out of here before any thread exists.
std::unique_ptr<CameraHost> CameraHost::start(CameraHostOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->certificate = make_self_signed_certificate(impl->options.expired_certificate);
  impl->tls.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  impl->tls.use_certificate_chain(asio::buffer(impl->certificate.pem));
  impl->tls.use_private_key(asio::buffer(impl->certificate.key_pem), asio::ssl::context::pem);
  // With port 0 the system picks a free one, and port() reads the real number back from the
  // socket.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl->options.port);
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  // The loop is queued before the thread starts; a context with no work would let run() return at
  // once and the server would never answer.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<CameraHost>(new CameraHost(std::move(impl)));
}

// Stopping the context makes run() return without waiting for open sessions. The join must come
// before the members are destroyed, as the thread still uses them until then.
CameraHost::~CameraHost() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string CameraHost::endpoint() const { return "127.0.0.1:" + std::to_string(port()); }
std::uint16_t CameraHost::port() const { return impl_->acceptor.local_endpoint().port(); }
// This reference and the two below point into the host, so they are valid only as long as it
// lives.
const std::string& CameraHost::fingerprint() const { return impl_->certificate.fingerprint; }
const std::string& CameraHost::certificate_pem() const { return impl_->certificate.pem; }
const std::string& CameraHost::till_key() const { return impl_->options.till_key; }

std::vector<CameraHostRequest> CameraHost::requests() const {
  // A copy is returned under the lock, so the test can walk through it while new requests arrive.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<Json> CameraHost::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

// The script writes its arguments one to a line, copies the enrolment file when called with
// --install --enrol-file and a path, and ends with the given code. A test can thus see what it was
// called with and also try a failing installer.
std::filesystem::path write_camera_host_installer(const std::filesystem::path& dir, int exit_code) {
  const auto program = dir / "Tavolin.CameraHost.exe";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is made executable and possibly run.
  std::ofstream(program) << "#!/bin/sh\n"
                         << "printf '%s\\n' \"$@\" > '" << (dir / "installer-args.txt").string() << "'\n"
                         << "if [ \"$1\" = --install ] && [ \"$2\" = --enrol-file ]; then\n"
                         << "  cat \"$3\" > '" << (dir / "installer-enrolment.json").string() << "'\n"
                         << "fi\n"
                         << "exit " << exit_code << "\n";
  ::chmod(program.c_str(), 0755);
  return program;
}

}  // namespace tavolin::testing
