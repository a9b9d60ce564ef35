// The camera-host pairing: its record, its checks, the protected file, the
// move from the older unprotected file, and the remembered endpoint.
#include "cctv/pairing.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <sstream>

namespace tavolin::cctv {
namespace {

// The parentheses give 64 copies of 'a', the length of a SHA-256 in hex; braces would make a
// two-character string.
const std::string kPin(64, 'a');
// Both letter cases appear, so the round trips below also show that the key is kept as written.
const std::string kPairingKey = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
const std::string kPairingDevice = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// The valid baseline. Tests change one thing in a copy, so a refusal can be traced to that change.
Pairing good_pairing() { return Pairing{{"192.168.1.20:8443"}, kPin, kPairingDevice, kPairingKey, false}; }

// Binary mode keeps the protected bytes intact. A file that cannot be opened gives an empty
// string, not an error.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Covers each rule from both sides: one to eight endpoints, or none for a host till; numeric
// addresses only, with IPv6 in brackets; ports 1 to 65535 in plain digits; pin and key of exactly
// 64 hex digits; and the UUID in plain, braced, urn or hyphenless form.
TEST(PairingRecord, ValidationTable) {
  struct Case {
    std::string name;
    Pairing pairing;
    bool valid;
  };
  // Applies the change to a fresh copy of the baseline, so cases cannot affect one another.
  auto with = [](auto change) {
    Pairing p = good_pairing();
    change(p);
    return p;
  };
  std::vector<std::string> eight, nine;
  for (int i = 1; i <= 9; ++i) (i <= 8 ? eight : nine).push_back("10.0.0." + std::to_string(i) + ":443");
  nine.insert(nine.begin(), eight.begin(), eight.end());
  std::vector<Case> cases = {
      {"good", good_pairing(), true},
      {"host with no endpoints", with([](Pairing& p) {
         // A host till has the local endpoint to try, so its list may be empty. The next case has
         // the same empty list without the flag and is refused.
         p.endpoints.clear();
         p.is_host = true;
       }),
       true},
      {"no endpoints", with([](Pairing& p) { p.endpoints.clear(); }), false},
      {"eight endpoints", with([&](Pairing& p) { p.endpoints = eight; }), true},
      {"nine endpoints", with([&](Pairing& p) { p.endpoints = nine; }), false},
      {"nine endpoints on a host", with([&](Pairing& p) {
         // Being a host lifts the lower bound on endpoints but not the upper one.
         p.endpoints = nine;
         p.is_host = true;
       }),
       false},
      {"ipv6", with([](Pairing& p) {
         // The brackets separate the address from the port, and port 1 is the lowest accepted.
         p.endpoints = {"[::1]:19443", "[fe80::1:2]:1"};
       }),
       true},
      {"ipv4 mapped ipv6", with([](Pairing& p) { p.endpoints = {"[::ffff:10.0.0.1]:443"}; }), true},
      {"port 65535", with([](Pairing& p) { p.endpoints = {"10.0.0.1:65535"}; }), true},
      {"host name", with([](Pairing& p) { p.endpoints = {"camera.local:443"}; }), false},
      {"no port", with([](Pairing& p) { p.endpoints = {"10.0.0.1"}; }), false},
      {"empty port", with([](Pairing& p) { p.endpoints = {"10.0.0.1:"}; }), false},
      {"port 0", with([](Pairing& p) { p.endpoints = {"10.0.0.1:0"}; }), false},
      {"port 65536", with([](Pairing& p) { p.endpoints = {"10.0.0.1:65536"}; }), false},
      {"signed port", with([](Pairing& p) { p.endpoints = {"10.0.0.1:+443"}; }), false},
      {"leading space", with([](Pairing& p) { p.endpoints = {" 10.0.0.1:443"}; }), false},
      {"trailing space", with([](Pairing& p) { p.endpoints = {"10.0.0.1:443 "}; }), false},
      {"octal part", with([](Pairing& p) { p.endpoints = {"10.0.0.01:443"}; }), false},
      {"three parts", with([](Pairing& p) { p.endpoints = {"10.0.1:443"}; }), false},
      {"ipv6 without brackets", with([](Pairing& p) { p.endpoints = {"::1:443"}; }), false},
      {"ipv6 with zone", with([](Pairing& p) { p.endpoints = {"[fe80::1%eth0]:443"}; }), false},
      {"one good one bad", with([](Pairing& p) {
         // The first endpoint is fine; a single bad one refuses the whole record.
         p.endpoints = {"10.0.0.1:443", "x:1"};
       }),
       false},
      {"pin upper case", with([](Pairing& p) { p.certificate_sha256 = std::string(64, 'F'); }), true},
      {"pin 63", with([](Pairing& p) { p.certificate_sha256 = std::string(63, 'a'); }), false},
      {"pin 65", with([](Pairing& p) { p.certificate_sha256 = std::string(65, 'a'); }), false},
      {"pin letter g", with([](Pairing& p) { p.certificate_sha256 = std::string(63, 'a') + "g"; }), false},
      {"key 63", with([](Pairing& p) { p.till_key = std::string(63, '1'); }), false},
      {"key 65", with([](Pairing& p) { p.till_key = std::string(65, '1'); }), false},
      {"key letter g", with([](Pairing& p) { p.till_key = "g" + std::string(63, '1'); }), false},
      {"uuid braces", with([](Pairing& p) { p.device_id = "{" + kPairingDevice + "}"; }), true},
      {"uuid urn", with([](Pairing& p) { p.device_id = "urn:uuid:" + kPairingDevice; }), true},
      {"uuid simple", with([](Pairing& p) { p.device_id = "3F2504E04F8911D39A0C0305E82C3301"; }), true},
      {"uuid one short", with([](Pairing& p) { p.device_id = kPairingDevice.substr(1); }), false},
      {"uuid hyphen misplaced",
       with([](Pairing& p) { p.device_id = "3f2504e04-f89-11d3-9a0c-0305e82c3301"; }), false},
      {"uuid non hex", with([](Pairing& p) { p.device_id = "3f2504e0-4f89-11d3-9a0c-0305e82c330g"; }), false},
      {"uuid one brace", with([](Pairing& p) { p.device_id = "{" + kPairingDevice + ")"; }), false},
      {"empty device", with([](Pairing& p) { p.device_id.clear(); }), false},
  };
  for (const Case& c : cases) {
    auto result = validate_pairing(c.pairing);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      // Every rule reports the same text, so callers cannot tell from it which field was wrong.
      EXPECT_EQ(result.error(), "Invalid camera host endpoints or till credential") << c.name;
    }
  }
}

TEST(PairingRecord, JsonFormReadsStrictlyAndWritesInDeclaredOrder) {
  const std::string written = write_pairing(good_pairing());
  // Fields appear in the record's declared order, not sorted as in camera events, and isHost is
  // written even when false.
  EXPECT_EQ(written, R"({"endpoints":["192.168.1.20:8443"],"certificateSha256":")" + kPin +
                         R"(","deviceId":")" + kPairingDevice + R"(","tillKey":")" + kPairingKey +
                         R"(","isHost":false})");
  ASSERT_TRUE(read_pairing(written));
  EXPECT_EQ(*read_pairing(written), good_pairing());

  // Values such as "p" would fail validation. That they are readable here shows that reading
  // checks only the shape of the record and leaves the content to validate_pairing.
  const std::string fields = R"("certificateSha256":"p","deviceId":"d","tillKey":"k")";
  // The expected is_host defaults to false, because a record without isHost is read as belonging
  // to a till that is not the host.
  struct Case {
    std::string text;
    bool readable;
    bool is_host = false;
  } cases[] = {
      {R"({"endpoints":[],)" + fields + "}", true},
      {R"({"endpoints":[],)" + fields + R"(,"isHost":true,"other":{"x":[1]}})", true, true},
      {R"({"endpoints":[],)" + fields + "}  \n", true},
      {R"([[],"p","d","k"])", true},
      {R"([[],"p","d","k",true])", true, true},
      {R"([[],"p","d","k",true,1])", false},
      {R"([[],"p","d"])", false},
      {R"({"endpoints":[],)" + fields + "} x", false},
      {R"({"endpoints":[],)" + fields + "}{}", false},
      {R"({)" + fields + "}", false},
      {R"({"endpoints":[1],)" + fields + "}", false},
      {R"({"endpoints":null,)" + fields + "}", false},
      {R"({"endpoints":[],"certificateSha256":"p","deviceId":5,"tillKey":"k"})", false},
      {R"({"endpoints":[],)" + fields + R"(,"isHost":"true"})", false},
      {R"({"endpoints":[],)" + fields + R"(,"isHost":null})", false},
      {R"({"endpoints":[],"endpoints":[],)" + fields + "}", false},
      {R"({"Endpoints":[],)" + fields + "}", false},
      {"", false},
      {"null", false},
  };
  // The record may be an object or an array of four or five values in field order. Unknown object
  // keys and trailing whitespace are accepted. Extra array values, other trailing text, repeated
  // keys, keys in another letter case and wrong types are not. A null isHost is refused although a
  // missing one is fine.
  for (const Case& c : cases) {
    auto read = read_pairing(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << c.text;
    if (read) {
      EXPECT_EQ(read->is_host, c.is_host) << c.text;
    }
  }
}

