// The camera-host installation of the real till binary, over its bridge: the
// records are checked with the built-in key before anything is fetched.
#include "cctv_install/package_signing.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

namespace tavolin::testing {
namespace {

namespace fs = std::filesystem;

// Sends `cctv_host_install` to a running till and compares the reply as text. The refused cases
// start from fresh copies of a signed manifest or of the enrolment and spoil a part of it, so the
// expected error shows which check answered. They run before the good manifest, because only then
// can the test assert that no cache folder was made. The second test takes the home folder away
// and expects the same good manifest to fail earlier.
const Json kEnrolment = {{"apiUrl", "https://api.tavolin.example/v1"},
                         {"enrolmentCode", "0123456789abcdef0123456789abcdef"},
                         {"deviceId", "3b241101-e2bb-4255-8caf-4136c566a962"}};

std::string answer(TillProcess& till, const Json& manifest, const Json& enrolment = kEnrolment) {
  auto result = till.call("cctv_host_install", {{"manifest", manifest}, {"enrolment", enrolment}}, 30s);
  if (!result) return "error: " + result.error();
  return "ok: " + std::get<Json>(*result).dump();
}

Json release_manifest() {
  return manifest_json(
      signed_manifest("1.4.0", "https://releases.tavolin.example/cctv/1.4.0.zip", "PK archive"));
}

TEST(CameraHostInstallCommand, RecordsAreReadAndCheckedWithTheBuiltInKey) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  TillProcess& t = **till;

  Json without_size = release_manifest();
  without_size.erase("size");
  Json forged = release_manifest();
  forged["size"] = 11;
  Json moved = release_manifest();
  // This edit leaves the signature stale too, yet the case expects the URL error, so the host must
  // be checked before the signature.
  moved["url"] = "https://localhost/cctv/1.4.0.zip";
  Json as_array = Json::array();
  // The array lists the values in the record's field order. It is built from the forged manifest,
  // so reaching the signature error shows that the array form was read and then checked like the
  // object form.
  for (const char* key : {"version", "runtime", "url", "sha256", "size", "signature"})
    as_array.push_back(forged[key]);
  Json bad_code = kEnrolment;
  bad_code["enrolmentCode"] = "0123";

  struct Case {
    std::string name;
    Json manifest;
    Json enrolment;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no size", without_size, kEnrolment,
       "error: invalid args `manifest` for command `cctv_host_install`: missing field `size`"},
      {"enrolment not a record", release_manifest(), "x",
       "error: invalid args `enrolment` for command `cctv_host_install`: invalid type: string \"x\", expected struct "
       "Enrolment"},
      {"other host", moved, kEnrolment, "error: Camera package URL is not allowed"},
      {"signed for another size", forged, kEnrolment, "error: Camera package signature verification failed"},
      {"array form", as_array, kEnrolment, "error: Camera package signature verification failed"},
      {"enrolment code", release_manifest(), bad_code, "error: Invalid camera enrolment"},
  };
  for (const Case& c : cases) {
    // The text after `<<` is evaluated only on failure, so the command is sent a second time only
    // to print its answer.
    EXPECT_TRUE(answer(t, c.manifest, c.enrolment).starts_with(c.expected))
        << c.name << ": " << answer(t, c.manifest, c.enrolment);
  }
  EXPECT_FALSE(fs::exists(t.root() / "home" / ".cache" / "Tavolin"));

  // A good manifest passes every check and goes for the archive, which the
  // release host's reserved name never answers.
  EXPECT_EQ(answer(t, release_manifest()), "error: Camera package download failed");
  EXPECT_TRUE(fs::is_directory(t.root() / "home" / ".cache" / "Tavolin" / "cctv"));
  // The parent folder exists by now, but a failed download must not leave a folder for the
  // version.
  EXPECT_FALSE(fs::exists(t.root() / "home" / ".cache" / "Tavolin" / "cctv" / "1.4.0"));
}

TEST(CameraHostInstallCommand, WithoutALocalDataFolderNothingIsFetched) {
  TillOptions options;
  options.set_home = false;
  auto till = TillProcess::start(options);
  ASSERT_TRUE(till) << till.error();
  EXPECT_EQ(answer(**till, release_manifest()), "error: Cannot locate local app data");
}

}  // namespace
}  // namespace tavolin::testing
