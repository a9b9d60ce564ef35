#pragma once
// What stands in for the till PC's serial (COM) ports on Linux.
//
// Port names are found by one fixed rule from the serial devices in the
// device folder (`/dev`, or the TAVOLIN_SERIAL_DEVICE_DIR setting):
//
//   COM1  - COM32   ttyS0   - ttyS31    (on-board UARTs)
//   COM33 - COM64   ttyUSB0 - ttyUSB31  (USB serial adapters)
//   COM65 - COM96   ttyACM0 - ttyACM31  (USB modem-class devices, most scales)
//
// A device is one if it is a character device; a ttyS must also have a UART
// behind it (the driver makes nodes for ports it has no hardware for, which
// answer TIOCGSERIAL with PORT_UNKNOWN). Only the rule's own spelling names a
// device (COM3, never COM03).
//
// The port map, the JSON file `serial-ports.json` in the application data
// folder, adds names of its own, and wins over the rule:
//
//   [{"port": "COM3", "device": "/dev/ttyUSB0"},
//    {"port": "COM4", "device": "/dev/serial/by-id/usb-Scale-if00"}]
//
// The map's entries are listed first, then the rule's devices whose name or
// device the map does not already give. Both are read afresh on every call.
// A port name only ever selects an entry (byte for byte, the first one wins)
// or a device of the rule; it never becomes part of a path otherwise. A
// missing map is a machine whose ports are the rule's alone. A map that is
// not JSON or not an array is ERROR_BADKEY; an entry that is not {"port":
// text, "device": absolute path text} is ERROR_BAD_FILE_TYPE; a name that is
// neither the map's nor the rule's (for a device that is there) is
// ERROR_FILE_NOT_FOUND.
//
// A port opens read-write with O_NOCTTY, exclusively: TIOCEXCL against later
// openers and a non-blocking flock against cooperating programs (a held lock
// is ERROR_ACCESS_DENIED, as a port in use is on the till PC). Line settings
// go through termios; reads follow the till PC's time-out rules; line errors
// read as the till PC's error mask.
#include "platform/os/system_error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::platform {

// Bits of a line-error mask.
inline constexpr std::uint32_t kLineErrorRxOver = 0x0001;   // input buffer overflow
inline constexpr std::uint32_t kLineErrorOverrun = 0x0002;  // character lost by the hardware
inline constexpr std::uint32_t kLineErrorParity = 0x0004;
inline constexpr std::uint32_t kLineErrorFrame = 0x0008;
inline constexpr std::uint32_t kLineErrorBreak = 0x0010;

// A read returns once `buffer` is full, once the line has been quiet for
// `interval` after a byte, or once `total` has passed, whichever is first.
struct ReadTimeouts {
  std::chrono::milliseconds interval{0};
  std::chrono::milliseconds total{0};
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Reads the current settings and changes them to `baud`, 8 data bits, no
  // parity, one stop bit, binary, no flow control of any kind, DTR and RTS
  // off, everything else as the driver had it.
  virtual std::expected<void, SystemError> apply_line_settings(std::uint32_t baud) = 0;
  virtual std::expected<void, SystemError> set_timeouts(ReadTimeouts timeouts) = 0;
  // Discards what the driver holds in both directions.
  virtual std::expected<void, SystemError> purge() = 0;
  // Blocks under the time-outs; 0 bytes when nothing came.
  virtual std::expected<std::size_t, SystemError> read(std::span<std::uint8_t> buffer) = 0;
  // The line errors since the last call, as a mask of the bits above.
  virtual std::expected<std::uint32_t, SystemError> take_line_errors() = 0;
};

class SerialPorts {
 public:
  virtual ~SerialPorts() = default;
  // The port names in the map's order, repeats kept; empty without a map.
  virtual std::expected<std::vector<std::string>, SystemError> list() = 0;
  virtual std::expected<std::unique_ptr<SerialPort>, SystemError> open(std::string_view port) = 0;
};

// Whether the ttyS device has a UART behind it; given the device's path.
using UartCheck = std::function<bool(const std::filesystem::path& device)>;

// The ports of the rule in `device_dir` with the map at `port_map`; `uart`
// defaults to asking the driver (TIOCGSERIAL).
std::unique_ptr<SerialPorts> make_system_serial_ports(std::filesystem::path port_map,
                                                      std::filesystem::path device_dir = "/dev",
                                                      UartCheck uart = {});

// The device folder of the rule: TAVOLIN_SERIAL_DEVICE_DIR, else `/dev`.
std::filesystem::path serial_device_dir_from_env();

// Where the till keeps its port map: `serial-ports.json` in `app_data_dir`.
std::filesystem::path serial_port_map_path(const std::filesystem::path& app_data_dir);

}  // namespace tavolin::platform
