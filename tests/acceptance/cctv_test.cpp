// The camera-host commands of the real till binary, over its bridge.
#include "cctv/camera_host_double.h"
#include "support/temp_dir.h"
#include "support/till_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tavolin::testing {
namespace {

// Runs the camera pairing, request and status commands through a real till and compares the
// replies, mostly as text. The pairing tests write a record with `cctv_pair` and read it back with
// `cctv_pairing`, so a change is judged by what is stored as well as by the reply. Requests that
// should get through need a `CameraHostDouble`, whose endpoint and certificate pin replace those
// of `kPairing` before the till is paired. Each test starts its own till and begins unpaired.
std::string answer_text(const platform::CommandResult& result) {
  if (!result) return "error: " + result.error();
  return write_json(std::get<Json>(*result));
}

// Tests that send to a host replace the endpoints and the pin. The repeated 7 makes the till key
// easy to search for, and `note` is an extra key that the record must drop, not refuse.
const Json kPairing = {
    {"endpoints", {"127.0.0.1:9", "[::1]:9"}},
    {"certificateSha256", std::string(64, 'A')},
    {"deviceId", "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"},
    {"tillKey", std::string(64, '7')},
    {"note", "dropped"},
};

TEST(CameraHostCommands, PairingIsStoredProtectedReadBackAndCleared) {
  TillOptions options;
  auto till = TillProcess::start(options);
  ASSERT_TRUE(till) << till.error();
  auto& t = **till;

  EXPECT_EQ(answer_text(t.call("cctv_pairing")), "null");
  EXPECT_EQ(answer_text(t.call("cctv_pair", {{"pairing", kPairing}})), "null");
  Json expected = kPairing;
  // What is read back differs from what was sent in two ways: the extra key is gone, and a left
  // out `isHost` is filled in as false.
  expected.erase("note");
  expected["isHost"] = false;
  EXPECT_EQ(answer_text(t.call("cctv_pairing")), write_json(expected));

  const auto bin = t.data_dir() / "cctv-pairing.bin";
  struct stat st {};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  // The mask drops the file type bits from the mode, leaving 0600: only the owner may read or
  // write the pairing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(bin, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The till key was sent as plain text, so finding it in the file would mean that the record is
  // stored unprotected.
  EXPECT_EQ(bytes.str().find(std::string(64, '7')), std::string::npos);
  // The key that opens it is not in the data folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(t.data_dir()))
    EXPECT_EQ(entry.path().filename().string().find(".key"), std::string::npos) << entry.path();

  // Unreadable records change nothing on disk.
  Json no_key = kPairing;
  no_key.erase("tillKey");
  // `rfind` with position 0 tries only the start of the text, so 0 means the answer begins with
  // this error and whatever follows is ignored.
  EXPECT_EQ(answer_text(t.call("cctv_pair", {{"pairing", no_key}}))
                .rfind("error: invalid args `pairing` for command `cctv_pair`: missing field `tillKey`", 0),
            0u);
  Json bad_endpoint = kPairing;
  // This record has all its fields, so it gets past the reading of the argument. The refusal comes
  // from the check of its values, where a host name stands in place of an IP address.
  bad_endpoint["endpoints"] = {"camera.local:443"};
  EXPECT_EQ(answer_text(t.call("cctv_pair", {{"pairing", bad_endpoint}})),
            "error: Invalid camera host endpoints or till credential");
  EXPECT_EQ(answer_text(t.call("cctv_pairing")), write_json(expected));

  // Null is a valid argument that clears the pairing. The file itself must be gone, not just
  // emptied, and a request afterwards finds no pairing.
  EXPECT_EQ(answer_text(t.call("cctv_pair", {{"pairing", nullptr}})), "null");
  EXPECT_FALSE(std::filesystem::exists(bin));
  EXPECT_EQ(answer_text(t.call("cctv_pairing")), "null");
  EXPECT_EQ(answer_text(t.call("cctv_request", {{"event", nullptr}})), "error: Camera host is not paired");
}

TEST(CameraHostCommands, RequestsReachThePinnedHostAndNotAnImpostor) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  auto& t = **till;
  CameraHostDouble impostor(CameraHostDouble::json_answer(200, R"({"impostor":true})"));
  CameraHostDouble host(CameraHostDouble::json_answer(200, R"({"id":"e1"})"));
  Json pairing = kPairing;
  // The impostor is listed first, so the till has to try it, fail on its certificate and move on
  // to the second endpoint. With the order reversed the test would pass without meeting the
  // impostor.
  pairing["endpoints"] = {impostor.endpoint(), host.endpoint()};
  pairing["certificateSha256"] = host.pin();
  ASSERT_EQ(answer_text(t.call("cctv_pair", {{"pairing", pairing}})), "null");

