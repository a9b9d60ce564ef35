/*
 * Runs at most one scale connection per `ScaleSessions`, with a dedicated thread reading the port.
 * The command coroutines at the end pass their work to the blocking pool, where it reaches the
 * session methods; open, heartbeat and close take turns on one mutex guarding the slot. The reader
 * never touches the slot: it shares only a stop flag, the last heartbeat and an end record with
 * it, and hands its messages straight to the event callback. An ended reader leaves its session in
 * the slot until a close or the next open clears it.
 */
#include "scales/scale_sessions.h"

#include "common/log.h"
#include "common/process_threads.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "platform/os/paths.h"

#include <fmt/format.h>
#include <pthread.h>
#include <algorithm>
#include <exception>
#include <system_error>

namespace tavolin::scales {
namespace {

constexpr std::string_view kLogTarget = "tavolin_epos_lib::scales";

constexpr std::string_view kChoosePort = "Choose a COM port and a supported baud rate.";
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::string_view kAlreadyOpen =
    "The scale is already open in another window. Close its test or weighing screen.";
// Answered only when the reader threw; a read or line error goes out as an event and doesn't count
// as this failure.
constexpr std::string_view kReaderStopped = "Scale reader stopped unexpectedly";
constexpr std::string_view kClosed = "Scale connection has closed.";

// Whole milliseconds from `started` to now; 0 when the clock reads earlier.
std::uint64_t elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started);
  return elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
}

// Clamped at 0 because a clock set before 1970 gives a negative count, which the unsigned cast
// would turn into a huge number.
std::uint64_t unix_ms(const Clock& clock) {
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch());
  return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

// The comparison is made in 64 bits, so a negative or oversized rate matches nothing and the later
// cast to 32 bits loses nothing.
bool supported_baud(std::int64_t baud) {
  return std::find(SUPPORTED_BAUD_RATES.begin(), SUPPORTED_BAUD_RATES.end(), baud) !=
         SUPPORTED_BAUD_RATES.end();
}

}  // namespace

// Copies the bytes, so the reader can fill its buffer again whatever becomes of the message.
Json scale_bytes_event(std::span<const std::uint8_t> bytes, std::uint64_t received_at) {
  return Json{{"kind", "bytes"},
              {"bytes", std::vector<std::uint8_t>(bytes.begin(), bytes.end())},
              {"received_at", received_at}};
}

Json scale_error_event(std::string message) {
  return Json{{"kind", "error"}, {"message", std::move(message)}};
}

