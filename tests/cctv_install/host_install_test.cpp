/*
 * Drives install_camera_host from a signed manifest to the start of the installer, against a local
 * HTTPS server and a temporary folder used as local app data. A test builds a ZIP with package(),
 * signs a manifest over its bytes, serves an archive under the manifest's path and calls
 * install(), which turns the outcome into "ok" or the error text. The fixture's installer callback
 * records what it was given while the enrolment file still exists. Tests then compare texts,
 * folders under root(), recorded calls, server requests and the in-progress flag, which must be
 * down again once a run has ended.
 */
#include "cctv_install/host_install.h"

#include "cctv_install/package_signing.h"
#include "cctv_install/package_zip.h"
#include "common/runtime.h"
#include "support/async_test.h"
#include "support/camera_host.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "updater_settings.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <future>
#include <mutex>

namespace tavolin::cctv_install {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseReply;

const Enrolment kEnrolment{"https://api.tavolin.example/v1", "0123456789abcdef0123456789ABCDEF",
                           "3b241101-e2bb-4255-8caf-4136c566a962"};
// Compared byte for byte with the file handed to the installer, so field order and the absence of
// spaces count. A change to kEnrolment has to be made here as well.
constexpr std::string_view kEnrolmentJson =
    R"({"apiUrl":"https://api.tavolin.example/v1","enrolmentCode":"0123456789abcdef0123456789ABCDEF","deviceId":"3b241101-e2bb-4255-8caf-4136c566a962"})";

// A snapshot taken while the installer would be running. Contents and modes are copied because the
// enrolment file is gone once install() returns, and a later install may replace the version's
// folder.
struct InstallerCall {
  fs::path executable;
  std::vector<std::string> args;
  std::string executable_bytes;
  std::string enrolment;
  unsigned enrolment_mode = 0;
  unsigned folder_mode = 0;
};

// Members initialise in declaration order: certificates_ must precede server_, which is started
// with them, and dir_ must precede local_, whose path lies inside it. The context points back to
// the fixture and to flag_, so an installation has to end before the fixture goes.
class HostInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_.write_ca(dir_ / "ca.pem");
    archive_ = package({{"config/", ""}, {"config/host.json", "{}"}, {"Tavolin.CameraHost.exe", "MZ 1.4.0"}});
  }

  // Goes through made.zip but returns the bytes, so a second call does not disturb an archive a
  // test already holds.
  std::string package(const std::vector<testing::ZipEntry>& entries) {
    testing::write_zip(dir_ / "made.zip", entries);
    return testing::read_bytes_of(dir_ / "made.zip");
  }

  // The address follows from the version: 1.4.0 has to be served as /cctv/1.4.0.zip. Size and
  // digest fit the archive passed in, so serving other bytes makes a download that must be
  // refused.
  PackageManifest manifest(const std::string& version, std::string_view archive) {
    return testing::signed_manifest(version, "https://localhost/cctv/" + version + ".zip", archive);
  }

  InstallContext context() {
    InstallContext c;
    c.release_host = "localhost";
    c.public_key_hex = std::string(config::CAMERA_PACKAGE_PUBLIC_KEY);
    c.local_app_data = [this]() -> std::optional<fs::path> { return local_; };
    c.http.ca_file = dir_ / "ca.pem";
    // Leads connections for localhost port 443 to the port the test server listens on. The
    // manifest's URL can then do without a port, as the URL rule demands;
    // RefusedRecordsTouchNothing shows 8443 refused.
    c.http.connect_to = {"localhost:443:127.0.0.1:" + std::to_string(server_->port())};
    c.run_installer = [this](const fs::path& executable, const std::vector<std::string>& args)
        -> std::expected<std::uint32_t, platform::ElevationError> {
      InstallerCall call{executable, args, testing::read_bytes_of(executable), "", 0, 0};
      struct stat st {};
      // The enrolment path is the third argument; with another count the fields keep their zero
      // values. The mask 07777 drops the file type, so a regular file of mode 0100600 is recorded
      // as 0600.
      if (args.size() == 3 && ::stat(args[2].c_str(), &st) == 0) {
        call.enrolment = testing::read_bytes_of(args[2]);
        call.enrolment_mode = st.st_mode & 07777;
      }
      if (::stat(executable.parent_path().c_str(), &st) == 0) call.folder_mode = st.st_mode & 07777;
      {
        // The lock covers the push alone. A hook that blocks, as in OneInstallationAtATime, would
        // otherwise keep installer_calls() waiting as long as it holds the installer.
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
      }
      if (during_installer_) during_installer_(call);
      return installer_result_;
    };
    c.in_progress = &flag_;
    return c;
  }

  std::string install(const PackageManifest& m, const Enrolment& e = kEnrolment) {
    return install_with(context(), m, e);
  }
  // Blocks the calling thread until the coroutine on the runtime ends. An exception escaping the
  // coroutine would be thrown again by get(), so a returned text also shows that none did.
  std::string install_with(InstallContext c, const PackageManifest& m, const Enrolment& e = kEnrolment) {
    auto result = boost::asio::co_spawn(runtime().executor(), install_camera_host(std::move(c), m, e),
                                        boost::asio::use_future)
                      .get();
    return result ? "ok" : result.error();
  }

  fs::path root() const { return *local_ / "Tavolin" / "cctv"; }
  // A missing root counts as no files, because iterating a folder that does not exist would throw.
  std::vector<fs::path> enrolment_files() const {
    std::vector<fs::path> found;
    if (!fs::exists(root())) return found;
    for (const auto& entry : fs::directory_iterator(root()))
      if (entry.path().filename().string().starts_with("enrol-")) found.push_back(entry.path());
    return found;
  }
  std::size_t installer_calls() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

  testing::TempDir dir_;
  testing::TestCertificates certificates_ = testing::make_test_certificates();
  std::unique_ptr<testing::ReleaseServer> server_ = testing::ReleaseServer::start(certificates_);
  std::optional<fs::path> local_ = dir_ / "local";
  std::string archive_;
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::vector<InstallerCall> calls_;
  // Read at the end of the callback, so a test may change it between installs.
  std::expected<std::uint32_t, platform::ElevationError> installer_result_ = 0u;
  std::function<void(const InstallerCall&)> during_installer_;
};

