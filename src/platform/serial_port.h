#pragma once
// What stands in for the till PC's serial (COM) ports on Linux.
//
// Port names are mapped to devices by the port map, the JSON file
// `serial-ports.json` in the application data folder, which stands in for the
// system's list of serial devices and is read afresh on every call:
//
//   [{"port": "COM3", "device": "/dev/ttyUSB0"},
//    {"port": "COM4", "device": "/dev/serial/by-id/usb-Scale-if00"}]
//
// A port name only ever selects an entry (byte for byte, the first one
// wins); it never becomes part of a path. A missing file is a machine without
// serial ports. A file that is not JSON or not an array is
// ERROR_BADKEY; an entry that is not {"port": text, "device": absolute path
// text} is ERROR_BAD_FILE_TYPE.
//
// A port opens read-write with O_NOCTTY, exclusively: TIOCEXCL against later
// openers and a non-blocking flock against cooperating programs (a held lock
// is ERROR_ACCESS_DENIED, as a port in use is on the till PC). Line settings
// go through termios; reads follow the till PC's time-out rules; line errors
// read as the till PC's error mask.
#include "platform/system_error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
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

std::unique_ptr<SerialPorts> make_port_map_serial_ports(std::filesystem::path port_map);

// Where the till keeps its port map: `serial-ports.json` in `app_data_dir`.
std::filesystem::path serial_port_map_path(const std::filesystem::path& app_data_dir);

}  // namespace tavolin::platform
