/*
 * Turns a port name into an exclusively opened terminal and reads bytes from it under two
 * time-outs. Listing and opening both start from the port map and then turn to the fixed naming
 * rule, keeping nothing from one call to the next. An opened descriptor passes from open_device
 * into a TermiosPort, which owns it from then on. Callers set the time-outs before reading,
 * because they start at zero and a read then returns at once with no bytes. Failures travel back
 * as SystemError values, made from errno or from fixed codes.
 */
#include "platform/os/serial_port.h"

#include "common/log.h"
#include "common/settings.h"
#include "platform/os/settings_file.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tavolin::platform {
namespace {

constexpr std::string_view kSerialLog = "tavolin_epos_lib::scales";

// The path is absolute once load_port_map has accepted it; the port text is unchecked and may
// repeat.
struct PortEntry {
  std::string port;
  std::filesystem::path device;
};

// Nothing when there is no map at all.
std::expected<std::optional<std::vector<PortEntry>>, SystemError> load_port_map(
    const std::filesystem::path& path) {
  auto file = read_settings_file(path);
  if (!file) {
    log_warn(kSerialLog, "Serial port map {} cannot be read", file.error().detail);
    // Only this fault passes on its errno; any other counts as a bad key, like a map that is not
    // an array.
    if (file.error().fault == SettingsFileFault::unreadable)
      return std::unexpected(system_error_from_errno(file.error().errnum));
    return std::unexpected(SystemError{kErrorBadKey});
  }
  // An absent map is a success holding an empty optional, so both callers go on with the rule
  // alone.
  if (!*file) return std::optional<std::vector<PortEntry>>();
  const Json& value = **file;
  if (!value.is_array()) return std::unexpected(SystemError{kErrorBadKey});
  std::vector<PortEntry> entries;
  // One bad entry fails the whole map, and with it list() and open(), even for ports that only the
  // rule names.
  for (const Json& entry : value) {
    if (!entry.is_object()) return std::unexpected(SystemError{kErrorBadFileType});
    const auto port = entry.find("port");
    const auto device = entry.find("device");
    if (port == entry.end() || !port->is_string() || device == entry.end() || !device->is_string())
      return std::unexpected(SystemError{kErrorBadFileType});
    std::filesystem::path device_path(device->get<std::string>());
    // A relative path would depend on the working directory of the process.
    if (!device_path.is_absolute()) return std::unexpected(SystemError{kErrorBadFileType});
    entries.push_back({port->get<std::string>(), std::move(device_path)});
  }
  return std::optional(std::move(entries));
}

// termios speeds are coded constants, not plain numbers, so each rate needs its own case; a rate
// not listed gives nothing.
std::optional<speed_t> speed_for(std::uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return std::nullopt;
  }
}

// Drivers without modem lines or line counters (a pseudo-terminal, some
// adapters) answer these; there is then nothing to set or to read.
bool not_supported(int err) { return err == ENOTTY || err == EINVAL || err == ENOSYS; }

// Call this straight after the failed call, before anything else can change errno.
SystemError last_error() { return system_error_from_errno(errno); }