TEST_F(HostInstall, ASignedPackageIsDownloadedUnpackedAndInstalledWithItsEnrolment) {
  server_->serve("/cctv/1.4.0.zip", ReleaseReply::ok(archive_));
  ASSERT_EQ(install(manifest("1.4.0", archive_)), "ok");

  ASSERT_EQ(calls_.size(), 1u);
  const InstallerCall& call = calls_[0];
  EXPECT_EQ(call.executable, root() / "1.4.0" / "Tavolin.CameraHost.exe");
  EXPECT_EQ(call.executable_bytes, "MZ 1.4.0");
  ASSERT_EQ(call.args.size(), 3u);
  EXPECT_EQ(call.args[0], "--install");
  EXPECT_EQ(call.args[1], "--enrol-file");
  const fs::path enrolment(call.args[2]);
  EXPECT_EQ(enrolment.parent_path(), root());
  const std::string name = enrolment.filename().string();
  ASSERT_EQ(name.size(), std::string("enrol-.json").size() + 36) << name;
  EXPECT_TRUE(name.starts_with("enrol-") && name.ends_with(".json")) << name;
  // Skips the 6 characters of the prefix and 14 of the UUID: 8 digits, a hyphen, 4 digits and a
  // hyphen come before the version digit.
  EXPECT_EQ(name[6 + 14], '4') << "a version-4 UUID";
  EXPECT_EQ(call.enrolment, kEnrolmentJson);
  EXPECT_EQ(call.enrolment_mode, 0600u);
  EXPECT_EQ(call.folder_mode, 0700u);

  // The installer saw the enrolment file, but it must not outlast the install. The downloaded ZIP
  // and the unpacked folder do stay.
  EXPECT_TRUE(enrolment_files().empty());
  EXPECT_EQ(testing::read_bytes_of(root() / "1.4.0.zip"), archive_);
  EXPECT_EQ(testing::read_bytes_of(root() / "1.4.0" / "config" / "host.json"), "{}");
  EXPECT_FALSE(flag_.load());
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].target, "/cctv/1.4.0.zip");
}

