/*
 * Holds pixels in memory and turns them into the bytes of a PNG. encode_png gathers the header
 * fields and the filtered rows in separate buffers, deflates the rows with zlib and hands each
 * result to put_chunk, which frames it using put_u32. Nothing touches the disk; the caller stores
 * the returned bytes.
 */
#pragma once
// Writes 8-bit RGBA images as PNG with only the IHDR, IDAT and IEND chunks
// (no ancillary chunks) and filter type 0 on every row. Build-time use only.
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tavolin::config_tools {

struct Rgba {
  std::uint8_t r, g, b, a;
};

// Pixels lie row by row from the top. The index is computed in std::size_t so that it does not
// wrap at 32 bits, and at() checks no bounds.
class Image {
 public:
  Image(std::uint32_t width, std::uint32_t height, Rgba fill = {0, 0, 0, 0})
      : width_(width), height_(height), pixels_(std::size_t{width} * height, fill) {}
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  Rgba& at(std::uint32_t x, std::uint32_t y) { return pixels_[std::size_t{y} * width_ + x]; }
  const Rgba& at(std::uint32_t x, std::uint32_t y) const { return pixels_[std::size_t{y} * width_ + x]; }

 private:
  std::uint32_t width_, height_;
  std::vector<Rgba> pixels_;
};

// Big-endian, as PNG requires: 0x01020304 is appended as 01 02 03 04.
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                      const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, because the checksum covers the type and the data but not
  // the length.
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

inline std::vector<std::uint8_t> encode_png(const Image& image) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, image.width());
  put_u32(header, image.height());
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit, RGBA, deflate, filter 0, no interlace
  put_chunk(out, "IHDR", header);

  std::vector<std::uint8_t> raw;
  // Four bytes per pixel plus one filter byte per row: 322 * (640 * 4 + 1) = 824642 for the logo.
  raw.reserve(std::size_t{image.height()} * (std::size_t{image.width()} * 4 + 1));
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < image.width(); ++x) {
      const Rgba& p = image.at(x, y);
      raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
    }
  }
  // The worst-case size, which compress2 replaces with the actual length.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> deflated(size);
  if (compress2(deflated.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
    throw std::runtime_error("deflate failed");
  }
  deflated.resize(size);
  put_chunk(out, "IDAT", deflated);
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace tavolin::config_tools
