/*
 * Turns archive bytes into a signed package manifest and, where a test needs it, into JSON. The
 * digest and size of the archive go into the manifest first, and the signature comes last because
 * it is computed over text derived from that manifest. Signing needs the fixture key on disk under
 * the source directory and throws when the key cannot be read.
 */
#pragma once
// Manifests signed for tests with the development key pair, whose private
// half is the fixture tests/fixtures/camera_package_test_signing_key.pem and
// whose public half is the build's default camera package key.
#include "cctv_install/package_manifest.h"
#include "common/base64.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavolin::testing {

// The 88-character r‖s signature of `text` under the fixture key.
inline std::string sign_with_test_key(std::string_view text) {
  std::ifstream in(std::filesystem::path(TAVOLIN_SOURCE_DIR) /
                   "tests/fixtures/camera_package_test_signing_key.pem");
  std::ostringstream pem;
  pem << in.rdbuf();
  const std::string pem_text = pem.str();
  // The BIO reads straight from pem_text without copying it, so the string has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("cannot read the camera package test key");
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
  const auto* message = reinterpret_cast<const unsigned char*>(text.data());
  // With a null buffer this call only reports the largest possible DER length. The second call
  // writes the signature and lowers length to the bytes really used, which is why the parse below
  // takes length and not der.size().
  EVP_DigestSign(context, nullptr, &length, message, text.size());
  std::vector<unsigned char> der(length);
  EVP_DigestSign(context, der.data(), &length, message, text.size());
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  const unsigned char* cursor = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length));
  std::vector<std::uint8_t> raw(64);
  // DER drops leading zeros, so r and s vary in length. Padding each to 32 bytes keeps s at offset
  // 32, and the 64 bytes always encode to 88 base64 characters.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return base64_encode(raw);
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0x0A becomes "0a", and a 32-byte digest gives 64 lowercase
    // characters.
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xF];
  }
  return out;
}

// A manifest for `archive` at `url`, signed with the fixture key.
inline cctv_install::PackageManifest signed_manifest(std::string version, std::string url,
                                                     std::string_view archive) {
  // The signature starts out empty and is filled in once the signed text has been built from the
  // other fields.
  cctv_install::PackageManifest manifest{std::move(version),  "win-x64",      std::move(url),
                                         sha256_hex(archive), archive.size(), ""};
  manifest.signature = sign_with_test_key(cctv_install::package_signed_text(manifest));
  return manifest;
}

inline Json manifest_json(const cctv_install::PackageManifest& m) {
  return {{"version", m.version}, {"runtime", m.runtime}, {"url", m.url},
          {"sha256", m.sha256},   {"size", m.size},       {"signature", m.signature}};
}

}  // namespace tavolin::testing