TEST_F(HostInstall, TheInstallersOutcomeIsReportedAndTheEnrolmentAlwaysGoes) {
  server_->serve("/cctv/1.4.0.zip", ReleaseReply::ok(archive_));
  using platform::ElevationError;
  // 199 stands beside 1223 because a Unix exit status keeps eight bits: 1223 - 4 * 256 = 199. The
  // value 3221225477 is above 2147483647 and shows that codes are printed as unsigned numbers. A
  // code without a text of its own is quoted in the general message.
  const std::vector<std::pair<std::expected<std::uint32_t, ElevationError>, std::string>> cases = {
      {1u, "Camera software setup failed. Check the camera host logs and try again."},
      {2u, "Camera software installation needs Windows administrator approval."},
      {199u, "Windows administrator approval was cancelled."},
      {1223u, "Windows administrator approval was cancelled."},
      {3u, "Camera software installation failed (exit code 3)."},
      {139u, "Camera software installation failed (exit code 139)."},
      {3221225477u, "Camera software installation failed (exit code 3221225477)."},
      {std::unexpected(ElevationError::cannot_launch), "Windows could not launch the camera installer."},
      {std::unexpected(ElevationError::cannot_read_result),
       "Windows could not read the camera installer result."},
  };
  for (const auto& [result, text] : cases) {
    installer_result_ = result;
    EXPECT_EQ(install(manifest("1.4.0", archive_)), text);
    EXPECT_TRUE(enrolment_files().empty()) << text;
    EXPECT_FALSE(flag_.load());
  }
}

TEST_F(HostInstall, AnEnrolmentThatCannotBeRemovedIsReportedEvenAfterSuccess) {
  server_->serve("/cctv/1.4.0.zip", ReleaseReply::ok(archive_));
  // Puts a folder with something in it where the enrolment file was. A plain remove fails on a
  // folder that is not empty, and the installer's result of zero must not hide that.
  during_installer_ = [](const InstallerCall& call) {
    fs::remove(call.args[2]);
    fs::create_directories(fs::path(call.args[2]) / "held");
  };
  EXPECT_EQ(install(manifest("1.4.0", archive_)), "Cannot remove the camera enrolment file.");
  EXPECT_FALSE(flag_.load());
}

TEST_F(HostInstall, AnInstallerStartThatEndsAbnormallyIsReportedAndCleanedUp) {
  server_->serve("/cctv/1.4.0.zip", ReleaseReply::ok(archive_));
  auto c = context();
  // The exception must not reach the future. The caller gets a fixed text without "broken", and
  // the cleanup still removes the file and lowers the flag.
  c.run_installer = [](const fs::path&, const std::vector<std::string>&)
      -> std::expected<std::uint32_t, platform::ElevationError> { throw std::runtime_error("broken"); };
  EXPECT_EQ(install_with(std::move(c), manifest("1.4.0", archive_)), "Camera installer failed");
  EXPECT_TRUE(enrolment_files().empty());
  EXPECT_FALSE(flag_.load());
}