  const Json event = {{"id", "e1"}, {"deviceId", kPairing["deviceId"]}, {"kind", "drawer-open"}};
  EXPECT_EQ(answer_text(t.call("cctv_request", {{"event", event}})), R"({"id":"e1"})");
  EXPECT_EQ(answer_text(t.call("cctv_request", {{"event", nullptr}})), R"({"id":"e1"})");
  // The till key travels in a request header, so an impostor that received no request has not seen
  // the key either.
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_EQ(impostor.failed_handshakes(), 1);  // the second call went to the remembered host first
  ASSERT_EQ(host.requests().size(), 2u);
  EXPECT_NE(host.requests()[0].find("X-Cctv-Till-Key: " + std::string(64, '7')), std::string::npos);
}

// The pairing argument reads as the record does anywhere: left out it is
// null and clears, and it may be the array of the values in their order.
TEST(CameraHostCommands, APairingArgumentReadsAsTheRecordInEitherForm) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  auto& t = **till;
  const Json endpoints = kPairing["endpoints"];
  // These are the four required values in field order. `isHost` is the fifth and may be left out,
  // in which case it reads as false.
  const Json four = {endpoints, kPairing["certificateSha256"], kPairing["deviceId"], kPairing["tillKey"]};
  Json five = four;
  five.push_back(true);
  // With `isHost` true in fifth place, an empty endpoint list is accepted and stored.
  five[0] = Json::array();
  Json six = four;
  six.push_back(false);
  six.push_back("more");
  struct Case {
    Json args;
    std::string answer;  // or the start of the error
    std::string stored;  // what cctv_pairing answers after it
  };
  const std::string as_four = write_json(Json{{"certificateSha256", kPairing["certificateSha256"]},
                                              {"deviceId", kPairing["deviceId"]},
                                              {"endpoints", endpoints},
                                              {"isHost", false},
                                              {"tillKey", kPairing["tillKey"]}});
  const std::string as_five = write_json(Json{{"certificateSha256", kPairing["certificateSha256"]},
                                              {"deviceId", kPairing["deviceId"]},
                                              {"endpoints", Json::array()},
                                              {"isHost", true},
                                              {"tillKey", kPairing["tillKey"]}});
  // The cases share one till and their order matters, since a refused argument leaves what the
  // case before it stored. Four values store `as_four`, an empty object clears it, and five values
  // store `as_five`. Six values and a plain string are refused, so `as_five` stays. An object with
  // only an unknown key counts as no pairing and clears it again.
  const Case cases[] = {
      {{{"pairing", four}}, "null", as_four},
      {Json::object(), "null", "null"},
      {{{"pairing", five}}, "null", as_five},
      {{{"pairing", six}}, "error: invalid args `pairing` for command `cctv_pair`: ", as_five},
      {{{"pairing", "x"}}, "error: invalid args `pairing` for command `cctv_pair`: ", as_five},
      {{{"other", 1}}, "null", "null"},
  };
  for (const Case& c : cases) {
    const std::string answer = answer_text(t.call("cctv_pair", c.args));
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.args.dump() << ": " << answer;
    EXPECT_EQ(answer_text(t.call("cctv_pairing")), c.stored) << c.args.dump();
  }
}

