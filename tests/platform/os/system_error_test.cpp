/*
 * Pins how a system error number is written as text and how Linux errno values become such
 * numbers. One form ends in the decimal number, the other in an HRESULT, and the two differ when
 * no message is known.
 */
#include "platform/os/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavolin::platform {
namespace {

TEST(SystemError, BothFormsOfAnError) {
  struct Case {
    std::uint32_t code;
    const char* code_text;
    const char* hresult_text;
  };
  // 1801 is 0x709, so its HRESULT is 0x80070000 + 0x709 = 0x80070709. Zero stays 0x00000000, and
  // 0x80004005, already an HRESULT, passes through unchanged.
  const Case cases[] = {
      {0, "The operation completed successfully. (os error 0)",
       "The operation completed successfully. (0x00000000)"},
      {5, "Access is denied. (os error 5)", "Access is denied. (0x80070005)"},
      {1801, "The printer name is invalid. (os error 1801)", "The printer name is invalid. (0x80070709)"},
      {222, "The file type being saved or retrieved has been blocked. (os error 222)",
       "The file type being saved or retrieved has been blocked. (0x800700DE)"},
      // Only the low 16 bits reach the HRESULT, which then names another error.
      {0x10005, "Unknown error (os error 65541)", "Access is denied. (0x80070005)"},
      {4242, "Unknown error (os error 4242)", "0x80071092"},
      {0x80004005, "Unknown error (os error 2147500037)", "0x80004005"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_form({c.code}), c.code_text) << c.code;
    EXPECT_EQ(hresult_form({c.code}), c.hresult_text) << c.code;
  }
}

TEST(SystemError, LinuxFailuresReadAsTheTillPcsNumbers) {
  // The mapping is many to one: EACCES and EBUSY both read as access denied, so the errno cannot
  // be recovered from the code.
  const std::pair<int, std::uint32_t> cases[] = {
      {ENOENT, kErrorFileNotFound},    {EACCES, kErrorAccessDenied}, {EBUSY, kErrorAccessDenied},
      {ENOTTY, kErrorInvalidFunction}, {EIO, kErrorIoDevice},        {ENXIO, kErrorDeviceNotConnected},
      {EPIPE, kErrorBrokenPipe},       {ENOSPC, kErrorDiskFull},     {EAGAIN, kErrorNotEnoughMemory},
      {EHOSTDOWN, kErrorGenFailure},
  };
  for (const auto& [errnum, code] : cases) EXPECT_EQ(system_error_from_errno(errnum).code, code) << errnum;
}

}  // namespace
}  // namespace tavolin::platform