TEST_F(HostInstall, RefusedRecordsTouchNothing) {
  struct Case {
    std::string name;
    std::function<void(PackageManifest&, Enrolment&)> change;
    std::string expected;
  };
  // Each row alters a manifest already signed, or the enrolment. The address is not part of the
  // signed text, so its rows fail on the URL rules, whereas a size one byte larger no longer fits
  // the signature.
  const std::vector<Case> cases = {
      {"address", [](auto& m, auto&) { m.url = "https://localhost:8443/cctv/1.4.0.zip"; },
       "Camera package URL is not allowed"},
      {"no address", [](auto& m, auto&) { m.url = "cctv/1.4.0.zip"; }, "Invalid camera package URL"},
      {"runtime", [](auto& m, auto&) { m.runtime = "win-arm64"; }, "Invalid camera package manifest"},
      {"signature form", [](auto& m, auto&) { m.signature.pop_back(); },
       "Invalid camera package signature length"},
      {"signed for another size", [](auto& m, auto&) { m.size += 1; },
       "Camera package signature verification failed"},
      {"enrolment address", [](auto&, auto& e) { e.api_url = "//api"; }, "Invalid enrolment API URL"},
      {"enrolment code", [](auto&, auto& e) { e.enrolment_code = "short"; }, "Invalid camera enrolment"},
  };
  for (const Case& c : cases) {
    PackageManifest m = manifest("1.4.0", archive_);
    Enrolment e = kEnrolment;
    c.change(m, e);
    EXPECT_EQ(install(m, e), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(*local_ / "Tavolin")) << c.name;
    EXPECT_FALSE(flag_.load()) << c.name;
  }
  auto broken_key = context();
  // Five hexadecimal digits make no whole number of bytes, so the key fails to decode.
  broken_key.public_key_hex = "04abc";
  EXPECT_EQ(install_with(std::move(broken_key), manifest("1.4.0", archive_)), "Invalid hexadecimal value");

  // Left to the end because the loop's folder check dereferences local_, as root() does. The
  // install has to stop before it asks the server for anything.
  local_.reset();
  EXPECT_EQ(install(manifest("1.4.0", archive_)), "Cannot locate local app data");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(installer_calls(), 0u);
}

TEST_F(HostInstall, ADownloadThatIsNotTheSignedArchiveIsRefusedBeforeAnythingIsPlaced) {
  std::string other = archive_;
  // Same length with one bit changed, so the size check passes and the digest has to find it.
  other.back() ^= 1;
  struct Case {
    std::string name;
    ReleaseReply reply;
    std::string expected;
  };
  // The 404 and 503 replies carry the right archive as their body, so the status alone makes them
  // fail. The redirect's own body, the five bytes of "moved", is measured as if it were the
  // package.
  const std::vector<Case> cases = {
      {"longer", ReleaseReply::ok(archive_ + std::string(100000, 'x')),
       "Camera package exceeds its signed size"},
      {"shorter", ReleaseReply::ok(archive_.substr(0, archive_.size() - 1)),
       "Camera package size or SHA-256 verification failed"},
      {"empty", ReleaseReply::ok(""), "Camera package size or SHA-256 verification failed"},
      {"another digest", ReleaseReply::ok(other), "Camera package size or SHA-256 verification failed"},
      {"missing", ReleaseReply::status_of(404, "Not Found", archive_),
       "Camera package download was rejected"},
      {"server error", ReleaseReply::status_of(503, "Busy", archive_),
       "Camera package download was rejected"},
      {"redirect", ReleaseReply{302, "Found", {{"Location", "/cctv/real.zip"}}, "moved", false},
       "Camera package size or SHA-256 verification failed"},
      {"cut off", ReleaseReply::ok(archive_).cut(), "Camera package download interrupted"},
  };
  // Holds the right bytes, so following the redirect would end in a successful install and be
  // noticed.
  server_->serve("/cctv/real.zip", ReleaseReply::ok(archive_));
  for (const Case& c : cases) {
    server_->serve("/cctv/1.4.0.zip", c.reply);
    EXPECT_EQ(install(manifest("1.4.0", archive_)), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(root() / "1.4.0")) << c.name;
    EXPECT_TRUE(enrolment_files().empty()) << c.name;
    // A refused download may leave its ZIP behind, but no larger than the signed size: the 100000
    // extra bytes of the first row must not reach the disk.
    if (fs::exists(root() / "1.4.0.zip")) {
      EXPECT_LE(fs::file_size(root() / "1.4.0.zip"), archive_.size()) << c.name;
    }
  }
  EXPECT_EQ(installer_calls(), 0u);
  for (const auto& request : server_->requests())
    EXPECT_NE(request.target, "/cctv/real.zip") << "no redirect followed";

  auto nowhere = context();
  // Nothing is expected to listen on port 1. A connection that cannot be made has its own text,
  // apart from a transfer that breaks off.
  nowhere.http.connect_to = {"localhost:443:127.0.0.1:1"};
  EXPECT_EQ(install_with(std::move(nowhere), manifest("1.4.0", archive_)), "Camera package download failed");
}

