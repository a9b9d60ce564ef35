#include "platform/desktop/command_bridge.h"

#include "common/log.h"
#include "common/os_error.h"
#include "common/runtime.h"
#include "platform/desktop/bridge_protocol.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <atomic>
#include <deque>
#include <mutex>
#include <new>

namespace tavolin::platform {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

constexpr std::string_view kBridgeLog = "tavolin_epos_lib::platform::command_bridge";
// At most this many queued lines go out in one write.
constexpr std::size_t kLinesPerWrite = 64;

constexpr std::string_view kReplyOutOfMemory =
    "The answer could not be written: the till ran out of memory for it";

// A command's reply line, or an error line for its call when the reply
// could not be written (out of memory) or would pass the bound on the lines
// queued for a client, which would drop the client with every answer it is
// still owed.
std::string bounded_reply_line(const Json& id, const platform::CommandResult& result) {
  std::string line;
  try {
    line = reply_line(id, result);
  } catch (const std::bad_alloc&) {
    return error_line(id, kReplyOutOfMemory);
  }
  if (line.size() > CommandBridge::kMaxQueuedBytes) {
    return error_line(id, fmt::format("The answer is {} bytes long, more than the {} bytes a reply may hold",
                                      line.size(), CommandBridge::kMaxQueuedBytes));
  }
  return line;
}

constexpr std::string_view kLineOutOfMemory =
    "The line could not be read: the till ran out of memory for it; try again with less";

// The line of a call's reply, handed to `deliver`. The answer is released
// without allocating once its line is made: a large answer's own destructor
// would need as much memory again. Without the memory to queue the line, an
// error line is tried once the answer is gone; without that either, the
// failure is logged and the thread that replied (a database's, an io
// thread) goes on.
template <class Deliver>
void deliver_reply(const Json& id, platform::CommandResult& result, const std::string& name,
                   const Deliver& deliver) {
  std::string line;
  try {
    line = bounded_reply_line(id, result);
  } catch (const std::exception&) {
    // Even the error line had no room; the one below is tried without the answer.
  }
  if (auto* value = result ? std::get_if<Json>(&*result) : nullptr) release_json(*value);
  try {
    if (!line.empty()) {
      deliver(std::move(line), true);
      return;
    }
  } catch (const std::exception&) {}
  try {
    deliver(error_line(id, kReplyOutOfMemory), true);
  } catch (const std::exception& e) {
    log_error(kBridgeLog, "Command {}: its reply could not be queued: {}", name, e.what());
  }
}

// How lines made on other threads reach the bridge thread: one queue, drained
// there in the order it was filled, with one post per burst (when the queue
// is found empty and no drain is due). Reply closures keep this alive, so a
// late reply after `stop` finds no context and is dropped instead of touching
// a destroyed one.
struct CommandBridge::Outbox : std::enable_shared_from_this<Outbox> {
  // Either a task or, without one, an event line for every client.
  struct Item {
    std::function<void()> task;
    std::string line;
  };

  std::mutex mutex;
  asio::io_context* context = nullptr;  // with `bridge`, null once stopped
  CommandBridge* bridge = nullptr;
  std::vector<Item> queued;
  std::vector<Item> draining;  // bridge thread only; kept for its capacity
  bool drain_due = false;

  void post(std::function<void()> task) { push(Item{std::move(task), {}}); }
  void post_event(std::string line) { push(Item{{}, std::move(line)}); }

  void push(Item item) {
    std::lock_guard lock(mutex);
    if (context == nullptr) return;
    queued.push_back(std::move(item));
    if (drain_due) return;
    drain_due = true;
    asio::post(*context, [self = shared_from_this()] { self->drain(); });
  }

