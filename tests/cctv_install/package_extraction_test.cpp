/*
 * Runs extract_camera_package on ZIP files made for each case and compares the text it gives with
 * what it leaves on disk. extract() writes the archive and unpacks it at once; a test that has to
 * damage the file writes it first, patches the bytes and then calls run(). Entries are unpacked in
 * order and a refusal keeps those written before it, so several tests put the faulty entry ahead
 * of the executable and check that the latter is absent.
 */
#include "cctv_install/package_extraction.h"

#include "cctv_install/package_zip.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tavolin::cctv_install {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

const ZipEntry kExecutable{"Tavolin.CameraHost.exe", "MZ camera host", std::nullopt, true};

class Extraction : public ::testing::Test {
 protected:
  std::string extract(const std::vector<ZipEntry>& entries, std::uint64_t cap = MAX_PACKAGE_EXPANDED_BYTES) {
    testing::write_zip(archive_, entries);
    return run(cap);
  }
  std::string run(std::uint64_t cap = MAX_PACKAGE_EXPANDED_BYTES) {
    auto result = extract_camera_package(archive_, folder_, cap);
    return result ? "ok" : result.error();
  }

  testing::TempDir dir_;
  fs::path archive_ = dir_ / "1.4.0.zip";
  // Needs dir_ to be initialised first. Tests with several cases remove and recreate the folder
  // between them, or files of one case would answer the checks of the next.
  fs::path folder_ = [this] {
    fs::create_directory(dir_ / "1.4.0");
    return dir_ / "1.4.0";
  }();
};

TEST_F(Extraction, FoldersFilesAndTheExecutableAtTheTop) {
  ASSERT_EQ(extract({{"config/", ""},
                     {"config/host.json", "{\"port\":19443}", std::nullopt, true},
                     {"lib/deep/more/x.dll", std::string(200000, 'z'), 0100755, true},
                     kExecutable}),
            "ok");
  EXPECT_TRUE(fs::is_directory(folder_ / "config"));
  EXPECT_EQ(testing::read_bytes_of(folder_ / "config/host.json"), "{\"port\":19443}");
  EXPECT_EQ(testing::read_bytes_of(folder_ / "lib/deep/more/x.dll"), std::string(200000, 'z'));
  EXPECT_EQ(testing::read_bytes_of(folder_ / "Tavolin.CameraHost.exe"), "MZ camera host");
}

TEST_F(Extraction, TheExecutableMustStandAtTheTopUnderItsExactName) {
  // The third archive holds a folder of the right name, which does not count as the executable.
  for (const auto& entries : std::vector<std::vector<ZipEntry>>{
           {{"bin/Tavolin.CameraHost.exe", "x"}},
           {{"tavolin.camerahost.exe", "x"}},
           {{"Tavolin.CameraHost.exe/", ""}},
       }) {
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    EXPECT_EQ(extract(entries), "Camera package is missing Tavolin.CameraHost.exe");
    // Everything was unpacked first.
    if (!entries.empty()) {
      EXPECT_TRUE(fs::exists(folder_ / entries[0].name)) << entries[0].name;
    }
  }
}

