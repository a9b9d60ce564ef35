/*
 * Translates failures into Windows error numbers and writes them as text. An errno enters through
 * system_error_from_errno, and the resulting code goes out through code_form or hresult_form,
 * which share one constant message table. A code without a row still formats, as "Unknown error"
 * or as the bare hexadecimal number.
 */
#include "platform/os/system_error.h"

#include <fmt/format.h>
#include <cerrno>

namespace tavolin::platform {
namespace {

struct Message {
  std::uint32_t code;
  std::string_view text;
};

constexpr Message kMessages[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorInvalidFunction, "Incorrect function."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kErrorInvalidData, "The data is invalid."},
    {kErrorWriteProtect, "The media is write protected."},
    {kErrorNotReady, "The device is not ready."},
    {kErrorGenFailure, "A device attached to the system is not functioning."},
    {kErrorPrintCancelled, "Your file waiting to be printed was deleted."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorBrokenPipe, "The pipe has been ended."},
    {kErrorDiskFull, "There is not enough space on the disk."},
    {kErrorBadFileType, "The file type being saved or retrieved has been blocked."},
    {kErrorBadKey, "The configuration registry key is invalid."},
    {kErrorIoDevice, "The request could not be performed because of an I/O device error."},
    {kErrorDeviceNotConnected, "The device is not connected."},
    {kErrorTimeout, "This operation returned because the timeout period expired."},
    {kErrorInvalidPrinterName, "The printer name is invalid."},
};

}  // namespace

// The view points at a string literal, so it stays valid for the life of the program. The order of
// the table does not matter, since the search compares codes one by one.
std::optional<std::string_view> system_message(std::uint32_t code) {
  for (const Message& message : kMessages)
    if (message.code == code) return message.text;
  return std::nullopt;
}

std::uint32_t hresult_from_code(std::uint32_t code) {
  // Values that already are HRESULTs (the top bit set) pass unchanged, as the
  // system's own conversion leaves them.
  if (code == 0 || (code & 0x80000000u) != 0) return code;
  // 1801 is 0x0709 and becomes 0x80070709. Higher bits are dropped, so 0x12345 becomes 0x80072345.
  return (code & 0xFFFFu) | 0x80070000u;
}

// Looks up the code as given, without undoing an HRESULT: 5 finds its message, but 0x80070005
// prints "Unknown error (os error 2147942405)".
std::string code_form(SystemError error) {
  auto message = system_message(error.code);
  return fmt::format("{} (os error {})", message ? *message : std::string_view("Unknown error"), error.code);
}

std::string hresult_form(SystemError error) {
  // Converted first, so 5 and 0x80070005 give the same text.
  const std::uint32_t hresult = hresult_from_code(error.code);
  // A message is known only for the system's own facility (or for 0).
  std::optional<std::string_view> message;
  if (hresult == 0) {
    message = system_message(0);
  } else if ((hresult & 0xFFFF0000u) == 0x80070000u) {
    // The low half is the plain code again, so 0x80070005 looks up 5. A value such as 0x80004005
    // has another high half and prints as the number alone.
    message = system_message(hresult & 0xFFFFu);
  }
  if (!message) return fmt::format("0x{:08X}", hresult);
  return fmt::format("{} (0x{:08X})", *message, hresult);
}

// Several errno values share one number, so the exact cause cannot be recovered from the result; a
// caller that needs it must log the errno first.
SystemError system_error_from_errno(int errnum) {
  switch (errnum) {
    case 0: return {kErrorSuccess};
    case ENOENT: return {kErrorFileNotFound};
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return {kErrorPathNotFound};
    case EACCES:
    case EPERM:
    case EBUSY:
    case EISDIR: return {kErrorAccessDenied};
    case EBADF: return {kErrorInvalidHandle};
    case ENOMEM:
    case EAGAIN: return {kErrorNotEnoughMemory};
    case EROFS: return {kErrorWriteProtect};
    case EINVAL: return {kErrorInvalidParameter};
    case ENOTTY:
    case ENOSYS:
    case EOPNOTSUPP: return {kErrorInvalidFunction};
    case EPIPE: return {kErrorBrokenPipe};
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return {kErrorDiskFull};
    case EIO: return {kErrorIoDevice};
    case ENXIO:
    case ENODEV: return {kErrorDeviceNotConnected};
    case ETIMEDOUT: return {kErrorTimeout};
    // An errno not listed above still gives a failure code, never kErrorSuccess.
    default: return {kErrorGenFailure};
  }
}

}  // namespace tavolin::platform
