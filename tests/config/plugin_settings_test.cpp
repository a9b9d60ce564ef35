// The plug-in settings as the context carries them, and what the shell and
// updater plug-ins make of theirs: the open pattern, the sidecar list, and an
// updater that verifies packages but installs nothing on this platform.
#include "common/base64.h"
#include "context.h"
#include "platform/desktop/shell_plugin.h"
#include "platform/desktop/updater.h"
#include "support/png.h"
#include "updater_settings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <thread>

namespace tavolin {
namespace {

namespace fs = std::filesystem;

TEST(PluginSettings, ExactlyShellSqlAndUpdater) {
  const auto plugins = config::plugin_settings();
  EXPECT_EQ(plugins.size(), 3u);
  for (std::string_view absent : {"http", "process", "os", "single-instance"}) {
    EXPECT_FALSE(plugins.contains(std::string(absent))) << absent;
  }
  // Compares the whole written text, so an added or missing setting fails as well as a changed
  // one.
  EXPECT_EQ(write_json(plugins.at("shell")), R"({"open":true})");
  EXPECT_EQ(write_json(plugins.at("sql")), R"({"preload":["sqlite:epos.db"]})");

  const auto& updater = plugins.at("updater");
  EXPECT_EQ(write_json(updater), R"({"endpoints":[")" + std::string(config::kReleaseManifestUrl) +
                                     R"("],"pubkey":")" + std::string(config::kUpdaterPublicKey) +
                                     R"(","windows":{"installMode":"passive"}})");
  // The install mode belongs inside the "windows" object; at the top level it must not appear.
  EXPECT_FALSE(updater.contains("installMode"));
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.size(), 45u);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/latest.json"));

  // The key: 152 characters of Base64 over a comment line and a key line.
  const std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  auto file = base64_decode(pubkey);
  ASSERT_TRUE(file);
  const std::string text(file->begin(), file->end());
  EXPECT_TRUE(text.starts_with("untrusted comment: "));
  // Both lines end in a line break, the last one too, so two breaks mean two lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  auto context = config::build_app_context(config::embedded_asset_table());
  ASSERT_TRUE(context);
  // The context has to carry the same settings as the function gives on its own, since other tests
  // here read them straight from that function.
  EXPECT_EQ(context->settings.plugins, plugins);
}

// Stands in for the real launcher: it notes each argument vector and reports success without
// starting anything. The launcher it hands out points back to this object, so the object has to
// outlive any plug-in that holds it.
struct Launches {
  std::vector<std::vector<std::string>> seen;
  platform::ProgramLauncher launcher() {
    return [this](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
      seen.push_back(argv);
      return {};
    };
  }
};

TEST(ShellPlugin, OpensOnlyMailTelephoneAndWebAddressesWithAnArgumentVector) {
  Launches launches;
  const auto context = config::build_app_context(config::embedded_asset_table());
  ASSERT_TRUE(context);
  const platform::ShellPlugin shell(context->settings.plugins.at("shell"),
                                    context->settings.bundle.external_bin, "/opt/tavolin",
                                    launches.launcher());
  struct Case {
    std::string target;
    bool opened;
  };
  const Case cases[] = {
      {"https://tavolin.example/help", true},
      {"http://tavolin.example", true},
      {"mailto:support@tavolin.example", true},
      {"tel:441234567890", true},
      {"https://x; rm -rf /", true},  // one argument: nothing to run it
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"ftp://tavolin.example", false},
      {"--help", false},
      {" https://tavolin.example", false},
      {"HTTPS://tavolin.example", false},
      {"https://a", false},  // needs something after the first word character
      {"", false},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that a launch left over from an accepted address can't be taken
    // for one by a refused address.
    launches.seen.clear();
    auto opened = shell.open(c.target);
    EXPECT_EQ(opened.has_value(), c.opened) << c.target;
    if (c.opened) {
      // Exactly one launch, with the address unchanged as a single argument. This is what makes
      // the case with "; rm -rf /" harmless: the text is never split into words or commands.
      EXPECT_EQ(launches.seen, (std::vector<std::vector<std::string>>{{"xdg-open", c.target}})) << c.target;
    } else {
      EXPECT_TRUE(launches.seen.empty()) << c.target;
      EXPECT_EQ(opened.error(), "Not allowed to open " + c.target + ": it does not match " +
                                    std::string(platform::kOpenPattern));
    }
  }

  // Without the setting nothing opens.
  const platform::ShellPlugin closed(Json::object(), std::nullopt, "/opt/tavolin", launches.launcher());
  launches.seen.clear();
  // The same address opened in the first case above, so the refusal can only come from the missing
  // setting.
  EXPECT_FALSE(closed.open("https://tavolin.example/help"));
  EXPECT_TRUE(launches.seen.empty());
}

