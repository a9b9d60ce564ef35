/*
 * Unpacks a ZIP into a folder, entry by entry, stopping at the first one it refuses.
 * extract_camera_package reads the archive through libzip and, on a second descriptor, has
 * stored_names walk the central directory for the exact names. An entry's name, type and declared
 * size are checked before write_entry creates its file, so an entry refused by those checks writes
 * nothing, while files of earlier entries stay in the folder.
 */
#include "cctv_install/package_extraction.h"

#include "common/propagate.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavolin::cctv_install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCannotOpen = "Cannot open camera package";
constexpr std::string_view kInvalidZip = "Invalid camera package ZIP";
constexpr std::string_view kCannotRead = "Cannot read camera package ZIP";
constexpr std::string_view kUnsafePath = "Camera package contains an unsafe path";
constexpr std::string_view kTooLarge = "Camera package too large";
constexpr std::string_view kBeyondCap = "Camera package expands beyond 1 GB";
constexpr std::string_view kCannotExtract = "Cannot extract camera package";
constexpr std::string_view kMissingExecutable = "Camera package is missing Tavolin.CameraHost.exe";

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // The descriptor is given up before it is closed, so the destructor does not repeat a failed
  // close. The result matters because delayed write errors can appear here.
  bool close() { return ::close(release()) == 0; }

 private:
  int fd_;
};

std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
// The bytes 50 4b 05 06 give 0x06054b50 whatever the host's byte order. The top byte is widened
// first because 0x80 or more shifted by 24 does not fit an int.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// pread leaves the file offset alone, which matters because a duplicated descriptor shares its
// offset with the one libzip reads from. Reaching the end of the file early is a failure.
bool read_at(int fd, std::uint64_t offset, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The entry names exactly as the central directory stores them, with their
// lengths: libzip hands names out as C strings, which would hide a NUL.
// Nothing when the directory cannot be walked as libzip walked it.
std::optional<std::vector<std::string>> stored_names(int fd, std::uint64_t entries) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  // The end record sits within the last 22 + 65535 bytes (its comment).
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::vector<unsigned char> tail(tail_size);
  if (!read_at(fd, file_size - tail_size, tail.data(), tail.size())) return std::nullopt;
  std::optional<std::uint64_t> end_at;
  // Searches backwards for the last end record. In a 100-byte file i runs from 78 down to 0; a
  // record at 78 must have no comment (78 + 22 + 0 = 100), one at 68 a comment of 10 bytes. A
  // signature whose comment does not end exactly at the file's end is passed over.
  for (std::uint64_t i = tail_size - 22 + 1; i-- > 0;) {
    if (le32(&tail[i]) == 0x06054b50 && i + 22 + le16(&tail[i + 20]) == tail_size) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return std::nullopt;
  const unsigned char* end = &tail[*end_at];
  std::uint64_t count = le16(end + 10);
  std::uint64_t directory_offset = le32(end + 16);
  const std::uint64_t end_offset = file_size - tail_size + *end_at;
  // A full 16-bit count or 32-bit offset marks a ZIP64 archive: the real values stand in a
  // separate record, found through the locator in the 20 bytes before the end record.
  if ((count == 0xFFFF || directory_offset == 0xFFFFFFFF) && end_offset >= 20) {
    std::array<unsigned char, 20> locator{};
    if (!read_at(fd, end_offset - 20, locator.data(), locator.size()) || le32(locator.data()) != 0x07064b50) {
      return std::nullopt;
    }
    std::array<unsigned char, 56> end64{};
    if (!read_at(fd, le64(&locator[8]), end64.data(), end64.size()) || le32(end64.data()) != 0x06064b50) {
      return std::nullopt;
    }
    count = le64(&end64[32]);
    directory_offset = le64(&end64[48]);
  }
  // The caller indexes these names with libzip's entry numbers, so both counts must agree.
  if (count != entries) return std::nullopt;
  std::vector<std::string> names;
  std::uint64_t at = directory_offset;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::array<unsigned char, 46> header{};
    if (!read_at(fd, at, header.data(), header.size()) || le32(header.data()) != 0x02014b50)
      return std::nullopt;
    const std::uint32_t name_length = le16(&header[28]);
    std::string name(name_length, '\0');
    if (!read_at(fd, at + 46, reinterpret_cast<unsigned char*>(name.data()), name.size()))
      return std::nullopt;
    names.push_back(std::move(name));
    // Steps over the fixed header and its three variable parts: a 10-byte name, 4 bytes of extra
    // data and no comment put the next header 60 bytes on.
    at += 46 + name_length + le16(&header[30]) + le16(&header[32]);
  }
  return names;
}

