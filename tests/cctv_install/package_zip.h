#pragma once
// Small ZIP archives for tests, written with libzip, and the byte patches
// that make the damaged ones (a NUL in a name, a lying size, a bad CRC).
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavolin::testing {

struct ZipEntry {
  ZipEntry(std::string name, std::string data = {}, std::optional<std::uint32_t> unix_mode = std::nullopt,
           bool deflate = false)
      : name(std::move(name)), data(std::move(data)), unix_mode(unix_mode), deflate(deflate) {}

  std::string name;  // a folder ends in "/"
  std::string data;
  std::optional<std::uint32_t> unix_mode;  // made on Unix with this st_mode
  bool deflate = false;
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const ZipEntry& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) throw std::runtime_error("zip_file_add failed for " + entry.name);
    const auto at = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, at, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (entry.unix_mode)
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
    else
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string read_bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes_to(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Replaces every occurrence of `from` by `to` (the same length).
inline void patch_all(const std::filesystem::path& path, const std::string& from, const std::string& to) {
  std::string bytes = read_bytes_of(path);
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
    bytes.replace(at, from.size(), to);
  write_bytes_to(path, bytes);
}

// Sets the declared uncompressed size of the first entry in both its local
// header and its central-directory record.
inline void set_first_declared_size(const std::filesystem::path& path, std::uint32_t size) {
  std::string bytes = read_bytes_of(path);
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  put(22);
  put(bytes.find(std::string("PK\x01\x02", 4)) + 24);
  write_bytes_to(path, bytes);
}

}  // namespace tavolin::testing