TEST(PairingRecord, ArgumentReaderNamesWhatIsWrong) {
  // The certificate field is left out on purpose; the error has to name it in its JSON spelling.
  auto read = pairing_from_json(Json{{"endpoints", Json::array()}, {"deviceId", "d"}, {"tillKey", "k"}});
  ASSERT_FALSE(read);
  // Searches for a part of the description, so the wording around it may change without failing
  // the test.
  EXPECT_NE(read.error().describe().find("missing field `certificateSha256`"), std::string::npos)
      << read.error().describe();
  auto wrong = pairing_from_json(
      Json{{"endpoints", {"a", 2}}, {"certificateSha256", "p"}, {"deviceId", "d"}, {"tillKey", "k"}});
  ASSERT_FALSE(wrong);
  // The index counts from zero: "a" is endpoints[0], and the number 2 after it is the value of the
  // wrong type.
  EXPECT_NE(wrong.error().describe().find("endpoints[1]"), std::string::npos) << wrong.error().describe();
}

TEST(PairingRecord, OlderHostUrlsBecomeOneEndpoint) {
  struct Case {
    std::string url;
    std::string expected;  // the endpoint, or "error: ..."
  } cases[] = {
      {"https://192.168.1.20:8443/", "192.168.1.20:8443"},
      {"https://192.168.1.20:8443", "192.168.1.20:8443"},
      {"https://192.168.1.20", "192.168.1.20:443"},
      {"https://192.168.1.20:443/", "192.168.1.20:443"},
      {"HTTPS://192.168.1.20:8443/", "192.168.1.20:8443"},
      {"  https://192.168.1.20:8443/ \n", "192.168.1.20:8443"},
      {"https://192.168.1.20:/", "192.168.1.20:443"},
      {"https://@192.168.1.20/", "192.168.1.20:443"},
      {"https://[::1]:19443/", "[::1]:19443"},
      {"https://[0:0:0:0:0:0:0:1]/", "[::1]:443"},
      {"https://[2001:DB8:0:0:1:0:0:1]:9/", "[2001:db8::1:0:0:1]:9"},
      {"https://0x7f.1:8443/", "127.0.0.1:8443"},
      {"https://Camera.Local:8443/", "camera.local:8443"},
      {"https:\\\\192.168.1.20\\", "192.168.1.20:443"},
      {"http://192.168.1.20/", "error: Invalid old host URL"},
      {"https://192.168.1.20/events", "error: Invalid old host URL"},
      {"https://192.168.1.20/?", "error: Invalid old host URL"},
      {"https://192.168.1.20/?a=1", "error: Invalid old host URL"},
      {"https://192.168.1.20/#x", "error: Invalid old host URL"},
      {"https://user@192.168.1.20/", "error: Invalid old host URL"},
      {"https://:pw@192.168.1.20/", "error: Invalid old host URL"},
      {"https://192.168.1.20:65536/", "error: Invalid old host URL"},
      {"https://192.168.1.20:8x/", "error: Invalid old host URL"},
      {"https://256.1.1.1/", "error: Invalid old host URL"},
      {"https:///", "error: Invalid old host URL"},
      {"https://[::1/", "error: Invalid old host URL"},
      {"https://a b/", "error: Invalid old host URL"},
      {"192.168.1.20:8443", "error: Invalid old host URL"},
      {"", "error: Invalid old host URL"},
  };
  for (const Case& c : cases) {
    auto endpoint = endpoint_from_host_url(c.url);
    // Success and failure share one string, so a URL that is wrongly accepted shows its endpoint
    // in the failure message.
    EXPECT_EQ(endpoint ? *endpoint : "error: " + endpoint.error(), c.expected) << c.url;
  }
}