  // Runs what was queued by the time it starts; what comes meanwhile waits
  // for the next turn, so the bridge's own reads and writes are not held up
  // behind a steady stream.
  void drain() {
    CommandBridge* target = nullptr;
    {
      std::lock_guard lock(mutex);
      draining.swap(queued);
      target = bridge;
    }
    for (auto& item : draining) {
      if (item.task) {
        item.task();
      } else if (target != nullptr) {
        target->send_to_every_client(std::move(item.line));
      }
    }
    draining.clear();
    std::lock_guard lock(mutex);
    if (queued.empty() || context == nullptr) {
      drain_due = false;
    } else {
      asio::post(*context, [self = shared_from_this()] { self->drain(); });
    }
  }
};

// One connected client. Everything here runs on the bridge thread.
struct CommandBridge::Session : std::enable_shared_from_this<Session> {
  explicit Session(stream::socket s) : socket(std::move(s)) {}

  stream::socket socket;
  std::string input;
  // Lines waiting to be written; their buffers stay put as more are added.
  std::deque<std::string> output;
  std::vector<asio::const_buffer> gathered;  // the write in progress
  std::size_t queued_bytes = 0;
  bool writing = false;
  bool read_closed = false;
  bool closed = false;
  int outstanding = 0;  // calls not yet answered
  CommandBridge* bridge = nullptr;

  void start_reading() {
    asio::async_read_until(
        socket, asio::dynamic_buffer(input, kMaxLineBytes), '\n',
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (self->closed) return;
          if (ec) {
            if (ec == asio::error::not_found) {
              self->send(error_line(std::nullopt, "Malformed bridge line: longer than the limit"));
            }
            self->read_closed = true;
            self->finish_if_idle();
            return;
          }
          // A line the till has no memory to take in is answered as such
          // (without its id, which was not read) and the client's next line
          // is read; the bridge thread goes on for every client.
          try {
            std::string line = self->input.substr(0, n - 1);
            self->input.erase(0, n);
            self->bridge->handle_line(self, line);
          } catch (const std::exception& e) {
            self->input.clear();
            log_error(kBridgeLog, "Command bridge: a line could not be served: {}", e.what());
            try {
              self->send(error_line(std::nullopt, kLineOutOfMemory));
            } catch (const std::exception&) {
              self->close();
              return;
            }
          }
          self->start_reading();
        });
  }

  void send(std::string line) {
    if (closed) return;
    if (queued_bytes + line.size() > kMaxQueuedBytes) {
      log_warn(kBridgeLog, "Command bridge: dropping a client that stopped reading ({} bytes queued)",
               queued_bytes);
      close();
      return;
    }
    queued_bytes += line.size();
    output.push_back(std::move(line));
    if (!writing) write_next();
  }

  // Writes what is queued, up to kLinesPerWrite lines, in one go.
  void write_next() {
    if (output.empty()) {
      writing = false;
      finish_if_idle();
      return;
    }
    writing = true;
    gathered.clear();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < output.size() && i < kLinesPerWrite; ++i) {
      gathered.push_back(asio::buffer(output[i]));
      bytes += output[i].size();
    }
    asio::async_write(socket, gathered,
                      [self = shared_from_this(), lines = gathered.size(), bytes](
                          boost::system::error_code ec, std::size_t) {
                        if (self->closed) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->queued_bytes -= bytes;
                        self->output.erase(self->output.begin(),
                                           self->output.begin() + static_cast<std::ptrdiff_t>(lines));
                        self->write_next();
                      });
  }

  // A client that has hung up is kept until the answers it is owed are out,
  // so `printf ... | socat` style clients still get them.
  void finish_if_idle() {
    bool stopping = bridge->stopping_;
    if ((read_closed || stopping) && !writing && output.empty() && (outstanding == 0 || stopping)) {
      close();
    }
  }

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    bridge->forget(shared_from_this());
  }
};

CommandBridge::CommandBridge(std::filesystem::path socket_path, Handlers handlers, std::size_t max_clients)
    : socket_path_(std::move(socket_path)),
      handlers_(std::move(handlers)),
      max_clients_(std::max<std::size_t>(1, max_clients)),
      work_(context_.get_executor()),
      acceptor_(context_),
      accept_retry_(context_),
      stop_deadline_(context_),
      outbox_(std::make_shared<Outbox>()) {
  outbox_->context = &context_;
  outbox_->bridge = this;
}

