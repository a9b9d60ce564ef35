/*
 * Tests device tokens from issue to use at the HTTP gate. The first group calls the issue and
 * verify functions directly, comparing issued tokens with ones put together by hand through the
 * signing helper, so that a bad header or bad claims can carry a correct signature. The second
 * group sends requests through a router whose gate reads the same application state the tests
 * change, so edits to the paired-device list and steps of the manual clock decide the next answer.
 * Time moves only when a test advances the clock, which must come after the token is issued for an
 * expiry check to mean anything.
 */
#include "server/auth.h"

#include "common/base64.h"
#include "common/ids.h"
#include "common/json.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace tavolin::server {
namespace {

using namespace std::chrono;
using testing::run_async;
using testing::ServerFixture;

const std::string kSecret(64, 'a');
const std::string kDevice = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr std::string_view kHs256Header = R"({"typ":"JWT","alg":"HS256"})";

// Cuts at every dot and keeps empty pieces, so the count of parts is the count of dots plus one:
// "a.b." gives "a", "b" and "". Text without a dot comes back as a single part.
std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(token.substr(start, dot - start));
  parts.push_back(token.substr(start));
  return parts;
}

// Bad base64url is recorded as a test failure but does not stop the test; the caller then gets
// empty text. The bytes are not checked as text, so this also serves to measure a raw signature.
std::string decode_text(const std::string& part) {
  auto bytes = base64url_decode(part);
  EXPECT_TRUE(bytes) << part;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A token made by hand: any header and payload text, correctly signed.
std::string sign(std::string_view header, std::string_view payload, std::string_view secret = kSecret) {
  std::string token = base64url_encode(header) + "." + base64url_encode(payload);
  // An HMAC with SHA-256 yields 32 bytes, which fills this buffer exactly. The MAC covers the
  // encoded header, the dot and the encoded payload, not the decoded texts.
  unsigned char digest[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest, &length);
  return token + "." + base64url_encode(std::span<const std::uint8_t>(digest, length));
}

// Writes the members in the same order as an issued payload. The device id and name go in
// unescaped, which holds only because neither has a character JSON must escape.
std::string claims_json(std::int64_t exp, std::int64_t iat) {
  return R"({"sub":")" + kDevice + R"(","name":"Bar 1","exp":)" + std::to_string(exp) + R"(,"iat":)" +
         std::to_string(iat) + "}";
}

TEST(DeviceToken, IssuedTokenHasTheFixedHeaderAndOrderedClaims) {
  ManualClock clock;
  clock.advance(milliseconds(999));  // whole seconds, truncated
  const std::int64_t now = unix_seconds(clock.system_now());
  const auto token = issue_device_token(kDevice, "Bar \"1\"", kSecret, clock);

  const auto parts = split(token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(decode_text(parts[0]), kHs256Header);
  // The lifetime is written out as 2,592,000 seconds, which is 30 days of 86,400, so a change to
  // the lifetime constant shows up here. The quotes in the name must appear escaped in the payload
  // and come back plain from the verifier below.
  EXPECT_EQ(decode_text(parts[1]), R"({"sub":")" + kDevice + R"(","name":"Bar \"1\"","exp":)" +
                                       std::to_string(now + 2'592'000) + R"(,"iat":)" + std::to_string(now) +
                                       "}");
  EXPECT_EQ(decode_text(parts[2]).size(), 32u);
  // Base64url parts are written without padding, and a padded part is refused on the way back in.
  EXPECT_EQ(token.find('='), std::string::npos);

  const auto claims = verify_device_token(token, kSecret, clock);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->sub, kDevice);
  EXPECT_EQ(claims->name, "Bar \"1\"");
  EXPECT_EQ(claims->iat, now);
  EXPECT_EQ(claims->exp, now + 2'592'000);

  // The clock has not moved since the first token, so the same id, name and secret must give the
  // same bytes; nothing random goes into a token.
  EXPECT_EQ(create_device_token(kDevice, "Bar \"1\"", kSecret, clock), token);
}

