/*
 * Replaces the running process with a new run of its own executable.
 */
#include "platform/os/process_restart.h"

#include "common/os_error.h"

#include <unistd.h>
#include <cerrno>
#include <climits>

namespace tavolin::platform {

// The executable's path becomes argv[0], so args must not include the program name.
std::expected<void, std::string> exec_self(const std::vector<std::string>& args) {
  char exe[PATH_MAX] = {};
  // readlink adds no terminating zero; the spare byte of the zeroed buffer supplies it.
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return std::unexpected(os_error_text(errno));
  std::vector<char*> argv;
  argv.push_back(exe);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Descriptors are marked close-on-exec, not closed, so they stay open if execv fails.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  ::execv(exe, argv.data());
  return std::unexpected(os_error_text(errno));
}

}  // namespace tavolin::platform