TEST_F(Extraction, AnEmptyArchiveHasNoExecutable) {
  // libzip writes no file for an archive without entries: the end record alone.
  testing::write_bytes_to(archive_, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(run(), "Camera package is missing Tavolin.CameraHost.exe");
}

TEST_F(Extraction, UnsafeNamesAndSpecialFilesAreRefusedAndWhatCameBeforeStays) {
  // Names are refused for their form, not for where they lead: config/../inside.txt would stay in
  // the folder and is still turned down. The last two have ordinary names and are refused for
  // their Unix modes, 0120777 for a symbolic link and 0010644 for a pipe.
  const std::vector<ZipEntry> unsafe = {
      {"../escape.txt", "x"},
      {"config/../inside.txt", "x"},
      {"./Tavolin.CameraHost.exe", "x"},
      {"config/./x", "x"},
      {"/etc/evil", "x"},
      {"C:/Windows/evil.dll", "x"},
      {"C:evil.dll", "x"},
      {"config\\evil.dll", "x"},
      {"a:b", "x"},
      {"..", "x"},
      {"link", "/etc/passwd", 0120777},
      {"fifo", "", 0010644},
  };
  for (const ZipEntry& entry : unsafe) {
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    EXPECT_EQ(extract({{"first.txt", "kept"}, entry, kExecutable}), "Camera package contains an unsafe path")
        << entry.name;
    EXPECT_EQ(testing::read_bytes_of(folder_ / "first.txt"), "kept") << entry.name;
    EXPECT_FALSE(fs::exists(folder_ / "Tavolin.CameraHost.exe")) << entry.name;
    EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
    EXPECT_FALSE(fs::is_symlink(folder_ / "link"));
  }
}

TEST_F(Extraction, ANulInsideAStoredNameIsSeen) {
  testing::write_zip(archive_, {{"first.txt", "kept"}, {"NULxTavolin.CameraHost.exe", "x"}, kExecutable});
  // The replacement has the same length, so the offsets in the archive stay right, and the
  // explicit 11 keeps the literal from ending at its NUL. Read as a C string, the name would be
  // cut to "NUL".
  testing::patch_all(archive_, "NULxTavolin", std::string("NUL\0Tavolin", 11));
  EXPECT_EQ(run(), "Camera package contains an unsafe path");
  EXPECT_FALSE(fs::exists(folder_ / "NUL"));
}

TEST_F(Extraction, RegularFilesMadeOnUnixArePlainFiles) {
  EXPECT_EQ(extract({{"tool.sh", "#!/bin/sh\n", 0100755}, {"docs/", "", 040755}, kExecutable}), "ok");
  EXPECT_TRUE(fs::is_regular_file(folder_ / "tool.sh"));
  EXPECT_TRUE(fs::is_directory(folder_ / "docs"));
}

TEST_F(Extraction, TheDeclaredSizesMayReachTheCapButNotPassIt) {
  // The executable has 14 bytes: 60 + 18 + 14 = 92 just reaches the cap, and one byte more in
  // b.bin makes 93. The text speaks of 1 GB whatever cap is passed.
  EXPECT_EQ(extract({{"a.bin", std::string(60, 'a')}, {"b.bin", std::string(18, 'b')}, kExecutable}, 92),
            "ok");
  fs::remove_all(folder_);
  fs::create_directory(folder_);
  EXPECT_EQ(extract({{"a.bin", std::string(60, 'a')}, {"b.bin", std::string(19, 'b')}, kExecutable}, 92),
            "Camera package expands beyond 1 GB");
  // The executable is the entry that crosses the cap; those before it stay.
  EXPECT_TRUE(fs::exists(folder_ / "b.bin"));
  EXPECT_FALSE(fs::exists(folder_ / "Tavolin.CameraHost.exe"));
}

TEST_F(Extraction, AHeaderDeclaringMoreThanAGibibyteStopsBeforeAnyWrite) {
  testing::write_zip(archive_, {{"big.bin", std::string(4096, 'q'), std::nullopt, true}, kExecutable});
  testing::set_first_declared_size(archive_, (1u << 30) + 1);
  EXPECT_EQ(run(), "Camera package expands beyond 1 GB");
  EXPECT_FALSE(fs::exists(folder_ / "big.bin"));
}

TEST_F(Extraction, AnEntryCannotGrowPastOrFallShortOfItsDeclaredSize) {
  // Against 4096 real bytes, a declared 100 makes an entry that grows and 8000 one that falls
  // short. A partial file may remain, but with no more than the declared bytes.
  for (std::uint32_t declared : {100u, 8000u}) {
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    testing::write_zip(archive_, {{"lying.bin", std::string(4096, 'q'), std::nullopt, true}, kExecutable});
    testing::set_first_declared_size(archive_, declared);
    EXPECT_EQ(run(), "Cannot extract camera package") << declared;
    if (fs::exists(folder_ / "lying.bin")) {
      EXPECT_LE(fs::file_size(folder_ / "lying.bin"), declared);
    }
  }
}

TEST_F(Extraction, DamagedDataAndFilesThatAreNoArchive) {
  testing::write_zip(archive_, {{"data.bin", "CRC-CHECKED-PAYLOAD"}, kExecutable});
  // One letter changes and the length stays, so it takes the stored CRC-32 to give the damage
  // away.
  testing::patch_all(archive_, "CHECKED", "CHECKEd");
  EXPECT_EQ(run(), "Cannot extract camera package");

  testing::write_bytes_to(archive_, "this is not a zip archive at all");
  EXPECT_EQ(run(), "Invalid camera package ZIP");
  fs::remove(archive_);
  EXPECT_EQ(run(), "Cannot open camera package");
}

TEST_F(Extraction, AFileWhereAFolderMustGoCannotBeMade) {
  // The first entry becomes a regular file named config, which then stands where the second needs
  // a folder.
  EXPECT_EQ(extract({{"config", "a file"}, {"config/host.json", "{}"}, kExecutable}),
            "Cannot create camera package directory");
}

}  // namespace
}  // namespace tavolin::cctv_install
