/*
 * Installs one signed camera package. install_camera_host takes the in-progress flag, checks both
 * records and works out the paths, then awaits two stages: unpack_package downloads, verifies and
 * unpacks, and run_installer_enrolled writes the enrolment file, runs the installer and removes
 * the file again. The order matters, because the second stage needs the root folder and the
 * executable that the first leaves behind. Both work on references into the outer coroutine's
 * frame, and a failure travels back as one text.
 */
#include "cctv_install/host_install.h"

#include "cctv_install/package_extraction.h"
#include "common/hex.h"
#include "common/ids.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "platform/os/paths.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <memory>

namespace tavolin::cctv_install {

// The default flag of an InstallContext. Calls exclude one another only when their contexts point
// to the same flag.
std::atomic<bool> INSTALL_IN_PROGRESS{false};

namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<void, std::string>;

constexpr std::string_view kAlreadyRunning = "Camera software installation is already running.";
constexpr std::string_view kNoLocalAppData = "Cannot locate local app data";
constexpr std::string_view kDownloadFailed = "Camera package download failed";
constexpr std::string_view kDownloadRejected = "Camera package download was rejected";
constexpr std::string_view kCannotSave = "Cannot save camera package";
constexpr std::string_view kExceedsSize = "Camera package exceeds its signed size";
constexpr std::string_view kInterrupted = "Camera package download interrupted";
constexpr std::string_view kVerificationFailed = "Camera package size or SHA-256 verification failed";
constexpr std::string_view kCannotResolveRoot = "Cannot resolve camera package directory";
constexpr std::string_view kCannotResolvePrevious = "Cannot resolve previous camera package";
constexpr std::string_view kUnsafePrevious = "Unsafe previous camera package directory";
constexpr std::string_view kCannotInspect = "Cannot inspect camera package";
constexpr std::string_view kCannotReplace = "Cannot replace previous camera package";
constexpr std::string_view kExtractionFailed = "Camera package extraction failed";
constexpr std::string_view kCannotCreateEnrolment = "Cannot create camera enrolment file";
constexpr std::string_view kCannotWriteEnrolment = "Cannot write camera enrolment file";
constexpr std::string_view kInstallerFailed = "Camera installer failed";
constexpr std::string_view kCannotRemoveEnrolment = "Cannot remove the camera enrolment file.";
constexpr std::string_view kSetupFailed =
    "Camera software setup failed. Check the camera host logs and try again.";
constexpr std::string_view kNeedsApproval =
    "Camera software installation needs Windows administrator approval.";
constexpr std::string_view kApprovalCancelled = "Windows administrator approval was cancelled.";
constexpr std::string_view kCannotLaunch = "Windows could not launch the camera installer.";
constexpr std::string_view kCannotReadResult = "Windows could not read the camera installer result.";

// Clears the flag on every way out of the installation, the coroutine's
// destruction before its end included.
struct InProgressRelease {
  std::atomic<bool>* flag;
  ~InProgressRelease() { flag->store(false); }
};

// A write may take only part of the bytes: with 100 to send and 60 taken, the next call starts at
// offset 60. Zero written counts as failure, so the loop cannot spin, and empty input succeeds
// without a call.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// GET the archive into `archive`, hashing as it goes; the size and digest
// are compared once the body has ended.
Outcome download_camera_package(const ota::HttpClientOptions& http, const PackageManifest& manifest,
                                const fs::path& archive) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return fail(kCannotSave);
  int fd = -1;
  bool open_failed = false;
  // Run at the first chunk rather than up front, so an exchange that fails before any chunk leaves
  // an earlier archive of this version as it was.
  auto open_archive = [&] {
    fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    open_failed = fd < 0;
    return !open_failed;
  };
  std::uint64_t total = 0;
  // The size is checked before hashing and writing: with 1000 signed and 900 counted, a chunk of
  // 101 is refused whole and none of it reaches the disk.
  auto sink = [&](std::string_view chunk) -> std::expected<void, std::string> {
    if (fd < 0 && !open_archive()) return fail(kCannotSave);
    // `total` never passes the signed size, so the subtraction cannot wrap.
    if (chunk.size() > manifest.size - total) return fail(kExceedsSize);
    total += chunk.size();
    if (EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size()) != 1) return fail(kCannotSave);
    if (!write_all(fd, chunk)) return fail(kCannotSave);
    return {};
  };
  auto response = ota::http_get_detailed(manifest.url, http, sink);
  if (!response) {
    if (fd >= 0) ::close(fd);
    // Each stage needs a case that returns, since leaving the switch would carry on as if the
    // download had succeeded. A partial archive stays until the next download of this version
    // truncates it.
    switch (response.error().stage) {
      case ota::HttpFailure::Stage::no_answer: return fail(kDownloadFailed);
      case ota::HttpFailure::Stage::status: return fail(kDownloadRejected);
      case ota::HttpFailure::Stage::body: return fail(kInterrupted);
      case ota::HttpFailure::Stage::sink: return std::unexpected(std::move(response.error().text));
    }
  }
  // An empty body still leaves an (empty) archive behind, as any answer does.
  if (fd < 0 && !open_archive()) return fail(kCannotSave);
  if (::close(fd) != 0) return fail(kCannotSave);
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), value, &length) != 1) return fail(kCannotSave);
  // The sink already stops a body that is too long, so the size test here catches one that ended
  // early. The digest is compared as text, so letter case counts.
  if (total != manifest.size || hex_encode({value, length}) != manifest.sha256)
    return fail(kVerificationFailed);
  return {};
}