TEST(ShellPlugin, StartsOnlyTheListedSidecarByItsExactName) {
  const auto context = config::build_app_context(config::embedded_asset_table());
  ASSERT_TRUE(context);
  const platform::ShellPlugin shell(context->settings.plugins.at("shell"),
                                    context->settings.bundle.external_bin, "/opt/tavolin");
  auto found = shell.sidecar_path("sidecars/TeyaEposIntegrationsApp/TeyaEposIntegrationsApp");
  ASSERT_TRUE(found) << found.error();
  // The listed name's folders are dropped and its last part is joined to the program's folder, so
  // the sidecar is looked for right beside the program.
  EXPECT_EQ(*found, fs::path("/opt/tavolin/TeyaEposIntegrationsApp"));
  // Near misses of the listed name: its folder alone, its last part alone, lower case, a trailing
  // space and an added ".exe". They show that the whole string is compared, with no trimming, case
  // folding or guessing of endings.
  for (std::string_view refused :
       {"sidecars/TeyaEposIntegrationsApp", "TeyaEposIntegrationsApp",
        "sidecars/TeyaEposIntegrationsApp/teyaeposintegrationsapp",
        "sidecars/TeyaEposIntegrationsApp/TeyaEposIntegrationsApp ",
        "sidecars/TeyaEposIntegrationsApp/TeyaEposIntegrationsApp.exe", "/bin/sh", ""}) {
    auto path = shell.sidecar_path(refused);
    ASSERT_FALSE(path) << refused;
    EXPECT_EQ(path.error(), "Program " + std::string(refused) + " is not a listed sidecar");
  }
  const platform::ShellPlugin unlisted(Json::object(), std::nullopt, "/opt/tavolin");
  // The exact name that was accepted above is refused when there is no list, so a missing list
  // means no sidecars and not free choice.
  EXPECT_FALSE(unlisted.sidecar_path("sidecars/TeyaEposIntegrationsApp/TeyaEposIntegrationsApp"));
}

TEST(ShellPlugin, TheRealLauncherStartsAProgramWithoutAShell) {
  // The process id keeps test runs at the same time from using each other's file. Removing it
  // first is harmless when it does not exist.
  const fs::path marker = fs::temp_directory_path() / ("tavolin-launch-" + std::to_string(::getpid()));
  fs::remove(marker);
  // "touch" receives the text as one argument; a shell would have split it.
  const std::string odd = marker.string() + "; echo no";
  ASSERT_TRUE(platform::launch_detached({"touch", odd}));
  // The launched program runs on its own and nothing here waits for it to end, so the test looks
  // for the file up to 200 times, 10 ms apart, about two seconds in all.
  for (int i = 0; i < 200 && !fs::exists(odd); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(odd));
  // A shell would have ended the file name at the semicolon and created this one instead.
  EXPECT_FALSE(fs::exists(marker));
  fs::remove(odd);
  // A program that can't be started has to be reported to the caller, even though the launch is
  // detached.
  EXPECT_FALSE(platform::launch_detached({"/nonexistent/tavolin-program"}));
}

