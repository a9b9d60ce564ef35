#pragma once
// The one way an operating-system failure reads in a reply: its message and
// its number, "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace tavolin {

inline std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// The same for an errno value.
inline std::string os_error_text(int errnum) {
  return os_error_text(std::error_code(errnum, std::generic_category()));
}

}  // namespace tavolin
