// Build-time generator of the configuration's data files.
//
//   config_gen logo OUT.png
//       the logo of the web assets: 640 x 322, 8-bit RGBA
//   config_gen assets OUT.cpp ROOT BUNDLE REL...
//       the asset table: every file under ROOT, named in REL... in stored order
//       (a file under ROOT that is not named, or a name without a file, is an
//       error), each compressed into one Brotli stream with a 22-bit window, and
//       the SHA-256 policy hash of the file REL equal to BUNDLE
//   config_gen windows OUTDIR
//       the Windows resources: tavolin-epos.ico, tavolin-epos.exe.manifest and
//       tavolin-epos.rc, which refers to both
#include "app_config.h"
#include "png_writer.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tavolin::config_tools::Image;
using tavolin::config_tools::Rgba;

namespace {

// All three colours are fully opaque. kBrandBlue paints both the logo tile and the icon images, so
// a change here alters both outputs.
constexpr Rgba kBrandBlue{0x3b, 0x82, 0xf6, 0xff};
constexpr Rgba kInk{0x1e, 0x29, 0x3b, 0xff};
constexpr Rgba kWhite{0xff, 0xff, 0xff, 0xff};

// Binary mode matters: text mode on Windows would translate line ends, so the policy hash and the
// compressed copy would no longer match the file on disk. An empty file gives an empty vector, not
// an error.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One check covers both steps, since writing to a stream that did not open leaves it in a failed
  // state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Goes through the binary writer, so generated text keeps bare '\n' line ends on every platform.
void write_text(const fs::path& path, const std::string& text) {
  write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A blue tile with a white "T" and three bars of a word mark beside it.
Image make_logo() {
  // Starts fully transparent, the default fill, so whatever the fills below leave out stays
  // see-through, the rounded corners included.
  Image image(640, 322);
  // Paints the half-open rectangle [x0, x1) by [y0, y1). Nothing is clipped, so the rectangle must
  // lie within the image, and the radius must be at most half of the shorter side for the corner
  // squares not to overlap.
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, Rgba colour,
                  std::uint32_t radius) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        const auto inside = [&](std::uint32_t cx, std::uint32_t cy) {
          // The half moves the test to the pixel's centre. For the tile, the top left arc is
          // centred on (64, 80); pixel (24, 40) lies 39.5 away on both axes, and 3120.5 exceeds 40
          // * 40 = 1600, so it is skipped.
          const double dx = double(x) + 0.5 - cx, dy = double(y) + 0.5 - cy;
          return dx * dx + dy * dy <= double(radius) * radius;
        };
        // With radius 0 none of these four can be true inside the loops, so a plain rectangle is
        // filled without a corner test.
        const bool left = x < x0 + radius, right = x >= x1 - radius;
        const bool top = y < y0 + radius, bottom = y >= y1 - radius;
        if (left && top && !inside(x0 + radius, y0 + radius)) continue;
        if (right && top && !inside(x1 - radius, y0 + radius)) continue;
        if (left && bottom && !inside(x0 + radius, y1 - radius)) continue;
        if (right && bottom && !inside(x1 - radius, y1 - radius)) continue;
        image.at(x, y) = colour;
      }
    }
  };
  // Later fills overwrite earlier ones, so the tile must come before the "T". Its bar and stem are
  // both centred on x = 145, the middle of the tile: (24 + 266) / 2.
  fill(24, 40, 266, 282, kBrandBlue, 40);
  fill(80, 96, 210, 128, kWhite, 0);
  fill(129, 96, 161, 236, kWhite, 0);
  fill(300, 96, 616, 140, kInk, 12);
  fill(300, 160, 560, 196, kInk, 12);
  fill(300, 216, 470, 236, kBrandBlue, 10);
  return image;
}

std::vector<std::uint8_t> brotli(const std::vector<std::uint8_t>& input) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(input.size()) + 1024);
  // Goes in as the capacity of the buffer and comes back as the length of the stream, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, input.size(), input.data(), &size,
                             out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Gives a Content-Security-Policy source expression, in which the single quotes are part of the