// Signs like the release tooling, with the development key's private half.
class Signer {
 public:
  Signer() {
    // The memory BIO reads straight from this buffer without copying it, so the buffer has to live
    // until the key has been read and the BIO freed.
    const auto pem =
        testing::read_bytes(fs::path(TAVOLIN_SOURCE_DIR) / "tests/fixtures/updater_test_signing_key.pem");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  // Reading the key gives null on failure and the constructor does not report it, so tests assert
  // this before they sign.
  bool loaded() const { return key_ != nullptr; }

  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const {
    std::vector<std::uint8_t> signature(64);
    // Goes in as the room available and comes back as the length written. An Ed25519 signature is
    // always 64 bytes, so both are the same here.
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; OpenSSL refuses one for this kind
    // of key.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return signature;
  }

  // The Base64 of a whole signature file for `package`.
  std::string signature_file(std::span<const std::uint8_t> package,
                             std::string trusted = "timestamp:0\tfile:pkg", bool prehashed = false) const {
    // What gets signed is the package itself or, when prehashed, its BLAKE2b-512 hash, which is 64
    // bytes long.
    std::vector<std::uint8_t> signed_bytes(package.begin(), package.end());
    if (prehashed) {
      signed_bytes.assign(64, 0);
      unsigned int length = 0;
      EVP_Digest(package.data(), package.size(), signed_bytes.data(), &length, EVP_blake2b512(), nullptr);
    }
    const auto signature = sign(signed_bytes);
    // The first two bytes tell the verifier which form was signed: "Ed" for the package, "ED" for
    // its hash. The 8 bytes of the key id and the 64 of the signature follow, 74 in all before
    // Base64.
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), std::begin(kKeyId), std::end(kKeyId));
    line.insert(line.end(), signature.begin(), signature.end());
    // The second signature covers the first one followed by the trusted comment. This binds the
    // comment to this package, so it can't be changed or moved to another signature file.
    std::vector<std::uint8_t> global(signature.begin(), signature.end());
    global.insert(global.end(), trusted.begin(), trusted.end());
    const std::string file = "untrusted comment: signature from the test key\n" + base64_encode(line) +
                             "\ntrusted comment: " + trusted + "\n" + base64_encode(sign(global)) + "\n";
    // The finished text is encoded once more as a whole. The signature lines are therefore in
    // Base64 twice, and a reader has to decode the file before it can split it into lines.
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  }

  // Has to equal the id in the configured public key, since the verifier refuses a file that names
  // another key before it accepts any signature.
  static constexpr std::uint8_t kKeyId[] = {0x52, 0x48, 0x82, 0xf5, 0x05, 0x7f, 0x9c, 0x99};

 private:
  EVP_PKEY* key_ = nullptr;
};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Updater, ReadsItsSettingsFromTheContext) {
  auto settings = platform::read_updater_settings(config::plugin_settings().at("updater"));
  ASSERT_TRUE(settings) << settings.error();
  ASSERT_EQ(settings->endpoints.size(), 1u);
  EXPECT_EQ(settings->endpoints[0].text(), config::kReleaseManifestUrl);
  EXPECT_EQ(settings->pubkey, config::kUpdaterPublicKey);
  EXPECT_EQ(settings->install_mode, "passive");

  struct Case {
    std::string json;
    std::string error;
  };
  // Each text gets one thing wrong. An empty list of endpoints counts as a list: the third case
  // complains about the key and the fourth about the mode, not about the endpoints.
  const Case refused[] = {
      {R"({"pubkey":"k"})", "The updater settings have no list of endpoints"},
      {R"({"endpoints":["http://tavolin.example/latest.json"],"pubkey":"k"})",
       "The updater endpoint http://tavolin.example/latest.json is not an https address"},
      {R"({"endpoints":[]})", "The updater settings have no public key"},
      {R"({"endpoints":[],"pubkey":"k","windows":{"installMode":"loud"}})", "Unknown install mode loud"},
  };
  for (const auto& c : refused) {
    auto read = platform::read_updater_settings(Json::parse(c.json));
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(Updater, AcceptsOnlyPackagesSignedWithTheConfiguredKey) {
  Signer signer;
  ASSERT_TRUE(signer.loaded());
  const auto key = std::string(config::kUpdaterPublicKey);
  const auto package = bytes("the release package");
  EXPECT_TRUE(platform::verify_update_signature(key, package, signer.signature_file(package)));
  // The same package in the prehashed form and with another trusted comment; both forms have to be
  // accepted.
  EXPECT_TRUE(platform::verify_update_signature(key, package, signer.signature_file(package, "t", true)));

  const auto good = signer.signature_file(package);
  auto file = base64_decode(good);
  // The outer Base64 is taken off so that the cases below can change the lines inside.
  std::string text(file->begin(), file->end());
  std::string altered_comment = text;
  // 11 is the length of "timestamp:0". Only the comment changes, so the package's own signature
  // still holds and the error has to come from the second one.
  altered_comment.replace(altered_comment.find("timestamp:0"), 11, "timestamp:9");

  struct Case {
    std::string name;
    std::vector<std::uint8_t> package;
    std::string signature;
    std::string error;
  };
  // Puts the outer Base64 back after a change, so that the verifier gets past that layer and meets
  // the fault inside.
  auto encode = [](const std::string& s) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  const Case cases[] = {
      {"another package", bytes("the release packagE"), good, "The package's signature does not verify"},
      {"an altered trusted comment", package, encode(altered_comment),
       "The signature's trusted comment does not verify"},
      {"a cut file", package, encode(text.substr(0, text.find("trusted comment"))),
       "The signature file is incomplete"},
      {"not Base64", package, "***", "The signature is not Base64: "},
      {"another key id", package,
       [&] {
         // Changes the key id and nothing else. The second line is decoded, the lowest bit of its
         // byte 2, the first after the two letters, is flipped from 0x52 to 0x53, and the line is
         // encoded again. The signature bytes stay as they were, so the error has to name the key.
         std::string other = text;
         const auto start = other.find('\n') + 1;
         auto line = base64_decode(other.substr(start, other.find('\n', start) - start));
         (*line)[2] ^= 1;
         other.replace(start, other.find('\n', start) - start, base64_encode(*line));
         return encode(other);
       }(),
       "The package was signed with another key"},
  };
  for (const auto& c : cases) {
    auto verified = platform::verify_update_signature(key, c.package, c.signature);
    ASSERT_FALSE(verified) << c.name;
    // Only the start is compared, because the Base64 error goes on with details after its colon.
    EXPECT_TRUE(verified.error().starts_with(c.error)) << c.name << ": " << verified.error();
  }
}

TEST(Updater, NeverInstallsOnThisPlatform) {
  Signer signer;
  ASSERT_TRUE(signer.loaded());
  auto settings = platform::read_updater_settings(config::plugin_settings().at("updater"));
  ASSERT_TRUE(settings);
  const auto package = bytes("the release package");
  // The signature is good here, so the refusal can only be about the platform.
  auto installed = platform::install_update(*settings, package, signer.signature_file(package));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Installing updates is not supported on this platform");
  // A bad package is refused for its signature first.
  auto bad = platform::install_update(*settings, bytes("other"), signer.signature_file(package));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "The package's signature does not verify");
}

TEST(Updater, WindowsInstallerCommandFollowsTheInstallMode) {
  using Command = std::vector<std::string>;
  struct Case {
    std::string path, mode;
    Command command;
  };
  // An .msi can't run by itself and is handed to msiexec with /i, while an .exe is started
  // directly. The mode adds at most one switch, which differs by kind: "passive" is /passive for
  // the first and /P for the second, and "basicUi" adds none.
  const Case cases[] = {
      {"C:\\u\\epos.msi", "passive", {"msiexec.exe", "/i", "C:\\u\\epos.msi", "/passive"}},
      {"C:\\u\\epos.msi", "quiet", {"msiexec.exe", "/i", "C:\\u\\epos.msi", "/quiet"}},
      {"C:\\u\\epos.msi", "basicUi", {"msiexec.exe", "/i", "C:\\u\\epos.msi"}},
      {"C:\\u\\epos-setup.exe", "passive", {"C:\\u\\epos-setup.exe", "/P"}},
      {"C:\\u\\epos-setup.exe", "basicUi", {"C:\\u\\epos-setup.exe"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::windows_installer_command(c.path, c.mode), c.command) << c.path;
}

}  // namespace
}  // namespace tavolin
