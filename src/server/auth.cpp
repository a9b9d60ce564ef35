#include "server/auth.h"

#include "common/base64.h"
#include "common/ids.h"
#include "common/json_reader.h"
#include "common/propagate.h"
#include "common/text_hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

namespace tavolin::server {
namespace {

constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS256"})";
constexpr std::string_view kBearerPrefix = "Bearer ";

using Digest = std::array<unsigned char, 32>;

// OpenSSL's one-shot HMAC looks the algorithm up and sets the key on every
// call; a token check would pay that each time. Each thread keeps one keyed
// context instead and starts it over for the next message.
class KeyedHmac {
 public:
  KeyedHmac() = default;
  KeyedHmac(const KeyedHmac&) = delete;
  KeyedHmac& operator=(const KeyedHmac&) = delete;
  ~KeyedHmac() { EVP_MAC_CTX_free(context_); }

  bool sign(std::string_view key, std::string_view data, Digest& digest) {
    if (!start(key)) return false;
    std::size_t length = 0;
    return EVP_MAC_update(context_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
           EVP_MAC_final(context_, digest.data(), &length, digest.size()) == 1 && length == digest.size();
  }

 private:
  bool start(std::string_view key) {
    if (context_ != nullptr && keyed_ && key == key_) return EVP_MAC_init(context_, nullptr, 0, nullptr) == 1;
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) return false;
    if (context_ == nullptr) context_ = EVP_MAC_CTX_new(hmac);
    if (context_ == nullptr) return false;
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    static constexpr unsigned char kNoKey = 0;
    const auto* bytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    keyed_ = EVP_MAC_init(context_, bytes, key.size(), params) == 1;
    if (keyed_) key_.assign(key);
    return keyed_;
  }

  EVP_MAC_CTX* context_ = nullptr;
  bool keyed_ = false;
  std::string key_;
};

std::expected<Digest, std::string> hmac_sha256(std::string_view key, std::string_view data) {
  Digest digest{};
  thread_local KeyedHmac keyed;
  if (keyed.sign(key, data, digest)) return digest;
  // The library's own one-shot form decides when the kept context cannot.
  unsigned int length = 0;
  const unsigned char* done =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &length);
  if (done == nullptr || length != digest.size()) return std::unexpected("HMAC-SHA-256 failed");
  return digest;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected("JWT validation error: " + std::string(why));
}

JsonError shape_error(std::string message) {
  return JsonError{JsonErrorKind::data, {}, std::move(message), 0, 0};
}

// `exp` and `iat` are unsigned in the wire format; the free-form reader
// already turns fractions, exponents and "-0" into doubles and negatives into
// signed values, so only a plain unsigned integer gets through.
JsonReader::Result<void> read_seconds(JsonReader& reader, std::int64_t& out) {
  auto value = reader.read_value();
  RETURN_IF_ERROR(value);
  if (!value->is_number_unsigned())
    return std::unexpected(shape_error("invalid type: " + describe_unexpected(*value) + ", expected u64"));
  const auto seconds = value->get<std::uint64_t>();
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(shape_error("time out of range"));
  out = static_cast<std::int64_t>(seconds);
  return {};
}

std::expected<Claims, std::string> read_claims(std::string_view payload) {
  static constexpr std::array fields{FieldSpec{"sub"}, FieldSpec{"name"}, FieldSpec{"exp"}, FieldSpec{"iat"}};
  Claims claims{{}, {}, 0, 0};
  auto read_field = [&](std::size_t index, JsonReader& r) -> JsonReader::Result<void> {
    switch (index) {
      case 0:
      case 1: {
        auto text = r.read_string();
        RETURN_IF_ERROR(text);
        (index == 0 ? claims.sub : claims.name) = std::move(*text);
        return {};
      }
      case 2: return read_seconds(r, claims.exp);
      default: return read_seconds(r, claims.iat);
    }
  };
  JsonReader reader(payload);
  if (auto read = reader.read_record({"Claims", fields}, read_field); !read)
    return invalid(read.error().describe());
  if (auto end = reader.read_end(); !end) return invalid(end.error().describe());
  return claims;
}

bool names_hs256(std::string_view header) {
  auto value = parse_json(header);
  if (!value || !value->is_object()) return false;
  const auto alg = value->find("alg");
  return alg != value->end() && alg->is_string() && alg->get<std::string>() == "HS256";
}

bool is_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

// Tokens whose signature and claims this thread verified, with their claims:
// a device sends the same token with every request, and the connections of
// a device stay on one thread. Only the expiry depends on the time, so only
// it is checked again. The memo holds tokens of one secret, and a token is
// found by its hash, then compared in full in constant time.
//
// Every connection thread sees the tokens of all the venue's devices in
// turn, so the memo holds more tokens than a venue pairs. A direct-mapped
// table would still evict one busy token for another whenever two hash to
// the same slot; a few ways a set keep both, and the oldest entry of a full
// set makes room.
class VerifiedTokens {
 public:
  static constexpr std::size_t kSets = 256;
  static constexpr std::size_t kWays = 4;
  static constexpr std::size_t kLongestKept = 1024;

