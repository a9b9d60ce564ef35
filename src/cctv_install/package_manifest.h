#pragma once
// The two records a camera-host installation starts from, and their checks.
//
// The package manifest names the archive on the release server and carries
// the maker's ECDSA P-256 signature over the signed text
//
//   cctv-host|{version}|{runtime}|{sha256}|{size in decimal}
//
// (the fields exactly as received). The address is not signed: the archive's
// integrity rests on the signed size and digest, and the address is held to
// the release host by `is_allowed_package_url`. The signature is 88
// characters of standard Base64 whose 64 bytes are r and s, 32 big-endian
// bytes each (not DER).
//
// The enrolment is what the camera host registers itself with; it is handed
// to the installer as compact JSON {"apiUrl":...,"enrolmentCode":...,
// "deviceId":...}, the values exactly as received.
//
// Every check is pure and fails with one fixed text; the first failure ends
// the installation before anything is touched.
#include "common/json.h"
#include "common/json_reader.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::cctv_install {

struct PackageManifest {
  std::string version;
  std::string runtime;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string signature;
};

struct Enrolment {
  std::string api_url;
  std::string enrolment_code;
  std::string device_id;
};

// The records from a command argument: an object with the keys in any order
// (others ignored) or an array of the values in declared order. A missing key
// or a value of the wrong JSON kind is the reader's error.
std::expected<PackageManifest, JsonError> manifest_from_json(const Json& value);
std::expected<Enrolment, JsonError> enrolment_from_json(const Json& value);

// https, the host `release_host` (after lower-casing), port 443, no user,
// password or fragment; path and query free. Fails with "Invalid camera
// package URL" or "Camera package URL is not allowed". The address must also
// read the same to libcurl, which makes the request.
std::expected<void, std::string> is_allowed_package_url(std::string_view url, std::string_view release_host);

// Pairs of hexadecimal digits of either case; "Invalid hexadecimal value".
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

// The 64 signature bytes; "Invalid camera package signature length", "Invalid
// camera package signature" or "Invalid camera package signature padding".
std::expected<std::vector<std::uint8_t>, std::string> decode_package_signature(std::string_view text);

// "cctv-host|{version}|{runtime}|{sha256}|{size}".
std::string package_signed_text(const PackageManifest& manifest);

// The field rules ("Invalid camera package manifest"), the signature's form,
// then the signature over the signed text with `public_key` (an uncompressed
// P-256 point): "Camera package signature verification failed".
std::expected<void, std::string> verify_package_manifest(const PackageManifest& manifest,
                                                         std::span<const std::uint8_t> public_key);

// "Invalid enrolment API URL" or "Invalid camera enrolment".
std::expected<void, std::string> validate_enrolment(const Enrolment& enrolment);

// The compact enrolment JSON handed to the installer; "Invalid camera
// enrolment" for a value that JSON cannot carry (text that is not UTF-8).
std::expected<std::string, std::string> write_enrolment_json(const Enrolment& enrolment);

}  // namespace tavolin::cctv_install