bool is_safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // The explicit length 3 is needed because the set starts with a NUL, which would otherwise end
  // it at once.
  if (name.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  // Compares whole components, so a..b passes and a/../b fails. A trailing slash yields an empty
  // last component, which is let through because folder entries end that way.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view component = name.substr(start, slash - start);
    if (component == "." || component == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Links and every other special file of an entry made on Unix; entries of
// other systems carry no such type.
bool is_special_file(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return true;
  if (system != ZIP_OPSYS_UNIX || attributes == 0) return false;
  // The Unix mode sits in the upper 16 bits: 0xA1FF0000 gives 0xA1FF, whose type bits 0xA000 mean
  // a symbolic link. Type bits of zero name no type and are accepted.
  const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

std::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(kCannotCreateDir);
  return {};
}

// Copies the entry's data, never more than it declared: a header that lies
// about the size fails here instead of growing the file past its share of
// the cap. libzip checks the CRC-32 as the data ends.
std::expected<void, std::string> write_entry(zip_file_t* entry, std::uint64_t declared,
                                             const fs::path& target, mode_t mode) {
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  // fchmod sets the mode exactly, since the umask can take bits from a new file and an existing
  // file keeps its old ones.
  if (out.get() < 0 || ::fchmod(out.get(), mode) != 0) return fail(kCannotExtract);
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return fail(kCannotExtract);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > declared) return fail(kCannotExtract);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t written = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return fail(kCannotExtract);
      done += static_cast<std::size_t>(written);
    }
  }
  if (total != declared) return fail(kCannotExtract);
  if (!out.close()) return fail(kCannotExtract);
  return {};
}

}  // namespace

std::expected<void, std::string> extract_camera_package(const fs::path& archive_path,
                                                        const fs::path& package_dir,
                                                        std::uint64_t max_expanded_bytes) {
  Fd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(kCannotOpen);
  // libzip takes over the first descriptor; the duplicate lets stored_names read the same open
  // file, even if the path were replaced meanwhile.
  Fd names_fd(::dup(fd.get()));
  if (names_fd.get() < 0) return fail(kCannotOpen);
  int error = 0;
  // Passed without release, so that Fd still closes it when libzip refuses the archive.
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(fd.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) return fail(kInvalidZip);
  fd.release();  // the archive owns it now
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return fail(kInvalidZip);
  auto names = stored_names(names_fd.get(), static_cast<std::uint64_t>(count));
  if (!names) return fail(kInvalidZip);

  std::uint64_t total = 0;
  bool found = false;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), i, 0));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (!entry || zip_stat_index(archive.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
      return fail(kCannotRead);
    }
    const std::string& name = (*names)[i];
    const char* libzip_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
    if (!is_safe_name(name) || is_special_file(archive.get(), i)) return fail(kUnsafePath);
    // Both readings of the directory must name the same entry.
    if (libzip_name == nullptr || name != libzip_name) return fail(kInvalidZip);

    // Tested before adding, so the sum cannot wrap. Declared sizes are enough for the cap because
    // write_entry holds each entry to its own: at a cap of 1000 with 900 counted, an entry of 200
    // is refused.
    if (stat.size > UINT64_MAX - total) return fail(kTooLarge);
    total += stat.size;
    if (total > max_expanded_bytes) return fail(kBeyondCap);

    const fs::path target = package_dir / name;
    if (name.back() == '/') {
      if (auto made = make_dirs(target); !made) return made;
      continue;
    }
    if (auto made = make_dirs(target.parent_path()); !made) return made;
    // The till runs the camera host executable; every other file is data.
    const bool executable = fs::path(name) == fs::path(kCameraHostExecutable);
    if (auto written = write_entry(entry.get(), stat.size, target, executable ? 0700 : 0600); !written)
      return written;
    if (executable) found = true;
  }
  // Known only after the last entry, so the other files are already on disk when this fails. A
  // copy in a subfolder does not count.
  if (!found) return fail(kMissingExecutable);
  return {};
}

}  // namespace tavolin::cctv_install