  const Claims* find(std::string_view token, std::string_view secret) const {
    if (secret != secret_) return nullptr;
    const std::size_t hash = hash_of(token);
    for (const Slot& slot : sets_[hash % kSets].ways) {
      if (slot.claims && slot.hash == hash && slot.token.size() == token.size() &&
          CRYPTO_memcmp(slot.token.data(), token.data(), token.size()) == 0)
        return &*slot.claims;
    }
    return nullptr;
  }

  void keep(std::string_view token, std::string_view secret, const Claims& claims) {
    if (token.size() > kLongestKept) return;
    if (secret != secret_) {
      for (Set& set : sets_) set = Set{};
      secret_.assign(secret);
    }
    const std::size_t hash = hash_of(token);
    Set& set = sets_[hash % kSets];
    auto free = std::ranges::find_if(set.ways, [](const Slot& slot) { return !slot.claims; });
    Slot& slot = free != set.ways.end() ? *free : set.ways[set.oldest++ % kWays];
    slot.hash = hash;
    slot.token.assign(token);
    slot.claims = claims;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::string token;
    std::optional<Claims> claims;
  };
  struct Set {
    std::array<Slot, kWays> ways;
    std::size_t oldest = 0;
  };

  static std::size_t hash_of(std::string_view token) { return std::hash<std::string_view>{}(token); }

  std::string secret_;
  std::array<Set, kSets> sets_;
};

std::expected<Claims, std::string> unexpired(Claims claims, const Clock& clock) {
  const std::int64_t now = unix_seconds(clock.system_now());
  if (claims.exp < now - kTokenExpiryLeeway.count()) return invalid("the token has expired");
  return claims;
}

// verify_device_token without the memo.
std::expected<Claims, std::string> verify_signed_token(std::string_view token, std::string_view secret);

boost::asio::awaitable<std::optional<Response>> gate_keeping(std::shared_ptr<const AppState> state,
                                                             const Request& request) {
  co_return co_await require_device_token(*state, request);
}

}  // namespace

std::expected<std::string, std::string> create_device_token(std::string_view device_id, std::string_view name,
                                                            std::string_view secret, const Clock& clock) {
  const std::int64_t iat = unix_seconds(clock.system_now());
  OrderedJson claims;
  claims["sub"] = std::string(device_id);
  claims["name"] = std::string(name);
  claims["exp"] = static_cast<std::uint64_t>(iat + DEVICE_TOKEN_LIFETIME.count());
  claims["iat"] = static_cast<std::uint64_t>(iat);

  std::string token = base64url_encode(kHeaderJson);
  token += '.';
  token += base64url_encode(write_json(claims));
  auto signature = hmac_sha256(secret, token);
  if (!signature) return std::unexpected("JWT encode error: " + signature.error());
  token += '.';
  token += base64url_encode(std::span<const std::uint8_t>(signature->data(), signature->size()));
  return token;
}

bool device_token_fits(std::string_view name) {
  // The name's JSON text is at least as long as the name, and base64 only
  // lengthens it.
  if (name.size() > kMaxDeviceTokenBytes) return false;
  const auto encoded = [](std::size_t bytes) { return (bytes * 4 + 2) / 3; };  // base64url, no padding
  std::string claims = R"({"sub":")" + std::string(36, '0') + R"(","name":)";
  append_json_string(claims, name);
  // Whole seconds since the epoch as unsigned 64-bit integers: 20 digits at most.
  claims += R"(,"exp":)" + std::string(20, '9') + R"(,"iat":)" + std::string(20, '9') + "}";
  return encoded(kHeaderJson.size()) + 1 + encoded(claims.size()) + 1 + encoded(32) <= kMaxDeviceTokenBytes;
}

