/*
 * Sends one health probe or one event to the camera host and returns its JSON answer.
 * camera_request loads the pairing, checks and writes the event, sets up a single curl handle,
 * then has ask_endpoint try the addresses from ordered_endpoints one after another on that handle.
 * An address that gives no answer passes the turn on, while an answer or a definite refusal ends
 * the loop. The handle keeps plain pointers to the pin, the body, the headers and the Transfer, so
 * they stay in place until the last transfer is over.
 */
#include "cctv/camera_client.h"

#include "common/json_reader.h"

#include "common/ascii.h"
#include "common/curl_handles.h"
#include "common/hex.h"
#include "common/propagate.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace tavolin::cctv {
namespace {

// The pinned-certificate verifier, in place of OpenSSL's chain check. A
// refusal ends the handshake before any application data is sent.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  // Returning 1 lets the handshake go on and 0 ends it. A missing certificate or a failed encoding
  // gives a length of zero or less, and testing that first keeps a negative length from being
  // turned into a huge size.
  const auto* pin = static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // Must start as null: i2d_X509 then allocates the buffer itself, which is why it is released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
  const bool ok = length > 0 && certificate_matches_pin({der, static_cast<std::size_t>(length)}, *pin);
  OPENSSL_free(der);
  X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

// libcurl calls this for a new TLS context after applying its own options, so these settings have
// the last word. An error code here fails the transfer before any status arrives, and ask_endpoint
// then treats the endpoint as one that gave no answer.
CURLcode configure_tls(CURL*, void* ssl_ctx, void* pin) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CERTPROBLEM;
  // With SSL_VERIFY_NONE a client would carry on after verify_pinned returned 0; SSL_VERIFY_PEER
  // is what makes that result binding.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, pin);
  return CURLE_OK;
}

// What collect and ask_endpoint share about the running transfer. One object serves all the
// endpoints of a request, so ask_endpoint resets it before each try.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  bool too_large = false;
  bool refused_status = false;
};

bool success_status(long status) { return status >= 200 && status <= 299; }

// libcurl's write callback. Returning a count other than the one offered makes libcurl break off
// with a write error, which is how an unwanted or oversized body is cut short. The status line
// precedes the body, so the response code is already known here.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  // A refusal's body is not needed: the status is the answer.
  if (!success_status(status)) {
    transfer->refused_status = true;
    return 0;
  }
  const std::size_t bytes = size * count;
  // Tested before the append, so body never grows past the limit. With 1048000 bytes held, a chunk
  // of 1000 would make 1049000, above 1048576, and is refused; a total of exactly 1048576 is kept.
  if (transfer->body.size() + bytes > kMaxCameraResponseBytes) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

}  // namespace

// With endpoints A and B, B remembered and is_host set, the order is local, B, A. A remembered
// address that has left the pairing is ignored, so an old host is not tried again.
std::vector<std::string> ordered_endpoints(const std::vector<std::string>& endpoints, bool is_host,
                                           std::optional<std::string> remembered,
                                           std::string_view local_endpoint) {
  std::vector<std::string> order;
  auto listed = [&](std::string_view e) { return std::ranges::find(order, e) != order.end(); };
  if (is_host) order.emplace_back(local_endpoint);
  if (remembered && std::ranges::find(endpoints, *remembered) != endpoints.end() && !listed(*remembered))
    order.push_back(std::move(*remembered));
  for (const std::string& e : endpoints)
    if (!listed(e)) order.push_back(e);
  return order;
}

// SHA-256 fills the first 32 bytes of the larger buffer, giving 64 hexadecimal digits. A pin
// written with separators therefore never matches.
bool certificate_matches_pin(std::span<const unsigned char> der, std::string_view pin) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    return false;
  return iequals_ascii(pin, hex_encode({digest.data(), length}, HexCase::upper));
}

namespace {

// The event's bytes as the host reads them, once it is this till's own.
std::expected<std::string, std::string> event_body(const Json& event, const Pairing& pairing) {
  // The order of the tests matters: find is used on an object only, and get_ref would throw on a
  // value that is not a string.
  const auto device = event.is_object() ? event.find("deviceId") : event.end();
  if (!event.is_object() || device == event.end() || !device->is_string() ||
      device->get_ref<const std::string&>() != pairing.device_id)
    return fail("Till identity does not match pairing");
  std::string body = write_json(event);  // every object's keys in ascending byte order
  // The limit counts the bytes that will be sent, not the size of the event as it came in; exactly
  // 131072 still passes.
  if (body.size() > MAX_CCTV_EVENT_BYTES) return fail("CCTV event too large");
  return body;
}

using HeaderList = std::unique_ptr<curl_slist, tavolin::CurlListDeleter>;

// curl_slist_append returns null when it fails and starts a new list when given null. The
// conditions keep those two apart, so a failed first append cannot lead to a list that lacks the
// content type.
std::expected<HeaderList, std::string> request_headers(bool has_body, const Pairing& pairing) {
  curl_slist* list = nullptr;
  if (has_body) list = curl_slist_append(list, "Content-Type: application/json");
  const std::string key_header = "X-Cctv-Till-Key: " + pairing.till_key;
  if (list != nullptr || !has_body) list = curl_slist_append(list, key_header.c_str());
  // A header name without a value removes the header, so libcurl does not send "Expect:
  // 100-continue" and wait for a go-ahead before a larger body.
  if (list != nullptr) list = curl_slist_append(list, "Expect:");
  if (list == nullptr) return fail("Camera client failed");
  return HeaderList(list);
}

// The host is known by its certificate's pin alone; `pin` must outlive the
// handle's transfers.
bool pin_host_certificate(CURL* c, const std::string& pin) {
  // The chain stops at the first option libcurl refuses, and camera_request then gives up before
  // connecting. A libcurl whose TLS library has no context callback thus fails the request instead
  // of sending it without the pin check.
  return curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, configure_tls) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &pin) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
         // The endpoints are addresses; the pin, not the name, identifies the host.
         curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
         // A resumed session would skip the pin check.
         curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK;
}

