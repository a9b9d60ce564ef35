/*
 * Writes and reads two device identities through set_persisted_identity and
 * get_persisted_identity, and looks at the stored values with registry_read_string, so that the
 * registry names are pinned along with the replies. FakeApp supplies a fresh folder for each test
 * and ScopedUserFolders points the per-user folders at it, so a test starts with nothing stored.
 */
#include "shell/identity.h"

#include "fake_app.h"
#include "platform/os/registry.h"

#include <gtest/gtest.h>

namespace tavolin::shell {
namespace {

constexpr std::string_view kKey = "Software\\Tavolin\\EPOS";

class IdentityTest : public ::testing::Test {
 protected:
  // Must stay above folders_, which takes its path from dir() when it is built.
  testing::FakeApp app_;
  testing::ScopedUserFolders folders_{app_.dir()};
};

std::string text(const std::expected<Json, std::string>& result) {
  return result ? result->dump() : "error: " + result.error();
}

TEST_F(IdentityTest, ReadsNullUntilWrittenThenTheLastText) {
  EXPECT_EQ(text(get_persisted_identity("device_id")), "null");
  EXPECT_EQ(text(set_persisted_identity("device_id", "3f0c-till")), "null");
  EXPECT_EQ(text(get_persisted_identity("device_id")), "\"3f0c-till\"");
  EXPECT_EQ(platform::registry_read_string(kKey, "DeviceId"), "3f0c-till");
  EXPECT_EQ(text(set_persisted_identity("device_id", "second")), "null");
  EXPECT_EQ(text(get_persisted_identity("device_id")), "\"second\"");
  // The two identities are separate values.
  EXPECT_EQ(text(get_persisted_identity("registered_device_id")), "null");
}

TEST_F(IdentityTest, AnEmptyTextReadsAsNull) {
  EXPECT_EQ(text(set_persisted_identity("registered_device_id", "reg-1")), "null");
  EXPECT_EQ(text(set_persisted_identity("registered_device_id", "")), "null");
  EXPECT_EQ(text(get_persisted_identity("registered_device_id")), "null");
  // The registry value is still there but empty; the null above comes from the reading side.
  EXPECT_EQ(platform::registry_read_string(kKey, "RegisteredDeviceId"), "");
}

TEST_F(IdentityTest, OnlyTheTwoKeysAsSpelled) {
  for (const char* key : {"Device_ID", "device_id ", "DeviceId", "", "registered_device"}) {
    EXPECT_EQ(text(get_persisted_identity(key)), std::string("error: Unknown identity key: ") + key);
    EXPECT_EQ(text(set_persisted_identity(key, "x")), std::string("error: Unknown identity key: ") + key);
  }
  // No value at all, unlike the empty text above: the refused writes stored nothing.
  EXPECT_EQ(platform::registry_read_string(kKey, "DeviceId"), std::nullopt);
  EXPECT_EQ(platform::registry_read_string(kKey, "RegisteredDeviceId"), std::nullopt);
}

}  // namespace
}  // namespace tavolin::shell