class TermiosPort final : public SerialPort {
 public:
  // The counters may already hold errors from before this open; taking them now as the baseline
  // keeps those out of the first take_line_errors().
  explicit TermiosPort(int fd) : fd_(fd) { counters_ = read_counters(); }
  ~TermiosPort() override {
    // The exclusive mark outlives this descriptor on some terminals (a
    // pseudo-terminal whose other end stays open), so it is taken off first.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }

  // An unlisted rate fails before anything is written to the terminal. A failure at the DTR and
  // RTS step comes later, when the new termios settings are already in force.
  std::expected<void, SystemError> apply_line_settings(std::uint32_t baud) override {
    termios settings{};
    if (::tcgetattr(fd_, &settings) != 0) return std::unexpected(last_error());
    const auto speed = speed_for(baud);
    if (!speed) return std::unexpected(SystemError{kErrorInvalidParameter});
    // Each of these flags would alter or swallow input bytes: ICRNL turns a received 0x0D into
    // 0x0A, and IXON takes 0x11 and 0x13 as flow control.
    settings.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                  IXANY | INPCK | IGNPAR);
    settings.c_oflag &= ~tcflag_t(OPOST);
    // With ICANON left on, input would be held back until a line end; with ECHO, received bytes
    // would be sent back to the device.
    settings.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CSIZE is a mask over the data-bit field, so it is cleared before CS8 is put in. Without
    // HUPCL, closing the port does not drop the modem lines.
    settings.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    // CLOCAL ignores the carrier line, which many simple devices do not drive; CREAD turns the
    // receiver on.
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    // Reads wait in poll(), so the driver never blocks on its own.
    settings.c_cc[VMIN] = 0;
    // With both at zero a read that finds no data may return 0, the value read() below takes for a
    // hang-up, so that method reads only after poll() reports the descriptor ready.
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, *speed) != 0 || ::cfsetospeed(&settings, *speed) != 0)
      return std::unexpected(last_error());
    // TCSANOW applies the change at once and discards nothing; bytes received under the old
    // settings stay until purge().
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0) return std::unexpected(last_error());
    // TIOCMBIC clears just the bits named here and leaves the other modem lines alone.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd_, TIOCMBIC, &lines) != 0 && !not_supported(errno)) return std::unexpected(last_error());
    return {};
  }

  // Zero is allowed: a zero total makes read() return at once, and a zero interval ends it as soon
  // as no further byte is waiting. A negative value is refused and the earlier limits stay.
  std::expected<void, SystemError> set_timeouts(ReadTimeouts timeouts) override {
    if (timeouts.interval.count() < 0 || timeouts.total.count() < 0)
      return std::unexpected(SystemError{kErrorInvalidParameter});
    timeouts_ = timeouts;
    return {};
  }

  std::expected<void, SystemError> purge() override {
    if (::tcflush(fd_, TCIOFLUSH) != 0) return std::unexpected(last_error());
    return {};
  }

  // With an interval of 50 ms and a total of 1000 ms, bytes arriving at 100 ms and 120 ms give a
  // return of 2 bytes at about 170 ms; a silent line gives 0 bytes at 1000 ms. An empty buffer
  // returns 0 without waiting.
  std::expected<std::size_t, SystemError> read(std::span<std::uint8_t> buffer) override {
    using Clock = std::chrono::steady_clock;
    // Fixed once for the whole call, so neither arriving bytes nor interrupted waits extend the
    // total.
    const auto deadline = Clock::now() + timeouts_.total;
    std::size_t got = 0;
    while (got < buffer.size()) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // Before the first byte the whole remaining total may pass. After it the shorter limit
      // counts: with 30 ms left and an interval of 50 ms, the wait is 30 ms.
      if (got > 0) wait = std::min(wait, timeouts_.interval);
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (ready == 0) {
        if (got > 0) break;  // quiet for the interval after a byte
        continue;            // the deadline check ends the wait
      }
      // Hang-up and error events are not tested here; the read below delivers what is still
      // buffered or shows the fault itself.
      if ((entry.revents & POLLNVAL) != 0) return std::unexpected(SystemError{kErrorInvalidHandle});
      const ssize_t n = ::read(fd_, buffer.data() + got, buffer.size() - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      // The descriptor is non-blocking, so EAGAIN only means the data is not there after all; the
      // loop goes back to poll() under the same deadline.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // The bytes already read go out first; the fault shows on the next read.
      if (got > 0) break;
      // End of file on a terminal: the line hung up (the device went away).
      if (n == 0) return std::unexpected(SystemError{kErrorDeviceNotConnected});
      return std::unexpected(last_error());
    }
    return got;
  }

  // The driver's counters only run on, so errors show as a difference from the last snapshot. A
  // frame count going from 3 to 5 sets the frame bit once, and the next call reports it no more.
  // Testing for inequality also holds when a counter wraps.
  std::expected<std::uint32_t, SystemError> take_line_errors() override {
    if (!counters_) return 0u;
    auto now = read_counters();
    // The old snapshot stays in place, so errors missed here still show on the next successful
    // call.
    if (!now) return std::unexpected(last_error());
    std::uint32_t mask = 0;
    if (now->buf_overrun != counters_->buf_overrun) mask |= kLineErrorRxOver;
    if (now->overrun != counters_->overrun) mask |= kLineErrorOverrun;
    if (now->parity != counters_->parity) mask |= kLineErrorParity;
    if (now->frame != counters_->frame) mask |= kLineErrorFrame;
    if (now->brk != counters_->brk) mask |= kLineErrorBreak;
    counters_ = now;
    return mask;
  }

 private:
  std::optional<serial_icounter_struct> read_counters() const {
    serial_icounter_struct counts{};
    if (::ioctl(fd_, TIOCGICOUNT, &counts) != 0) return std::nullopt;
    return counts;
  }

  int fd_;
  ReadTimeouts timeouts_;
  // Nothing when the driver keeps no counters: its line never reports errors.
  std::optional<serial_icounter_struct> counters_;
};

