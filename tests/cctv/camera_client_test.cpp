// Requests to the camera host: endpoint order, the pinned certificate, and
// each outcome's text, against camera-host doubles on 127.0.0.1.
#include "cctv/camera_client.h"

#include "cctv/camera_host_double.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tavolin::cctv {
namespace {

using testing::CameraHostDouble;
using namespace std::chrono_literals;

// Mixes upper and lower case so that the header checks also show the key is sent as stored, with
// no case folding.
const std::string kKey = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
const std::string kDevice = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// A port on which nothing listens.
std::string closed_endpoint() {
  // The zeroed address asks for port 0, so the kernel picks a free port. The socket is bound but
  // never listens, and closing it leaves a port number to which a connection is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// A host till gets the local endpoint in front, then the remembered one if the pairing still lists
// it, then the rest in saved order without repeats. With A, B, C and C remembered, a host till
// tries L, C, A, B.
TEST(CameraEndpoints, OrderTable) {
  const std::string L(LOCAL_CAMERA_HOST_ENDPOINT);
  struct Case {
    std::vector<std::string> endpoints;
    bool is_host;
    std::optional<std::string> remembered;
    std::vector<std::string> expected;
  } cases[] = {
      {{"A", "B", "C"}, true, "C", {L, "C", "A", "B"}},
      {{"A", "B", "C"}, false, std::nullopt, {"A", "B", "C"}},
      {{"A", "B"}, false, "B", {"B", "A"}},
      {{"A", "B"}, false, "D", {"A", "B"}},  // dropped from the pairing: never tried
      {{"A", "B"}, false, "b", {"A", "B"}},  // byte for byte
      {{"A", "A", "B", "A"}, false, std::nullopt, {"A", "B"}},
      {{}, true, std::nullopt, {L}},
      {{L, "A"}, true, L, {L, "A"}},
      {{}, false, "A", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ordered_endpoints(c.endpoints, c.is_host, c.remembered), c.expected);
}

// Every helper call builds a new store over the same folder, key file and slot. What carries over
// from one request to the next is therefore only what root_ holds on disk and the endpoint in
// slot_.
class CameraRequestTest : public ::testing::Test {
 protected:
  PairingStore store() {
    return PairingStore{root_ / "data", platform::DataProtection(root_ / "keys/k"), &slot_};
  }
  // Saving a pairing also empties slot_, so pairing again inside a test restarts the search from
  // the saved order.
  void pair(std::vector<std::string> endpoints, std::string pin, bool is_host = false) {
    auto saved = save_pairing(store(), Pairing{std::move(endpoints), std::move(pin), kDevice, kKey, is_host});
    ASSERT_TRUE(saved) << saved.error();
  }
  // Folds both outcomes into one string, with failures marked by "error: ". The local endpoint
  // matters only for a host till, and the one-second timeout bounds each silent attempt.
  std::string request(const std::optional<Json>& event = std::nullopt, std::string local = "127.0.0.1:1") {
    CameraRequestOptions options;
    options.local_endpoint = std::move(local);
    options.timeout = 1000ms;
    auto answer = camera_request(store(), event, options);
    return answer ? write_json(*answer) : "error: " + answer.error();
  }
  // Starts from an event whose deviceId matches the pairing. Keys in `extra` replace those of the
  // same name.
  Json event(Json extra = Json::object()) {
    Json e = {{"id", "e1"}, {"deviceId", kDevice}, {"kind", "sale"}};
    e.update(extra);
    return e;
  }

  testing::TempDir root_;
  EndpointSlot slot_;
};

TEST_F(CameraRequestTest, ARightPinAnswersWithTheTillKeyAndIsRemembered) {
  // The blanks inside and around this body are absent from the expected text, because request()
  // writes the parsed JSON again in compact form.
  CameraHostDouble host(CameraHostDouble::json_answer(200, R"( {"ok": true} )"));
  pair({host.endpoint()}, host.pin());
  EXPECT_EQ(request(), R"({"ok":true})");
  ASSERT_EQ(host.requests().size(), 1u);
  const std::string probe = host.requests()[0];
  // rfind with position 0 matches only at the start, which makes it a prefix test.
  EXPECT_EQ(probe.rfind("GET /health HTTP/1.1\r\n", 0), 0u) << probe;
  // The line breaks on both sides make this match one whole header line, so a longer value or a
  // header name with a prefix would not pass.
  EXPECT_NE(probe.find("\r\nX-Cctv-Till-Key: " + kKey + "\r\n"), std::string::npos) << probe;
  EXPECT_EQ(slot_.get().value(), host.endpoint());

  // The pin in upper case matches the same certificate.
  std::string upper = host.pin();
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  pair({host.endpoint()}, upper);
  EXPECT_EQ(request(), R"({"ok":true})");
}

TEST_F(CameraRequestTest, AnEventIsPostedAsCompactJsonWithSortedKeys) {
  CameraHostDouble host(CameraHostDouble::json_answer(201, R"({"id":"e1"})"));
  pair({host.endpoint()}, host.pin());
  // The keys go in as snapshot, id, deviceId and come out sorted, in the nested object as well: a
  // before z.
  EXPECT_EQ(request(Json::parse(R"({"snapshot":{"z":1,"a":[2]},"id":"e1","deviceId":")" + kDevice + R"("})")),
            R"({"id":"e1"})");
  ASSERT_EQ(host.requests().size(), 1u);
  const std::string post = host.requests()[0];
  EXPECT_EQ(post.rfind("POST /events HTTP/1.1\r\n", 0), 0u) << post;
  EXPECT_NE(post.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << post;
  EXPECT_NE(post.find("\r\nX-Cctv-Till-Key: " + kKey + "\r\n"), std::string::npos) << post;
  // The body starts four bytes after the start of the blank line that ends the head.
  const std::string body = post.substr(post.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, R"({"deviceId":")" + kDevice + R"(","id":"e1","snapshot":{"a":[2],"z":1}})");
}

TEST_F(CameraRequestTest, AWrongPinNeverReceivesTheTillKeyAndTheNextEndpointIsTried) {
  CameraHostDouble impostor(CameraHostDouble::json_answer(200, R"({"impostor":true})"));
  CameraHostDouble host(CameraHostDouble::json_answer(200, R"({"real":true})"));
  // Each double makes its own key and certificate, so the impostor cannot match the other host's
  // pin. Its empty request list shows that no header, and so no till key, reached it.
  pair({impostor.endpoint()}, host.pin());
  EXPECT_EQ(request(event()), "error: Camera host unavailable or certificate mismatch");
  EXPECT_TRUE(impostor.requests().empty());
  // The outer value says that the slot could be read, the inner nullopt that no endpoint is
  // remembered.
  EXPECT_EQ(slot_.get().value(), std::nullopt);

  // A pin mismatch counts as an unreachable endpoint: the call moves on and remembers the one that
  // answered.
  pair({impostor.endpoint(), host.endpoint()}, host.pin());
  EXPECT_EQ(request(event()), R"({"real":true})");
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_EQ(slot_.get().value(), host.endpoint());
}

TEST_F(CameraRequestTest, TheRememberedEndpointIsTriedFirst) {
  // a presents a certificate of its own and fails the pin: every handshake
  // with it shows that it was tried.
  CameraHostDouble a(CameraHostDouble::json_answer(200, R"("a")"));
  CameraHostDouble b(CameraHostDouble::json_answer(200, R"("b")"));
  // Nothing is remembered yet, so the call goes through the refused port and then a before it gets
  // to b.
  pair({closed_endpoint(), a.endpoint(), b.endpoint()}, b.pin());
  EXPECT_EQ(request(), R"("b")");
  EXPECT_EQ(a.failed_handshakes_reaching(1), 1);
  EXPECT_EQ(slot_.get().value(), b.endpoint());
  EXPECT_EQ(request(), R"("b")");
  EXPECT_EQ(a.failed_handshakes(), 1);  // b answered first
  EXPECT_EQ(b.requests().size(), 2u);

  // A store forgets it: a is tried first again.
  pair({a.endpoint(), b.endpoint()}, b.pin());
  // Had the slot survived the save, b would have answered first and a's count would have stayed at
  // 1.
  EXPECT_EQ(request(), R"("b")");
  EXPECT_EQ(a.failed_handshakes_reaching(2), 2);

  // A host till tries the local endpoint first.
  pair({a.endpoint()}, b.pin(), true);
  // b is not in the saved list and is reachable only as the local endpoint. Its answer, with a's
  // count still at 2, shows that the local one came first.
  EXPECT_EQ(request(std::nullopt, b.endpoint()), R"("b")");
  EXPECT_EQ(a.failed_handshakes(), 2);
  EXPECT_EQ(b.requests().size(), 4u);
}

// Once a pinned host has sent an HTTP answer, the call ends with that answer's outcome. Only a
// failure to connect or to match the pin leads to the next endpoint. The oversized case is the
// limit in x characters plus two quotes, so two bytes over.
TEST_F(CameraRequestTest, ARefusalOrABadAnswerStopsTheCall) {
  struct Case {
    std::string answer;
    std::string expected;
  } cases[] = {
      {CameraHostDouble::json_answer(401, R"({"error":"key"})"), "error: Camera host rejected request (401)"},
      {"HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
       "error: Camera host rejected request (302)"},
      {CameraHostDouble::json_answer(500, ""), "error: Camera host rejected request (500)"},
      {CameraHostDouble::json_answer(200, ""), "error: Invalid camera response"},
      {CameraHostDouble::json_answer(200, "{\"a\":"), "error: Invalid camera response"},
      {CameraHostDouble::json_answer(200, std::string(200, '[') + std::string(200, ']')),
       "error: Invalid camera response"},
      {CameraHostDouble::json_answer(200, "\"" + std::string(kMaxCameraResponseBytes, 'x') + "\""),
       "error: Invalid camera response"},
      {CameraHostDouble::json_answer(202, " null "), "null"},
  };
  for (const Case& c : cases) {
    CameraHostDouble host(c.answer);
    CameraHostDouble next(CameraHostDouble::json_answer(200, "{}"));
    // Both endpoints are pinned to the first host's certificate; the second
    // would fail anyway, but it must not even be contacted.
    pair({host.endpoint(), next.endpoint()}, host.pin());
    EXPECT_EQ(request(), c.expected) << c.answer.substr(0, 40);
    EXPECT_EQ(next.requests().size() + static_cast<std::size_t>(next.failed_handshakes()), 0u);
    // Only the 202 answer with a JSON null succeeds, so it is the one case that leaves the host
    // remembered.
    EXPECT_EQ(slot_.get().value(), c.expected == "null" ? std::optional(host.endpoint()) : std::nullopt);
  }
}

TEST_F(CameraRequestTest, RefusedBeforeAnyConnection) {
  CameraHostDouble host(CameraHostDouble::json_answer(200, "{}"));
  EXPECT_EQ(request(), "error: Camera host is not paired");
  EXPECT_EQ(request(event()), "error: Camera host is not paired");
  pair({host.endpoint()}, host.pin());

  std::string upper_device = kDevice;
  for (char& ch : upper_device) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // In turn: no deviceId, the right one in another case, a number, an array and a bare string. The
  // comparison is exact and needs an object.
  const Json refused[] = {
      Json{{"id", "e"}}, Json{{"deviceId", upper_device}}, Json{{"deviceId", 5}}, Json::array({kDevice}),
      Json(kDevice),
  };
  for (const Json& e : refused) EXPECT_EQ(request(e), "error: Till identity does not match pairing") << e;

  // 131072 bytes of compact JSON are sent; one more byte is refused.
  Json sized = event({{"detail", ""}});
  // Measured with an empty detail, so each x added later lengthens the compact JSON by exactly one
  // byte.
  const std::size_t base = write_json(sized).size();
  sized["detail"] = std::string(MAX_CCTV_EVENT_BYTES - base, 'x');
  ASSERT_EQ(write_json(sized).size(), MAX_CCTV_EVENT_BYTES);
  EXPECT_EQ(request(sized), "{}");
  sized["detail"] = std::string(MAX_CCTV_EVENT_BYTES - base + 1, 'x');
  EXPECT_EQ(request(sized), "error: CCTV event too large");
  // Only the event of exactly the maximum size arrived; the unpaired, mismatched and oversized
  // calls never connected.
  EXPECT_EQ(host.requests().size(), 1u);

  // With the slot broken the call fails before it contacts the host, so the request count stays at
  // 1.
  slot_.mark_broken();
  EXPECT_EQ(request(), "error: Pairing lock failed");
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST_F(CameraRequestTest, EveryEndpointDownOrSilentGivesUnavailable) {
  // Accepts the connection but never speaks TLS: the attempt times out.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(silent, 4);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  // The kernel completes connections to the silent socket from its backlog although accept is
  // never called. The pin only has to be well formed, since no certificate is ever presented.
  pair({closed_endpoint(), "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}, std::string(64, 'a'));
  EXPECT_EQ(request(), "error: Camera host unavailable or certificate mismatch");
  ::close(silent);
}

}  // namespace
}  // namespace tavolin::cctv
