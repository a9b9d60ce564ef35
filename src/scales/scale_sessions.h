#pragma once
// Serial weighing scales. The till only moves bytes: it lists the serial
// ports, opens one with fixed line settings and streams every chunk that
// arrives to the interface, which reads the scale's weight frames itself.
//
// At most one session exists per `ScaleSessions` (the process has one), so
// two screens cannot fight over a port. A session lives while the interface
// keeps proving it listens: a reader that has heard no heartbeat for more
// than SCALE_HEARTBEAT_TIMEOUT_MS ends by itself, sends nothing and frees the
// port; the ended session stays recorded until `close_scale` or the next
// `open_scale` removes it.
//
// Messages on a session's channel, one JSON object each (written, like every
// value of the system, with its keys in byte order):
//   {"bytes":[0..255, ...],"kind":"bytes","received_at":ms}   never empty;
//       "received_at" is wall-clock milliseconds since the Unix epoch (0
//       before it), taken when the read returned
//   {"kind":"error","message":text}   always the last message of a session
// A quiet line sends nothing at all: silence is never a reading.
#include "common/clock.h"
#include "common/json.h"
#include "platform/os/serial_port.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace tavolin::scales {

inline constexpr std::array<std::uint32_t, 8> SUPPORTED_BAUD_RATES = {1200,  2400,  4800,  9600,
                                                                      19200, 38400, 57600, 115200};
inline constexpr std::uint64_t SCALE_HEARTBEAT_TIMEOUT_MS = 5000;
inline constexpr std::size_t kScaleReadBytes = 512;
inline constexpr platform::ReadTimeouts kScaleReadTimeouts{std::chrono::milliseconds(20),
                                                           std::chrono::milliseconds(200)};

// Sends one message to the page; false when the channel refused it.
using ScaleEvents = std::function<bool(Json message)>;

Json scale_bytes_event(std::span<const std::uint8_t> bytes, std::uint64_t received_at);
Json scale_error_event(std::string message);

// "COM" and one to five ASCII digits whose number is not 0.
bool valid_port_name(std::string_view port);

// What the reader thread owns: the port, its session's shared values, the
// channel and the session's start on `clock`'s monotonic reading.
struct ReaderContext {
  std::unique_ptr<platform::SerialPort> port;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> last_heartbeat_ms;
  ScaleEvents events;
  std::chrono::steady_clock::time_point started;
  const Clock* clock = nullptr;
};

// The body of a session's reader thread: reads, and sends what it read,
// until `stop` is set, the heartbeat lapses, an error is sent or the channel
// refuses a message. The port closes when it returns (or throws).
void run_scale_reader(ReaderContext context);

class ScaleSessions {
 public:
  // Gives the ports a call works with; called once per call that needs them.
  using PortsSource = std::function<std::unique_ptr<platform::SerialPorts>()>;

  ScaleSessions(const Clock& clock, PortsSource ports);
  // Stops and waits for a running reader.
  ~ScaleSessions();
  ScaleSessions(const ScaleSessions&) = delete;
  ScaleSessions& operator=(const ScaleSessions&) = delete;

  // The port names sorted by their bytes, without repeats.
  std::expected<Json, std::string> list_serial_ports();
  // Checks the arguments, replaces an ended session, opens and sets up the
  // port and starts its "scale-reader" thread; answers the new identifier
  // (1 for the first session, counting up, never reused).
  std::expected<std::uint64_t, std::string> open_scale(std::string_view port, std::int64_t baud,
                                                       ScaleEvents events);
  std::expected<void, std::string> touch_scale_heartbeat(std::uint64_t id);
  // Null for an identifier that is not the current session's.
  std::expected<void, std::string> close_scale(std::uint64_t id);
  // Stops the running reader, if any, and waits for it (within one read
  // time-out); the session stays in its slot, ended.
  void stop_reader();

 private:
  struct ReaderEnd {
    std::atomic<bool> finished{false};
    bool failed = false;  // written before `finished`
  };
  struct ScaleSession {
    std::uint64_t id = 0;
    std::thread reader;
    std::shared_ptr<ReaderEnd> end;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint64_t>> last_heartbeat_ms;
    std::chrono::steady_clock::time_point started;
  };

  template <class T, class F>
  std::expected<T, std::string> locked(F body);
  std::expected<std::uint64_t, std::string> open_locked(std::string_view port, std::uint32_t baud,
                                                        ScaleEvents events);

  const Clock& clock_;
  PortsSource ports_;
  std::mutex mutex_;
  bool poisoned_ = false;                // a holder of `mutex_` ended abnormally
  std::optional<ScaleSession> session_;  // the slot
  std::atomic<std::uint64_t> next_session_id_{1};
};

// The process's sessions: the real clock, the port map in this user's
// application data folder. Never destroyed, so no code of ours runs at exit.
ScaleSessions& scale_sessions();

// The commands: each runs its body on the blocking pool; a failed task
// answers the run time's text for it, without a prefix.
using ScaleResult = boost::asio::awaitable<std::expected<Json, std::string>>;
ScaleResult scale_ports(ScaleSessions& sessions);
ScaleResult scale_open(ScaleSessions& sessions, std::string port, std::int64_t baud, ScaleEvents events);
ScaleResult scale_heartbeat(ScaleSessions& sessions, std::uint64_t id);
ScaleResult scale_close(ScaleSessions& sessions, std::uint64_t id);

}  // namespace tavolin::scales
