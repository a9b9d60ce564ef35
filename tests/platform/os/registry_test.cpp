// The registry stand-in: one JSON hive file per user, private and replaced
// atomically, with OS texts for failures.
#include "platform/os/registry.h"
#include "platform/os/paths.h"

#include "common/json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

namespace tavolin::platform {
namespace {

constexpr std::string_view kKey = "Software\\Tavolin\\EPOS";

// Gives each test its own root folder with a hive path below it. The folders leading to the hive
// are not created here, so that create_key has to make them with the right modes.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tavolin-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    hive_ = root_ / "config" / "com.tavolin.epos" / "registry.json";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  // Returns the file as it stands on disk, without the registry's own reader; a missing file gives
  // an empty string.
  std::string hive_text() const {
    std::ifstream in(hive_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path root_;
  std::filesystem::path hive_;
};

TEST_F(RegistryTest, MissingHiveOrKeyOpensAsAbsent) {
  EXPECT_FALSE(open_key_read(hive_, kKey));
  // The hive file now exists but holds a different key, which must look the same to a reader as no
  // hive at all.
  ASSERT_TRUE(create_key(hive_, "Software\\Other"));
  EXPECT_FALSE(open_key_read(hive_, kKey));
}

TEST_F(RegistryTest, ValuesRoundTripAndLandInThePrivateHiveFile) {
  auto key = create_key(hive_, kKey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(query_string_value(*key, "DeviceId"));
  ASSERT_TRUE(set_string_value(*key, "DeviceId", "dev-1"));
  ASSERT_TRUE(set_string_value(*key, "RegisteredDeviceId", ""));
  ASSERT_TRUE(set_string_value(*key, "DeviceId", "dev-2"));  // last write wins

  // Opens the key again from the path, so the values checked below come from the hive and not from
  // the key object that wrote them.
  auto reopened = open_key_read(hive_, kKey);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(query_string_value(*reopened, "DeviceId"), "dev-2");
  // A stored empty string is a value and differs from an absent one, which would read as nothing.
  EXPECT_EQ(query_string_value(*reopened, "RegisteredDeviceId"), "");
  // The whole key path is one member name with its backslashes, not a chain of nested objects.
  EXPECT_EQ(Json::parse(hive_text()),
            (Json{{std::string(kKey), {{"DeviceId", "dev-2"}, {"RegisteredDeviceId", ""}}}}));

  struct stat st {};
  ASSERT_EQ(::stat(hive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(hive_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the hive is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(hive_.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(RegistryTest, ANonStringValueReadsAsAbsent) {
  std::filesystem::create_directories(hive_.parent_path());
  // Within this raw string the doubled backslash is a JSON escape for a single one, so the name
  // matches kKey.
  std::ofstream(hive_) << R"({"Software\\Tavolin\\EPOS": {"DeviceId": 5}})";
  auto key = open_key_read(hive_, kKey);
  // The key itself opens; only the value of the wrong type is treated as missing.
  ASSERT_TRUE(key);
  EXPECT_FALSE(query_string_value(*key, "DeviceId"));
}

// A hive the strict reader refuses is neither read nor replaced: creating a
// key fails with the file named and the file stays as it was.
TEST_F(RegistryTest, AHiveBeyondTheReadersLimitsIsRefusedAndKept) {
  // The brackets balance and the text is valid JSON, so the nesting of 200 lists is the only
  // ground for refusing it.
  const std::string deep = "{\"k\": " + std::string(200, '[') + std::string(200, ']') + "}";
  // 300 times 1024 is 307200 characters, above the limit of 262144 bytes, in an object that is
  // otherwise valid.
  const std::string large = "{\"k\": \"" + std::string(300 * 1024, 'x') + "\"}";
  struct Case {
    std::string text;
    std::string error;
  };
  // The two bytes C0 AF are not valid UTF-8, so that text is refused although its JSON structure
  // is sound.
  const Case cases[] = {
      {deep, "The registry file " + hive_.string() + " is not a JSON object"},
      {"{\"k\": {}} trailing", "The registry file " + hive_.string() + " is not a JSON object"},
      {"[]", "The registry file " + hive_.string() + " is not a JSON object"},
      {"{\"k\": \"\xC0\xAF\"}", "The registry file " + hive_.string() + " is not a JSON object"},
      {large, "The registry file " + hive_.string() + " is larger than 262144 bytes"},
  };
  std::filesystem::create_directories(hive_.parent_path());
  for (const auto& c : cases) {
    std::ofstream(hive_, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_FALSE(open_key_read(hive_, "k")) << c.error;
    auto key = create_key(hive_, kKey);
    ASSERT_FALSE(key) << c.error;
    EXPECT_EQ(key.error(), c.error);
    // Compares the bytes after the failed create_key, which must not have replaced a hive it could
    // not read.
    EXPECT_EQ(hive_text(), c.text) << c.error;
  }
}

TEST_F(RegistryTest, UnwritableFolderFailsWithTheOsText) {
  // A file where the folder should be refuses even root.
  std::filesystem::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "com.tavolin.epos") << "not a folder";
  auto key = create_key(hive_, kKey);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(open_key_read(hive_, kKey));
}

TEST_F(RegistryTest, ReadOnlyFolderFailsWithPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through folder modes";
  // The key has to be made while the folder is still writable; the mode is changed only
  // afterwards.
  auto key = create_key(hive_, kKey);
  ASSERT_TRUE(key) << key.error();
  // Read and execute still allow the hive to be found and read, but no new file can be created
  // beside it, and replacing the hive needs one.
  std::filesystem::permissions(hive_.parent_path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto written = set_string_value(*key, "DeviceId", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Permission denied (os error 13)");
  // The failed write must not leave its value behind in the open key either.
  EXPECT_FALSE(query_string_value(*key, "DeviceId"));
}

// The same XDG value goes to both resolvers, so the "/x" rows give equal paths; the home fallbacks
// differ, .local/share for data and .config for settings. An empty home value counts as unset, as
// the last row shows.
TEST(AppFolders, FollowTheXdgRule) {
  using std::nullopt;
  struct Case {
    std::optional<std::string_view> xdg;
    std::optional<std::string_view> home;
    std::optional<std::string> data;  // nullopt: fails
    std::optional<std::string> config;
  };
  const Case cases[] = {
      {"/x", "/h", "/x/com.tavolin.epos", "/x/com.tavolin.epos"},
      {nullopt, "/h", "/h/.local/share/com.tavolin.epos", "/h/.config/com.tavolin.epos"},
      {"", "/h", "/h/.local/share/com.tavolin.epos", "/h/.config/com.tavolin.epos"},
      {"relative", "/h", "/h/.local/share/com.tavolin.epos", "/h/.config/com.tavolin.epos"},
      {"/x", nullopt, "/x/com.tavolin.epos", "/x/com.tavolin.epos"},
      {nullopt, nullopt, nullopt, nullopt},
      {"", "", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    auto data = resolve_app_data_dir(c.xdg, c.home);
    auto config = resolve_app_config_dir(c.xdg, c.home);
    std::string label =
        std::string(c.xdg.value_or("<unset>")) + "|" + std::string(c.home.value_or("<unset>"));
    if (c.data) {
      ASSERT_TRUE(data) << label;
      EXPECT_EQ(data->string(), *c.data) << label;
      EXPECT_EQ(config->string(), *c.config) << label;
    } else {
      ASSERT_FALSE(data) << label;
      EXPECT_EQ(data.error(), "No home folder known: neither XDG_DATA_HOME nor HOME is set");
      EXPECT_FALSE(config) << label;
    }
  }
}

}  // namespace
}  // namespace tavolin::platform