// syntax. The 32-byte digest becomes 44 base64 characters, and with the closing NUL that
// EVP_EncodeBlock adds but does not count, it fits the 64 bytes.
std::string sha256_policy_hash(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr)) {
    throw std::runtime_error("sha256 failed");
  }
  unsigned char encoded[64] = {};
  const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(written)) + "'";
}

std::string c_array(std::string_view name, const std::vector<std::uint8_t>& bytes) {
  std::ostringstream out;
  out << "constexpr unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    // The cast makes the stream print a number; a std::uint8_t would be written as a raw
    // character.
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << "\n};\n";
  return out.str();
}

int make_assets(const fs::path& out_file, const fs::path& root, const std::string& bundle,
                const std::vector<std::string>& names) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Relative paths with forward slashes on every platform, so they compare equal to the REL
    // arguments and can serve as the table's keys.
    if (entry.is_regular_file()) found.insert(entry.path().lexically_relative(root).generic_string());
  }
  // The two sets are compared in both directions: here for files nobody named, and in the loop
  // below for names without a file. The sets serve lookup only; the output follows the order of
  // the names vector.
  std::set<std::string> named(names.begin(), names.end());
  for (const auto& name : found) {
    if (!named.contains(name)) throw std::runtime_error("unlisted file in the web assets: " + name);
  }
  std::ostringstream cpp;
  cpp << "// Generated at build time from the built web assets; not edited by hand.\n"
      << "#include \"asset_data.h\"\n\nnamespace tavolin::config::asset_data {\nnamespace {\n\n";
  std::string hash;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!found.contains(names[i])) throw std::runtime_error("missing file in the web assets: " + names[i]);
    const auto bytes = read_file(root / names[i]);
    // Hashes the original bytes, not the Brotli stream, because a browser checks a script's hash
    // after decoding it.
    if (names[i] == bundle) hash = sha256_policy_hash(bytes);
    cpp << c_array("kStored" + std::to_string(i), brotli(bytes)) << "\n";
  }
  // A computed hash always has its prefix, so empty means that no name equalled the bundle. All
  // these errors are thrown before the output file is opened, so a failed run leaves an earlier
  // one untouched.
  if (hash.empty()) throw std::runtime_error("the bundle " + bundle + " is not among the web assets");
  cpp << "}  // namespace\n\nconst std::array<StoredEntry, kEntryCount> kEntries = {{\n";
  // Uses the same index as the loop above, which ties each path to its kStored array. More names
  // than kEntryCount would not compile.
  for (std::size_t i = 0; i < names.size(); ++i) {
    cpp << "    {\"/" << names[i] << "\", {kStored" << i << ", sizeof kStored" << i << "}},\n";
  }
  cpp << "}};\n\nconst std::string_view kBundleScriptHash = \"" << hash << "\";\n\n"
      << "}  // namespace tavolin::config::asset_data\n";
  write_text(out_file, cpp.str());
  return 0;
}

