#pragma once
// Unpacking the verified camera package (a ZIP archive) into its empty
// package folder.
//
// Entries are handled in central-directory order. Each name is read with the
// length stored for it, so a NUL inside is seen, and must be a relative path
// of plain components separated by "/": no NUL, no leading "/", no "." or
// ".." component, no backslash, no colon. Only regular files and folders are
// ever written; an entry made on Unix whose mode names a symbolic link or any
// other special file is refused. The declared uncompressed sizes, folders
// included, may add up to MAX_PACKAGE_EXPANDED_BYTES and no more, and each
// entry's data is cut off at its declared size, so an entry cannot outgrow
// what it declared. The camera host executable must stand at the top. Files
// are written with mode 0600, the executable with 0700; the modes an archive
// carries are not used.
//
// The first failure ends the unpacking; what was unpacked before it stays.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavolin::cctv_install {

inline constexpr std::uint64_t MAX_PACKAGE_EXPANDED_BYTES = std::uint64_t{1} << 30;
inline constexpr std::string_view kCameraHostExecutable = "Tavolin.CameraHost.exe";
// Also the installer's, when it cannot make the folder it extracts into.
inline constexpr std::string_view kCannotCreateDir = "Cannot create camera package directory";

// Blocking: run it on the blocking pool. Fails with one of "Cannot open
// camera package", "Invalid camera package ZIP", "Cannot read camera package
// ZIP", "Camera package contains an unsafe path", "Camera package too large",
// "Camera package expands beyond 1 GB", "Cannot create camera package
// directory", "Cannot extract camera package" or "Camera package is missing
// Tavolin.CameraHost.exe". `max_expanded_bytes` is lowered only by tests.
std::expected<void, std::string> extract_camera_package(
    const std::filesystem::path& archive, const std::filesystem::path& package_dir,
    std::uint64_t max_expanded_bytes = MAX_PACKAGE_EXPANDED_BYTES);

}  // namespace tavolin::cctv_install
