#include "ota_updater/ota_folder.h"

#include "common/ids.h"
#include "common/os_error.h"
#include "common/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace tavolin::ota {
namespace fs = std::filesystem;
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The file's parent folder, walked from the OTA folder one component at a
// time without following links.
std::expected<Fd, std::string> open_parent(const OtaPath& path) {
  Fd dir(::open(path.folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(os_error_text(errno));
  for (const std::string& component : path.below) {
    Fd next(::openat(dir.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(os_error_text(errno));
    dir = std::move(next);
  }
  return dir;
}

// Opens `name` below `dir` without waiting on it: a FIFO or a device placed in
// the folder would otherwise hold the calling thread for as long as nobody
// is at its other end. Only a regular file is kept, and then reads and
// writes block as usual.
std::expected<Fd, std::string> open_regular(int dir, const std::string& name, int flags, mode_t mode = 0) {
  Fd file(::openat(dir, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotARegularFile));
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return file;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

fs::path OtaPath::full() const {
  fs::path out = folder;
  for (const std::string& component : below) out /= component;
  return out / name;
}

std::expected<fs::path, std::string> ota_dir(const CacheDirResolver& cache_dir) {
  auto base = cache_dir();
  if (!base) return std::unexpected("Failed to resolve cache dir: " + base.error());
  fs::path dir = *base / "ota";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create OTA dir: " + os_error_text(ec));
  return dir;
}

std::expected<OtaPath, std::string> resolve_ota_path(const CacheDirResolver& cache_dir,
                                                     std::string_view path) {
  // The system reads a name only up to its first NUL, so such a path would
  // name another file than the one checked here.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(kNulInPath));
  }
  std::vector<std::string_view> components;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      components.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view component : components) {
    if (component == "..") return std::unexpected(std::string("OTA path must not contain '..'"));
  }

  auto dir = ota_dir(cache_dir);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::path folder = fs::canonical(*dir, ec);
  if (ec) return std::unexpected("Failed to resolve OTA dir: " + os_error_text(ec));

  // Trailing separators name the component before them, as "a/b/" names "b".
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  std::size_t cut = end;
  while (cut > 0 && !is_separator(path[cut - 1])) --cut;
  std::string_view name = path.substr(cut, end - cut);
  if (name.empty() || name == ".") return std::unexpected(std::string("OTA path has no file name"));

  std::string_view parent_text = path.substr(0, cut);
  // The separator before the name belongs to neither, except at the root.
  if (parent_text.size() > 1 && is_separator(parent_text.back())) parent_text.remove_suffix(1);
  std::string parent_native(parent_text);
  for (char& c : parent_native) {
    if (c == '\\') c = '/';
  }
  fs::path parent;
  if (parent_native.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    parent = fs::canonical(parent_native, ec);
  }
  if (ec) return std::unexpected("Invalid OTA path: " + os_error_text(ec));

  auto folder_it = folder.begin();
  auto parent_it = parent.begin();
  for (; folder_it != folder.end(); ++folder_it, ++parent_it) {
    if (parent_it == parent.end() || *parent_it != *folder_it) {
      return std::unexpected(std::string("OTA path is outside the OTA cache"));
    }
  }
  OtaPath out{folder, {}, std::string(name)};
  for (; parent_it != parent.end(); ++parent_it) out.below.push_back(parent_it->string());
  return out;
}

bool ota_entry_exists(const OtaPath& path) {
  auto dir = open_parent(path);
  if (!dir) return false;
  struct stat info {};
  return ::fstatat(dir->get(), path.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<std::string, std::string> read_ota_file(const OtaPath& path) {
  auto dir = open_parent(path);
  if (!dir) return std::unexpected(dir.error());
  auto file = open_regular(dir->get(), path.name, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

std::expected<void, std::string> write_ota_file(const OtaPath& path, std::string_view content) {
  auto dir = open_parent(path);
  if (!dir) return std::unexpected(dir.error());
  // Truncated only once it is known to be a regular file: O_TRUNC at the
  // open would empty it before the check.
  auto file = open_regular(dir->get(), path.name, O_WRONLY | O_CREAT, 0666);
  if (!file) return std::unexpected(file.error());
  if (::ftruncate(file->get(), 0) != 0) return std::unexpected(os_error_text(errno));
  return write_all(file->get(), content);
}

std::expected<OtaDownloadFile, std::string> OtaDownloadFile::create(const OtaPath& path) {
  auto dir = open_parent(path);
  if (!dir) return std::unexpected(dir.error());
  // A fixed-length name of our own, so a destination name near the length
  // limit still has a temporary beside it.
  std::string temp_name = ".ota-download-" + uuid_v4() + ".part";
  int file =
      ::openat(dir->get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file < 0) return std::unexpected(os_error_text(errno));
  return OtaDownloadFile(dir->release(), file, std::move(temp_name), path.name);
}

OtaDownloadFile::OtaDownloadFile(int dir_fd, int file_fd, std::string temp_name, std::string name)
    : dir_fd_(dir_fd), file_fd_(file_fd), temp_name_(std::move(temp_name)), name_(std::move(name)) {}

OtaDownloadFile::OtaDownloadFile(OtaDownloadFile&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      file_fd_(std::exchange(other.file_fd_, -1)),
      temp_name_(std::move(other.temp_name_)),
      name_(std::move(other.name_)),
      committed_(std::exchange(other.committed_, true)) {}

OtaDownloadFile::~OtaDownloadFile() { discard(); }

void OtaDownloadFile::discard() {
  if (file_fd_ >= 0) ::close(std::exchange(file_fd_, -1));
  if (dir_fd_ >= 0) {
    if (!committed_) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    ::close(std::exchange(dir_fd_, -1));
  }
}

std::expected<void, std::string> OtaDownloadFile::write(std::string_view bytes) {
  return write_all(file_fd_, bytes);
}

std::expected<void, std::string> OtaDownloadFile::commit() {
  if (::fsync(file_fd_) != 0) return std::unexpected(os_error_text(errno));
  if (::close(std::exchange(file_fd_, -1)) != 0) return std::unexpected(os_error_text(errno));
  // rename replaces a link at the destination with the file itself; it never
  // writes through it.
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  committed_ = true;
  return {};
}

}  // namespace tavolin::ota