// Data and key live in separate folders under one temporary root, so a test can swap the key and
// keep the data. The slot is shared by every store the fixture builds.
class PairingStoreTest : public ::testing::Test {
 protected:
  PairingStore store() {
    // Each call makes a new protection object over the same key path. A later load therefore works
    // only if the key was kept on disk.
    return PairingStore{data_, platform::DataProtection(keys_ / "user-data.key"), &slot_};
  }
  // Three outcomes in one string: a failure, "none" for no pairing, or the record's JSON. The
  // loaded value is an optional inside an expected, hence the two dereferences.
  std::string load_text() {
    auto loaded = load_pairing(store());
    if (!loaded) return "error: " + loaded.error();
    return *loaded ? write_pairing(**loaded) : "none";
  }
  void write_legacy(const std::string& text) {
    std::filesystem::create_directories(data_);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load. An existing file is replaced.
    std::ofstream(data_ / "cctv-pairing.json") << text;
  }
  std::string legacy(const std::string& url) {
    // The surplus "extra" key checks that unknown fields in the older record are ignored. There is
    // no isHost here, so a moved record gets false.
    return R"({"hostUrl":")" + url + R"(","certificateSha256":")" + kPin + R"(","deviceId":")" +
           kPairingDevice + R"(","tillKey":")" + kPairingKey + R"(","extra":1})";
  }
  // Writes `plain` protected under this user's key, as a damaged or foreign
  // save would have left it.
  void write_bin(const std::string& plain) {
    std::filesystem::create_directories(data_);
    // Uses the same key path as store(), so unprotecting succeeds and a load gets as far as
    // reading the content.
    auto blob = platform::DataProtection(keys_ / "user-data.key").protect(plain);
    ASSERT_TRUE(blob);
    std::ofstream(data_ / "cctv-pairing.bin", std::ios::binary) << *blob;
  }

  // Must stay above data_ and keys_: members are initialised in declaration order, and both paths
  // are built from root_.
  testing::TempDir root_;
  std::filesystem::path data_ = root_ / "data/com.tavolin.epos";
  std::filesystem::path keys_ = root_ / "config/com.tavolin.epos";
  EndpointSlot slot_;
};

