// The camera-host commands of the real till binary, over its bridge.
#include "cctv/camera_host_double.h"
#include "support/temp_dir.h"
#include "support/till_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tavolin::testing {
namespace {

std::string answer_text(const platform::CommandResult& result) {
  if (!result) return "error: " + result.error();
  return write_json(std::get<Json>(*result));
}

const Json kPairing = {
    {"endpoints", {"127.0.0.1:9", "[::1]:9"}},
    {"certificateSha256", std::string(64, 'A')},
    {"deviceId", "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"},
    {"tillKey", std::string(64, '7')},
    {"note", "dropped"},
};

TEST(CameraHostCommands, PairingIsStoredProtectedReadBackAndCleared) {
  TillOptions options;
  auto till = TillProcess::start(options);
  ASSERT_TRUE(till) << till.error();
  auto& t = **till;

  EXPECT_EQ(answer_text(t.call("cctv_pairing")), "null");
  EXPECT_EQ(answer_text(t.call("cctv_pair", {{"pairing", kPairing}})), "null");
  Json expected = kPairing;
  expected.erase("note");
  expected["isHost"] = false;
  EXPECT_EQ(answer_text(t.call("cctv_pairing")), write_json(expected));

  const auto bin = t.data_dir() / "cctv-pairing.bin";
  struct stat st {};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(bin, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str().find(std::string(64, '7')), std::string::npos);
  // The key that opens it is not in the data folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(t.data_dir()))
    EXPECT_EQ(entry.path().filename().string().find(".key"), std::string::npos) << entry.path();

  // Unreadable records change nothing on disk.
  Json no_key = kPairing;
  no_key.erase("tillKey");
  EXPECT_EQ(answer_text(t.call("cctv_pair", {{"pairing", no_key}})).rfind(
                "error: invalid args `pairing` for command `cctv_pair`: missing field `tillKey`", 0),
            0u);
  Json bad_endpoint = kPairing;
  bad_endpoint["endpoints"] = {"camera.local:443"};
  EXPECT_EQ(answer_text(t.call("cctv_pair", {{"pairing", bad_endpoint}})),
            "error: Invalid camera host endpoints or till credential");
  EXPECT_EQ(answer_text(t.call("cctv_pairing")), write_json(expected));

  EXPECT_EQ(answer_text(t.call("cctv_pair", {{"pairing", nullptr}})), "null");
  EXPECT_FALSE(std::filesystem::exists(bin));
  EXPECT_EQ(answer_text(t.call("cctv_pairing")), "null");
  EXPECT_EQ(answer_text(t.call("cctv_request", {{"event", nullptr}})), "error: Camera host is not paired");
}

TEST(CameraHostCommands, RequestsReachThePinnedHostAndNotAnImpostor) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  auto& t = **till;
  CameraHostDouble impostor(CameraHostDouble::json_answer(200, R"({"impostor":true})"));
  CameraHostDouble host(CameraHostDouble::json_answer(200, R"({"id":"e1"})"));
  Json pairing = kPairing;
  pairing["endpoints"] = {impostor.endpoint(), host.endpoint()};
  pairing["certificateSha256"] = host.pin();
  ASSERT_EQ(answer_text(t.call("cctv_pair", {{"pairing", pairing}})), "null");

  const Json event = {{"id", "e1"}, {"deviceId", kPairing["deviceId"]}, {"kind", "drawer-open"}};
  EXPECT_EQ(answer_text(t.call("cctv_request", {{"event", event}})), R"({"id":"e1"})");
  EXPECT_EQ(answer_text(t.call("cctv_request", {{"event", nullptr}})), R"({"id":"e1"})");
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_EQ(impostor.failed_handshakes(), 1);  // the second call went to the remembered host first
  ASSERT_EQ(host.requests().size(), 2u);
  EXPECT_NE(host.requests()[0].find("X-Cctv-Till-Key: " + std::string(64, '7')), std::string::npos);
}

TEST(CameraHostCommands, ServiceStatusFollowsTheServiceWithoutCaching) {
  TempDir root;
  const auto status = root / "camera-host.status";
  TillOptions options;
  options.reuse_root = root.path();
  options.extra_env = {{"TAVOLIN_CAMERA_HOST_SERVICE", "file:" + status.string()}};
  auto till = TillProcess::start(options);
  ASSERT_TRUE(till) << till.error();

  EXPECT_EQ(answer_text((*till)->call("cctv_host_status")), "\"missing\"");
  std::ofstream(status) << "running\n";
  EXPECT_EQ(answer_text((*till)->call("cctv_host_status")), "\"running\"");
  std::ofstream(status) << "stopped\n";
  EXPECT_EQ(answer_text((*till)->call("cctv_host_status")), "\"stopped\"");
}

}  // namespace
}  // namespace tavolin::testing
