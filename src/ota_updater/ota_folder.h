#pragma once
// The OTA folder: the web-bundle cache the interface keeps under the
// application's cache folder, and the only place the web-bundle commands read
// or write. The native side gives no file name in it a meaning and never
// deletes what the interface put there.
//
// A path names a file in the folder when, after canonicalising its parent,
// that parent is the folder or lies below it. The file itself is opened by
// descriptor from the folder downwards, following no symbolic link on the
// way or at the end, so a link planted in the folder after the check cannot
// lead a read or a write out of it.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::ota {

// The application's cache folder (cache folder plus identifier), as the
// platform's path facility gives it, or the facility's error text.
using CacheDirResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

// The cache folder joined with "ota", created with its missing parents.
// Fails with "Failed to resolve cache dir: {}" or "Failed to create OTA dir: {}".
std::expected<std::filesystem::path, std::string> ota_dir(const CacheDirResolver& cache_dir);

inline constexpr std::string_view kNulInPath = "OTA path must not contain a NUL character";
inline constexpr std::string_view kNotARegularFile = "not a regular file";

// A checked file path inside the OTA folder.
struct OtaPath {
  std::filesystem::path folder;    // the canonical OTA folder
  std::vector<std::string> below;  // folders from `folder` down to the file's parent
  std::string name;                // the file's own name, never "." or ".."

  std::filesystem::path full() const;
};

// Checks `path` (either "/" or "\" separates components), in this order:
// "OTA path must not contain a NUL character" and "OTA path must not contain
// '..'" (both before the folder is touched), the texts
// of `ota_dir`, "Failed to resolve OTA dir: {}", "OTA path has no file name",
// "Invalid OTA path: {}" when the parent cannot be canonicalised (a bare name,
// a missing subfolder), "OTA path is outside the OTA cache". The file need
// not exist.
std::expected<OtaPath, std::string> resolve_ota_path(const CacheDirResolver& cache_dir,
                                                     std::string_view path);

// True when an entry of that name exists (a link counts as itself, whatever it
// points at); false when it does not or cannot be looked at.
bool ota_entry_exists(const OtaPath& path);

// The file's bytes when they are valid UTF-8; otherwise the system's error
// text, "not a regular file" (a FIFO, a device or a folder, refused without
// waiting on it), or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_ota_file(const OtaPath& path);

// Creates or truncates the file and writes `content` in full. Fails with the
// system's error text, or "not a regular file" for anything else already of
// that name; a write that fails part-way may leave the file short.
std::expected<void, std::string> write_ota_file(const OtaPath& path, std::string_view content);

// A download on its way to `path`: the bytes go to a fresh hidden file beside
// the destination, which takes the destination's place only on `commit`.
// Dropped without a commit, the partial file is removed and the destination
// is as it was. Errors are the system's texts.
class OtaDownloadFile {
 public:
  static std::expected<OtaDownloadFile, std::string> create(const OtaPath& path);
  OtaDownloadFile(OtaDownloadFile&& other) noexcept;
  OtaDownloadFile& operator=(OtaDownloadFile&&) = delete;
  ~OtaDownloadFile();

  std::expected<void, std::string> write(std::string_view bytes);
  // Flushes to disk and renames over the destination.
  std::expected<void, std::string> commit();

 private:
  OtaDownloadFile(int dir_fd, int file_fd, std::string temp_name, std::string name);
  void discard();

  int dir_fd_ = -1;
  int file_fd_ = -1;
  std::string temp_name_;
  std::string name_;
  bool committed_ = false;
};

}  // namespace tavolin::ota
