// The Windows resources the build writes: the icon file, the manifest and the
// resource script that names them, read back the way the resource compiler
// and the loader would read them.
#include "support/png.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

namespace tavolin {
namespace {

namespace fs = std::filesystem;
// The folder comes from a macro set at compile time. The tests read the files that the build wrote
// there, so the build step has to have run first.
const fs::path kDir = fs::path(TAVOLIN_GENERATED_DIR) / "config" / "windows";

std::string read_text(const fs::path& path) {
  auto bytes = testing::read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

TEST(WindowsIcon, SixPlainBrandSquaresInTheGroupsOrder) {
  const auto ico = testing::read_bytes(kDir / "tavolin-epos.ico");
  // The file header is 6 bytes long and is read before anything else, so a shorter file has to
  // stop the test.
  ASSERT_GE(ico.size(), 6u);
  // Numbers in an icon file have their low byte first: the bytes 06 00 are 6. The 32-bit reader
  // puts two of these together, with the lower half first.
  auto u16 = [&](std::size_t at) { return std::uint32_t(ico[at]) | std::uint32_t(ico[at + 1]) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(u16(0), 0u);
  EXPECT_EQ(u16(2), 1u);  // an icon, not a cursor
  ASSERT_EQ(u16(4), 6u);
  // The order matters as well as the sizes: entry i has to be the square with side i of this list,
  // with 32 first.
  const std::uint32_t sides[] = {32, 16, 24, 48, 64, 256};
  for (std::size_t i = 0; i < 6; ++i) {
    // Entries are 16 bytes each and follow the 6-byte header, so they start at 6, 22, 38 and so
    // on.
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t side = sides[i];
    // Width and height have one byte each, which ends at 255, so the format writes 256 as 0. The
    // true size is then checked in the image itself.
    EXPECT_EQ(ico[entry], side == 256 ? 0 : side) << side;
    EXPECT_EQ(ico[entry + 1], side == 256 ? 0 : side) << side;
    EXPECT_EQ(u16(entry + 4), 1u) << side;   // planes
    EXPECT_EQ(u16(entry + 6), 32u) << side;  // bits per pixel
    const std::uint32_t size = u32(entry + 8), offset = u32(entry + 12);
    // Added in the wider type, since two large 32-bit values could wrap round to a small sum and
    // pass the check. The cut below relies on this range.
    ASSERT_LE(std::size_t{offset} + size, ico.size()) << side;
    auto png = testing::read_png(std::span(ico).subspan(offset, size));
    ASSERT_TRUE(png) << side << ": " << png.error();
    EXPECT_EQ(png->width, side);
    EXPECT_EQ(png->height, side);
    EXPECT_EQ(png->chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"})) << "no ancillary chunks";
    // Four bytes to a pixel, in the order red, green, blue, alpha. It is the colour of the window
    // icon in the context test, and the last byte makes the square fully opaque.
    for (std::size_t p = 0; p < png->rgba.size(); p += 4) {
      ASSERT_EQ(png->rgba[p], 0x3b) << side << " " << p;
      ASSERT_EQ(png->rgba[p + 1], 0x82) << side << " " << p;
      ASSERT_EQ(png->rgba[p + 2], 0xf6) << side << " " << p;
      ASSERT_EQ(png->rgba[p + 3], 0xff) << side << " " << p;
    }
  }
}

TEST(WindowsManifest, DeclaresOnlyTheCommonControlsDependency) {
  const auto manifest = read_text(kDir / "tavolin-epos.exe.manifest");
  EXPECT_TRUE(manifest.starts_with("<?xml version=\"1.0\""));
  // Captures the text between the element's name and its closing "/>". It can't run on into
  // another element, because the captured part may not contain ">".
  const std::regex identity(R"(<assemblyIdentity\s([^>]*)/>)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(manifest, match, identity));
  std::map<std::string, std::string> attributes;
  // A named copy is needed: the iterators in the loop below keep pointing into this string while
  // they run.
  const std::string inner = match[1];
  const std::regex attribute(R"((\w+)=\"([^\"]*)\")");
  for (auto it = std::sregex_iterator(inner.begin(), inner.end(), attribute); it != std::sregex_iterator();
       ++it) {
    attributes[(*it)[1]] = (*it)[2];
  }
  // Compares the whole map, so an extra attribute fails just as a missing one does.
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"type", "win32"},
                                                            {"name", "Microsoft.Windows.Common-Controls"},
                                                            {"version", "6.0.0.0"},
                                                            {"processorArchitecture", "*"},
                                                            {"publicKeyToken", "6595b64144ccf1df"},
                                                            {"language", "*"}}));
  // The search above stops at the first match, so the matches are counted here. One means that the
  // dependency is the only identity and the program states none for itself.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(manifest.begin(), manifest.end(), identity), std::sregex_iterator()),
      1);
  for (std::string_view absent : {"dpiAware", "dpiAwareness", "requestedExecutionLevel", "trustInfo"}) {
    EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
  }
}

// The statements of the resource script, as (first words, rest) by line.
TEST(WindowsResourceScript, VersionManifestAndIconResources) {
  const auto rc = read_text(kDir / "tavolin-epos.rc");
  std::map<std::string, std::string> fixed;
  std::map<std::string, std::string> strings;
  std::vector<std::string> blocks, resources;
  std::string language, translation;
  std::istringstream lines(rc);
  std::string line;
  // The raw string has a delimiter of its own because the pattern contains a closing bracket
  // followed by a quote, which would end a plain one. The line has to end after the quoted value,
  // so the Translation line, whose values are numbers, falls through to its own branch below.
  const std::regex value(R"re(^\s*VALUE "(\w+)", "([^"]*)"$)re");
  const std::regex block(R"re(^\s*BLOCK "([^"]+)"$)re");
  // The type may be a number or a word, so this takes both "1 24" for the manifest and "32512
  // ICON" for the icon.
  const std::regex resource(R"re(^(\d+) (\w+) "([^"]+)"$)re");
  const std::regex fixed_field(
      R"(^(FILEVERSION|PRODUCTVERSION|FILEFLAGSMASK|FILEFLAGS|FILEOS|FILETYPE|FILESUBTYPE) (.+)$)");
  // The match object points into the current line, so the parts are copied into the maps and lists
  // before the next line is read. Lines that fit no branch are passed over.
  for (std::smatch m; std::getline(lines, line);) {
    if (std::regex_match(line, m, value))
      strings[m[1]] = m[2];
    else if (std::regex_match(line, m, block))
      blocks.push_back(m[1]);
    else if (std::regex_match(line, m, resource))
      resources.push_back(std::string(m[1]) + " " + std::string(m[2]) + " " + std::string(m[3]));
    else if (std::regex_match(line, m, fixed_field))
      fixed[m[1]] = m[2];
    else if (line.starts_with("LANGUAGE "))
      language = line.substr(9);
    else if (line.find("VALUE \"Translation\"") != std::string::npos)
      translation = line.substr(line.find(',') + 2);
  }
  EXPECT_EQ(language, "0x09, 0x01");  // 1033: English (United States)
  EXPECT_NE(rc.find("\n1 VERSIONINFO\n"), std::string::npos);
  // Looking up a missing key gives an empty string, so a statement that is absent from the script
  // shows up here as a mismatch.
  EXPECT_EQ(fixed["FILEVERSION"], "2,6,8,0");
  EXPECT_EQ(fixed["PRODUCTVERSION"], "2,6,8,0");
  EXPECT_EQ(fixed["FILEOS"], "0x40004");
  EXPECT_EQ(fixed["FILETYPE"], "0x1");
  EXPECT_EQ(fixed["FILEFLAGS"], "0x0");
  // The middle name joins two hexadecimal numbers, language 0000 and code page 04b0, which is
  // 1200, Unicode. The Translation value checked below has to give the same pair, because Windows
  // programs use it to find this block.
  EXPECT_EQ(blocks, (std::vector<std::string>{"StringFileInfo", "000004b0", "VarFileInfo"}));
  EXPECT_EQ(strings, (std::map<std::string, std::string>{{"CompanyName", "tavolin"},
                                                         {"FileDescription", "Tavolin EPOS"},
                                                         {"FileVersion", "1.1.0"},
                                                         {"ProductName", "Tavolin EPOS"},
                                                         {"ProductVersion", "1.1.0"}}));
  EXPECT_EQ(translation, "0x0000, 0x04b0");
  // The manifest is resource type 24 under identifier 1; the icon group 32512.
  EXPECT_EQ(resources,
            (std::vector<std::string>{"1 24 tavolin-epos.exe.manifest", "32512 ICON tavolin-epos.ico"}));
  // The script names both files without a folder, so they are looked for beside it.
  for (const auto& name : {"tavolin-epos.exe.manifest", "tavolin-epos.ico"})
    EXPECT_TRUE(fs::exists(kDir / name));
}

}  // namespace
}  // namespace tavolin
