/*
 * Reads a small JSON file whole and parses it, keeping an absent file apart from a broken one. A
 * missing path gives an empty optional, an I/O failure gives unreadable with its errno, and
 * oversized or unparsable content gives malformed.
 */
#include "platform/os/settings_file.h"

#include "common/json_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace tavolin::platform {

std::expected<std::optional<Json>, SettingsFileError> read_settings_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Json>();
    return std::unexpected(SettingsFileError{SettingsFileFault::unreadable, errno, path.string()});
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(SettingsFileError{SettingsFileFault::unreadable, err, path.string()});
    }
    if (n == 0) break;
    // Checked before the append, so text never grows past the limit: a file of exactly 262144
    // bytes passes, one byte more is refused.
    if (text.size() + static_cast<std::size_t>(n) > kMaxSettingsFileBytes) {
      ::close(fd);
      return std::unexpected(SettingsFileError{SettingsFileFault::malformed, EFBIG,
                                               path.string() + " is larger than the limit"});
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto value = parse_json(text);
  if (!value) {
    return std::unexpected(
        SettingsFileError{SettingsFileFault::malformed, 0, path.string() + ": " + value.error().describe()});
  }
  return std::optional<Json>(std::move(*value));
}

}  // namespace tavolin::platform