TEST(DeviceToken, ANameFitsWhenItsLongestTokenFitsTheRequestHead) {
  // For names of each kind of character, the longest that fits: its token
  // (with today's times) is within the bound, and one character more is not.
  struct Case {
    std::string what;
    std::string unit;  // one character of the name
  };
  // A character may take more room in the payload than in the name: a quote becomes two bytes, and
  // the control byte, which has no short JSON escape, becomes six. Base64url then turns every
  // three bytes into four characters, so the longest fitting name differs by kind.
  const Case cases[] = {{"letters", "a"},
                        {"quotes, escaped", "\""},
                        {"controls, escaped", "\x01"},
                        {"two-byte text", "\xc3\xa9"}};
  ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t low = 0, high = kMaxDeviceTokenBytes;  // low fits, high does not
    auto name_of = [&](std::size_t n) {
      std::string name;
      for (std::size_t i = 0; i < n; ++i) name += c.unit;
      return name;
    };
    // The search below rests on these two ends: the empty name must fit and the longest must not.
    // If either failed, the result would be meaningless, so both stop the test.
    ASSERT_TRUE(device_token_fits(""));
    ASSERT_FALSE(device_token_fits(name_of(high)));
    // Halves the gap while keeping low fitting and high not fitting. If 5 were the longest fit and
    // high began at 8, mid 4 raises low to 4, mid 6 lowers high to 6, mid 5 raises low to 5, and
    // the loop ends with the neighbours 5 and 6.
    while (high - low > 1) {
      const std::size_t mid = (low + high) / 2;
      (device_token_fits(name_of(mid)) ? low : high) = mid;
    }
    const auto token = issue_device_token(kDevice, name_of(low), kSecret, clock);
    EXPECT_LE(token.size(), kMaxDeviceTokenBytes);
    // The bound leaves only the digits the times may yet grow by.
    EXPECT_GT(token.size() + 64, kMaxDeviceTokenBytes);
    EXPECT_TRUE(verify_device_token(token, kSecret, clock));
  }
  EXPECT_TRUE(device_token_fits("Bar tablet"));
  EXPECT_FALSE(device_token_fits(std::string(70'000, 'a')));
}

TEST(DeviceToken, AcceptedUpToSixtySecondsPastItsExpiry) {
  struct Case {
    nanoseconds past_exp;
    bool accepted;
  };
  const Case cases[] = {
      {-seconds(1), true},  {seconds(0), true},
      {seconds(60), true},  {seconds(60) + milliseconds(999), true},  // still second 60
      {seconds(61), false}, {hours(24), false},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    const auto token = issue_device_token(kDevice, "Bar 1", kSecret, clock);
    // The token expires one lifetime after its issue, so advancing by the lifetime plus the offset
    // puts the clock exactly that far from the expiry. A negative offset lands before it.
    clock.advance(DEVICE_TOKEN_LIFETIME + c.past_exp);
    const auto claims = verify_device_token(token, kSecret, clock);
    EXPECT_EQ(claims.has_value(), c.accepted) << c.past_exp.count();
    if (!claims) {
      EXPECT_TRUE(claims.error().starts_with("JWT validation error: "));
    }
  }
}

TEST(DeviceToken, RefusesEveryTokenNotMadeAsIssued) {
  ManualClock clock;
  const std::int64_t now = unix_seconds(clock.system_now());
  const auto good = issue_device_token(kDevice, "Bar 1", kSecret, clock);
  const auto parts = split(good);
  // The expiry lies 100 seconds ahead and all four claims are present, so the cases that pair
  // these claims with a wrong header can fail only for the header.
  const auto good_claims = claims_json(now + 100, now);
  std::string flipped_signature = good;
  // A 32-byte signature encodes to 43 characters, of which the last carries two unused bits. The
  // third from the end is fully used, so changing it surely changes the signature bytes. Choosing
  // between A and B ensures the new character differs from the old.
  flipped_signature[good.size() - 3] = flipped_signature[good.size() - 3] == 'A' ? 'B' : 'A';
  std::string renamed = decode_text(parts[1]);
  renamed.replace(renamed.find("Bar 1"), 5, "Bar 2");
  // The payload still decodes to well-formed claims with a new name, but the signature was made
  // for the old one.
  const std::string other_payload = parts[0] + "." + base64url_encode(renamed) + "." + parts[2];

  struct Case {
    std::string what;
    std::string token;
  };
  // Cases built from the good token break its shape, encoding or signature. Those built by the
  // signing helper have a correct signature, so only the header or the claims can cause the
  // refusal. The altered header has the same members in another order, yet fails because the
  // signature covers the exact bytes. Cutting four characters leaves 39, which still decode, but
  // to 29 bytes instead of 32. The exponent form 1e10 is a time far ahead, so it is refused for
  // how it is written, not as expired.
  const Case cases[] = {
      {"empty", ""},
      {"two parts", parts[0] + "." + parts[1]},
      {"four parts", good + "."},
      {"signature altered", flipped_signature},
      {"payload altered", other_payload},
      {"header altered",
       base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + parts[1] + "." + parts[2]},
      {"other secret", issue_device_token(kDevice, "Bar 1", std::string(64, 'b'), clock)},
      {"padded part", parts[0] + "=." + parts[1] + "." + parts[2]},
      {"plus sign in a part", parts[0] + "." + parts[1] + ".+" + parts[2].substr(1)},
      {"signature truncated", good.substr(0, good.size() - 4)},
      {"HS384 header", sign(R"({"typ":"JWT","alg":"HS384"})", good_claims)},
      {"none header", base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(good_claims) + "."},
      {"header without alg", sign(R"({"typ":"JWT"})", good_claims)},
      {"header not JSON", sign("HS256", good_claims)},
      {"no name", sign(kHs256Header, R"({"sub":"d","exp":9999999999,"iat":1})")},
      {"no iat", sign(kHs256Header, R"({"sub":"d","name":"n","exp":9999999999})")},
      {"no exp", sign(kHs256Header, R"({"sub":"d","name":"n","iat":1})")},
      {"sub twice", sign(kHs256Header, R"({"sub":"d","sub":"e","name":"n","exp":9999999999,"iat":1})")},
      {"sub not text", sign(kHs256Header, R"({"sub":1,"name":"n","exp":9999999999,"iat":1})")},
      {"negative iat", sign(kHs256Header, R"({"sub":"d","name":"n","exp":9999999999,"iat":-1})")},
      {"fractional exp", sign(kHs256Header, R"({"sub":"d","name":"n","exp":9999999999.5,"iat":1})")},
      {"exponent exp", sign(kHs256Header, R"({"sub":"d","name":"n","exp":1e10,"iat":1})")},
      {"exp as text", sign(kHs256Header, R"({"sub":"d","name":"n","exp":"9999999999","iat":1})")},
      {"trailing bytes", sign(kHs256Header, good_claims + "x")},
      {"payload not JSON", sign(kHs256Header, "claims")},
  };
  for (const auto& c : cases) {
    const auto claims = verify_device_token(c.token, kSecret, clock);
    EXPECT_FALSE(claims) << c.what;
    if (!claims) {
      // Every refusal carries the same prefix, whichever stage turned the token down.
      EXPECT_TRUE(claims.error().starts_with("JWT validation error: ")) << c.what;
    }
  }
}

// The signing key kept between checks must follow the secret it is given,
// whatever was checked before on the same thread.
TEST(DeviceToken, EachSecretAcceptsOnlyItsOwnTokensInAnyOrder) {
  ManualClock clock;
  // The secrets differ in length as well as content, so a key left over from a longer secret would
  // show when a shorter one follows.
  const std::string secrets[] = {kSecret, std::string(64, 'b'), std::string(1, 'c'), ""};
  std::vector<std::string> tokens;
  for (const auto& secret : secrets) tokens.push_back(issue_device_token(kDevice, "Bar 1", secret, clock));
  // Each round makes 16 checks, of which the four with matching indexes must pass. The second
  // round starts by going from the last secret back to the first, a change the first round does
  // not make.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t s = 0; s < std::size(secrets); ++s) {
      for (std::size_t t = 0; t < tokens.size(); ++t) {
        EXPECT_EQ(verify_device_token(tokens[t], secrets[s], clock).has_value(), s == t)
            << "token " << t << " under secret " << s;
      }
    }
  }
  // The same tokens as OpenSSL's one-shot HMAC signs them.
  const auto parts = split(tokens[0]);
  // Token 0 was issued under the secret that the signing helper uses by default. Decoding and
  // signing its own header and payload again must give the identical string.
  EXPECT_EQ(tokens[0], sign(decode_text(parts[0]), decode_text(parts[1])));
}