// Both manifests are signed over the faulty archives themselves, so size and digest pass and the
// refusal has to come from the extraction.
TEST_F(HostInstall, ABadArchiveIsReportedWithTheExtractionsText) {
  const std::string no_host = package({{"readme.txt", "x"}});
  server_->serve("/cctv/1.4.0.zip", ReleaseReply::ok(no_host));
  EXPECT_EQ(install(manifest("1.4.0", no_host)), "Camera package is missing Tavolin.CameraHost.exe");
  const std::string climbing = package({{"../x", "x"}, {"Tavolin.CameraHost.exe", "x"}});
  server_->serve("/cctv/1.4.0.zip", ReleaseReply::ok(climbing));
  EXPECT_EQ(install(manifest("1.4.0", climbing)), "Camera package contains an unsafe path");
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_EQ(installer_calls(), 0u);
  EXPECT_TRUE(enrolment_files().empty());
}

TEST_F(HostInstall, ReinstallingReplacesOnlyThatVersionsFolderAndOlderVersionsInstallToo) {
  const std::string older = package({{"Tavolin.CameraHost.exe", "MZ 1.3.0"}});
  server_->serve("/cctv/1.4.0.zip", ReleaseReply::ok(archive_));
  server_->serve("/cctv/1.3.0.zip", ReleaseReply::ok(older));
  ASSERT_EQ(install(manifest("1.3.0", older)), "ok");
  ASSERT_EQ(install(manifest("1.4.0", archive_)), "ok");
  // Marks both folders by hand. Installing 1.4.0 again must lose its mark, since the old folder is
  // replaced, while the mark in 1.3.0 has to survive.
  std::ofstream(root() / "1.4.0" / "left-over.txt") << "x";
  std::ofstream(root() / "1.3.0" / "kept.txt") << "x";

  ASSERT_EQ(install(manifest("1.4.0", archive_)), "ok");
  EXPECT_FALSE(fs::exists(root() / "1.4.0" / "left-over.txt"));
  EXPECT_TRUE(fs::exists(root() / "1.4.0" / "Tavolin.CameraHost.exe"));
  EXPECT_TRUE(fs::exists(root() / "1.3.0" / "kept.txt"));

  // A validly signed older package is installed again on request.
  ASSERT_EQ(install(manifest("1.3.0", older)), "ok");
  EXPECT_EQ(calls_.back().executable_bytes, "MZ 1.3.0");
}