std::expected<std::shared_ptr<CommandBridge>, std::string> CommandBridge::listen(
    const std::filesystem::path& socket_path, Handlers handlers, std::size_t max_clients) {
  std::shared_ptr<CommandBridge> bridge(new CommandBridge(socket_path, std::move(handlers), max_clients));
  boost::system::error_code ec;
  stream::endpoint endpoint(socket_path.string());
  bridge->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) bridge->acceptor_.bind(endpoint, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  // The folder is 0700 already; this keeps the socket private even if the
  // folder's mode is later widened.
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    std::string text = os_error_text(errno);
    ::unlink(socket_path.c_str());
    return std::unexpected(text);
  }
  bridge->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(socket_path.c_str());
    return std::unexpected(os_error_text(ec.value()));
  }
  bridge->accept_next();
  bridge->thread_ = std::thread([b = bridge.get()] { b->context_.run(); });
  return bridge;
}

CommandBridge::~CommandBridge() { stop(); }

void CommandBridge::accept_next() {
  acceptor_.async_accept([this](boost::system::error_code ec, stream::socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: retrying at once would spin and
      // flood the log while it lasts, so wait a little and say it once.
      if (!accept_failing_)
        log_warn(kBridgeLog, "Command bridge: accept failed: {}; retrying until it works", ec.message());
      accept_failing_ = true;
      accept_retry_.expires_after(kAcceptRetry);
      accept_retry_.async_wait([this](boost::system::error_code wait_error) {
        if (!wait_error && !stopping_) accept_next();
      });
      return;
    }
    if (accept_failing_) log_info(kBridgeLog, "Command bridge: accepting clients again");
    accept_failing_ = false;
    if (sessions_.size() >= max_clients_) {
      refuse(std::move(socket));
      accept_next();
      return;
    }
    auto session = std::make_shared<Session>(std::move(socket));
    session->bridge = this;
    sessions_.insert(session);
    client_count_.store(sessions_.size(), std::memory_order_release);
    session->start_reading();
    accept_next();
  });
}

std::string CommandBridge::too_many_clients_text(std::size_t max_clients) {
  return fmt::format("Too many bridge clients: {} are connected; close one and try again", max_clients);
}

// Each client holds a descriptor: past the cap a flood of idle clients would
// take those the database and the LAN need. The refused one hears why; it is
// not counted, and goes once its line is out.
void CommandBridge::refuse(stream::socket socket) {
  if (!refusing_logged_) {
    log_warn(kBridgeLog, "Command bridge: {} clients are connected; refusing more", max_clients_);
    refusing_logged_ = true;
  }
  auto refused = std::make_shared<Session>(std::move(socket));
  refused->bridge = this;
  refused->read_closed = true;
  refused->send(error_line(std::nullopt, too_many_clients_text(max_clients_)));
}