// The bridge's own text may give a key of the record twice, which the
// parsed arguments would hide by keeping the last: the record is unreadable
// and the pairing on disk stays as it was.
TEST(CameraHostCommands, APairingWithAKeyGivenTwiceChangesNothing) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  auto& t = **till;
  ASSERT_EQ(answer_text(t.call("cctv_pair", {{"pairing", kPairing}})), "null");
  const std::string stored = answer_text(t.call("cctv_pairing"));
  // These two fields are valid and appear once in each case. There are no braces around them, so
  // that each case can add its own repeated key to the text.
  const std::string fields = R"("certificateSha256":")" + std::string(64, 'A') + R"(","deviceId":")" +
                             kPairing["deviceId"].get<std::string>() + R"(")";
  struct Case {
    std::string key;
    std::string pairing;  // the argument's text
  };
  // The stored pairing has a till key of sevens and no case ends with that key, so a record
  // accepted by mistake would show up in the comparison with `stored`.
  const Case cases[] = {
      {"tillKey", "{" + fields + R"(,"endpoints":["127.0.0.1:9"],"tillKey":")" + std::string(64, '7') +
                      R"(","tillKey":")" + std::string(64, '8') + R"("})"},
      {"endpoints", "{" + fields + R"(,"endpoints":["127.0.0.1:9"],"tillKey":")" + std::string(64, '8') +
                        R"(","endpoints":["127.0.0.1:10"]})"},
      {"isHost", "{" + fields + R"(,"isHost":false,"endpoints":[],"tillKey":")" + std::string(64, '8') +
                     R"(","isHost":true})"},
  };
  int id = 0;
  for (const Case& c : cases) {
    // The line is put together as text because a `Json` object cannot hold the same key twice. The
    // newline ends the command.
    const std::string line = R"({"id":"dup)" + std::to_string(++id) +
                             R"(","cmd":"cctv_pair","args":{"pairing":)" + c.pairing + "}}\n";
    ASSERT_TRUE(t.send_raw_line(line));
    const auto reply = t.read_raw_line();
    ASSERT_TRUE(reply) << c.key;
    // The whole reply is compared, so it must carry the id and the error and nothing else.
    EXPECT_EQ(
        Json::parse(*reply),
        (Json{{"id", "dup" + std::to_string(id)},
              {"error", "invalid args `pairing` for command `cctv_pair`: duplicate field `" + c.key + "`"}}))
        << *reply;
    EXPECT_EQ(answer_text(t.call("cctv_pairing")), stored) << c.key;
  }
  // A key given twice outside the record is no concern of its reader.
  ASSERT_TRUE(t.send_raw_line(R"({"id":"x","cmd":"cctv_pairing","args":{"a":1,"a":2}})"
                              "\n"));
  const auto reply = t.read_raw_line();
  ASSERT_TRUE(reply);
  // `value` gives null when the reply has no `ok`, and null differs from the stored record, so an
  // error reply fails here too.
  EXPECT_EQ(Json::parse(*reply).value("ok", Json()), Json::parse(stored));
}

// A request without an event is the health probe; an event that is not the
// till's own object is refused for its identity, after the pairing is found
// and before anything is sent.
TEST(CameraHostCommands, ARequestsEventArgumentIsCheckedInTheOrderOfTheRequest) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  auto& t = **till;
  EXPECT_EQ(answer_text(t.call("cctv_request", Json::object())), "error: Camera host is not paired");
  // The event is wrong as well, but the missing pairing is reported first.
  EXPECT_EQ(answer_text(t.call("cctv_request", {{"event", 5}})), "error: Camera host is not paired");

  CameraHostDouble host(CameraHostDouble::json_answer(200, R"({"ok":true})"));
  Json pairing = kPairing;
  // A single string in braces becomes an array of one element, which is the form the endpoints
  // need.
  pairing["endpoints"] = {host.endpoint()};
  pairing["certificateSha256"] = host.pin();
  ASSERT_EQ(answer_text(t.call("cctv_pair", {{"pairing", pairing}})), "null");
  // None of these has the paired id as text under `deviceId`. The array holds the right id but
  // under no key, and the last object has the key with a number in it, so both are refused like
  // the plain values.
  for (const Json& event : {Json(5), Json("drawer-open"), Json::array({kPairing["deviceId"]}), Json(true),
                            Json{{"deviceId", 7}}}) {
    EXPECT_EQ(answer_text(t.call("cctv_request", {{"event", event}})),
              "error: Till identity does not match pairing")
        << event.dump();
  }
  EXPECT_TRUE(host.requests().empty());
  EXPECT_EQ(answer_text(t.call("cctv_request", Json::object())), R"({"ok":true})");
  ASSERT_EQ(host.requests().size(), 1u);
  // The space after the path is part of the match, so a longer path that begins with /health would
  // fail.
  EXPECT_TRUE(host.requests()[0].starts_with("GET /health ")) << host.requests()[0];
}

TEST(CameraHostCommands, ServiceStatusFollowsTheServiceWithoutCaching) {
  TempDir root;
  const auto status = root / "camera-host.status";
  TillOptions options;
  options.reuse_root = root.path();
  options.extra_env = {{"TAVOLIN_CAMERA_HOST_SERVICE", "file:" + status.string()}};
  auto till = TillProcess::start(options);
  ASSERT_TRUE(till) << till.error();

  EXPECT_EQ(answer_text((*till)->call("cctv_host_status")), "\"missing\"");
  // The temporary stream closes at the end of this statement, so the word is in the file before
  // the next call reads it. The newline must not appear in the answer.
  std::ofstream(status) << "running\n";
  EXPECT_EQ(answer_text((*till)->call("cctv_host_status")), "\"running\"");
  std::ofstream(status) << "stopped\n";
  EXPECT_EQ(answer_text((*till)->call("cctv_host_status")), "\"stopped\"");
}

}  // namespace
}  // namespace tavolin::testing
