/*
 * Talks to the bridge over a Unix-domain stream socket, with blocking calls that move whole lines.
 * An object owns its descriptor and the bytes received but not yet handed out, and both travel
 * together on a move, since those bytes belong to that connection's stream. Reading serves
 * buffered lines first and waits on the socket only when no complete line is held. System call
 * failures become OS texts, except in the probe that reports the bare errno.
 */
#include "platform/desktop/bridge_client.h"

#include "common/os_error.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavolin::platform {
namespace {

// Returns a connected socket or -errno.
int connect_fd(const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socket_path.native();
  // The terminating zero must fit as well, so a path exactly as long as the field is refused.
  if (path.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

}  // namespace

std::expected<BridgeClient, std::string> BridgeClient::connect(const std::filesystem::path& socket_path) {
  int fd = connect_fd(socket_path);
  if (fd < 0) return std::unexpected(os_error_text(-fd));
  return BridgeClient(fd);
}

// Makes a real connection and drops it at once, so a listener sees a client that sends nothing. 0
// means the connect succeeded.
int BridgeClient::connect_errno(const std::filesystem::path& socket_path) {
  int fd = connect_fd(socket_path);
  if (fd < 0) return -fd;
  ::close(fd);
  return 0;
}

// Leaving -1 behind keeps the moved-from object's destructor from closing the descriptor that now
// belongs here.
BridgeClient::BridgeClient(BridgeClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

BridgeClient& BridgeClient::operator=(BridgeClient&& other) noexcept {
  // Without this test a self-move would close the descriptor still in use.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

BridgeClient::~BridgeClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> BridgeClient::send_line(std::string_view line) {
  while (!line.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
    // ends the process; with it the call fails with EPIPE. The kernel may take only part of the
    // line, so the loop goes on with the rest.
    ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void BridgeClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::expected<std::optional<std::string>, std::string> BridgeClient::read_line(
    std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  // Fixed once, so interrupted polls and partial lines do not lengthen the wait. It is not
  // consulted when waiting forever.
  const auto deadline = clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    // Runs before the deadline check, so a line already buffered is returned even with a zero
    // timeout.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    int wait_ms = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) return std::nullopt;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected("The till closed the connection");
    // One chunk may hold several lines or part of one. What follows the first '\n' stays for later
    // calls.
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace tavolin::platform