// The system's serial devices by the fixed naming rule (see the header).
struct DeviceFamily {
  std::string_view prefix;
  unsigned first_port;
  bool check_uart;  // only the 8250 driver makes nodes for ports it has no hardware for
};
// The COM number is the family's first port plus the device index: ttyUSB3 is 33 + 3, COM36.
constexpr DeviceFamily kDeviceFamilies[] = {{"ttyS", 1, true}, {"ttyUSB", 33, false}, {"ttyACM", 65, false}};
// The first ports above lie exactly 32 apart, so the ranges meet without overlapping; a larger
// value would give one COM number to two families.
constexpr unsigned kDevicesPerFamily = 32;

std::string port_name(const DeviceFamily& family, unsigned index) {
  return "COM" + std::to_string(family.first_port + index);
}

// The device name the rule gives `port`, written as the rule writes it (COM3,
// never COM03); nothing outside the rule.
std::optional<std::string> rule_device(std::string_view port) {
  // At most two digits get through, so the number below cannot overflow. Refusing a leading zero
  // also refuses COM0.
  if (!port.starts_with("COM") || port.size() < 4 || port.size() > 5 || port[3] == '0') return std::nullopt;
  unsigned number = 0;
  for (char c : port.substr(3)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  // COM40 falls in the second family and gives 40 - 33, ttyUSB7. COM97 to COM99 fall in none.
  for (const DeviceFamily& family : kDeviceFamilies) {
    if (number >= family.first_port && number < family.first_port + kDevicesPerFamily)
      return std::string(family.prefix) + std::to_string(number - family.first_port);
  }
  return std::nullopt;
}

// The descriptor belongs to this function until the port object takes it, so each failure after
// the open closes it first.
std::expected<std::unique_ptr<SerialPort>, SystemError> open_device(const std::filesystem::path& device) {
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
  // from becoming the controlling terminal.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close() may change errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err == EWOULDBLOCK ? SystemError{kErrorAccessDenied}
                                              : system_error_from_errno(err));
  }
  if (::ioctl(fd, TIOCEXCL) != 0 && !not_supported(errno)) {
    const SystemError error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  return std::make_unique<TermiosPort>(fd);
}

// The default UartCheck. It takes no lock and sets no exclusive mark, so listing does not claim
// the ports it looks at.
bool has_uart(const std::filesystem::path& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A port held by another program or closed to this user is still there;
    // opening it says why it cannot be used.
    return errno == EBUSY || errno == EACCES || errno == EPERM;
  }
  serial_struct info{};
  // Only a clear PORT_UNKNOWN answer rules a device out; a driver that refuses the request counts
  // as having hardware.
  const bool unknown = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN;
  ::close(fd);
  return !unknown;
}