// True when `inner` lies strictly inside `outer`, component by component.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  // /a/b/c lies inside /a/b because a component is left over once the outer path is used up; /a/b
  // itself leaves none, and /a/bc fails at its last component although the text shares the prefix.
  // Links and dots are not resolved here, so both paths must be canonical.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// Clears what an earlier installation of this version left. stat follows links, so a dangling link
// counts as nothing there; mkdir in make_package_dir then refuses it, as the name is taken.
Outcome remove_previous_package(const fs::path& root, const fs::path& package_dir) {
  struct stat st {};
  if (::stat(package_dir.c_str(), &st) != 0) return {};  // nothing there
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(kCannotResolveRoot);
  const fs::path canonical_dir = fs::canonical(package_dir, ec);
  if (ec) return fail(kCannotResolvePrevious);
  if (!strictly_inside(canonical_dir, canonical_root)) return fail(kUnsafePrevious);
  // The canonical path has already followed any link, so a link to another folder inside the root
  // passes the test above. lstat looks at the name itself and catches that before remove_all runs.
  if (::lstat(package_dir.c_str(), &st) != 0) return fail(kCannotInspect);
  if (S_ISLNK(st.st_mode)) return fail(kUnsafePrevious);
  fs::remove_all(package_dir, ec);
  if (ec) return fail(kCannotReplace);
  return {};
}

// mkdir fails when the name exists, so unpacking starts in a new, empty folder. It makes one level
// only; the root must already be there.
Outcome make_package_dir(const fs::path& package_dir) {
  if (::mkdir(package_dir.c_str(), 0700) != 0) return fail(kCannotCreateDir);
  return {};
}

// The file is new (never a leftover or a planted link) and readable by its
// owner only, since it carries the enrolment code. `created` tells whether a
// file of ours now stands at `path`.
Outcome write_enrolment_file(const fs::path& path, const Enrolment& enrolment, bool& created) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Set before encoding or writing can fail, so the caller removes the file even when its contents
  // went wrong.
  created = fd >= 0;
  if (fd < 0) return fail(kCannotCreateEnrolment);
  auto json = write_enrolment_json(enrolment);
  if (!json) {
    ::close(fd);
    return std::unexpected(std::move(json.error()));
  }
  const bool written = write_all(fd, *json);
  // close stands first so that it runs even after a failed write; the other way round, the short
  // circuit would leave the descriptor open.
  if (::close(fd) != 0 || !written) return fail(kCannotWriteEnrolment);
  return {};
}

Outcome remove_enrolment_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(kCannotRemoveEnrolment);
  return {};
}

}  // namespace

ota::HttpClientOptions InstallContext::camera_download_options() {
  ota::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(600);
  // check_install_request compares only the manifest's own URL with the release host; a followed
  // redirect could lead to a host that was not checked.
  options.follow_redirects = false;
  return options;
}

InstallContext current_install_context(std::string public_key_hex) {
  InstallContext context;
  context.public_key_hex = std::move(public_key_hex);
  context.local_app_data = [] { return platform::local_app_data_dir_from_env(); };
  context.run_installer = [](const fs::path& executable, const std::vector<std::string>& args) {
    return platform::run_elevated(platform::elevation_launcher_from_env(), executable, args);
  };
  return context;
}

std::expected<void, std::string> installer_outcome(std::uint32_t exit_code) {
  switch (exit_code) {
    case 0: return {};
    case 1: return fail(kSetupFailed);
    case 2: return fail(kNeedsApproval);
    case 1223:
    // 1223 is 4 * 256 + 199, hence the low byte 199. An installer that really exits with 199 is
    // reported as a cancelled approval too.
    case 1223 & 0xFF: return fail(kApprovalCancelled);
    default:
      return std::unexpected("Camera software installation failed (exit code " + std::to_string(exit_code) +
                             ").");
  }
}

std::expected<void, std::string> run_camera_installer(const InstallerRunner& runner,
                                                      const fs::path& executable,
                                                      const fs::path& enrolment_file) {
  auto exit_code = runner(executable, {"--install", "--enrol-file", enrolment_file.string()});
  if (!exit_code) {
    // Each ElevationError needs a case that returns, because leaving the switch would read an exit
    // code from a result that holds none.
    switch (exit_code.error()) {
      case platform::ElevationError::cannot_launch: return fail(kCannotLaunch);
      case platform::ElevationError::cannot_read_result: return fail(kCannotReadResult);
    }
  }
  return installer_outcome(*exit_code);
}