// "COM3" and "COM007" pass; "COM0", "com3" and "COM123456" don't.
bool valid_port_name(std::string_view port) {
  if (port.size() < 4 || port.size() > 8 || !port.starts_with("COM")) return false;
  const std::string_view digits = port.substr(3);
  bool nonzero = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

void run_scale_reader(ReaderContext context) {
  std::array<std::uint8_t, kScaleReadBytes> buffer{};
  for (;;) {
    if (context.stop->load(std::memory_order_relaxed)) return;
    const std::uint64_t elapsed = elapsed_ms(*context.clock, context.started);
    const std::uint64_t heartbeat = context.last_heartbeat_ms->load(std::memory_order_relaxed);
    // A heartbeat stored between the two loads can exceed `elapsed`; plain unsigned subtraction
    // would then wrap and end a live session. With a heartbeat at 2000, the reader goes on at 7000
    // and ends at 7001. The value starts at 0, so the first heartbeat is due within the same
    // limit.
    if ((elapsed > heartbeat ? elapsed - heartbeat : 0) > SCALE_HEARTBEAT_TIMEOUT_MS) return;

    auto read = context.port->read(buffer);
    // A pipe reported broken reads as nothing received.
    if (!read && read.error().code == platform::kErrorBrokenPipe) read = std::size_t{0};
    std::optional<std::string> error;
    std::size_t count = 0;
    if (!read) {
      error = platform::code_form(read.error());
    } else if (auto mask = context.port->take_line_errors(); !mask) {
      error = platform::hresult_form(mask.error());
    } else if (*mask != 0) {
      // The bytes of this read may be corrupt: they are dropped, not sent.
      error = fmt::format("Serial data error ({})", *mask);
    } else {
      count = *read;
    }

    // The read may have blocked while the session was being closed; checking again keeps a late
    // message from going out.
    if (context.stop->load(std::memory_order_relaxed)) return;
    if (error) {
      context.events(scale_error_event(std::move(*error)));
      return;
    }
    // An empty read goes back to the top, where the stop flag and heartbeat are checked; this is
    // how a quiet line still ends in time.
    if (count == 0) continue;
    const std::uint64_t received_at = unix_ms(*context.clock);
    if (!context.events(scale_bytes_event(std::span(buffer.data(), count), received_at))) return;
  }
}

ScaleSessions::ScaleSessions(const Clock& clock, PortsSource ports)
    : clock_(clock), ports_(std::move(ports)) {}

ScaleSessions::~ScaleSessions() { stop_reader(); }

// Takes the mutex directly rather than through `locked`, so it works even after the slot is marked
// broken. The `joinable` test lets it run again on a reader already joined.
void ScaleSessions::stop_reader() {
  std::lock_guard lock(mutex_);
  if (!session_) return;
  session_->stop->store(true, std::memory_order_relaxed);
  if (session_->reader.joinable()) session_->reader.join();
}

// Runs `body` under the slot's mutex. A body that throws marks the mutex
// broken for good, as the slot may be half changed.
template <class T, class F>
std::expected<T, std::string> ScaleSessions::locked(F body) {
  std::lock_guard lock(mutex_);
  // Refuses before the body runs, so a half-changed slot is never read.
  if (poisoned_) return fail(kPoisoned);
  try {
    return body();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

std::expected<Json, std::string> ScaleSessions::list_serial_ports() {
  auto listed = ports_()->list();
  if (!listed) return std::unexpected(platform::code_form(listed.error()));
  std::vector<std::string> names = std::move(*listed);
  // `unique` drops only neighbouring repeats, hence the sort first. Byte order puts COM10 before
  // COM2.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return Json(std::move(names));
}

std::expected<std::uint64_t, std::string> ScaleSessions::open_scale(std::string_view port, std::int64_t baud,
                                                                    ScaleEvents events) {
  if (!valid_port_name(port) || !supported_baud(baud)) return fail(kChoosePort);
  return locked<std::uint64_t>(
      [&] { return open_locked(port, static_cast<std::uint32_t>(baud), std::move(events)); });
}

std::expected<std::uint64_t, std::string> ScaleSessions::open_locked(std::string_view port,
                                                                     std::uint32_t baud, ScaleEvents events) {
  if (session_) {
    // The acquire pairs with the reader's release store, which makes the plain `failed` flag
    // readable once `finished` is seen.
    if (!session_->end->finished.load(std::memory_order_acquire)) return fail(kAlreadyOpen);
    ScaleSession ended = std::move(*session_);
    session_.reset();
    ended.reader.join();
    // The slot is already empty here, so the old failure is reported once and the next open can
    // proceed.
    if (ended.end->failed) return fail(kReaderStopped);
  }

  auto opened = ports_()->open(port);
  if (!opened) {
    return std::unexpected(fmt::format("Cannot open {}: {}. Close any other scale software.", port,
                                       platform::code_form(opened.error())));
  }
  // From here on a failure drops `opened`, which closes the port.
  platform::SerialPort& serial = **opened;
  if (auto set = serial.apply_line_settings(baud); !set)
    return std::unexpected(platform::hresult_form(set.error()));
  if (auto set = serial.set_timeouts(kScaleReadTimeouts); !set)
    return std::unexpected(platform::hresult_form(set.error()));
  if (auto purged = serial.purge(); !purged) return std::unexpected(platform::hresult_form(purged.error()));

  // Drawn after the port is set up, so a refused port uses no identifier; a thread that fails to
  // start does leave a gap.
  const std::uint64_t id = next_session_id_.fetch_add(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto last_heartbeat_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Both the reader and the heartbeat call measure from this one point, which keeps their
  // millisecond values comparable.
  const auto started = clock_.steady_now();
  auto end = std::make_shared<ReaderEnd>();
  // The flags are shared with the session stored below, while the port and callback move to the
  // reader alone. The clock is a bare pointer and must outlive the thread.
  ReaderContext context{std::move(*opened), stop, last_heartbeat_ms, std::move(events), started, &clock_};

  std::thread reader;
  try {
    reader = std::thread([context = std::move(context), end]() mutable {
      ::pthread_setname_np(::pthread_self(), "scale-reader");
      // An exception leaving a thread's function would terminate the process, so it is logged and
      // recorded instead.
      try {
        run_scale_reader(std::move(context));
      } catch (const std::exception& e) {
        log_error(kLogTarget, "Scale reader failed: {}", e.what());
        end->failed = true;
      } catch (...) {
        log_error(kLogTarget, "Scale reader failed");
        end->failed = true;
      }
      // Comes last, after the context and its port are gone: whoever sees it true may open the
      // port again.
      end->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // The context went with the thread that never started: the port is closed.
    return std::unexpected(platform::code_form(platform::system_error_from_errno(e.code().value())));
  }
  session_ = ScaleSession{
      id, std::move(reader), std::move(end), std::move(stop), std::move(last_heartbeat_ms), started};
  return id;
}

std::expected<void, std::string> ScaleSessions::touch_scale_heartbeat(std::uint64_t id) {
  return locked<void>([&]() -> std::expected<void, std::string> {
    // A reader that ended by itself still occupies the slot, so matching the identifier isn't
    // enough.
    if (!session_ || session_->id != id || session_->end->finished.load(std::memory_order_acquire))
      return fail(kClosed);
    session_->last_heartbeat_ms->store(elapsed_ms(clock_, session_->started), std::memory_order_relaxed);
    return {};
  });
}

std::expected<void, std::string> ScaleSessions::close_scale(std::uint64_t id) {
  return locked<void>([&]() -> std::expected<void, std::string> {
    // An unknown identifier counts as success, so closing twice is harmless and an old screen
    // can't stop a newer session.
    if (!session_ || session_->id != id) return {};
    ScaleSession closing = std::move(*session_);
    session_.reset();
    closing.stop->store(true, std::memory_order_relaxed);
    // The reader sees the flag within one read time-out.
    closing.reader.join();
    if (closing.end->failed) return fail(kReaderStopped);
    return {};
  });
}

ScaleSessions& scale_sessions() {
  static ScaleSessions* sessions = [] {
    auto* made = new ScaleSessions(system_clock(), [] {
      auto dir = platform::app_data_dir_from_env();
      // Without a data folder there is no map: the ports are the system's alone.
      return platform::make_system_serial_ports(
          dir ? platform::serial_port_map_path(*dir) : std::filesystem::path(),
          platform::serial_device_dir_from_env());
    });
    // The callback keeps a bare pointer, valid because the object is never deleted.
    enrol_process_threads("scale reader", {}, [made] { made->stop_reader(); });
    return made;
  }();
  return *sessions;
}

namespace {

// Turns anything the job throws, including the rethrow from `locked`, into an error text. The job
// is taken by value so that it lives in the coroutine's frame.
template <class F>
ScaleResult on_blocking_pool(F job) {
  try {
    co_return co_await run_blocking(BlockingWork::devices, std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("task panicked"));
  }
}

std::expected<Json, std::string> as_null(std::expected<void, std::string> result) {
  RETURN_IF_ERROR(result);
  return Json(nullptr);
}

}  // namespace

ScaleResult scale_ports(ScaleSessions& sessions) {
  auto job = [&sessions] { return sessions.list_serial_ports(); };
  return on_blocking_pool(std::move(job));
}

ScaleResult scale_open(ScaleSessions& sessions, std::string port, std::int64_t baud, ScaleEvents events) {
  // The job owns the name and callback because it runs later on another thread; `sessions` is only
  // referenced and must outlive it.
  auto job = [&sessions, port = std::move(port), baud,
              events = std::move(events)]() mutable -> std::expected<Json, std::string> {
    auto id = sessions.open_scale(port, baud, std::move(events));
    RETURN_IF_ERROR(id);
    return Json(*id);
  };
  return on_blocking_pool(std::move(job));
}

ScaleResult scale_heartbeat(ScaleSessions& sessions, std::uint64_t id) {
  auto job = [&sessions, id] { return as_null(sessions.touch_scale_heartbeat(id)); };
  return on_blocking_pool(std::move(job));
}

ScaleResult scale_close(ScaleSessions& sessions, std::uint64_t id) {
  auto job = [&sessions, id] { return as_null(sessions.close_scale(id)); };
  return on_blocking_pool(std::move(job));
}

}  // namespace tavolin::scales
