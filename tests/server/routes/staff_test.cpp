// The PIN check: bcrypt matching on its own, and the attempt window of the
// route on a clock the test moves.
#include "server/routes/staff.h"

#include "server/live_server.h"
#include "server/server_fixture.h"
#include "support/http_client.h"
#include "support/venue.h"
#include "support/venue_menu.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace tavolin::server::testing {
namespace {

using namespace std::chrono_literals;

std::string hash_with(const char* prefix, const std::string& pin) {
  auto data = std::make_unique<crypt_data>();
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt)) return "gensalt failed";
  const char* hash = crypt_rn(pin.c_str(), salt, data.get(), sizeof(crypt_data));
  return hash ? hash : "crypt failed";
}

std::string bcrypt_hash(const std::string& pin) { return hash_with("$2b$", pin); }

TEST(BcryptPin, MatchesOnlyTheExactPinOfABcryptHash) {
  const std::string hash = bcrypt_hash("1234");
  const std::string sha = hash_with("$6$", "1234");
  ASSERT_TRUE(sha.starts_with("$6$")) << sha;
  struct Case {
    std::string pin;
    std::string hash;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"1234", hash, true},
      {"1235", hash, false},
      {" 1234", hash, false},
      {"1234 ", hash, false},
      {std::string("1234\0", 5), hash, false},  // would match: bcrypt stops at NUL
      {std::string("1234\0xyz", 8), hash, false},
      {"", bcrypt_hash(""), true},
      {"1234", sha, false},  // a valid hash, but not bcrypt
      {"1234", hash.substr(0, 59), false},
      {"1234", hash + "x", false},
      {"1234", "", false},
      {"1234", "$2b$04$" + std::string(53, '*'), false},
      {"1234", hash_with("$2y$", "1234"), true},
      {"1234", hash_with("$2a$", "1234"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bcrypt_pin_matches(c.pin, c.hash), c.matches) << c.pin.size() << " " << c.hash;
  }
}

TEST(BcryptPin, ASharedPinIdentifiesNobody) {
  auto member = [](std::string id, std::string pin) {
    return StaffCandidate{id, id, "", "Staff", bcrypt_hash(pin), std::nullopt};
  };
  const std::vector<StaffCandidate> staff = {member("a", "1111"),
                                             member("b", "2222"),
                                             {"c", "c", "", "Staff", "garbage", std::nullopt},
                                             member("d", "2222"),
                                             member("e", "3333")};
  EXPECT_EQ(match_staff_pin(staff, "1111"), std::optional<std::size_t>(0));
  EXPECT_EQ(match_staff_pin(staff, "3333"), std::optional<std::size_t>(4));
  EXPECT_EQ(match_staff_pin(staff, "2222"), std::nullopt);
  EXPECT_EQ(match_staff_pin(staff, "garbage"), std::nullopt);
  EXPECT_EQ(match_staff_pin({}, "1111"), std::nullopt);
}

class PinWindow : public ServerFixture {
 protected:
  void SetUp() override {
    run_sql(ui_schema_sql());
    run_sql(tavolin::testing::kVenueSql);
    run_sql(tavolin::testing::kMenuSql);
    run_sql(tavolin::testing::staff_sql(bcrypt_hash));
    live_.emplace(start_or_fail());
    for (const char* device : {"t1", "t2", "t3", "t4"}) tokens_[device] = live_->pair(device);
  }

  // A check with the token of `device` ("t1" to "t4").
  unsigned attempt(const std::string& pin, std::string_view source = "127.0.3.1",
                   std::optional<std::string> staff_id = std::nullopt, std::string_view device = "t1") {
    Json body{{"pin", pin}};
    if (staff_id) body["staffId"] = *staff_id;
    return post(write_json(body), source, device).status;
  }

  tavolin::testing::HttpReply post(const std::string& body, std::string_view source = "127.0.3.1",
                                   std::string_view device = "t1") {
    auto connection = tavolin::testing::HttpConnection::open(live_->port(), source);
    EXPECT_TRUE(connection) << connection.error();
    if (!connection) return {};
    auto reply = connection->request("POST", "/api/pos-staff/verify-pin",
                                     {{"Authorization", "Bearer " + tokens_.at(std::string(device))},
                                      {"Content-Type", "application/json"}},
                                     body);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? std::move(*reply) : tavolin::testing::HttpReply{};
  }

  std::optional<LiveServer> live_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(PinWindow, OpensAgainOnceSixtyOneSecondsHavePassed) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(attempt("0000"), 401u) << i;
    clock_.advance(5s);
  }
  EXPECT_EQ(attempt("1234"), 429u);
  clock_.advance(35s);  // 60 s since the first: still the same window
  EXPECT_EQ(attempt("1234"), 429u);
  clock_.advance(1s);
  EXPECT_EQ(attempt("0000"), 401u) << "first of a new window";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("0000"), 401u) << i;
  EXPECT_EQ(attempt("1234"), 429u);
  EXPECT_EQ(attempt("1234", "127.0.3.2", std::nullopt, "t2"), 200u);
}

// Addresses do not escape the count of a device's failures either: its
// checks naming nobody are refused past its limit, until time forgives one,
// while another tablet signs in as before.
TEST_F(PinWindow, ADevicesFailuresAreCountedWhateverTheAddress) {
  int source = 0;
  auto next_address = [&] { return "127.0.5." + std::to_string(++source); };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt("0" + std::to_string(100 + i), next_address()), 401u) << i;
  EXPECT_EQ(attempt("0111", next_address()), 429u);
  EXPECT_EQ(attempt("1234", next_address()), 429u) << "even the right PIN";
  EXPECT_EQ(attempt("1234", next_address(), std::nullopt, "t2"), 200u) << "another tablet";
  EXPECT_EQ(attempt("5678", next_address(), "bo"), 429u) << "a check naming a member is the device's too";

  clock_.advance(1h);  // forgives one of the device's failures
  EXPECT_EQ(attempt("0112", next_address()), 401u);
  EXPECT_EQ(attempt("1234", next_address()), 429u);
}

// Neither addresses nor devices escape the count of a member's failures: a
// sweep at one member from ever new addresses and two devices is refused
// past its limit, until time forgives a failure, while the other members
// sign in as before.
TEST_F(PinWindow, AMembersFailuresAreCountedWhateverTheAddressAndDevice) {
  int source = 0;
  auto next_address = [&] { return "127.0.4." + std::to_string(++source); };
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(attempt("0" + std::to_string(100 + i), next_address(), "ana", i < 5 ? "t1" : "t2"), 401u) << i;
  }
  EXPECT_EQ(attempt("0111", next_address(), "ana", "t3"), 429u);
  EXPECT_EQ(attempt("1234", next_address(), "ana", "t3"), 429u) << "even the right PIN";
  EXPECT_EQ(attempt("5678", next_address(), "bo", "t3"), 200u);
  EXPECT_EQ(attempt("5678", next_address(), std::nullopt, "t3"), 200u) << "a check naming nobody";
  EXPECT_EQ(attempt("1234", next_address(), "bo", "t3"), 401u) << "a PIN is only the named member's";
  EXPECT_EQ(attempt("5678", next_address(), "nobody-of-that-name", "t3"), 401u);

  clock_.advance(4h);  // forgives one of ana's failures
  EXPECT_EQ(attempt("1234", next_address(), "ana", "t3"), 200u);
  EXPECT_EQ(attempt("0000", next_address(), "ana", "t3"), 401u) << "the success gave its attempt back";
  EXPECT_EQ(attempt("0001", next_address(), "ana", "t3"), 429u);
}

}  // namespace
}  // namespace tavolin::server::testing
