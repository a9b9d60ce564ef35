#pragma once
// The updater plug-in's part that this build carries: reading its settings,
// verifying a downloaded release package against the update-signing key, and
// the installer command that a Windows build would run.
//
// Keys and signatures are key files in Base64, as release tooling writes them:
//   public key  "untrusted comment: …\n" + Base64("Ed" | key id (8) | Ed25519 key (32)) + "\n"
//   signature   "untrusted comment: …\n" + Base64(alg (2) | key id (8) | signature (64)) + "\n"
//               "trusted comment: …\n"   + Base64(signature over (signature | trusted comment)) + "\n"
// where alg "Ed" signs the package itself and "ED" its BLAKE2b-512 digest.
//
// This Linux build installs nothing: `install_update` verifies the package
// and then refuses with a plain error, so no update is ever reported as
// installed here.
#include "common/json.h"
#include "platform/web/web_address.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::platform {

struct UpdaterSettings {
  std::vector<WebAddress> endpoints;  // where release manifests are asked for
  std::string pubkey;                 // Base64 of the public key file
  std::string install_mode;           // "basicUi", "quiet" or "passive"
};

// Reads the plug-in's value of the plug-in settings. Fails on a missing or
// mistyped member, an endpoint that is not an https address and an unknown
// install mode.
std::expected<UpdaterSettings, std::string> read_updater_settings(const Json& settings);

// Fails with a plain reason unless `signature` (Base64 of a signature file)
// is a valid signature of `package` by the key of `pubkey`.
std::expected<void, std::string> verify_update_signature(std::string_view pubkey,
                                                         std::span<const std::uint8_t> package,
                                                         std::string_view signature);

inline constexpr std::string_view kInstallNotSupported =
    "Installing updates is not supported on this platform";

// Verifies, then fails with "Installing updates is not supported on this
// platform" (or the verification's reason); nothing is written or started.
std::expected<void, std::string> install_update(const UpdaterSettings& settings,
                                                std::span<const std::uint8_t> package,
                                                std::string_view signature);

// What a Windows build starts for a downloaded installer at `path`: an MSI
// through "msiexec.exe" ("/i", the path, and "/passive", "/quiet" or nothing
// for "basicUi"), any other installer itself with "/P", "/S" or nothing.
std::vector<std::string> windows_installer_command(std::string_view path, std::string_view install_mode);

}  // namespace tavolin::platform
