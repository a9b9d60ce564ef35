#include "platform/os_error.h"

#include <cstring>
#include <fmt/format.h>

namespace tavolin::platform {

std::string os_error_text(int errnum) {
  // strerror_r has two signatures; strerrordesc_np is thread-safe and plain.
  const char* text = strerrordesc_np(errnum);
  if (text == nullptr) return fmt::format("Unknown error {} (os error {})", errnum, errnum);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace tavolin::platform