namespace {

// The package may come only from the release host and must carry the
// release key's signature; the enrolment must be whole.
Outcome check_install_request(const InstallContext& context, const PackageManifest& manifest,
                              const Enrolment& enrolment) {
  // The first check to fail supplies the text. All of them come before install_camera_host builds
  // paths from manifest.version.
  if (auto allowed = is_allowed_package_url(manifest.url, context.release_host); !allowed) return allowed;
  auto key = decode_hex(context.public_key_hex);
  RETURN_IF_ERROR(key);
  if (auto verified = verify_package_manifest(manifest, *key); !verified) return verified;
  return validate_enrolment(enrolment);
}

// Where one version of the package goes, under the user's local app data.
struct PackagePlace {
  fs::path root;
  fs::path archive;
  fs::path package_dir;
};

// The package downloaded, any earlier one removed, and this one unpacked.
// The coroutine waits for each job, so the captured references outlive it.
boost::asio::awaitable<Outcome> unpack_package(const InstallContext& context, const PackageManifest& manifest,
                                               const PackagePlace& place) {
  // The earlier package is removed only after the new archive has been verified, so a failed
  // download leaves it in place. When unpacking fails later, the folder stays incomplete until the
  // next installation of this version clears it.
  auto prepare = [&]() -> Outcome {
    std::error_code ec;
    fs::create_directories(place.root, ec);
    if (ec) return fail(kCannotCreateDir);
    if (auto downloaded = download_camera_package(context.http, manifest, place.archive); !downloaded)
      return downloaded;
    if (auto removed = remove_previous_package(place.root, place.package_dir); !removed) return removed;
    return make_package_dir(place.package_dir);
  };
  if (auto prepared = co_await run_blocking(BlockingWork::transfers, prepare); !prepared) co_return prepared;

  auto extract = [&] { return extract_camera_package(place.archive, place.package_dir); };
  Outcome extracted;
  try {
    extracted = co_await run_blocking(BlockingWork::files, extract);
  } catch (...) {
    extracted = fail(kExtractionFailed);
  }
  co_return extracted;
}

// The unpacked installer run with an enrolment file that is removed again
// afterwards, whatever happened, once it was made. A file that could not be
// made exclusively is not ours to remove.
boost::asio::awaitable<Outcome> run_installer_enrolled(const InstallContext& context,
                                                       const Enrolment& enrolment,
                                                       const PackagePlace& place) {
  // The fresh UUID keeps the exclusive open from meeting a file left by an interrupted run. The
  // root exists by now, as unpack_package created it.
  const fs::path enrolment_file = place.root / ("enrol-" + uuid_v4() + ".json");
  bool created = false;
  auto install = [&]() -> Outcome {
    auto written = write_enrolment_file(enrolment_file, enrolment, created);
    if (!written) return written;
    try {
      return run_camera_installer(context.run_installer, place.package_dir / kCameraHostExecutable,
                                  enrolment_file);
    } catch (...) {
      return fail(kInstallerFailed);
    }
  };
  Outcome installed;
  try {
    installed = co_await run_blocking(BlockingWork::devices, install);
  } catch (...) {
    installed = fail(kInstallerFailed);
  }
  if (!created) co_return installed;
  // The removal stands after the try block because co_await is not allowed inside a catch handler.
  auto remove = [&] { return remove_enrolment_file(enrolment_file); };
  Outcome removed;
  try {
    removed = co_await run_blocking(BlockingWork::files, remove);
  } catch (...) {
    removed = fail(kCannotRemoveEnrolment);
  }
  // A failed removal outranks the installer's result, even a success, because the enrolment code
  // may then still be on the disk.
  if (!removed) co_return removed;
  co_return installed;
}

}  // namespace

// The arguments are taken by value so that this coroutine's frame owns them; the inner coroutines
// hold references and are awaited to their end here.
boost::asio::awaitable<std::expected<void, std::string>> install_camera_host(InstallContext context,
                                                                             PackageManifest manifest,
                                                                             Enrolment enrolment) {
  // exchange tests and sets in one step, so of two simultaneous calls only one sees false. The
  // release object is made after this return, so a refused call does not clear the flag of the
  // running one.
  if (context.in_progress->exchange(true)) co_return fail(kAlreadyRunning);
  const InProgressRelease release{context.in_progress};
  if (auto checked = check_install_request(context, manifest, enrolment); !checked) co_return checked;

  const auto local = context.local_app_data ? context.local_app_data() : std::nullopt;
  if (!local) co_return fail(kNoLocalAppData);
  const fs::path root = *local / "Tavolin" / "cctv";
  const PackagePlace place{root, root / (manifest.version + ".zip"), root / manifest.version};
  auto unpacked = co_await unpack_package(context, manifest, place);
  CO_RETURN_IF_ERROR(unpacked);
  co_return co_await run_installer_enrolled(context, enrolment, place);
}

}  // namespace tavolin::cctv_install
