#pragma once
// Installing (or reinstalling) the camera host from its signed package.
//
// Under the package root ({local application data}/Tavolin/cctv):
//   {version}.zip          the downloaded archive; created or truncated by each
//                          download, never removed
//   {version}/             the package folder, mode 0700: removed (after the
//                          checks below) and made anew before each unpacking,
//                          never removed afterwards
//   enrol-{uuid}.json      the enrolment for the installer; created exclusively
//                          with mode 0600 just before the installer starts and
//                          removed as soon as it has ended
// `version` is safe as one file name because of the manifest's character rule.
//
// Nothing is downloaded or touched until both records pass their checks. The
// archive is streamed to disk through a running SHA-256 and cut off as soon as
// it passes the signed size; it is unpacked only when its size and digest are
// the signed ones. A previous package folder is removed only when it resolves
// inside the package root, is not the root and is not itself a link.
//
// Any validly signed manifest installs, an older version's included: the
// signature says the maker published the package, not that it is the newest.
#include "cctv_install/package_manifest.h"
#include "ota_updater/http_get.h"
#include "ota_updater/release_host.h"
#include "platform/os/elevated_process.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavolin::cctv_install {

// True exactly while an installation runs in this process.
extern std::atomic<bool> INSTALL_IN_PROGRESS;

// Starts the installer with administrator rights and waits for it: its exit
// code, or why it could not be started or read.
using InstallerRunner = std::function<std::expected<std::uint32_t, platform::ElevationError>(
    const std::filesystem::path& executable, const std::vector<std::string>& args)>;

struct InstallContext {
  std::string release_host = std::string(ota::RELEASE_HOST);
  // CAMERA_PACKAGE_PUBLIC_KEY: the uncompressed P-256 point in hexadecimal.
  std::string public_key_hex;
  // The local application data folder; nullopt when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> local_app_data;
  // No redirects; 10 s to connect, 600 s for the whole exchange.
  ota::HttpClientOptions http = camera_download_options();
  InstallerRunner run_installer;
  std::atomic<bool>* in_progress = &INSTALL_IN_PROGRESS;

  static ota::HttpClientOptions camera_download_options();
};

// The till's context: the built-in key, this machine's folder, the elevation
// launcher of the setting.
InstallContext current_install_context(std::string public_key_hex);

// The installer's outcome for its exit code: nothing for 0, else the text
// the user is shown. Only the low 8 bits of an exit status survive on Linux,
// so the cancelled approval (1223) also arrives as 199.
std::expected<void, std::string> installer_outcome(std::uint32_t exit_code);

// Starts the installer with "--install --enrol-file {path}" and maps its
// outcome. Blocking.
std::expected<void, std::string> run_camera_installer(const InstallerRunner& runner,
                                                      const std::filesystem::path& executable,
                                                      const std::filesystem::path& enrolment_file);

// The whole installation; one text on failure, returned to the page as it is.
// A second call while one runs fails at once with "Camera software
// installation is already running.".
boost::asio::awaitable<std::expected<void, std::string>> install_camera_host(InstallContext context,
                                                                             PackageManifest manifest,
                                                                             Enrolment enrolment);

}  // namespace tavolin::cctv_install