// A venue's devices send their tokens in turn to every thread, more of them
// than the thread remembers: each token must still give its own device's
// claims, a token one character off must be refused right after the real one
// was remembered, and a remembered token must still expire.
TEST(DeviceToken, ManyDevicesInTurnEachGetTheirOwnClaims) {
  ManualClock clock;
  std::vector<std::string> tokens;
  for (int i = 0; i < 3000; ++i)
    tokens.push_back(issue_device_token("device-" + std::to_string(i), "Tablet", kSecret, clock));
  // By the second round all 3000 tokens have been checked once, so early ones may have been pushed
  // out by later ones and must verify afresh with the right claims.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const auto claims = verify_device_token(tokens[i], kSecret, clock);
      ASSERT_TRUE(claims) << i;
      EXPECT_EQ(claims->sub, "device-" + std::to_string(i));
      std::string forged = tokens[i];
      // The change falls within the signature, so the forged token shares its whole header and
      // payload with the one just accepted. A lookup that compared less than the full token could
      // let it through.
      forged[forged.size() - 3] = forged[forged.size() - 3] == 'A' ? 'B' : 'A';
      EXPECT_FALSE(verify_device_token(forged, kSecret, clock)) << i;
    }
  }
  // The first hundred again, now surely remembered, then once they expired.
  for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(verify_device_token(tokens[i], kSecret, clock));
  // The tokens were all issued at the clock's starting time, so this is the first whole second
  // past the leeway for each. Their signatures are still correct; only the time refuses them.
  clock.advance(DEVICE_TOKEN_LIFETIME + kTokenExpiryLeeway + seconds(1));
  for (std::size_t i = 0; i < 100; ++i) EXPECT_FALSE(verify_device_token(tokens[i], kSecret, clock)) << i;
}