// An icon file of the sizes of the executable's icon group, in its order; each
// image a PNG of the plain brand colour.
std::vector<std::uint8_t> make_icon_file() {
  constexpr std::uint32_t kSizes[] = {32, 16, 24, 48, 64, 256};
  std::vector<std::vector<std::uint8_t>> images;
  for (auto size : kSizes) images.push_back(tavolin::config_tools::encode_png(Image(size, size, kBrandBlue)));
  std::vector<std::uint8_t> out;
  // Icon files are little-endian: the low byte goes first, so 256 is stored as 0x00, 0x01. PNG
  // numbers run the other way.
  auto u16 = [&](std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  auto u32 = [&](std::uint32_t v) {
    u16(std::uint16_t(v));
    u16(std::uint16_t(v >> 16));
  };
  u16(0);
  u16(1);  // icon
  u16(static_cast<std::uint16_t>(images.size()));
  // Image data starts after the 6-byte header and one 16-byte directory entry per image: 6 + 16 *
  // 6 = 102 for the first. Each later offset adds the sizes before it, so the images must be
  // appended in the same order as their entries.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The directory keeps each side in one byte, where 0 stands for 256.
    const auto side = static_cast<std::uint8_t>(kSizes[i] == 256 ? 0 : kSizes[i]);
    out.insert(out.end(), {side, side, 0, 0});
    u16(1);   // planes
    u16(32);  // bits per pixel
    u32(static_cast<std::uint32_t>(images[i].size()));
    u32(offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

// Turns a dotted version into the comma form of the resource script, with a zero as the last
// field: "1.2.3" becomes "1,2,3,0". A three-part version thus fills the four fields.
std::string fixed_version(std::string_view version) {
  std::string out(version);
  std::ranges::replace(out, '.', ',');
  return out + ",0";
}

int make_windows_resources(const fs::path& dir) {
  namespace config = tavolin::config;
  write_file(dir / "tavolin-epos.ico", make_icon_file());
  // Without this dependency Windows loads the older version 5 common controls into the process.
  write_text(dir / "tavolin-epos.exe.manifest",
             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
             "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
             "  <dependency>\n"
             "    <dependentAssembly>\n"
             "      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" "
             "version=\"6.0.0.0\" processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" "
             "language=\"*\" />\n"
             "    </dependentAssembly>\n"
             "  </dependency>\n"
             "</assembly>\n");
  // The script names the icon and the manifest without a directory, which is why all three are
  // written side by side. The block name "000004b0" joins the language and code page given under
  // Translation, 0x0000 and 0x04b0; readers find the strings through that pair, so change both
  // together.
  std::ostringstream rc;
  rc << "// Generated at build time; not edited by hand.\n"
     << "LANGUAGE 0x09, 0x01\n\n"
     << "1 VERSIONINFO\n"
     << "FILEVERSION " << fixed_version(config::kVersion) << "\n"
     << "PRODUCTVERSION " << fixed_version(config::kVersion) << "\n"
     << "FILEFLAGSMASK 0x3f\n"
     << "FILEFLAGS 0x0\n"
     << "FILEOS 0x40004\n"
     << "FILETYPE 0x1\n"
     << "FILESUBTYPE 0x0\n"
     << "BEGIN\n"
     << "  BLOCK \"StringFileInfo\"\n"
     << "  BEGIN\n"
     << "    BLOCK \"000004b0\"\n"
     << "    BEGIN\n"
     << "      VALUE \"CompanyName\", \"" << config::kCompanyName << "\"\n"
     << "      VALUE \"FileDescription\", \"" << config::kProductName << "\"\n"
     << "      VALUE \"FileVersion\", \"" << config::kResourceStringVersion << "\"\n"
     << "      VALUE \"ProductName\", \"" << config::kProductName << "\"\n"
     << "      VALUE \"ProductVersion\", \"" << config::kResourceStringVersion << "\"\n"
     << "    END\n"
     << "  END\n"
     << "  BLOCK \"VarFileInfo\"\n"
     << "  BEGIN\n"
     << "    VALUE \"Translation\", 0x0000, 0x04b0\n"
     << "  END\n"
     << "END\n\n"
     << "1 24 \"tavolin-epos.exe.manifest\"\n"
     << "32512 ICON \"tavolin-epos.ico\"\n";
  write_text(dir / "tavolin-epos.rc", rc.str());
  return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 when a generator threw, 2 when no command matched. A known command
// with the wrong number of arguments also falls through to the usage text.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "logo") {
      write_file(args[1], tavolin::config_tools::encode_png(make_logo()));
      return 0;
    }
    if (args.size() >= 5 && args[0] == "assets") {
      // The braces build a vector from the iterator range, that is, every argument after BUNDLE;
      // the size test ensures at least one.
      return make_assets(args[1], args[2], args[3], {args.begin() + 4, args.end()});
    }
    if (args.size() == 2 && args[0] == "windows") return make_windows_resources(args[1]);
  } catch (const std::exception& e) {
    std::cerr << "config_gen: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: config_gen logo OUT | assets OUT ROOT BUNDLE REL... | windows OUTDIR\n";
  return 2;
}
