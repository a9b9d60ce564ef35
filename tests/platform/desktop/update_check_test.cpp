// The updater's check against a local release double over TLS, the reading
// of release manifests, version precedence, and the HTTP client's own limits.
#include "platform/desktop/update_check.h"
#include "platform/web/http_fetch.h"
#include "platform/web/semver.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

namespace tavolin::platform {
namespace {

using testing::ReleaseReply;
using testing::ReleaseServer;

TEST(SemVerPrecedence, FollowsTheRankingRule) {
  // Each version ranks below the next (semver.org's own example chain).
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.1.0",       "2.0.0",         "10.0.0"};
  // Only neighbours are compared, in both directions, so a comparison with the wrong sign is
  // caught. The chain holds the pairs that plain text order gets wrong: beta.2 is below beta.11,
  // and 2.0.0 is below 10.0.0.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = parse_semver(chain[i]);
    auto b = parse_semver(chain[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_precedence(*a, *b), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(compare_precedence(*b, *a), 0) << chain[i + 1] << " > " << chain[i];
  }
  // Build metadata after the plus sign has no part in the ranking, so the two versions count as
  // equal.
  EXPECT_EQ(compare_precedence(*parse_semver("2.6.8+build.5"), *parse_semver("2.6.8")), 0);
}

TEST(UpdateManifest, OffersOnlyANewerPackageForThisPlatform) {
  const std::string manifest = R"({"version":"2.7.0","notes":"Faster bills","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://downloads.tavolin.example/2.7.0.tar.gz","signature":"c2ln"},
                 "windows-x86_64":{"url":"https://downloads.tavolin.example/2.7.0.msi","signature":"c2lnMg=="}}})";
  // The result has two layers: the outer one fails when the manifest can't be used, and the inner
  // one is empty when there is nothing to offer. Both are checked before the package is read.
  auto found = read_update_manifest(manifest, "2.6.8", "linux-x86_64");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->url, "https://downloads.tavolin.example/2.7.0.tar.gz");
  EXPECT_EQ((*found)->signature, "c2ln");
  EXPECT_EQ(update_found_json(**found), Json({{"currentVersion", "2.6.8"},
                                              {"version", "2.7.0"},
                                              {"date", "2026-12-01T10:00:00Z"},
                                              {"body", "Faster bills"},
                                              {"rawJson", Json::parse(manifest)}}));

  struct Case {
    std::string manifest;
    std::string current;
    std::string target;
    std::string outcome;  // "update", "none" or the start of the error
  };
  // A pre-release ranks below its own release but above earlier ones, so 2.7.0 is an update for
  // 2.7.0-rc.1 and not for 2.8.0-rc.1. A platform missing from the table means no update, while a
  // manifest with no package at all is an error. A leading v is accepted, and so is a single url
  // outside any table. The version is judged first: the 3.0 row has no package either, but its
  // error is about the version.
  const Case cases[] = {
      {manifest, "2.7.0", "linux-x86_64", "none"},
      {manifest, "2.8.0-rc.1", "linux-x86_64", "none"},
      {manifest, "2.7.0-rc.1", "linux-x86_64", "update"},
      {manifest, "2.6.8", "linux-aarch64", "none"},
      {R"({"version":"v3.0.0","url":"https://d.example/p","signature":"s"})", "2.6.8", "linux-x86_64",
       "update"},
      {R"({"version":"3.0.0"})", "2.6.8", "linux-x86_64", "The release manifest names no package"},
      {R"({"version":"3.0"})", "2.6.8", "linux-x86_64", "The release manifest's version 3.0 is invalid"},
      {R"({"notes":"x"})", "2.6.8", "linux-x86_64", "The release manifest has no version"},
      {R"([1,2])", "2.6.8", "linux-x86_64", "The release manifest is not a JSON object"},
      {"not json", "2.6.8", "linux-x86_64", "The release manifest is not a JSON object"},
  };
  for (const Case& c : cases) {
    auto read = read_update_manifest(c.manifest, c.current, c.target);
    if (c.outcome == "update" || c.outcome == "none") {
      ASSERT_TRUE(read) << c.manifest << ": " << read.error();
      EXPECT_EQ(read->has_value(), c.outcome == "update") << c.manifest << " from " << c.current;
    } else {
      ASSERT_FALSE(read) << c.manifest;
      EXPECT_TRUE(read.error().starts_with(c.outcome)) << read.error();
    }
  }
}

