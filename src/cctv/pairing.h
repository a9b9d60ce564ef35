#pragma once
// The till's pairing with the venue's camera host, and where it is kept.
//
// Files in the application data folder:
//   cctv-pairing.bin   the pairing: exactly the protected form (see
//                      platform/os/data_protection.h) of the record's compact
//                      JSON, {"endpoints":[...],"certificateSha256":"...",
//                      "deviceId":"...","tillKey":"...","isHost":false};
//                      mode 0600.
//   cctv-pairing.tmp   a new pairing is written here whole, then renamed over
//                      cctv-pairing.bin, so the old one survives a failed save.
//   cctv-pairing.json  an older, unprotected form ({"hostUrl", ...}); never
//                      written, moved into cctv-pairing.bin on the first load
//                      and removed whenever a good pairing is loaded, saved or
//                      cleared.
// Saves, clears and loads in this process run one at a time. The till key
// reaches the disk only inside cctv-pairing.bin and appears in no message.
#include "common/json.h"
#include "common/json_reader.h"
#include "platform/os/data_protection.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::cctv {

inline constexpr std::size_t MAX_PAIRING_ENDPOINTS = 8;

struct Pairing {
  std::vector<std::string> endpoints;  // "1.2.3.4:443" or "[::1]:443"
  std::string certificate_sha256;      // 64 hex digits, either case, as given
  std::string device_id;               // a UUID in one of its four text forms
  std::string till_key;                // 64 hex digits; a secret
  bool is_host = false;                // this till runs the camera host itself

  bool operator==(const Pairing&) const = default;
};

// The record from JSON text: an object with the five keys (isHost optional,
// other keys ignored, a repeated key refused) or an array of the values in that
// order. Only white space may follow it.
std::expected<Pairing, JsonError> read_pairing(std::string_view text);
// The same from a JSON value already read (the command's argument).
std::expected<Pairing, JsonError> pairing_from_json(const Json& value);
// Compact JSON, keys in the record's order, isHost always written.
std::string write_pairing(const Pairing& pairing);
OrderedJson pairing_to_json(const Pairing& pairing);

// Every field's form (see the record); the one text
// "Invalid camera host endpoints or till credential" says none of which.
std::expected<void, std::string> validate_pairing(const Pairing& pairing);

// "a.b.c.d:port" or "[ipv6]:port", port 1..65535, nothing around it.
bool is_socket_address(std::string_view text);
bool is_uuid_text(std::string_view text);

// The endpoint an older pairing's host URL names: "{host}:{port}", the port
// 443 when the URL gives none. Only an https URL with nothing but a host, a
// port and the path "/" is taken; anything else is "Invalid old host URL".
// A host name is kept as it is (and fails validation later).
std::expected<std::string, std::string> endpoint_from_host_url(std::string_view url);

// One remembered endpoint for the whole process, guarded by a mutex that is
// held only to copy or replace the value. An operation that fails while
// holding it leaves the slot broken; every later use then fails with
// "Pairing lock failed".
class EndpointSlot {
 public:
  std::expected<std::optional<std::string>, std::string> get() const;
  std::expected<void, std::string> set(std::optional<std::string> endpoint);
  void mark_broken();  // for tests of the broken slot

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
  bool broken_ = false;
};

// The endpoint that answered the last successful camera-host request.
extern EndpointSlot LAST_CAMERA_ENDPOINT;

// Where a pairing is kept and what protects it. `dir` holds the resolved
// application data folder, or the resolver's failure.
struct PairingStore {
  std::expected<std::filesystem::path, std::string> dir;
  std::expected<platform::DataProtection, std::string> protection;
  EndpointSlot* remembered = &LAST_CAMERA_ENDPOINT;
};

enum class ProtectDirection { protect, unprotect };
// Protects or unprotects for the current user. Every refusal of the platform
// layer reads "Windows could not protect or read the CCTV pairing", as the
// interface knows it; its own reason goes to the log only.
std::expected<std::string, std::string> protect_pairing_blob(
    const std::expected<platform::DataProtection, std::string>& protection, std::string_view bytes,
    ProtectDirection direction);

// Stores `pairing`, or clears the pairing when it is nothing; empties the
// remembered endpoint after either. Blocks: run it on the blocking pool.
std::expected<void, std::string> save_pairing(const PairingStore& store,
                                              const std::optional<Pairing>& pairing);
// The stored pairing, moving an older file into the protected one first;
// nothing when neither file exists. A damaged cctv-pairing.bin is reported on
// every load and left where it is. Blocks.
std::expected<std::optional<Pairing>, std::string> load_pairing(const PairingStore& store);

// The store of this till: the application's data folder and the current
// user's key.
PairingStore current_pairing_store(std::expected<std::filesystem::path, std::string> app_data_dir);

}  // namespace tavolin::cctv
