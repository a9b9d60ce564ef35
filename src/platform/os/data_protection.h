#pragma once
// What stands in for the till PC's per-user data protection on Linux.
//
// A protected blob is  nonce (12 bytes) || ciphertext || tag (16 bytes):
// AES-256-GCM under a 32-byte key that belongs to the current user. The key
// lives in its own file outside the application data folder (by default
// <config dir>/user-data.key, see paths.h), so a copied data folder does not
// carry what opens it. The key file is created once, whole, with mode 0600;
// one that another user owns or that others may read or write is refused
// rather than used. Failure texts are short and carry no key material.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavolin::platform {

class DataProtection {
 public:
  explicit DataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // The current user's key file, from this process's environment.
  static std::expected<DataProtection, std::string> for_current_user();

  // Encrypts `plain` under the user's key, creating the key (and its folder,
  // mode 0700) on first use.
  std::expected<std::string, std::string> protect(std::string_view plain) const;
  // Decrypts and authenticates; a blob made under another key, cut short or
  // altered by one bit fails. A missing key file fails: nothing was protected.
  std::expected<std::string, std::string> unprotect(std::string_view blob) const;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

}  // namespace tavolin::platform