// https straight to the host (no proxy, no redirect), within the time-out;
// a POST of `body` when there is an event, else a GET. `headers`, `body` and
// `transfer` must outlive the handle's transfers.
bool configure_client(CURL* c, const CameraRequestOptions& options, const HeaderList& headers,
                      const std::string* body, Transfer& transfer) {
  // The same value bounds the connect phase and the whole transfer. libcurl reads a total time-out
  // of zero as no limit, so a caller passing zero gives up the bound on each attempt.
  const long timeout = static_cast<long>(options.timeout.count());
  return curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
         (body != nullptr ? curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str()) == CURLE_OK &&
                                curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                                                 static_cast<curl_off_t>(body->size())) == CURLE_OK
                          : curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK);
}

// One endpoint's answer; none when it gave none and the next is to be tried.
// An endpoint that answers is remembered for the next request.
std::expected<std::optional<Json>, std::string> ask_endpoint(CURL* c, Transfer& transfer,
                                                             const std::string& endpoint, bool has_event,
                                                             const PairingStore& store) {
  // An empty optional means "try the next endpoint", while an error stops the whole request. A
  // host that answers 403 is therefore final, even if other addresses remain.
  const std::string url = "https://" + endpoint + (has_event ? "/events" : "/health");
  transfer.body.clear();
  transfer.too_large = transfer.refused_status = false;
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK) return std::nullopt;
  const CURLcode done = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) return std::nullopt;  // no answer: connect, handshake (a changed pin included) or time-out
  if (!success_status(status)) return fail("Camera host rejected request (" + std::to_string(status) + ")");
  // Comes before the test of `done`, because collect's early stop also makes curl_easy_perform
  // fail. The other way round, an oversized answer would count as a broken connection and the next
  // endpoint would be asked.
  if (transfer.too_large) return fail("Invalid camera response");
  if (done != CURLE_OK) return std::nullopt;  // broke off while the answer came
  auto value = parse_json(transfer.body);
  if (!value) return fail("Invalid camera response");
  // Done only after the answer has parsed, so an address that replies with something other than
  // JSON is not preferred next time. If the slot cannot be written, the request fails although the
  // host answered.
  if (auto set = store.remembered->set(endpoint); !set) return std::unexpected(set.error());
  return std::move(*value);
}

}  // namespace

std::expected<Json, std::string> camera_request(const PairingStore& store, const std::optional<Json>& event,
                                                const CameraRequestOptions& options) {
  auto loaded = load_pairing(store);
  RETURN_IF_ERROR(loaded);
  if (!*loaded) return fail("Camera host is not paired");
  const Pairing& pairing = **loaded;
  if (auto valid = validate_pairing(pairing); !valid) return std::unexpected(valid.error());

  // Declared outside the branch because libcurl keeps only the pointer given as CURLOPT_POSTFIELDS
  // and reads it again for each endpoint.
  std::string body;
  if (event) {
    auto written = event_body(*event, pairing);
    RETURN_IF_ERROR(written);
    body = std::move(*written);
  }

  tavolin::ensure_curl_global_init();
  std::unique_ptr<CURL, tavolin::CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("Camera client failed");
  auto headers = request_headers(event.has_value(), pairing);
  RETURN_IF_ERROR(headers);
  const std::string pin = pairing.certificate_sha256;
  CURL* c = curl.get();
  if (!pin_host_certificate(c, pin)) return fail("TLS configuration failed");
  Transfer transfer;
  transfer.curl = c;
  if (!configure_client(c, options, *headers, event ? &body : nullptr, transfer))
    return fail("Camera client failed");

  // store.remembered must point to a slot here and in ask_endpoint; only the save accepts a store
  // without one.
  auto remembered = store.remembered->get();
  RETURN_IF_ERROR(remembered);
  for (const std::string& endpoint : ordered_endpoints(pairing.endpoints, pairing.is_host,
                                                       std::move(*remembered), options.local_endpoint)) {
    // The time-out applies to each try: a host till with two listed addresses may make three tries
    // and block for about 6 seconds at the default 2000 ms.
    auto answer = ask_endpoint(c, transfer, endpoint, event.has_value(), store);
    RETURN_IF_ERROR(answer);
    if (*answer) return std::move(**answer);
  }
  return fail("Camera host unavailable or certificate mismatch");
}

}  // namespace tavolin::cctv
