#pragma once
// The till's end of the command bridge (wire format in bridge_protocol.h).
//
// The bridge has its own I/O thread. Reading, parsing and writing happen
// there; what a line asks for is handed to the `Handlers`, which pass it on to
// the window thread. Replies, channel messages and events may come from any
// thread: they are queued per client and written asynchronously, so a slow
// client never holds up the window thread or the run time. A client whose
// queue grows past `kMaxQueuedBytes` is dropped rather than allowed to grow
// the till's memory without bound.
//
// Everything handed to the bridge thread from elsewhere (replies, channel
// messages, events) goes through one queue, in the order it was handed over,
// and wakes that thread once per burst rather than once per line. Events are
// for the clients connected when they are sent: with none connected nothing
// is written or queued for them.
#include "common/json.h"
#include "platform/desktop/command.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavolin::platform {

class CommandBridge {
 public:
  static constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
  // The pause after a failed accept (e.g. out of descriptors) before the
  // next try; the failure is logged once until accepting works again.
  static constexpr std::chrono::milliseconds kAcceptRetry{100};

  using WindowOpReply = std::function<void(std::expected<Json, std::string>)>;
  // Called on the bridge thread; each must return quickly.
  struct Handlers {
    std::function<void(platform::CommandCall call)> on_command;
    std::function<void(std::string window, std::string op, WindowOpReply reply)> on_window_op;
    std::function<void(std::vector<std::string> args)> on_second_instance;
  };

  // Binds `socket_path` (its folder must exist; a file there must have been
  // cleared by the caller), makes it 0600 and starts serving. A client that
  // connects while `max_clients` are connected is sent one error line,
  // `too_many_clients_text`, and closed.
  static std::expected<std::shared_ptr<CommandBridge>, std::string> listen(
      const std::filesystem::path& socket_path, Handlers handlers, std::size_t max_clients = 64);

  static std::string too_many_clients_text(std::size_t max_clients);

  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // Sends a window event to every connected client. Any thread; cheap when
  // no client is connected.
  void broadcast_event(std::string_view event, const Json& payload);
  // The same for an event meant for the window `target` only.
  void broadcast_event(std::string_view event, const Json& payload, std::string_view target);

  // Stops accepting, gives queued lines a short while to go out, closes every
  // client, joins the I/O thread and removes the socket file. Idempotent.
  void stop();

 private:
  struct Session;
  struct Outbox;

  CommandBridge(std::filesystem::path socket_path, Handlers handlers, std::size_t max_clients);
  void refuse(boost::asio::local::stream_protocol::socket socket);
  void accept_next();
  void handle_line(const std::shared_ptr<Session>& session, std::string_view line);
  void forget(const std::shared_ptr<Session>& session);
  void send_to_every_client(std::string line);

  std::filesystem::path socket_path_;
  Handlers handlers_;
  const std::size_t max_clients_;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::steady_timer accept_retry_;
  boost::asio::steady_timer stop_deadline_;
  std::shared_ptr<Outbox> outbox_;
  std::set<std::shared_ptr<Session>> sessions_;  // bridge thread only
  // The size of sessions_, for the threads that send events.
  std::atomic<std::size_t> client_count_ = 0;
  bool stopping_ = false;         // bridge thread only
  bool accept_failing_ = false;   // bridge thread only
  bool refusing_logged_ = false;  // bridge thread only
  std::thread thread_;
};

}  // namespace tavolin::platform
