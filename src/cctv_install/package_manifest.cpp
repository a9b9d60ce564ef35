/*
 * Turns the JSON arguments of a camera-host installation into records and checks them before use.
 * A manifest is read from JSON, then its field rules are tested, its signature is decoded from
 * Base64, converted to DER and verified with OpenSSL over a text rebuilt from the fields. The
 * package address has its own check, which the signature check does not call, so a caller needs
 * both. The enrolment goes through reading, validation and writing back to compact JSON as
 * separate calls, and the writer does not validate. No state is kept between calls, and failures
 * come back as values.
 */
#include "cctv_install/package_manifest.h"

#include "cctv/pairing.h"
#include "common/ascii.h"
#include "common/hex.h"
#include "common/propagate.h"
#include "ota_updater/ota_url.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tavolin::cctv_install {
namespace {

constexpr std::string_view kInvalidUrl = "Invalid camera package URL";
constexpr std::string_view kUrlNotAllowed = "Camera package URL is not allowed";
constexpr std::string_view kInvalidHex = "Invalid hexadecimal value";
constexpr std::string_view kInvalidManifest = "Invalid camera package manifest";
constexpr std::string_view kSignatureLength = "Invalid camera package signature length";
constexpr std::string_view kSignatureCharacter = "Invalid camera package signature";
constexpr std::string_view kSignaturePadding = "Invalid camera package signature padding";
constexpr std::string_view kSignatureFailed = "Camera package signature verification failed";
constexpr std::string_view kInvalidApiUrl = "Invalid enrolment API URL";
constexpr std::string_view kInvalidEnrolment = "Invalid camera enrolment";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// The caller must have checked that c is a hexadecimal digit: whatever is not 0-9 or a-f is taken
// for a capital, so 'F' gives 70 - 65 + 10 = 15 and any other character would give a meaningless
// number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The character rule of `version` and `runtime`; it also keeps the "|" of
// the signed text out of them.
bool is_field_name(std::string_view text) {
  // "." and ".." consist of permitted characters, so the character test below would let them
  // through; they need this test of their own. The length must be 1 to 100.
  if (text.empty() || text.size() > 100 || text == "." || text == "..") return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

// Assigns out only after a successful read, so an error leaves it as it was.
JsonReader::Result<void> read_text(JsonReader& r, std::string& out) {
  auto text = r.read_string();
  RETURN_IF_ERROR(text);
  out = std::move(*text);
  return {};
}

template <class ReadField>
std::expected<void, JsonError> read_from(const Json& value, const RecordShape& shape, ReadField read_field) {
  // One reader for every record argument, so all refuse alike.
  const std::string text = write_json(value);
  // The value is written out as text and parsed again, so that the record reader, which works on
  // text, decides on missing keys and wrong kinds. The text must outlive the reader, hence the
  // named local.
  JsonReader reader(text, JsonReader::Locations::kept);
  auto read = reader.read_record(shape, read_field);
  RETURN_IF_ERROR(read);
  auto end = reader.read_end();
  RETURN_IF_ERROR(end);
  return {};
}

// Gives the 6-bit value of a character of the standard alphabet, or -1 for anything else, "="
// included: 'A' is 0, 'a' is 26, '0' is 52.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// These deleters let unique_ptr hold the OpenSSL objects, so that each early return below frees
// what was made up to that point.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct ParamBuildDeleter {
  void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct SigDeleter {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The key from its uncompressed point; none when it is not a point of P-256.
std::unique_ptr<EVP_PKEY, PkeyDeleter> p256_public_key(std::span<const std::uint8_t> point) {
  // An uncompressed point is the byte 0x04 followed by x and y of 32 bytes each: 1 + 32 + 32 = 65.
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> build(OSSL_PARAM_BLD_new());
  // The builder keeps a reference to the octets rather than a copy, so the point must stay alive
  // until the parameters are made from it below.
  if (!build || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  // Ownership is taken before the check, so a key that fails it is freed on return.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> owned(key);
  // The decoder takes the point as given; the check puts it on the curve.
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

// r‖s in the DER form OpenSSL verifies.
std::optional<std::vector<unsigned char>> der_signature(std::span<const std::uint8_t> raw) {
  // Needs at least 64 bytes in raw and does not test for them; the decoder that feeds it returns
  // exactly 64 or fails.
  std::unique_ptr<ECDSA_SIG, SigDeleter> sig(ECDSA_SIG_new());
  if (!sig) return std::nullopt;
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  // Once set0 succeeds, sig owns r and s and they must not be freed here. In the failing branch
  // they still belong to this function, and BN_free accepts null, so either may be missing.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // The first call only measures. The length varies, because DER drops leading zero bytes and adds
  // one where the top bit is set.
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return std::nullopt;
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  // i2d moves the pointer it is given past what it wrote, so it gets a copy and not the vector's
  // own pointer.
  unsigned char* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != length) return std::nullopt;
  return der;
}

bool verify_p256(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> raw_signature,
                 std::string_view message) {
  auto key = p256_public_key(public_key);
  auto der = der_signature(raw_signature);
  if (!key || !der) return false;
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return false;
  // Only 1 means a match; 0 is a mismatch and a negative value an error, so testing for non-zero
  // would accept errors.
  return EVP_DigestVerify(context.get(), der->data(), der->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::expected<PackageManifest, JsonError> manifest_from_json(const Json& value) {
  // The position in this array is the index passed to read_field, so the order here, the 4 tested
  // for size and the slots below must change together.
  static constexpr std::array fields{FieldSpec{"version"}, FieldSpec{"runtime"}, FieldSpec{"url"},
                                     FieldSpec{"sha256"},  FieldSpec{"size"},    FieldSpec{"signature"}};
  PackageManifest manifest;
  auto read_field = [&](std::size_t index, JsonReader& r) -> JsonReader::Result<void> {
    if (index == 4) {
      auto size = r.read_u64();
      RETURN_IF_ERROR(size);
      manifest.size = *size;
      return {};
    }
    // The null slot stands at the index of size, which has already returned above, so it is never
    // dereferenced.
    std::string* slots[] = {&manifest.version, &manifest.runtime, &manifest.url,
                            &manifest.sha256,  nullptr,           &manifest.signature};
    return read_text(r, *slots[index]);
  };
  auto read = read_from(value, {"Manifest", fields}, read_field);
  RETURN_IF_ERROR(read);
  return manifest;
}

std::expected<Enrolment, JsonError> enrolment_from_json(const Json& value) {
  static constexpr std::array fields{FieldSpec{"apiUrl"}, FieldSpec{"enrolmentCode"}, FieldSpec{"deviceId"}};
  Enrolment enrolment;
  auto read_field = [&](std::size_t index, JsonReader& r) -> JsonReader::Result<void> {
    std::string* slots[] = {&enrolment.api_url, &enrolment.enrolment_code, &enrolment.device_id};
    return read_text(r, *slots[index]);
  };
  auto read = read_from(value, {"Enrolment", fields}, read_field);
  RETURN_IF_ERROR(read);
  return enrolment;
}

std::expected<void, std::string> is_allowed_package_url(std::string_view url, std::string_view release_host) {
  auto reading = ota::read_url(url);
  if (!reading) return fail(kInvalidUrl);
  if (!reading->username.empty() || !reading->password.empty() || reading->has_fragment)
    return fail(kUrlNotAllowed);
  // The reading's host is compared byte for byte, so a release host configured with capitals has
  // to be lowered first.
  const std::string host = to_ascii_lower(release_host);
  if (reading->scheme != "https" || reading->host != host || reading->port) return fail(kUrlNotAllowed);
  // The host that was checked must be the host that is asked.
  if (!ota::curl_reads_alike(url, *reading)) return fail(kUrlNotAllowed);
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
  // An empty text passes and gives no bytes. The digit test must come before the loop, since
  // hex_value does not reject anything.
  if (text.size() % 2 != 0 || !std::ranges::all_of(text, is_hex)) return fail(kInvalidHex);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_package_signature(std::string_view text) {
  // 64 bytes are 512 bits, which take 86 characters of 6 bits; two "=" fill the last group of
  // four, giving 88.
  if (text.size() != 88 || !text.ends_with("==")) return fail(kSignatureLength);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(64);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text.substr(0, 86)) {
    const int value = base64_value(c);
    if (value < 0) return fail(kSignatureCharacter);
    // bits holds the held bits not yet written out, at most 6 of them before a character is added,
    // so it never overflows. For "TW", 19 and then 22 give 19 * 64 + 22 = 1238 with 12 bits held;
    // the byte is 1238 >> 4 = 77, and 6 stays behind in 4 bits.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  // 86 * 6 = 516 bits leave 4 over. Requiring zeros there means the last character can only be A,
  // Q, g or w, so one signature has just one accepted spelling.
  if (bits != 0) return fail(kSignaturePadding);  // the 4 bits left over
  return bytes;
}

std::string package_signed_text(const PackageManifest& manifest) {
  return "cctv-host|" + manifest.version + "|" + manifest.runtime + "|" + manifest.sha256 + "|" +
         std::to_string(manifest.size);
}

std::expected<void, std::string> verify_package_manifest(const PackageManifest& manifest,
                                                         std::span<const std::uint8_t> public_key) {
  // The digest must be in lower case because its text enters the signed text unchanged. With these
  // rules no field can contain "|", so two different manifests cannot yield the same signed text.
  const bool fields_ok = is_field_name(manifest.version) && is_field_name(manifest.runtime) &&
                         manifest.runtime == "win-x64" && manifest.size != 0 &&
                         manifest.sha256.size() == 64 && std::ranges::all_of(manifest.sha256, is_lower_hex);
  if (!fields_ok) return fail(kInvalidManifest);
  const std::string signed_text = package_signed_text(manifest);
  auto signature = decode_package_signature(manifest.signature);
  RETURN_IF_ERROR(signature);
  if (!verify_p256(public_key, *signature, signed_text)) return fail(kSignatureFailed);
  return {};
}

std::expected<void, std::string> validate_enrolment(const Enrolment& enrolment) {
  auto reading = ota::read_url(enrolment.api_url);
  if (!reading) return fail(kInvalidApiUrl);
  // Unlike the package address, this one may use plain http and any host or port. The code must be
  // 32 hexadecimal digits.
  const bool ok = (reading->scheme == "https" || reading->scheme == "http") && reading->username.empty() &&
                  reading->password.empty() && enrolment.enrolment_code.size() == 32 &&
                  std::ranges::all_of(enrolment.enrolment_code, is_hex) &&
                  cctv::is_uuid_text(enrolment.device_id);
  if (!ok) return fail(kInvalidEnrolment);
  return {};
}

std::expected<std::string, std::string> write_enrolment_json(const Enrolment& enrolment) {
  OrderedJson out = OrderedJson::object();
  out["apiUrl"] = enrolment.api_url;
  out["enrolmentCode"] = enrolment.enrolment_code;
  out["deviceId"] = enrolment.device_id;
  // dump throws on text that is not valid UTF-8; the exception is turned into the same error value
  // that validation uses.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(kInvalidEnrolment);
  }
}

}  // namespace tavolin::cctv_install
