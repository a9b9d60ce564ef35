#include "ota_updater/ota_folder.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tavolin::ota {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

class OtaFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A link in the folder's own path: canonical forms must see through it.
    fs::create_directories(temp_.path() / "real");
    fs::create_directory_symlink(temp_.path() / "real", temp_.path() / "cache");
    ota_ = temp_.path() / "cache" / "com.tavolin.epos" / "ota";
    canonical_ota_ = temp_.path() / "real" / "com.tavolin.epos" / "ota";
  }

  CacheDirResolver resolver() const {
    return [base = temp_.path() / "cache" / "com.tavolin.epos"]() -> std::expected<fs::path, std::string> {
      return base;
    };
  }

  std::expected<OtaPath, std::string> resolve(std::string_view path) const {
    return resolve_ota_path(resolver(), path);
  }

  TempDir temp_;
  fs::path ota_;
  fs::path canonical_ota_;
};

TEST_F(OtaFolder, IsMadeWithItsParentsUnderTheCacheFolder) {
  auto dir = ota_dir(resolver());
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, ota_);
  EXPECT_TRUE(fs::is_directory(canonical_ota_));
  EXPECT_TRUE(ota_dir(resolver())) << "an existing folder is no error";
}

TEST_F(OtaFolder, ReportsWhyItCannotBeMade) {
  auto no_home = ota_dir([]() -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("No home folder known"));
  });
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "Failed to resolve cache dir: No home folder known");

  put(temp_.path() / "file", "x");
  auto blocked = ota_dir([&]() -> std::expected<fs::path, std::string> { return temp_.path() / "file"; });
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to create OTA dir: Not a directory (os error 20)");

  // The ".." test comes before the folder is touched.
  auto dots = resolve_ota_path(
      []() -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string("No home folder known"));
      },
      "a/../b");
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error(), "OTA path must not contain '..'");
}

TEST_F(OtaFolder, PathRule) {
  ASSERT_TRUE(ota_dir(resolver()));
  fs::create_directory(canonical_ota_ / "bundles");
  fs::create_directories(temp_.path() / "real" / "com.tavolin.epos" / "ota-evil");
  const std::string folder = ota_.string();
  const std::string outside = "OTA path is outside the OTA cache";
  const std::string missing = "Invalid OTA path: No such file or directory (os error 2)";
  const std::string dots = "OTA path must not contain '..'";
  struct Case {
    std::string path;
    std::string expected;  // a path relative to the canonical folder, or "!" and the error
  };
  const std::vector<Case> cases = {
      {folder + "/app.js", "app.js"},
      {folder + "\\app.js", "app.js"},
      {folder + "/./app.js", "app.js"},
      {folder + "//app.js", "app.js"},
      {folder + "/new-file-that-does-not-exist.js", "new-file-that-does-not-exist.js"},
      {folder + "/bundles/app-2.7.0.js", "bundles/app-2.7.0.js"},
      {folder + "\\bundles\\active.json", "bundles/active.json"},
      {(temp_.path() / "real" / "com.tavolin.epos" / "ota" / "app.js").string(), "app.js"},
      {folder + "/../ota/app.js", "!" + dots},
      {folder + "\\..\\ota\\app.js", "!" + dots},
      {"..", "!" + dots},
      {folder + "/bundles/..", "!" + dots},
      {"app.js", "!" + missing},
      {folder + "/nope/app.js", "!" + missing},
      {folder, "!" + outside},
      {folder + "/", "!" + outside},
      {(temp_.path() / "cache" / "com.tavolin.epos" / "x.js").string(), "!" + outside},
      {"/etc/passwd", "!" + outside},
      // A sibling whose name starts with the folder's is not inside it.
      {folder + "-evil/app.js", "!" + outside},
      {"/", "!OTA path has no file name"},
      {folder + "/.", "!OTA path has no file name"},
      {"", "!OTA path has no file name"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve(c.path);
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(resolved) << c.path << " -> " << resolved->full();
      EXPECT_EQ(resolved.error(), c.expected.substr(1)) << c.path;
    } else {
      ASSERT_TRUE(resolved) << c.path << ": " << resolved.error();
      EXPECT_EQ(resolved->folder, canonical_ota_) << c.path;
      EXPECT_EQ(resolved->full(), canonical_ota_ / c.expected) << c.path;
    }
  }
}

TEST_F(OtaFolder, ALinkedSubfolderThatLeavesTheFolderIsOutside) {
  ASSERT_TRUE(ota_dir(resolver()));
  fs::create_directory(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", canonical_ota_ / "escape");
  auto resolved = resolve(ota_.string() + "/escape/app.js");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), "OTA path is outside the OTA cache");
}