std::string issue_device_token(std::string_view device_id, std::string_view name, std::string_view secret,
                               const Clock& clock) {
  auto token = create_device_token(device_id, name, secret, clock);
  if (!token) {
    std::fputs("tavolin: OpenSSL could not sign a device token\n", stderr);
    std::abort();
  }
  return std::move(*token);
}

std::expected<Claims, std::string> verify_device_token(std::string_view token, std::string_view secret,
                                                       const Clock& clock) {
  // On the heap, made on first use: a table in the thread's own static block
  // would be set up on every thread the process starts.
  thread_local const auto verified = std::make_unique<VerifiedTokens>();
  if (const Claims* claims = verified->find(token, secret)) return unexpired(*claims, clock);
  auto claims = verify_signed_token(token, secret);
  if (!claims) return claims;
  verified->keep(token, secret, *claims);
  return unexpired(std::move(*claims), clock);
}

namespace {

std::expected<Claims, std::string> verify_signed_token(std::string_view token, std::string_view secret) {
  const auto first_dot = token.find('.');
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != token.npos)
    return invalid("the token does not have three parts");
  const auto header_part = token.substr(0, first_dot);
  const auto payload_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const auto signature_part = token.substr(second_dot + 1);

  // The header and the signature of a good token are compared as text: the
  // decoding is canonical, so that is the same as decoding them; anything
  // else goes the long way for its refusal.
  static const std::string kHeaderPart = base64url_encode(kHeaderJson);
  if (header_part != kHeaderPart) {
    const auto header = base64url_decode(header_part);
    if (!header) return invalid(header.error());
    if (!names_hs256(as_text(*header))) return invalid("the header does not name HS256");
  }

  const auto expected = hmac_sha256(secret, token.substr(0, second_dot));
  if (!expected || !is_base64url_of(signature_part, *expected)) {
    const auto signature = base64url_decode(signature_part);
    if (!signature) return invalid(signature.error());
    if (!expected) return invalid(expected.error());
    if (signature->size() != expected->size() ||
        CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0)
      return invalid("the signature does not match");
  }

  const auto payload = base64url_decode(payload_part);
  if (!payload) return invalid(payload.error());
  return read_claims(as_text(*payload));
}

}  // namespace

bool is_device_paired(const AppState& state, std::string_view device_id) {
  // The ids of the list as this thread last saw it, by the list's version:
  // a look-up rather than a scan of every device on every request.
  struct PairedIds {
    std::uint64_t version = 0;  // no list's
    std::unordered_set<std::string, TextHash, std::equal_to<>> ids;
  };
  thread_local PairedIds last;
  std::shared_lock lock(state.paired_devices->mutex);
  const PairedDeviceList& list = state.paired_devices->devices;
  if (list.version() != last.version) {
    last.ids.clear();
    for (const PairedDevice& device : list) last.ids.insert(device.id);
    last.version = list.version();
  }
  return last.ids.contains(device_id);
}

std::optional<std::string_view> bearer_token(const Request& request) {
  const auto value = request.header("authorization");
  if (!value || !is_header_text(*value) || !value->starts_with(kBearerPrefix)) return std::nullopt;
  return value->substr(kBearerPrefix.size());
}

std::optional<std::string> presenting_device(const AppState& state, const Request& request) {
  const auto token = bearer_token(request);
  if (!token) return std::nullopt;
  auto claims = verify_device_token(*token, state.jwt_secret, *state.clock);
  if (!claims) return std::nullopt;
  return std::move(claims->sub);
}

boost::asio::awaitable<std::optional<Response>> require_device_token(const AppState& state,
                                                                     const Request& request) {
  // Named rather than built inside co_return, which g++ 12 may destroy twice.
  std::optional<Response> answer;
  const auto token = bearer_token(request);
  const auto claims = token ? verify_device_token(*token, state.jwt_secret, *state.clock)
                            : std::expected<Claims, std::string>(std::unexpect);
  if (!claims || !is_device_paired(state, claims->sub)) answer = Response::empty(401);
  co_return answer;
}

Gate device_token_gate(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](const Request& request) { return gate_keeping(state, request); };
}

}  // namespace tavolin::server
