#pragma once
// The hand-over from the HTTP transport to the WebSocket one; only the two
// transport files include this.
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavolin::server::detail {

struct UpgradeRequest {
  std::string target;  // path and query, as received
  Headers headers;
};

// The upgraded connections of one server, so that stopping the server ends
// them instead of leaving them to outlive it, with who holds each (a paired
// device's id; empty for none). A holder keeps at most kSessionsPerHolder:
// one more closes its oldest. Thread-safe.
class OpenSessions {
 public:
  static constexpr std::size_t kSessionsPerHolder = 4;

  // Registers `connection`; false once `close_all` has run, and then the
  // caller closes it itself.
  bool add(const std::shared_ptr<WebSocketConnection>& connection, const std::string& holder);
  // Forgets `connection`; true when it had been closed by `take_oldest_of`.
  bool remove(const WebSocketConnection* connection);
  // Closes every registered connection; later `add`s are refused.
  void close_all();
  // How many sessions each holder has open.
  std::map<std::string, std::size_t, std::less<>> held() const;
  // Closes the oldest session of `holder`, to make room at the cap; false
  // when it holds none.
  bool take_oldest_of(std::string_view holder);

 private:
  struct Open {
    std::weak_ptr<WebSocketConnection> connection;
    std::string holder;
    std::uint64_t serial = 0;
    bool taken = false;
  };
  // Outside the lock: a close may end a session that removes itself.
  static void close(std::vector<std::shared_ptr<WebSocketConnection>> connections);

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_serial_ = 0;
  std::unordered_map<const WebSocketConnection*, Open> open_;
  // Each holder's sessions, oldest first. Invariant: every entry is in
  // `open_` with that holder and serial, and no holder's map is empty.
  std::map<std::string, std::map<std::uint64_t, const WebSocketConnection*>, std::less<>> by_holder_;
};

// Starts the threads that sessions run on, once; the server does so before it
// accepts its first connection (server/io_threads.h says why).
void start_session_threads();

// Moves `socket` to one of the threads that carry upgraded connections,
// completes the handshake there with `answer_headers` added to the 101, then
// runs `session` with the connection on that thread and closes it when the
// session returns, `sessions` close it, or a write of it makes no progress
// for `stalled_write`; completes, on the caller's executor, once it has,
// with whether it was taken to make room (`take_oldest_of`). A failed
// handshake ends quietly.
boost::asio::awaitable<bool> run_websocket(boost::asio::ip::tcp::socket socket, UpgradeRequest request,
                                           Headers answer_headers, UpgradeTask session, std::string holder,
                                           std::shared_ptr<OpenSessions> sessions,
                                           std::chrono::milliseconds stalled_write);

}  // namespace tavolin::server::detail