TEST_F(OtaFolder, SaveReadAndExists) {
  ASSERT_TRUE(ota_dir(resolver()));
  fs::create_directory(canonical_ota_ / "sub");
  auto file = resolve(ota_.string() + "/app.js");
  ASSERT_TRUE(file) << file.error();
  EXPECT_FALSE(ota_entry_exists(*file));

  ASSERT_TRUE(write_ota_file(*file,
                             "\xEF\xBB\xBF"
                             "console.log('caf\xC3\xA9');"));
  EXPECT_TRUE(ota_entry_exists(*file));
  auto text = read_ota_file(*file);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "\xEF\xBB\xBF"
            "console.log('caf\xC3\xA9');")
      << "a byte-order mark stays";

  ASSERT_TRUE(write_ota_file(*file, ""));
  EXPECT_EQ(file_text(canonical_ota_ / "app.js"), "") << "an existing file is truncated";
  EXPECT_EQ(read_ota_file(*file).value_or("?"), "");

  auto sub = resolve(ota_.string() + "/sub");
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_TRUE(ota_entry_exists(*sub)) << "a folder exists too";
  auto read_folder = read_ota_file(*sub);
  ASSERT_FALSE(read_folder);
  EXPECT_EQ(read_folder.error(), "Is a directory (os error 21)");

  auto missing = resolve(ota_.string() + "/missing.js");
  ASSERT_TRUE(missing);
  auto read_missing = read_ota_file(*missing);
  ASSERT_FALSE(read_missing);
  EXPECT_EQ(read_missing.error(), "No such file or directory (os error 2)");
}

TEST_F(OtaFolder, ReadRefusesTextThatIsNotUtf8) {
  ASSERT_TRUE(ota_dir(resolver()));
  for (std::string bytes : {std::string("caf\xE9"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                            std::string("ok\xF0\x9F\x98")}) {
    put(canonical_ota_ / "bad.js", bytes);
    auto file = resolve(ota_.string() + "/bad.js");
    ASSERT_TRUE(file);
    auto text = read_ota_file(*file);
    ASSERT_FALSE(text) << ::testing::PrintToString(bytes);
    EXPECT_EQ(text.error(), "stream did not contain valid UTF-8");
  }
}

// A link planted in the folder is never followed, by a read, a write or a
// download, wherever it points.
TEST_F(OtaFolder, LinksInTheFolderAreNotFollowed) {
  ASSERT_TRUE(ota_dir(resolver()));
  const fs::path secret = temp_.path() / "secret.txt";
  put(secret, "outside");
  fs::create_symlink(secret, canonical_ota_ / "app.js");
  auto file = resolve(ota_.string() + "/app.js");
  ASSERT_TRUE(file) << file.error();

  EXPECT_TRUE(ota_entry_exists(*file));
  auto read = read_ota_file(*file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Too many levels of symbolic links (os error 40)");
  auto written = write_ota_file(*file, "overwritten");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(file_text(secret), "outside");

  // A download replaces the link itself and leaves its target alone.
  auto download = OtaDownloadFile::create(*file);
  ASSERT_TRUE(download) << download.error();
  ASSERT_TRUE(download->write("bundle"));
  ASSERT_TRUE(download->commit());
  EXPECT_FALSE(fs::is_symlink(canonical_ota_ / "app.js"));
  EXPECT_EQ(file_text(canonical_ota_ / "app.js"), "bundle");
  EXPECT_EQ(file_text(secret), "outside");
}

// A subfolder swapped for a link after the path was checked: opening walks
// the folders by descriptor and stops at the link.
TEST_F(OtaFolder, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  ASSERT_TRUE(ota_dir(resolver()));
  fs::create_directory(canonical_ota_ / "sub");
  auto file = resolve(ota_.string() + "/sub/app.js");
  ASSERT_TRUE(file) << file.error();

  fs::create_directory(temp_.path() / "elsewhere");
  put(temp_.path() / "elsewhere" / "app.js", "outside");
  fs::remove(canonical_ota_ / "sub");
  fs::create_directory_symlink(temp_.path() / "elsewhere", canonical_ota_ / "sub");

  EXPECT_FALSE(ota_entry_exists(*file));
  EXPECT_FALSE(read_ota_file(*file));
  EXPECT_FALSE(write_ota_file(*file, "overwritten"));
  EXPECT_FALSE(OtaDownloadFile::create(*file));
  EXPECT_EQ(file_text(temp_.path() / "elsewhere" / "app.js"), "outside");
}

TEST_F(OtaFolder, ADownloadDroppedBeforeItsCommitLeavesNothing) {
  ASSERT_TRUE(ota_dir(resolver()));
  put(canonical_ota_ / "app.js", "old bundle");
  auto file = resolve(ota_.string() + "/app.js");
  ASSERT_TRUE(file);
  {
    auto download = OtaDownloadFile::create(*file);
    ASSERT_TRUE(download) << download.error();
    ASSERT_TRUE(download->write("half a bun"));
    EXPECT_EQ(std::distance(fs::directory_iterator(canonical_ota_), fs::directory_iterator()), 2);
  }
  EXPECT_EQ(file_text(canonical_ota_ / "app.js"), "old bundle");
  EXPECT_EQ(std::distance(fs::directory_iterator(canonical_ota_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tavolin::ota
