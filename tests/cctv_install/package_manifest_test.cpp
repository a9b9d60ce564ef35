/*
 * Checks the rules a package manifest and an enrolment must meet before they are used, without
 * network or disk. Many checks are tables whose rows change one thing and name the text expected,
 * which also pins down the order of the rules. valid_manifest() signs its own fields with a test
 * key that fits the built-in public key, so a row that changes a signed field and should still
 * pass has to be signed again. The last tests cover JSON: the enrolment as written, and records
 * read from objects or arrays.
 */
#include "cctv_install/package_manifest.h"

#include "cctv_install/package_signing.h"
#include "updater_settings.h"

#include <gtest/gtest.h>

namespace tavolin::cctv_install {
namespace {

using testing::sign_with_test_key;

constexpr std::string_view kHost = "releases.tavolin.example";
// Has the form of a SHA-256 digest in lower-case hexadecimal, which is what the field rules look
// at; no package is hashed here.
const std::string kDigest(64, 'a');

std::string outcome(const std::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

// Dereferences the result unchecked, so it relies on the setting being valid hexadecimal.
std::vector<std::uint8_t> built_in_key() { return *decode_hex(config::CAMERA_PACKAGE_PUBLIC_KEY); }

PackageManifest valid_manifest() {
  PackageManifest manifest{"1.4.0", "win-x64", "https://releases.tavolin.example/cctv/1.4.0.zip",
                           kDigest, 512,       ""};
  // Signed last, once the other fields are set. The signature is still empty here, which does not
  // matter because the signed text leaves it out, as it does the address.
  manifest.signature = sign_with_test_key(package_signed_text(manifest));
  return manifest;
}

TEST(PackageUrl, OnlyHttpsToTheReleaseHostOnPort443) {
  // Text that does not parse as a URL and a URL that breaks a rule get different messages. Port
  // 65536 is above the largest port, 65535, and fails the parse, while 8443 parses and is not
  // allowed; 0443 is read as 443. Port 443 does not excuse http, and a bare # already counts as a
  // fragment. With the backslash, either name could be taken for the host, and the address is
  // refused under both readings.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://releases.tavolin.example/cctv/1.4.0.zip", "ok"},
      {"https://releases.tavolin.example:443/cctv/1.4.0.zip", "ok"},
      {"https://releases.tavolin.example/cctv/1.4.0.zip?token=abc&x=1", "ok"},
      {"HTTPS://Releases.TAVOLIN.example/cctv/1.4.0.zip", "ok"},
      {"https://releases.tavolin.example", "ok"},
      {"https://releases.tavolin.example:8443/cctv/1.4.0.zip", "Camera package URL is not allowed"},
      {"https://releases.tavolin.example:0443/x", "ok"},
      {"http://releases.tavolin.example/cctv/1.4.0.zip", "Camera package URL is not allowed"},
      {"http://releases.tavolin.example:443/cctv/1.4.0.zip", "Camera package URL is not allowed"},
      {"https://user@releases.tavolin.example/cctv/1.4.0.zip", "Camera package URL is not allowed"},
      {"https://:secret@releases.tavolin.example/x", "Camera package URL is not allowed"},
      {"https://releases.tavolin.example/cctv/1.4.0.zip#", "Camera package URL is not allowed"},
      {"https://releases.tavolin.example/cctv/1.4.0.zip#part", "Camera package URL is not allowed"},
      {"https://downloads.tavolin.example/cctv/1.4.0.zip", "Camera package URL is not allowed"},
      {"https://releases.tavolin.example.evil.test/x", "Camera package URL is not allowed"},
      {"https://evil.test\\@releases.tavolin.example/x", "Camera package URL is not allowed"},
      {"https://127.0.0.1/x", "Camera package URL is not allowed"},
      {"https://[::1]/x", "Camera package URL is not allowed"},
      {"ftp://releases.tavolin.example/x", "Camera package URL is not allowed"},
      {"file:///etc/passwd", "Camera package URL is not allowed"},
      {"releases.tavolin.example/cctv/1.4.0.zip", "Invalid camera package URL"},
      {"", "Invalid camera package URL"},
      {"https://", "Invalid camera package URL"},
      {"https://releases.tavolin.example:65536/x", "Invalid camera package URL"},
      {"https://releases.tavolin.example:44x/x", "Invalid camera package URL"},
      {"https://[::1/x", "Invalid camera package URL"},
      {"https://rel eases.tavolin.example/x", "Invalid camera package URL"},
  };
  for (const auto& [url, expected] : cases)
    EXPECT_EQ(outcome(is_allowed_package_url(url, kHost)), expected) << url;
}

TEST(PackageKey, HexadecimalPairsOfEitherCase) {
  EXPECT_EQ(*decode_hex("00ff0aB1"), (std::vector<std::uint8_t>{0x00, 0xff, 0x0a, 0xb1}));
  // Empty input is no error here; a key without bytes is left for the signature check to refuse.
  EXPECT_EQ(*decode_hex(""), std::vector<std::uint8_t>{});
  // "abc" has an odd number of digits. The last text is two non-ASCII letters in four bytes, an
  // even count, so the digit check has to refuse it and not the length.
  for (std::string_view bad : {"abc", "zz", "0x00", "\xc3\xa9\xc3\xa9"})
    EXPECT_EQ(decode_hex(bad).error(), "Invalid hexadecimal value") << bad;
  // The built-in key is a point of 65 bytes.
  EXPECT_EQ(built_in_key().size(), 65u);
}

TEST(PackageSignature, FormAlphabetAndPadding) {
  const std::string good = sign_with_test_key("cctv-host|x");
  // 64 bytes are 21 groups of three and one byte over: 21 * 4 characters, 2 more and 2 padding
  // signs make 88.
  ASSERT_EQ(good.size(), 88u);
  ASSERT_EQ(decode_package_signature(good)->size(), 64u);
  // 85 characters, so one more and "==" make 88. That 86th character carries six bits, of which
  // the 64th byte needs two; the other four must be zero. A, Q, g and w stand for 0, 16, 32 and 48
  // and pass, while B for 1 and / for 63 do not.
  std::string body(85, 'A');
  // The length rule also covers the padding signs: endings of AA= and A=A give 88 characters and
  // are still refused for their length. The - and _ belong to the Base64 alphabet for URLs, which
  // is not accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {body + "A==", "ok"},
      {body + "Q==", "ok"},
      {body + "g==", "ok"},
      {body + "w==", "ok"},
      {body + "B==", "Invalid camera package signature padding"},
      {body + "/==", "Invalid camera package signature padding"},
      {body + "AA=", "Invalid camera package signature length"},
      {body + "A=A", "Invalid camera package signature length"},
      {body + "==", "Invalid camera package signature length"},
      {body + "AA==", "Invalid camera package signature length"},
      {"-" + body.substr(1) + "A==", "Invalid camera package signature"},
      {body.substr(1) + "_A==", "Invalid camera package signature"},
      {body.substr(1) + "=A==", "Invalid camera package signature"},
      {body.substr(1) + " A==", "Invalid camera package signature"},
      // The first wrong character decides, before the padding is looked at.
      {"-" + body.substr(1) + "B==", "Invalid camera package signature"},
  };
  for (const auto& [text, expected] : cases) {
    auto decoded = decode_package_signature(text);
    EXPECT_EQ(decoded ? "ok" : decoded.error(), expected) << text;
  }
  EXPECT_EQ(*decode_package_signature(std::string(86, 'A') + "=="), std::vector<std::uint8_t>(64, 0));
}

TEST(PackageManifestCheck, SignedTextHoldsTheFieldsAsReceived) {
  // The bar separates the fields. A version with a bar in it could let two different manifests
  // share one signed text; FieldRules shows it refused.
  EXPECT_EQ(package_signed_text(valid_manifest()), "cctv-host|1.4.0|win-x64|" + kDigest + "|512");
}

TEST(PackageManifestCheck, FieldRules) {
  struct Case {
    std::string name;
    std::function<void(PackageManifest&)> change;
    std::string expected;
  };
  // The version also names the package's ZIP and folder on disk, where a slash, "." or ".." would
  // lead elsewhere.
  const std::vector<Case> cases = {
      {"pre-release with build", [](auto& m) { m.version = "2.0.0-rc.1+build.7"; }, "ok"},
      {"one character", [](auto& m) { m.version = "7"; }, "ok"},
      {"100 bytes", [](auto& m) { m.version = std::string(100, '1'); }, "ok"},
      {"101 bytes", [](auto& m) { m.version = std::string(101, '1'); }, "Invalid camera package manifest"},
      {"empty", [](auto& m) { m.version = ""; }, "Invalid camera package manifest"},
      {"underscore", [](auto& m) { m.version = "1_4"; }, "Invalid camera package manifest"},
      {"slash", [](auto& m) { m.version = "1/4"; }, "Invalid camera package manifest"},
      {"bar", [](auto& m) { m.version = "1|4"; }, "Invalid camera package manifest"},
      {"dot", [](auto& m) { m.version = "."; }, "Invalid camera package manifest"},
      {"dot dot", [](auto& m) { m.version = ".."; }, "Invalid camera package manifest"},
      {"capital runtime", [](auto& m) { m.runtime = "WIN-X64"; }, "Invalid camera package manifest"},
      {"other runtime", [](auto& m) { m.runtime = "linux-x64"; }, "Invalid camera package manifest"},
      {"size 0", [](auto& m) { m.size = 0; }, "Invalid camera package manifest"},
      {"upper-case digest", [](auto& m) { m.sha256 = std::string(64, 'A'); },
       "Invalid camera package manifest"},
      {"63 digits", [](auto& m) { m.sha256 = std::string(63, 'a'); }, "Invalid camera package manifest"},
      {"65 digits", [](auto& m) { m.sha256 = std::string(65, 'a'); }, "Invalid camera package manifest"},
      {"non-hex digest", [](auto& m) { m.sha256 = std::string(63, 'a') + "g"; },
       "Invalid camera package manifest"},
      // Field rules come before the signature's form.
      {"both wrong",
       [](auto& m) {
         m.size = 0;
         m.signature = "x";
       },
       "Invalid camera package manifest"},
      {"short signature", [](auto& m) { m.signature = "x"; }, "Invalid camera package signature length"},
  };
  for (const Case& c : cases) {
    PackageManifest manifest = valid_manifest();
    c.change(manifest);
    // A new version alters the signed text, so rows that should pass are signed again. The refused
    // rows keep the old signature, and their expected text shows that the field rules come before
    // the verification.
    if (c.expected == "ok") manifest.signature = sign_with_test_key(package_signed_text(manifest));
    EXPECT_EQ(outcome(verify_package_manifest(manifest, built_in_key())), c.expected) << c.name;
  }
}

TEST(PackageManifestCheck, TheSignatureCoversEverythingButTheAddress) {
  EXPECT_EQ(outcome(verify_package_manifest(valid_manifest(), built_in_key())), "ok");
  // Each change keeps to the field rules, so only the verification can refuse it. The last
  // signature is right in form and key but was made for another text.
  const std::vector<std::pair<std::string, std::function<void(PackageManifest&)>>> changes = {
      {"size", [](auto& m) { m.size = 513; }},
      {"version", [](auto& m) { m.version = "1.4.1"; }},
      {"digest", [](auto& m) { m.sha256 = std::string(64, 'b'); }},
      {"signature", [](auto& m) { m.signature = sign_with_test_key("cctv-host|other"); }},
  };
  for (const auto& [name, change] : changes) {
    PackageManifest manifest = valid_manifest();
    change(manifest);
    EXPECT_EQ(outcome(verify_package_manifest(manifest, built_in_key())),
              "Camera package signature verification failed")
        << name;
  }
  // The address may change without a new signature, since the signed size and digest still bind
  // the bytes it delivers. Where it may point is for is_allowed_package_url to decide.
  PackageManifest moved = valid_manifest();
  moved.url = "https://releases.tavolin.example/mirror/other.zip";
  EXPECT_EQ(outcome(verify_package_manifest(moved, built_in_key())), "ok");

  std::vector<std::uint8_t> off_curve = built_in_key();
  // The 65 bytes are a prefix and 32 each for x and y, so index 64 is the end of y. With one bit
  // flipped the pair no longer lies on the curve.
  off_curve[64] ^= 1;
  const std::vector<std::uint8_t> full = built_in_key();
  // Prefix and x alone, marked 0x02 as a compressed point. This form and the empty key must give
  // the same text as a wrong signature.
  std::vector<std::uint8_t> compressed(full.begin(), full.begin() + 33);
  compressed[0] = 0x02;
  for (const auto& key : {off_curve, compressed, std::vector<std::uint8_t>{}}) {
    EXPECT_EQ(outcome(verify_package_manifest(valid_manifest(), key)),
              "Camera package signature verification failed");
  }
}

TEST(EnrolmentCheck, Rules) {
  const std::string code(32, 'c');
  const std::string uuid = "3b241101-e2bb-4255-8caf-4136c566a962";
  struct Case {
    Enrolment enrolment;
    std::string expected;
  };
  // Unlike the package URL, the API address may use http, another port, a query or a fragment, but
  // user details are refused in both. A mailto address parses and so fails as an enrolment, while
  // text that does not parse gets the API URL's own message. The device ID may be plain, in
  // braces, prefixed with urn:uuid: or without hyphens, but not in parentheses. The code needs
  // exactly 32 hexadecimal digits.
  const std::vector<Case> cases = {
      {{"https://api.tavolin.example/v1", code, uuid}, "ok"},
      {{"http://10.0.0.5:8080/api?x#y", code, uuid}, "ok"},
      {{"https://api.tavolin.example", std::string(32, 'F'), uuid}, "ok"},
      {{"https://api.tavolin.example", code, "{" + uuid + "}"}, "ok"},
      {{"https://api.tavolin.example", code, "urn:uuid:" + uuid}, "ok"},
      {{"https://api.tavolin.example", code, "3B241101E2BB42558CAF4136C566A962"}, "ok"},
      {{"https://[::1]:8443/api", code, uuid}, "ok"},
      {{"https://user@api.tavolin.example", code, uuid}, "Invalid camera enrolment"},
      {{"https://:pw@api.tavolin.example", code, uuid}, "Invalid camera enrolment"},
      {{"ftp://api.tavolin.example", code, uuid}, "Invalid camera enrolment"},
      {{"mailto:ops@tavolin.example", code, uuid}, "Invalid camera enrolment"},
      {{"https://api.tavolin.example", std::string(31, 'c'), uuid}, "Invalid camera enrolment"},
      {{"https://api.tavolin.example", std::string(33, 'c'), uuid}, "Invalid camera enrolment"},
      {{"https://api.tavolin.example", std::string(31, 'c') + "g", uuid}, "Invalid camera enrolment"},
      {{"https://api.tavolin.example", code, "not-a-uuid"}, "Invalid camera enrolment"},
      {{"https://api.tavolin.example", code, "(" + uuid + ")"}, "Invalid camera enrolment"},
      {{"api.tavolin.example/v1", code, uuid}, "Invalid enrolment API URL"},
      {{"https://", code, uuid}, "Invalid enrolment API URL"},
      {{"https://api.tavolin.example:99999", code, uuid}, "Invalid enrolment API URL"},
      // The address is checked first.
      {{"", "", ""}, "Invalid enrolment API URL"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(validate_enrolment(c.enrolment)), c.expected) << c.enrolment.api_url;
}

TEST(EnrolmentJson, CompactInFieldOrderWithTheValuesAsReceived) {
  Enrolment enrolment{"https://api.tavolin.example/v1?a=\"b\"", std::string(32, 'C'),
                      "{3B241101-E2BB-4255-8CAF-4136C566A962}"};
  // Quotes are escaped, but the braces and capitals of the device ID are kept and not brought to a
  // common form.
  EXPECT_EQ(*write_enrolment_json(enrolment),
            "{\"apiUrl\":\"https://api.tavolin.example/v1?a=\\\"b\\\"\",\"enrolmentCode\":\"" +
                std::string(32, 'C') + "\",\"deviceId\":\"{3B241101-E2BB-4255-8CAF-4136C566A962}\"}");
  // The byte 0xff occurs in no valid UTF-8 text, so it cannot be written as JSON; that has to come
  // back as an error and not as an exception.
  enrolment.api_url = "https://x\xff";
  EXPECT_EQ(write_enrolment_json(enrolment).error(), "Invalid camera enrolment");
}

TEST(RecordReading, ObjectsInAnyOrderArraysAndTheReadersRefusals) {
  Json manifest = testing::manifest_json(valid_manifest());
  // A field the record does not have is passed over by the reader.
  manifest["publishedAt"] = "2026-12-01T00:00:00Z";
  auto read = manifest_from_json(manifest);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(read->version, "1.4.0");
  EXPECT_EQ(read->size, 512u);
  EXPECT_EQ(outcome(verify_package_manifest(*read, built_in_key())), "ok");

  // An array gives the fields in their declared order. The size is 2^64 - 1, the largest a u64
  // holds, and has to arrive without rounding. Reading does not apply the field rules: "u" and "s"
  // are accepted here as address and signature.
  auto from_array =
      manifest_from_json(Json::array({"1.4.0", "win-x64", "u", kDigest, 18446744073709551615ull, "s"}));
  ASSERT_TRUE(from_array) << from_array.error().describe();
  EXPECT_EQ(from_array->size, 18446744073709551615ull);

  auto enrolment = enrolment_from_json(Json::array({"https://a.example", "c", "d"}));
  ASSERT_TRUE(enrolment);
  EXPECT_EQ(enrolment->device_id, "d");

  struct Case {
    std::string name;
    Json value;
    std::string message;
  };
  Json without_size = testing::manifest_json(valid_manifest());
  without_size.erase("size");
  // Works on the JSON so that a row can give the size a type or sign that the manifest's own field
  // could not hold.
  auto with_size = [&](Json size) {
    Json m = testing::manifest_json(valid_manifest());
    m["size"] = std::move(size);
    return m;
  };
  const std::vector<Case> cases = {
      {"missing size", without_size, "missing field `size`"},
      {"size as text", with_size("512"), "size: invalid type: string \"512\", expected u64"},
      {"fraction", with_size(1.5), "size: invalid type: floating point `1.5`, expected u64"},
      {"negative", with_size(-1), "size: invalid value: integer `-1`, expected u64"},
      {"version as number",
       [&] {
         Json m = testing::manifest_json(valid_manifest());
         m["version"] = 1;
         return m;
       }(),
       "version: invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    auto refused = manifest_from_json(c.value);
    ASSERT_FALSE(refused) << c.name;
    // Only the beginning is compared, so the description may go on after the message.
    EXPECT_TRUE(refused.error().describe().starts_with(c.message))
        << c.name << ": " << refused.error().describe();
  }
}

}  // namespace
}  // namespace tavolin::cctv_install
