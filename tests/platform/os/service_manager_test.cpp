// The service manager stand-in: the status file and systemctl's report.
#include "platform/os/service_manager.h"
#include "cctv/host_status.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tavolin::platform {
namespace {

// Folds a state or an error into one string, so that the tables can list both kinds of outcome in
// a single column.
std::string status_text(const ServiceManager& manager) {
  auto status = cctv::camera_host_status(manager);
  return status ? *status : "error: " + status.error();
}

TEST(CameraHostStatus, StatusFileGivesTheThreeStatesAndIsReadAnewEachTime) {
  testing::TempDir dir;
  const auto file = dir / "camera-host.status";
  // One manager serves the whole table. A status remembered from an earlier case would make the
  // next one fail.
  auto configured = camera_host_service_from_setting("file:" + file.string());
  struct Case {
    std::optional<std::string> content;
    std::string expected;
  } cases[] = {
      {std::nullopt, "missing"}, {"running\n", "running"},       {"running", "running"},
      {"stopped\n", "stopped"},  {"start-pending\n", "stopped"}, {"paused", "stopped"},
      {"", "stopped"},           {"Running", "stopped"},         {"running-ish", "stopped"},
  };
  for (const Case& c : cases) {
    // Removes the file of the previous case, so a case without content really has none.
    std::filesystem::remove(file);
    if (c.content) std::ofstream(file) << *c.content;
    EXPECT_EQ(status_text(*configured.manager), c.expected) << c.content.value_or("(absent)");
  }
}

// A setting that makes no sense still yields a manager; its error appears when the status is asked
// for. A path below a plain file fails on opening, whereas a folder gets as far as reading, hence
// the two different texts.
TEST(CameraHostStatus, FailuresGiveTheirOwnFixedTexts) {
  testing::TempDir dir;
  std::ofstream(dir / "plain") << "x";
  std::filesystem::create_directories(dir / "folder");
  struct Case {
    std::string setting;
    std::string expected;
  } cases[] = {
      // Cannot be opened, other than being absent: not "missing".
      {"file:" + (dir / "plain" / "status").string(), "error: Cannot inspect the camera host service"},
      {"file:" + (dir / "folder").string(), "error: Cannot read camera host service status"},
      {"nonsense", "error: Cannot open Windows service manager"},
      {"file:", "error: Cannot open Windows service manager"},
  };
  for (const Case& c : cases) {
    auto configured = camera_host_service_from_setting(c.setting);
    EXPECT_EQ(status_text(*configured.manager), c.expected) << c.setting;
  }
}

// The two properties may come in either order. Without any output the service counts as not
// inspected, while a loaded service without its active state gives the reading error.
TEST(CameraHostStatus, SystemctlReportReadsAsTheThreeStates) {
  struct Case {
    std::string_view output;
    std::string expected;
  } cases[] = {
      {"LoadState=not-found\nActiveState=inactive\n", "missing"},
      {"LoadState=loaded\nActiveState=active\n", "running"},
      {"ActiveState=active\nLoadState=loaded\n", "running"},
      {"LoadState=loaded\nActiveState=inactive\n", "stopped"},
      {"LoadState=loaded\nActiveState=activating\n", "stopped"},
      {"LoadState=loaded\nActiveState=failed\n", "stopped"},
      {"", "error: Cannot inspect the camera host service"},
      {"LoadState=loaded\n", "error: Cannot read camera host service status"},
  };
  for (const Case& c : cases) {
    auto state = service_state_from_systemctl(c.output);
    // Hands the parsed report to camera_host_status as if a manager had answered, so the parser
    // and the final texts are tested together without running systemctl.
    class Fixed : public ServiceManager {
     public:
      explicit Fixed(std::expected<ServiceState, ServiceError> s) : s_(s) {}
      std::expected<ServiceState, ServiceError> query(std::string_view) const override { return s_; }
      std::expected<ServiceState, ServiceError> s_;
    } fixed(state);
    EXPECT_EQ(status_text(fixed), c.expected) << c.output;
  }
}

}  // namespace
}  // namespace tavolin::platform
