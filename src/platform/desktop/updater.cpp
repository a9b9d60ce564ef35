/*
 * Turns the updater's JSON settings into a checked record, decides whether a downloaded package
 * was signed by the configured key, and builds the command line for a Windows installer. The key
 * text passes through the settings reader unexamined; it is decoded only when a package is
 * verified. Verification unpacks two Base64 layers, the key file or signature file and then the
 * lines inside it, before any cryptography runs. Failures travel back as plain text in
 * `std::expected`, and no state is kept between calls.
 */
#include "platform/desktop/updater.h"

#include "common/base64.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace tavolin::platform {
namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// The views point into `text`, so the string behind it must outlive the result. A final newline
// adds no empty last line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// `what` only names the input in the error message, so one helper serves both the key and the
// signature.
std::expected<std::string, std::string> decode_text(std::string_view base64, std::string_view what) {
  auto bytes = base64_decode(base64);
  if (!bytes) return std::unexpected("The " + std::string(what) + " is not Base64: " + bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// False covers both a mismatch and any OpenSSL failure, so a caller cannot tell them apart and
// treats both as not verified.
bool ed25519_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL takes the message
  // in the single call below, not in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::expected<std::vector<std::uint8_t>, std::string> blake2b512(std::span<const std::uint8_t> data) {
  // Sized for the largest digest OpenSSL can produce, then cut to the length it reports, which is
  // 64 bytes here.
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1) {
    return std::unexpected(std::string("BLAKE2b is not available"));
  }
  digest.resize(length);
  return digest;
}

}  // namespace

std::expected<UpdaterSettings, std::string> read_updater_settings(const Json& settings) {
  if (!settings.is_object()) return std::unexpected(std::string("The updater settings are not an object"));
  UpdaterSettings out;
  const auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array()) {
    return std::unexpected(std::string("The updater settings have no list of endpoints"));
  }
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return std::unexpected(std::string("An updater endpoint is not a text"));
    auto address = parse_web_address(endpoint.get<std::string>());
    // One bad endpoint refuses the whole settings value instead of being skipped.
    if (!address || address->scheme != "https") {
      return std::unexpected("The updater endpoint " + endpoint.get<std::string>() +
                             " is not an https address");
    }
    out.endpoints.push_back(std::move(*address));
  }
  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) {
    return std::unexpected(std::string("The updater settings have no public key"));
  }
  out.pubkey = pubkey->get<std::string>();
  // Set before the optional "windows" object is looked at, so a missing object or a missing
  // "installMode" leaves "passive". The check after it covers the default and a given mode alike.
  out.install_mode = "passive";
  if (auto windows = settings.find("windows"); windows != settings.end()) {
    if (!windows->is_object())
      return std::unexpected(std::string("The updater's windows settings are not an object"));
    if (auto mode = windows->find("installMode"); mode != windows->end()) {
      if (!mode->is_string()) return std::unexpected(std::string("The updater's install mode is not a text"));
      out.install_mode = mode->get<std::string>();
    }
  }
  if (out.install_mode != "basicUi" && out.install_mode != "quiet" && out.install_mode != "passive") {
    return std::unexpected("Unknown install mode " + out.install_mode);
  }
  return out;
}

std::expected<void, std::string> verify_update_signature(std::string_view pubkey,
                                                         std::span<const std::uint8_t> package,
                                                         std::string_view signature) {
  auto key_file = decode_text(pubkey, "public key");
  if (!key_file) return std::unexpected(key_file.error());
  // These views refer to `key_file`, which therefore has to stay alive and unchanged while they
  // are used.
  const auto key_lines = lines(*key_file);
  if (key_lines.size() < 2) return std::unexpected(std::string("The public key file has no key line"));
  auto key = base64_decode(key_lines[1]);
  // The size is tested before the two algorithm letters are indexed, so a short or empty decode is
  // refused without reading past its end.
  if (!key || key->size() != 2 + kKeyIdSize + kKeySize || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return std::unexpected(std::string("The public key is not an Ed25519 key"));
  }

  auto signature_file = decode_text(signature, "signature");
  if (!signature_file) return std::unexpected(signature_file.error());
  const auto sig_lines = lines(*signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Four lines are needed: comment, signature, trusted comment and the signature over that
  // comment. The prefix test also makes the later `substr` valid.
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("The signature file is incomplete"));
  }
  auto sig = base64_decode(sig_lines[1]);
  if (!sig || sig->size() != 2 + kKeyIdSize + kSignatureSize || (*sig)[0] != 'E' ||
      ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return std::unexpected(std::string("The signature is not an Ed25519 signature"));
  }
  // Comparing the key ids first gives a clearer reason than a failed verification would. The id
  // only selects the message; the proof is the Ed25519 check below.
  if (!std::equal(sig->begin() + 2, sig->begin() + 2 + kKeyIdSize, key->begin() + 2)) {
    return std::unexpected(std::string("The package was signed with another key"));
  }
  const std::span<const std::uint8_t> key_bytes(key->data() + 2 + kKeyIdSize, kKeySize);
  const std::span<const std::uint8_t> sig_bytes(sig->data() + 2 + kKeyIdSize, kSignatureSize);

  bool valid = false;
  // The second letter picks what was signed: 'd' the package bytes themselves, 'D' their 64-byte
  // digest. Verifying the wrong one of the two fails even for a genuine package.
  if ((*sig)[1] == 'd') {
    valid = ed25519_verify(key_bytes, package, sig_bytes);
  } else {
    auto digest = blake2b512(package);
    if (!digest) return std::unexpected(digest.error());
    valid = ed25519_verify(key_bytes, *digest, sig_bytes);
  }
  if (!valid) return std::unexpected(std::string("The package's signature does not verify"));

  auto global = base64_decode(sig_lines[3]);
  if (!global || global->size() != kSignatureSize) {
    return std::unexpected(std::string("The signature's trusted comment is not signed"));
  }
  // The signed message is the 64 raw signature bytes followed by the comment without its prefix.
  // Including the signature ties the comment to it, so a comment taken from another release's
  // signature file does not verify here.
  std::vector<std::uint8_t> signed_comment(sig_bytes.begin(), sig_bytes.end());
  const std::string_view comment = sig_lines[2].substr(kTrusted.size());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key_bytes, signed_comment, *global)) {
    return std::unexpected(std::string("The signature's trusted comment does not verify"));
  }
  return {};
}

std::expected<void, std::string> install_update(const UpdaterSettings& settings,
                                                std::span<const std::uint8_t> package,
                                                std::string_view signature) {
  if (auto verified = verify_update_signature(settings.pubkey, package, signature); !verified)
    return verified;
  return std::unexpected(std::string(kInstallNotSupported));
}

// Each argument is its own element, so a path with spaces stays whole. "a.msi" with "quiet" gives
// {"msiexec.exe", "/i", "a.msi", "/quiet"}; "a.exe" with "quiet" gives {"a.exe", "/S"}. A mode
// other than "passive" or "quiet" adds no switch.
std::vector<std::string> windows_installer_command(std::string_view path, std::string_view install_mode) {
  const bool msi = path.size() >= 4 && (path.ends_with(".msi") || path.ends_with(".MSI"));
  std::vector<std::string> command;
  if (msi) {
    command = {"msiexec.exe", "/i", std::string(path)};
    if (install_mode == "passive") command.emplace_back("/passive");
    if (install_mode == "quiet") command.emplace_back("/quiet");
  } else {
    command = {std::string(path)};
    if (install_mode == "passive") command.emplace_back("/P");
    if (install_mode == "quiet") command.emplace_back("/S");
  }
  return command;
}

}  // namespace tavolin::platform