// Runs a TLS release server whose certificate comes from a test authority, and makes limits_ trust
// that authority through a file in temp_. Members are destroyed in reverse order, so the server
// goes before the folder.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certificates = testing::make_test_certificates();
    certificates.write_ca(temp_.path() / "ca.pem");
    limits_.ca_file = temp_.path() / "ca.pem";
    server_ = ReleaseServer::start(certificates);
  }
  // Needs the server to be running, since its address goes into each endpoint. The order of the
  // paths is kept, and it is the order in which the check asks them.
  UpdaterSettings settings_for(std::vector<std::string> paths) {
    UpdaterSettings settings;
    for (const auto& path : paths) settings.endpoints.push_back(*parse_web_address(server_->url(path)));
    settings.install_mode = "passive";
    return settings;
  }

  testing::TempDir temp_;
  FetchLimits limits_;
  std::unique_ptr<ReleaseServer> server_;
};

TEST_F(UpdateCheck, AsksTheEndpointsInTurnOverTls) {
  // update_target() is put into the manifest so that it offers a package for whatever platform the
  // test runs on.
  server_->serve("/latest.json", ReleaseReply::ok(R"({"version":"2.7.0","platforms":{")" + update_target() +
                                                  R"(":{"url":"https://d.example/p","signature":"s"}}})"));
  server_->serve("/broken.json", ReleaseReply::status_of(500, "Internal Server Error"));
  auto found = check_for_update(settings_for({"/broken.json", "/latest.json"}), "2.6.8", limits_);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "2.7.0");
  // One request per endpoint: the 500 from the first makes the check move on to the second. The
  // second request is therefore the one for the good manifest.
  ASSERT_EQ(server_->requests().size(), 2u);
  EXPECT_NE(server_->requests()[1].head.find("\r\nAccept: application/json\r\n"), std::string::npos);

  auto current = check_for_update(settings_for({"/latest.json"}), "2.7.0", limits_);
  ASSERT_TRUE(current) << current.error();
  EXPECT_FALSE(*current);

  // With no other endpoint to turn to, the bad answer becomes the result, and the error names the
  // address and the status.
  auto failed = check_for_update(settings_for({"/broken.json"}), "2.6.8", limits_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The release manifest at " + server_->url("/broken.json") + " answered 500");

  // Without the test authority among its roots the check trusts nothing here.
  auto untrusted = check_for_update(settings_for({"/latest.json"}), "2.6.8", FetchLimits{});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("Could not fetch the release manifest from " +
                                            server_->url("/latest.json")))
      << untrusted.error();
}

TEST_F(UpdateCheck, AManifestPastItsLimitIsNotRead) {
  // The body is one byte over the limit. The expected text spells the limit out as 1048576, so a
  // change to kMaxManifestBytes must be made there too.
  server_->serve("/latest.json", ReleaseReply::ok(std::string(kMaxManifestBytes + 1, ' ')));
  auto failed = check_for_update(settings_for({"/latest.json"}), "2.6.8", limits_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().ends_with("Response body larger than 1048576 bytes")) << failed.error();
}

TEST(HttpFetch, BoundsHeadersAndRedirectsAndSeesACancellation) {
  // Started without certificates, so the default limits, which name no test authority, are enough
  // to reach it.
  auto server = ReleaseServer::start();
  server->serve("/wide", ReleaseReply::ok("x", {{"X-Wide", std::string(2000, 'w')}}));
  server->redirect("/moved", server->url("/wide"));
  server->redirect("/to-file", "file:///etc/passwd");
  // perform_fetch() takes this as its cancel flag, where true means stop. Despite its name,
  // `running` must be false for a fetch to go ahead.
  const std::atomic<bool> running = false;
  FetchLimits limits;
  limits.max_header_bytes = 1024;

  FetchRequest request;
  request.url = server->url("/wide");
  auto wide = perform_fetch(request, limits, running);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), "Response headers larger than 1024 bytes");

  // Back to the default limits, because /moved leads to /wide and its 2000-byte header would fail
  // again under 1024.
  limits = FetchLimits{};
  request.url = server->url("/moved");
  auto moved = perform_fetch(request, limits, running);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 200);
  // After a redirect the result carries the address that answered in the end, not the one that was
  // asked for.
  EXPECT_EQ(moved->url, server->url("/wide"));

  // Zero means that redirects are not followed, which is no error: the 302 itself comes back as a
  // successful result.
  request.max_redirections = 0;
  auto kept = perform_fetch(request, limits, running);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status, 302);

  // The zero has to be cleared first. With it still set, the 302 would be returned as it is and
  // the file address would never be tried.
  request.max_redirections.reset();
  request.url = server->url("/to-file");
  auto to_file = perform_fetch(request, limits, running);
  EXPECT_FALSE(to_file);

  // The same address answered above, so the flag alone makes this fetch fail. It is already set
  // before the call begins.
  const std::atomic<bool> cancelled = true;
  request.url = server->url("/wide");
  auto stopped = perform_fetch(request, limits, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Request cancelled");
}

}  // namespace
}  // namespace tavolin::platform
