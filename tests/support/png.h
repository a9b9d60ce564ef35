/*
 * Turns the bytes of a PNG into plain pixels that a test can compare. read_bytes loads the file;
 * read_png first walks the chunks, gathering the header fields and the joined IDAT data, then
 * rebuilds the rows from top to bottom, since a filter may refer to the row above. The first
 * problem met ends the reading with a message instead of an image.
 */
#pragma once
// A small PNG reader for tests of the images the build writes: checks the
// signature and every chunk's CRC, inflates the image data and undoes the
// row filters. 8-bit RGBA without interlacing only; anything else is an error.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace tavolin::testing {

struct Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::string> chunks;  // chunk types in file order
  std::vector<std::uint8_t> rgba;   // width * height * 4
};

// A file that cannot be opened gives an empty vector, which read_png refuses for lack of a
// signature.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::expected<Png, std::string> read_png(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 8 || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin())) {
    return std::unexpected(std::string("no PNG signature"));
  }
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
           std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
  };
  Png png;
  std::vector<std::uint8_t> idat;
  std::size_t at = 8;
  // A chunk without data still takes 12 bytes: length, type and CRC. An IHDR with its 13 data
  // bytes moves the position from 8 to 33.
  while (at + 12 <= bytes.size()) {
    const std::uint32_t length = u32(at);
    if (at + 12 + length > bytes.size()) return std::unexpected(std::string("chunk runs past the end"));
    std::string type(bytes.begin() + at + 4, bytes.begin() + at + 8);
    // The CRC covers the type and the data but not the length field.
    const auto crc = crc32(0L, bytes.data() + at + 4, length + 4);
    if (crc != u32(at + 8 + length)) return std::unexpected("bad CRC in " + type);
    const auto data = bytes.subspan(at + 8, length);
    if (type == "IHDR") {
      if (length != 13) return std::unexpected(std::string("bad IHDR"));
      png.width = u32(at + 8);
      png.height = u32(at + 12);
      if (data[8] != 8 || data[9] != 6 || data[12] != 0)
        return std::unexpected(std::string("not 8-bit RGBA"));
    }
    if (type == "IDAT") idat.insert(idat.end(), data.begin(), data.end());
    png.chunks.push_back(type);
    at += 12 + length;
    if (type == "IEND") break;
  }
  if (at != bytes.size()) return std::unexpected(std::string("bytes after IEND"));

  const std::size_t stride = std::size_t{png.width} * 4;
  // A filter byte precedes each row: a 2 by 3 image has a stride of 8 and inflates to 27 bytes, 24
  // of them pixels.
  std::vector<std::uint8_t> raw((stride + 1) * png.height);
  uLongf raw_size = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &raw_size, idat.data(), static_cast<uLong>(idat.size())) != Z_OK ||
      raw_size != raw.size()) {
    return std::unexpected(std::string("image data does not inflate to the image's size"));
  }
  png.rgba.resize(stride * png.height);
  for (std::uint32_t y = 0; y < png.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* out = &png.rgba[y * stride];
    const std::uint8_t* up = y > 0 ? &png.rgba[(y - 1) * stride] : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      // The same channel one pixel to the left, above, and above left, already rebuilt; outside
      // the image they count as 0.
      const int a = x >= 4 ? out[x - 4] : 0, b = up ? up[x] : 0, c = (up && x >= 4) ? up[x - 4] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: {
          // Picks the neighbour nearest to a + b - c, ties going to a, then b. With a = 10, b = 20
          // and c = 12, p is 18 and the distances are 8, 2 and 6, so b is taken.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return std::unexpected(std::string("unknown filter"));
      }
      // The sum wraps modulo 256: 200 + 100 gives 44.
      out[x] = static_cast<std::uint8_t>(in[x] + predicted);
    }
  }
  return png;
}

}  // namespace tavolin::testing