// The character device `path` leads to; nothing for anything else.
std::optional<dev_t> device_number(const std::filesystem::path& path) {
  // stat() follows links, so a by-id link and the node it points to give the same number.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return std::nullopt;
  return info.st_rdev;
}

bool is_serial_device(const std::filesystem::path& device, bool check_uart, const UartCheck& uart) {
  // The UART check may open the device, so it runs only on an existing character device.
  return device_number(device) && (!check_uart || uart(device));
}

class SystemSerialPorts final : public SerialPorts {
 public:
  SystemSerialPorts(std::filesystem::path map, std::filesystem::path device_dir, UartCheck uart)
      : map_(std::move(map)), device_dir_(std::move(device_dir)), uart_(std::move(uart)) {}

  std::expected<std::vector<std::string>, SystemError> list() override {
    auto entries = load_port_map(map_);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> names;
    std::vector<PortEntry> mapped = *entries ? std::move(**entries) : std::vector<PortEntry>{};
    // Mapped names are listed without a look at their devices, so a name may appear whose device
    // is unplugged.
    for (const auto& entry : mapped) names.push_back(entry.port);
    for (const DeviceFamily& family : kDeviceFamilies) {
      for (unsigned index = 0; index < kDevicesPerFamily; ++index) {
        const auto device = device_dir_ / (std::string(family.prefix) + std::to_string(index));
        if (!is_serial_device(device, family.check_uart, uart_)) continue;
        std::string name = port_name(family, index);
        // The map's names and devices win over the rule's; a device is the
        // same one under any node or link that leads to it.
        const auto number = device_number(device);
        // With COM3 mapped to /dev/ttyUSB0, the rule's COM3 (ttyS2) is left out by name and its
        // COM33 (ttyUSB0) by device. A mapped device that is missing has no number and so covers
        // by name only.
        const bool covered = std::any_of(mapped.begin(), mapped.end(), [&](const PortEntry& entry) {
          return entry.port == name || device_number(entry.device) == number;
        });
        if (!covered) names.push_back(std::move(name));
      }
    }
    return names;
  }

  std::expected<std::unique_ptr<SerialPort>, SystemError> open(std::string_view port) override {
    auto entries = load_port_map(map_);
    if (!entries) return std::unexpected(entries.error());
    if (*entries) {
      for (const auto& entry : **entries) {
        // A name found in the map is settled here: if its device fails to open, that error is
        // returned and the rule is not tried.
        if (entry.port == port) return open_device(entry.device);
      }
    }
    const auto name = rule_device(port);
    if (!name) return std::unexpected(SystemError{kErrorFileNotFound});
    const auto device = device_dir_ / *name;
    const bool check_uart = name->starts_with("ttyS");
    // This refuses the ports list() leaves out for lack of a device or UART, before anything is
    // locked.
    if (!is_serial_device(device, check_uart, uart_)) return std::unexpected(SystemError{kErrorFileNotFound});
    return open_device(device);
  }

 private:
  std::filesystem::path map_;
  std::filesystem::path device_dir_;
  UartCheck uart_;
};

}  // namespace

std::unique_ptr<SerialPorts> make_system_serial_ports(std::filesystem::path port_map,
                                                      std::filesystem::path device_dir, UartCheck uart) {
  // Calling an empty std::function throws, so the default is put in before the object is built.
  if (!uart) uart = has_uart;
  return std::make_unique<SystemSerialPorts>(std::move(port_map), std::move(device_dir), std::move(uart));
}

std::filesystem::path serial_device_dir_from_env() {
  auto value = read_setting(Setting::serial_device_dir);
  if (!value) return "/dev";
  return *value;
}

std::filesystem::path serial_port_map_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "serial-ports.json";
}

}  // namespace tavolin::platform
