#pragma once
// Failures of the device layers as the till PC's system reports them: a
// Windows error number, and the two ways a command writes one out.
//
//   code form     "Access is denied. (os error 5)"
//   HRESULT form  "Access is denied. (0x80070005)", or "0x8007XXXX" alone
//                 when the number has no message
//
// Messages come from a small table of the numbers these layers produce; the
// Linux calls behind the layers map their errno values into it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::platform {

struct SystemError {
  std::uint32_t code = 0;
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

// Numbers the device layers give (their Windows names).
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorWriteProtect = 19;
inline constexpr std::uint32_t kErrorNotReady = 21;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorPrintCancelled = 63;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorBadFileType = 222;
inline constexpr std::uint32_t kErrorBadKey = 1010;
inline constexpr std::uint32_t kErrorIoDevice = 1117;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kErrorInvalidPrinterName = 1801;

// The system's message for `code`, without trailing white space; nullopt for
// a number outside the table.
std::optional<std::string_view> system_message(std::uint32_t code);

// The HRESULT made from `code`: a positive code keeps its low 16 bits and
// gets 0x8007 in the high half; 0 stays 0.
std::uint32_t hresult_from_code(std::uint32_t code);

std::string code_form(SystemError error);
std::string hresult_form(SystemError error);

// The number the till PC gives for what `errnum` says on Linux.
SystemError system_error_from_errno(int errnum);

}  // namespace tavolin::platform