TEST_F(HostInstall, APreviousFolderThatIsALinkOrLeadsOutsideIsNeverRemoved) {
  server_->serve("/cctv/1.4.0.zip", ReleaseReply::ok(archive_));
  fs::create_directories(root() / "1.3.0");
  std::ofstream(root() / "1.3.0" / "kept.txt") << "x";
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "kept.txt") << "x";

  // A recursive delete through such a link could empty another version, a folder outside root(),
  // or root() itself with every version in it.
  for (const fs::path& target : {root() / "1.3.0", dir_ / "outside", root()}) {
    // Removes the link of the round before, not its target; in the first round there is nothing to
    // remove, which fs::remove allows.
    fs::remove(root() / "1.4.0");
    fs::create_directory_symlink(target, root() / "1.4.0");
    EXPECT_EQ(install(manifest("1.4.0", archive_)), "Unsafe previous camera package directory") << target;
    EXPECT_TRUE(fs::is_symlink(root() / "1.4.0"));
  }
  EXPECT_TRUE(fs::exists(root() / "1.3.0" / "kept.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "kept.txt"));
  EXPECT_EQ(installer_calls(), 0u);

  // A link whose target is gone is no previous package, and no folder can be
  // made in its place.
  fs::remove(root() / "1.4.0");
  fs::create_directory_symlink(dir_ / "gone", root() / "1.4.0");
  EXPECT_EQ(install(manifest("1.4.0", archive_)), "Cannot create camera package directory");
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(HostInstall, OneInstallationAtATime) {
  server_->serve("/cctv/1.4.0.zip", ReleaseReply::ok(archive_));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  // Holds the first installation inside its installer until release is set. The locals are
  // captured by reference, so that installation has to finish before the test returns.
  during_installer_ = [&](const InstallerCall&) {
    entered = true;
    released.wait();
  };
  auto first = boost::asio::co_spawn(runtime().executor(),
                                     install_camera_host(context(), manifest("1.4.0", archive_), kEnrolment),
                                     boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
  // Has to be answered while the first installer is still blocked, so a waiting installer must not
  // hold up the whole runtime.
  EXPECT_EQ(install(manifest("1.4.0", archive_)), "Camera software installation is already running.");
  EXPECT_TRUE(flag_.load()) << "the flag stays with the running installation";
  release.set_value();
  auto outcome = first.get();
  // GoogleTest evaluates the streamed text only when the check fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(flag_.load());
  during_installer_ = nullptr;
  EXPECT_EQ(install(manifest("1.4.0", archive_)), "ok");
  EXPECT_EQ(installer_calls(), 2u);
}

TEST_F(HostInstall, TheElevationLauncherRunsTheInstallerWithoutAShell) {
  server_->serve("/cctv/1.4.0.zip", ReleaseReply::ok(archive_));
  const fs::path launcher = dir_ / "fake launcher";
  // The launcher gets the executable as $1, the two options as $2 and $3 and the enrolment path as
  // $4. It writes its arguments one to a line and copies the enrolment while that exists. Status 9
  // would mean a missing executable and give another text than status 2. The stream is a
  // temporary, closed at the end of the statement and so before the script runs.
  std::ofstream(launcher) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv.txt\"\n"
                             "cat \"$4\" > \"$(dirname \"$0\")/enrolment.txt\"\n"
                             "test -f \"$1\" || exit 9\n"
                             "exit 2\n";
  fs::permissions(launcher, fs::perms::owner_all);
  auto c = context();
  c.run_installer = [&](const fs::path& executable, const std::vector<std::string>& args) {
    return platform::run_elevated(launcher.string(), executable, args);
  };
  EXPECT_EQ(install_with(std::move(c), manifest("1.4.0", archive_)),
            "Camera software installation needs Windows administrator approval.");
  const std::string argv = testing::read_bytes_of(dir_ / "argv.txt");
  EXPECT_TRUE(argv.starts_with((root() / "1.4.0" / "Tavolin.CameraHost.exe").string() +
                               "\n--install\n--enrol-file\n" + (root() / "enrol-").string()))
      << argv;
  EXPECT_EQ(testing::read_bytes_of(dir_ / "enrolment.txt"), kEnrolmentJson);
  EXPECT_TRUE(enrolment_files().empty());
}

TEST_F(HostInstall, TheUnpackedInstallerRunsThroughAPassThroughLauncher) {
  fs::create_directories(dir_ / "made");
  const std::string installer =
      testing::read_bytes_of(testing::write_camera_host_installer(dir_ / "made", 1223));
  const std::string archive = package({{"Tavolin.CameraHost.exe", installer}});
  server_->serve("/cctv/2.0.0.zip", ReleaseReply::ok(archive));
  const fs::path launcher = dir_ / "launcher";
  // exec replaces the shell with the installer, so the exit status passes through unaltered. Asked
  // for 1223, a Unix process can hand on only 199, which has to be read as the same cancellation.
  std::ofstream(launcher) << "#!/bin/sh\nexec \"$@\"\n";
  fs::permissions(launcher, fs::perms::owner_all);
  auto c = context();
  c.run_installer = [&](const fs::path& executable, const std::vector<std::string>& args) {
    return platform::run_elevated(launcher.string(), executable, args);
  };
  EXPECT_EQ(install_with(std::move(c), manifest("2.0.0", archive)),
            "Windows administrator approval was cancelled.");
  const std::string args = testing::read_bytes_of(dir_ / "made" / "installer-args.txt");
  EXPECT_TRUE(args.starts_with("--install\n--enrol-file\n" + (root() / "enrol-").string())) << args;
  EXPECT_EQ(testing::read_bytes_of(dir_ / "made" / "installer-enrolment.json"), kEnrolmentJson);
  // The ZIP entry gives no Unix mode, so the installation itself has to make the file executable,
  // or the launcher could not run it.
  EXPECT_EQ(fs::status(root() / "2.0.0" / "Tavolin.CameraHost.exe").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(enrolment_files().empty());
}

}  // namespace
}  // namespace tavolin::cctv_install