void CommandBridge::handle_line(const std::shared_ptr<Session>& session, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;

  BridgeRequest request = parse_bridge_request(line);
  std::weak_ptr<Session> weak = session;
  auto outbox = outbox_;
  // Delivers `line` to this client from any thread; `answered` marks the end
  // of a call the client is owed an answer for.
  auto deliver = [weak, outbox](std::string text, bool answered) {
    outbox->post([weak, text = std::move(text), answered]() mutable {
      auto s = weak.lock();
      if (!s) return;
      if (answered) --s->outstanding;
      s->send(std::move(text));
    });
  };

  if (auto* call = std::get_if<BridgeCommand>(&request)) {
    ++session->outstanding;
    auto replied = std::make_shared<std::atomic<bool>>(false);
    platform::CommandCall command;
    command.name = call->cmd;
    command.args = std::move(call->args);
    command.repeated_keys = std::move(call->repeated_keys);
    command.window = std::move(call->window);
    command.webview = std::move(call->webview);
    command.url = std::move(call->url);
    command.reply = [deliver, replied, id = call->id, name = call->cmd](platform::CommandResult result) {
      if (replied->exchange(true)) {
        log_error(kBridgeLog, "Command {} replied more than once; the later reply is dropped", name);
        return;
      }
      deliver_reply(id, result, name, deliver);
    };
    command.send_channel = [deliver](std::int64_t channel, Json message) {
      deliver(channel_line(channel, message), false);
    };
    try {
      handlers_.on_command(std::move(command));
    } catch (const std::exception& e) {
      // Not handed on (no memory to queue it): answered here, once, as its
      // reply would have been.
      log_error(kBridgeLog, "Command bridge: command {} could not be queued: {}", call->cmd, e.what());
      if (!replied->exchange(true)) {
        --session->outstanding;
        session->send(error_line(call->id, kOutOfMemoryText));
      }
    }
  } else if (auto* op = std::get_if<BridgeWindowOp>(&request)) {
    ++session->outstanding;
    handlers_.on_window_op(
        op->window, op->op, [deliver, id = op->id](std::expected<Json, std::string> result) {
          deliver(result ? reply_line(id, platform::CommandValue(*result)) : error_line(id, result.error()),
                  true);
        });
  } else if (auto* second = std::get_if<BridgeSecondInstance>(&request)) {
    handlers_.on_second_instance(std::move(second->args));
  } else {
    const auto& bad = std::get<BridgeMalformed>(request);
    log_debug(kBridgeLog, "Command bridge: {}", bad.error);
    session->send(error_line(bad.id, bad.error));
  }
}

void CommandBridge::forget(const std::shared_ptr<Session>& session) {
  if (sessions_.erase(session) > 0 && sessions_.size() < max_clients_) refusing_logged_ = false;
  client_count_.store(sessions_.size(), std::memory_order_release);
  if (stopping_ && sessions_.empty()) stop_deadline_.cancel();
}

void CommandBridge::send_to_every_client(std::string line) {
  if (sessions_.empty()) return;
  // A send may drop its client, and with it the set's node.
  std::vector<std::shared_ptr<Session>> clients(sessions_.begin(), sessions_.end());
  for (std::size_t i = 0; i + 1 < clients.size(); ++i) clients[i]->send(line);
  clients.back()->send(std::move(line));
}

void CommandBridge::broadcast_event(std::string_view event, const Json& payload) {
  if (client_count_.load(std::memory_order_acquire) == 0) return;
  outbox_->post_event(event_line(event, payload));
}

void CommandBridge::broadcast_event(std::string_view event, const Json& payload, std::string_view target) {
  if (client_count_.load(std::memory_order_acquire) == 0) return;
  outbox_->post_event(event_line(event, payload, target));
}

void CommandBridge::stop() {
  if (!thread_.joinable()) return;
  asio::post(context_, [this] {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_.cancel();
    work_.reset();
    stop_deadline_.expires_after(std::chrono::milliseconds(300));
    stop_deadline_.async_wait([this](boost::system::error_code ec) {
      if (!ec) context_.stop();
    });
    for (const auto& session : std::vector(sessions_.begin(), sessions_.end())) {
      session->finish_if_idle();
    }
    if (sessions_.empty()) stop_deadline_.cancel();
  });
  thread_.join();
  // What is still queued is dropped, outside the lock: its closures hold the
  // outbox.
  std::vector<Outbox::Item> unsent;
  {
    std::lock_guard lock(outbox_->mutex);
    outbox_->context = nullptr;
    outbox_->bridge = nullptr;
    unsent.swap(outbox_->queued);
  }
  unsent.clear();
  for (const auto& session : std::vector(sessions_.begin(), sessions_.end())) {
    boost::system::error_code ignored;
    session->closed = true;
    session->socket.close(ignored);
  }
  sessions_.clear();
  client_count_.store(0, std::memory_order_release);
  ::unlink(socket_path_.c_str());
}

}  // namespace tavolin::platform