TEST(DeviceToken, ReadsClaimsInAnyOrderAndIgnoresOtherMembers) {
  ManualClock clock;
  // Covers reversed order, an unknown member, and blanks and a newline around the object. Each
  // payload is signed as it stands, and white space is allowed here while other trailing bytes are
  // refused.
  const std::string payloads[] = {
      R"({"iat":1,"exp":9999999999,"name":"Bar 1","sub":"d"})",
      R"({"sub":"d","name":"Bar 1","role":"admin","exp":9999999999,"iat":1})",
      " {\"sub\":\"d\",\"name\":\"Bar 1\",\"exp\":9999999999,\"iat\":1}\n ",
  };
  for (const auto& payload : payloads) {
    const auto claims = verify_device_token(sign(kHs256Header, payload), kSecret, clock);
    ASSERT_TRUE(claims) << payload << ": " << claims.error();
    EXPECT_EQ(claims->sub, "d");
    EXPECT_EQ(claims->name, "Bar 1");
    EXPECT_EQ(claims->exp, 9'999'999'999);
    EXPECT_EQ(claims->iat, 1);
  }
  // The header may carry more than the algorithm.
  EXPECT_TRUE(
      verify_device_token(sign(R"({"alg":"HS256","typ":"JWT","kid":"k"})", payloads[0]), kSecret, clock));
}

// The gate in front of a route that answers "reached", so a table can tell
// whether a request got through.
class DeviceGate : public ServerFixture {
 protected:
  // The gate and the tests share one state object, so a device added to or taken from the list
  // here is what the gate sees. The list is changed under its mutex, before the first request.
  void SetUp() override {
    run_sql(testing::ui_schema_sql());
    state_ = std::make_shared<const AppState>(start_or_fail());
    {
      std::lock_guard lock(state_->paired_devices->mutex);
      state_->paired_devices->devices.push_back({kDevice, "Bar 1", "2026-01-01T00:00:00+00:00"});
    }
    router_.set_gate(device_token_gate(state_));
    // The route is added with the device tier, and its handler answers 201 with a known body,
    // which the tests tell apart from the gate's 401.
    router_.add(
        "GET", "/api/probe",
        [](Request) -> boost::asio::awaitable<Response> { co_return Response::text(201, "reached"); },
        RouteTier::device);
  }

  // Runs the routing coroutine to its end and returns the finished response, so a test can change
  // the clock or the list between two calls.
  Response get(Headers headers) {
    Request request;
    request.method = "GET";
    request.path = "/api/probe";
    request.headers = std::move(headers);
    return run_async(router_.handle(std::move(request)));
  }

  // The state itself is const, but the paired list is reached through a pointer and can still be
  // changed; whoever does so must hold the list's mutex.
  std::shared_ptr<const AppState> state_;
  Router router_;
};

TEST_F(DeviceGate, LetsThroughOnlyABearerTokenOfAPairedDevice) {
  const auto token = issue_device_token(kDevice, "Bar 1", state_->jwt_secret, clock_);
  // Correctly signed and in date, but for a fresh id that is not on the list, so only the pairing
  // check can refuse it.
  const auto stranger = issue_device_token(uuid_v4(), "Bar 1", state_->jwt_secret, clock_);
  std::string upper_case_id = kDevice;
  // Only the hex letters change, for example e2bb to E2BB. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  for (char& c : upper_case_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto wrong_case = issue_device_token(upper_case_id, "Bar 1", state_->jwt_secret, clock_);

  struct Case {
    std::string what;
    Headers headers;
    bool reached;
  };
  // The header's name matches in any case, but its value must be exactly "Bearer", one space and
  // the token. When the header is repeated, the first decides alone: a good second one does not
  // rescue a bad first, and a bad second one does no harm.
  const Case cases[] = {
      {"good", {{"authorization", "Bearer " + token}}, true},
      {"name in capitals", {{"AUTHORIZATION", "Bearer " + token}}, true},
      {"name in mixed case", {{"Authorization", "Bearer " + token}}, true},
      {"only the first header counts",
       {{"authorization", "Bearer " + token}, {"Authorization", "Bearer x"}},
       true},
      {"first header bad", {{"authorization", "Bearer x"}, {"Authorization", "Bearer " + token}}, false},
      {"no header", {}, false},
      {"empty header", {{"authorization", ""}}, false},
      {"scheme alone", {{"authorization", "Bearer "}}, false},
      {"scheme without blank", {{"authorization", "Bearer"}}, false},
      {"lower-case scheme", {{"authorization", "bearer " + token}}, false},
      {"upper-case scheme", {{"authorization", "BEARER " + token}}, false},
      {"two blanks", {{"authorization", "Bearer  " + token}}, false},
      {"tab for the blank", {{"authorization", "Bearer\t" + token}}, false},
      {"trailing blank", {{"authorization", "Bearer " + token + " "}}, false},
      {"other scheme", {{"authorization", "Basic " + token}}, false},
      {"byte 0x80", {{"authorization", "Bearer " + token + "\x80"}}, false},
      {"UTF-8 letter", {{"authorization", "Bearer \xc3\xa9" + token}}, false},
      {"not a token", {{"authorization", "Bearer abc"}}, false},
      {"device not paired", {{"authorization", "Bearer " + stranger}}, false},
      {"id differs in case", {{"authorization", "Bearer " + wrong_case}}, false},
  };
  for (const auto& c : cases) {
    const auto answer = get(c.headers);
    if (c.reached) {
      EXPECT_EQ(answer.status, 201u) << c.what;
      EXPECT_EQ(answer.body, "reached") << c.what;
    } else {
      // All refusals look alike to the client: status 401, no body and no content type, with
      // nothing to tell a bad token from an unpaired device.
      EXPECT_EQ(answer.status, 401u) << c.what;
      EXPECT_EQ(answer.body, "") << c.what;
      EXPECT_FALSE(answer.header("content-type")) << c.what;
    }
  }
}

TEST_F(DeviceGate, RefusesATokenExpiredBeyondTheLeeway) {
  const auto token = issue_device_token(kDevice, "Bar 1", state_->jwt_secret, clock_);
  // Sixty seconds past the expiry is the last second accepted. One more second refuses the same
  // token, so having passed just before does not help it.
  clock_.advance(DEVICE_TOKEN_LIFETIME + seconds(60));
  EXPECT_EQ(get({{"authorization", "Bearer " + token}}).status, 201u);
  clock_.advance(seconds(1));
  EXPECT_EQ(get({{"authorization", "Bearer " + token}}).status, 401u);
}

TEST_F(DeviceGate, RefusesADeviceAsSoonAsItLeavesTheList) {
  const auto token = issue_device_token(kDevice, "Bar 1", state_->jwt_secret, clock_);
  EXPECT_TRUE(is_device_paired(*state_, kDevice));
  EXPECT_EQ(get({{"authorization", "Bearer " + token}}).status, 201u);
  {
    // The inner block releases the mutex before the next request is sent. The token stays signed
    // and in date, so the emptied list is the only cause of the 401.
    std::lock_guard lock(state_->paired_devices->mutex);
    state_->paired_devices->devices.clear();
  }
  EXPECT_FALSE(is_device_paired(*state_, kDevice));
  EXPECT_EQ(get({{"authorization", "Bearer " + token}}).status, 401u);
}

// The gate keeps what it read of the list: every way the list changes shows
// at the next request, on the thread that read it before.
TEST_F(DeviceGate, SeesEveryChangeOfTheListAtTheNextRequest) {
  const auto token = issue_device_token(kDevice, "Bar 1", state_->jwt_secret, clock_);
  const PairedDevice paired{kDevice, "Bar 1", "2026-01-01T00:00:00+00:00"};
  const PairedDevice other{"other", "Bar 2", "2026-01-01T00:00:00+00:00"};
  struct Case {
    const char* what;
    // Called with the list's mutex already held by the loop, so a change must not lock it again.
    std::function<void(PairedDeviceList&)> change;
    unsigned status;
  };
  // The rows form a sequence, each starting from the list the one before left. It goes from the
  // paired device alone to the other alone, both, the other alone, both, both with the second
  // renamed, both again, and none. Moving or dropping a row can change the expected status of
  // later ones.
  const Case cases[] = {
      {"paired", [](PairedDeviceList&) {}, 201},
      {"the list replaced without it", [&](PairedDeviceList& l) { l = {other}; }, 401},
      {"added back", [&](PairedDeviceList& l) { l.push_back(paired); }, 201},
      {"removed",
       [&](PairedDeviceList& l) { l.erase_if([&](const PairedDevice& d) { return d.id == kDevice; }); }, 401},
      {"the list replaced with it",
       [&](PairedDeviceList& l) {
         // The order matters: the paired device lands at index 1, which the two in-place edits
         // that follow use without a bounds check.
         l = {other, paired};
       },
       201},
      {"its id edited in place",
       [](PairedDeviceList& l) { l.edit([](std::vector<PairedDevice>& d) { d[1].id = "renamed"; }); }, 401},
      {"edited back",
       [](PairedDeviceList& l) { l.edit([](std::vector<PairedDevice>& d) { d[1].id = kDevice; }); }, 201},
      {"cleared", [](PairedDeviceList& l) { l.clear(); }, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(state_->paired_devices->mutex);
      c.change(state_->paired_devices->devices);
    }
    // The token stays the same throughout, so the status follows the list alone. The direct lookup
    // after it must agree with the gate at each step.
    EXPECT_EQ(get({{"authorization", "Bearer " + token}}).status, c.status);
    EXPECT_EQ(is_device_paired(*state_, kDevice), c.status == 201);
  }
}

}  // namespace
}  // namespace tavolin::server