TEST_F(PairingStoreTest, StoreLoadAndClearRoundTripThroughAPrivateProtectedFile) {
  EXPECT_EQ(load_text(), "none");
  // Filled first so that the check after the save proves the slot was emptied, not that it had
  // never been set.
  ASSERT_TRUE(slot_.set("192.168.1.20:8443"));
  auto saved = save_pairing(store(), good_pairing());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(slot_.get().value(), std::nullopt);
  EXPECT_EQ(load_text(), write_pairing(good_pairing()));

  const std::string bin = read_all(data_ / "cctv-pairing.bin");
  // Neither the secret nor a field name may be visible in the stored bytes.
  EXPECT_EQ(bin.find(kPairingKey), std::string::npos);
  EXPECT_EQ(bin.find("tillKey"), std::string::npos);
  auto plain = platform::DataProtection(keys_ / "user-data.key").unprotect(bin);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, write_pairing(good_pairing()));  // nothing but the record's JSON inside
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "cctv-pairing.bin").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may remain beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(data_ / "cctv-pairing.tmp"));

  ASSERT_TRUE(slot_.set("192.168.1.20:8443"));
  // Passing nullopt clears the pairing. It empties the slot as a normal save does and removes the
  // file.
  ASSERT_TRUE(save_pairing(store(), std::nullopt));
  EXPECT_EQ(slot_.get().value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data_ / "cctv-pairing.bin"));
  EXPECT_EQ(load_text(), "none");
}

