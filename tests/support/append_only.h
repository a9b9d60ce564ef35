#pragma once
// Makes a folder append-only for as long as the object lives: files can be
// made and written there, but not renamed or removed. Needs root and a file
// system that keeps the flag (ext4, xfs, btrfs).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tavolin::testing {

class AppendOnly {
 public:
  explicit AppendOnly(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    flags |= FS_APPEND_FL;
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) error_ = std::strerror(errno);
  }
  ~AppendOnly() {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_APPEND_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Why the folder could not be made append-only, or empty.
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string error_;
};

}  // namespace tavolin::testing
