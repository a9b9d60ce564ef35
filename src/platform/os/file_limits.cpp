/*
 * Reads and raises the process's soft limit on open descriptors and derives client and database
 * caps from a given limit.
 */
#include "platform/os/file_limits.h"

#include <sys/resource.h>
#include <algorithm>
#include <cstdint>
#include <fstream>

namespace tavolin::platform {
namespace {

// The most a process may ask for when its hard limit is unlimited.
rlim_t kernel_ceiling() {
  // If the file is missing or does not hold a positive number, 1048576 is used.
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t value = 0;
  if (in >> value && value > 0) return value;
  return 1024 * 1024;
}

}  // namespace

std::optional<std::size_t> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t bridge_client_cap(std::optional<std::size_t> descriptors) {
  // 256 descriptors give 16 clients and 1024 give 64. An unknown limit becomes SIZE_MAX, which the
  // clamp brings down to 64.
  return std::clamp<std::size_t>(descriptors.value_or(SIZE_MAX) / 16, 4, 64);
}

std::size_t page_database_cap(std::optional<std::size_t> descriptors) {
  // 256 descriptors give 4 databases, 1024 give 16.
  return std::clamp<std::size_t>(descriptors.value_or(SIZE_MAX) / 64, 2, 32);
}

std::optional<std::size_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kernel_ceiling() : limit.rlim_max;
  // The limit is only ever raised; an unlimited soft limit is left alone.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);  // a refusal leaves the old limit
  }
  return open_file_limit();
}

}  // namespace tavolin::platform