TEST_F(PairingStoreTest, ClearingWhenUnpairedCreatesTheFolderAndRemovesAnOlderFile) {
  // The data folder does not exist yet. Clearing still succeeds and creates it.
  ASSERT_TRUE(save_pairing(store(), std::nullopt));
  EXPECT_TRUE(std::filesystem::is_directory(data_));
  write_legacy(legacy("https://192.168.1.20/"));
  // If the older file stayed, the next load would move it and bring the cleared pairing back.
  ASSERT_TRUE(save_pairing(store(), std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(data_ / "cctv-pairing.json"));
  EXPECT_EQ(load_text(), "none");
}

TEST_F(PairingStoreTest, AnInvalidRecordIsRefusedAndTheStoredOneKept) {
  ASSERT_TRUE(save_pairing(store(), good_pairing()));
  Pairing bad = good_pairing();
  // A host name is a well-formed string but not a numeric address, so the record fails validation.
  bad.endpoints = {"camera.local:443"};
  auto saved = save_pairing(store(), bad);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Invalid camera host endpoints or till credential");
  // The old record is still there because the check comes before anything on disk is changed.
  EXPECT_EQ(load_text(), write_pairing(good_pairing()));
}

TEST_F(PairingStoreTest, AFailedReplaceKeepsTheFileThatWasThere) {
  // A folder in the place of the file: the rename over it fails.
  std::filesystem::create_directories(data_ / "cctv-pairing.bin" / "held");
  auto saved = save_pairing(store(), good_pairing());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Cannot replace pairing");
  EXPECT_TRUE(std::filesystem::exists(data_ / "cctv-pairing.bin" / "held"));
  // Something exists at the path but cannot be read as a file. That is an error and must not pass
  // for "none", which would look like an unpaired till.
  EXPECT_EQ(load_text(), "error: Cannot read pairing");
}

TEST_F(PairingStoreTest, ADamagedOrForeignFileIsReportedOnEveryLoadAndKept) {
  ASSERT_TRUE(save_pairing(store(), good_pairing()));
  std::string bin = read_all(data_ / "cctv-pairing.bin");
  // Flips a single bit of the middle byte, so the content always changes while the length stays
  // the same.
  bin[bin.size() / 2] ^= 0x20;
  std::ofstream(data_ / "cctv-pairing.bin", std::ios::binary | std::ios::trunc) << bin;
  write_legacy(legacy("https://192.168.1.20/"));  // not consulted while the file exists
  // Loads twice to show that the first failure neither removes nor rewrites the file.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(load_text(), "error: Windows could not protect or read the CCTV pairing");
  EXPECT_EQ(read_all(data_ / "cctv-pairing.bin"), bin);
  // The older file is removed only once a good record has been loaded, so a failed load leaves it
  // in place.
  EXPECT_TRUE(std::filesystem::exists(data_ / "cctv-pairing.json"));

  // Another user's file: protected under another key.
  PairingStore other{data_, platform::DataProtection(root_ / "other/user-data.key"), &slot_};
  auto foreign = load_pairing(other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Windows could not protect or read the CCTV pairing");

  // The next good store overwrites it.
  ASSERT_TRUE(save_pairing(store(), good_pairing()));
  EXPECT_EQ(load_text(), write_pairing(good_pairing()));
}

// The content is protected with the right key, so each failure comes from a later step. A wrong
// shape gives "Invalid pairing"; a readable record with bad values, such as the endpoint h:1,
// gives the validation text. Trailing whitespace is accepted.
TEST_F(PairingStoreTest, UnprotectedContentMustBeAValidRecord) {
  struct Case {
    std::string plain;
    std::string expected;
  } cases[] = {
      {"not json", "error: Invalid pairing"},
      {R"({"endpoints":[]})", "error: Invalid pairing"},
      {write_pairing(good_pairing()) + " trailing", "error: Invalid pairing"},
      {write_pairing(good_pairing()) + " \n", write_pairing(good_pairing())},
      {R"({"endpoints":["h:1"],"certificateSha256":"a","deviceId":"d","tillKey":"k"})",
       "error: Invalid camera host endpoints or till credential"},
  };
  for (const Case& c : cases) {
    // Replaces the file from the previous case, so the cases can share one folder.
    write_bin(c.plain);
    EXPECT_EQ(load_text(), c.expected) << c.plain;
  }
}

TEST_F(PairingStoreTest, AnOlderFileIsMovedOnceIntoTheProtectedFile) {
  write_legacy(legacy("https://192.168.1.20:8443/"));
  // An endpoint that the older pairing does not contain. The move has to empty the slot as a save
  // does, or this one would stay remembered.
  ASSERT_TRUE(slot_.set("10.0.0.9:1"));
  Pairing expected = good_pairing();
  EXPECT_EQ(load_text(), write_pairing(expected));
  // The plain file holds the till key in readable form, so it has to be gone once the protected
  // one exists.
  EXPECT_FALSE(std::filesystem::exists(data_ / "cctv-pairing.json"));
  EXPECT_TRUE(std::filesystem::exists(data_ / "cctv-pairing.bin"));
  EXPECT_EQ(slot_.get().value(), std::nullopt);
  EXPECT_EQ(load_text(), write_pairing(expected));  // now from the protected file
}

TEST_F(PairingStoreTest, AnOlderFileThatCannotMoveStays) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {legacy("http://192.168.1.20/"), "error: Invalid old host URL"},
      {legacy("https://192.168.1.20/path"), "error: Invalid old host URL"},
      {legacy("https://camera.local/"), "error: Invalid camera host endpoints or till credential"},
      {R"({"hostUrl":"https://192.168.1.20/","deviceId":"d","tillKey":"k"})", "error: Invalid old pairing"},
      {R"({"hostUrl":5,"certificateSha256":"a","deviceId":"d","tillKey":"k"})", "error: Invalid old pairing"},
      {R"(["https://192.168.1.20/","a","d","k","x"])", "error: Invalid old pairing"},
      {"{", "error: Invalid old pairing"},
  };
  for (const Case& c : cases) {
    write_legacy(c.text);
    EXPECT_EQ(load_text(), c.expected) << c.text;
    // The older file is unchanged byte for byte and no protected file appears, so a failed move
    // loses nothing.
    EXPECT_EQ(read_all(data_ / "cctv-pairing.json"), c.text);
    EXPECT_FALSE(std::filesystem::exists(data_ / "cctv-pairing.bin"));
  }
  // The array form of the older record is read too.
  write_legacy(R"(["https://[::1]:19443","A)" + kPin.substr(1) + R"(",")" + kPairingDevice + R"(",")" +
               kPairingKey + R"("])");
  // The array holds URL, pin, device and key in that order; a fifth value was refused above. The
  // leading "A" shows that the pin keeps its letter case through the move.
  Pairing moved{{"[::1]:19443"}, "A" + kPin.substr(1), kPairingDevice, kPairingKey, false};
  EXPECT_EQ(load_text(), write_pairing(moved));
}

TEST_F(PairingStoreTest, AGoodFileWinsOverAnOlderOneWhichGoes) {
  ASSERT_TRUE(save_pairing(store(), good_pairing()));
  // Its address differs from the stored one, so the loaded text shows which file was used.
  write_legacy(legacy("https://10.9.9.9/"));
  EXPECT_EQ(load_text(), write_pairing(good_pairing()));
  // The older file is dropped without being merged into the good one.
  EXPECT_FALSE(std::filesystem::exists(data_ / "cctv-pairing.json"));
}

TEST_F(PairingStoreTest, FolderAndLockFailuresHaveTheirTexts) {
  // Here the data folder is itself an error, as when no home folder is found. Saving, clearing and
  // loading all stop at once, but loading has a text of its own.
  PairingStore lost{std::unexpected(std::string("no home")), platform::DataProtection(keys_ / "k"), &slot_};
  EXPECT_EQ(save_pairing(lost, good_pairing()).error(), "Cannot locate app data");
  EXPECT_EQ(save_pairing(lost, std::nullopt).error(), "Cannot locate app data");
  EXPECT_EQ(load_pairing(lost).error(), "Cannot locate pairing");

  std::filesystem::create_directories(root_ / "data");
  std::ofstream(root_ / "data/file") << "x";
  // A path below a regular file, so the folder cannot be created.
  PairingStore blocked{root_ / "data/file/sub", platform::DataProtection(keys_ / "k"), &slot_};
  EXPECT_EQ(save_pairing(blocked, std::nullopt).error(), "Cannot create pairing directory");

  // A broken slot fails the save after the file is written.
  slot_.mark_broken();
  // The protected file is written before the slot is emptied, so this error does not mean that
  // nothing was saved.
  EXPECT_EQ(save_pairing(store(), good_pairing()).error(), "Pairing lock failed");
  EXPECT_EQ(slot_.get().error(), "Pairing lock failed");
  // The new record is on disk despite the reported failure, and loading it from the protected file
  // works even with the slot broken.
  EXPECT_EQ(load_text(), write_pairing(good_pairing()));
}

}  // namespace
}  // namespace tavolin::cctv
