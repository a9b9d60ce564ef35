// The camera-host double speaks as the till expects the real host to.
#include "support/camera_host.h"

#include "support/temp_dir.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavolin::testing {
namespace {

// `status` stays 0 when no response arrived at all, and `error` stays empty when libcurl reports
// success, so a test can tell a refused connection from an HTTP refusal.
struct Reply {
  long status = 0;
  std::string body;
  std::string error;
};

// libcurl may call this several times for one body, so each piece is appended. A return value
// other than the size it was given would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request trusting exactly the host's own certificate.
Reply request(const CameraHost& host, const std::filesystem::path& pin_file, const std::string& method,
              const std::string& path, std::optional<std::string> key, const std::string& body = {}) {
  CURL* curl = curl_easy_init();
  Reply reply;
  const std::string url = "https://" + host.endpoint() + path;
  curl_slist* headers = nullptr;
  // An absent key sends no header at all, which is a different case from sending a wrong value.
  if (key) headers = curl_slist_append(headers, ("X-Cctv-Till-Key: " + *key).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, pin_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // Setting the fields is what turns the request into a POST; any other method goes out as a GET.
  // libcurl keeps only the pointer, so `body` must live until the transfer ends.
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The list can be freed only after the transfer, because libcurl reads it while sending.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// Works the pin out independently of the host: PEM to certificate, certificate to DER, then
// SHA-256 over those bytes.
std::string der_sha256_hex(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the output itself and stores its address there, hence the
  // OPENSSL_free below.
  int length = i2d_X509(cert, &der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  BIO_free(bio);
  std::ostringstream hex;
  for (unsigned int i = 0; i < size; ++i) {
    // Each byte gives its high half and then its low half: 0xAF becomes "a" and "f". A 32-byte
    // digest thus gives 64 characters.
    hex << "0123456789abcdef"[digest[i] >> 4] << "0123456789abcdef"[digest[i] & 0xF];
  }
  return hex.str();
}

TEST(CameraHostDouble, AnswersHealthAndEventsForItsTillKey) {
  TempDir temp;
  auto host = CameraHost::start();
  // The temporary stream closes at the end of the statement, so the file is complete before
  // libcurl opens it.
  std::ofstream(temp / "host.pem") << host->certificate_pem();
  EXPECT_EQ(host->fingerprint(), der_sha256_hex(host->certificate_pem()));
  EXPECT_EQ(host->fingerprint().size(), 64u);

  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> key;
    std::string body;
    long status;
    std::string answer;
  };
  const std::string key = host->till_key();
  // The order matters: the checks after the loop pick recorded requests by their position here.
  const std::vector<Case> cases = {
      {"GET", "/health", key, "", 200, R"({"status":"ok"})"},
      {"POST", "/events", key, R"({"id":"evt-1","type":"sale"})", 200, R"({"accepted":true,"id":"evt-1"})"},
      {"GET", "/health", std::nullopt, "", 401, R"({"error":"unknown till key"})"},
      {"POST", "/events", "someone else", R"({"id":"evt-2"})", 401, R"({"error":"unknown till key"})"},
      {"POST", "/events", key, "not json", 400, R"({"error":"not an event"})"},
      {"POST", "/events", key, R"({"type":"sale"})", 400, R"({"error":"not an event"})"},
      {"GET", "/other", key, "", 404, R"({"error":"not found"})"},
  };
  for (const Case& c : cases) {
    Reply reply = request(*host, temp / "host.pem", c.method, c.path, c.key, c.body);
    EXPECT_EQ(reply.error, "") << c.method << " " << c.path;
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.answer) << c.method << " " << c.path;
  }
  // Only "evt-1" counts. "evt-2" came with a wrong key and the two malformed bodies were refused.
  // The assertion also guards the index below.
  ASSERT_EQ(host->events().size(), 1u);
  EXPECT_EQ(host->events()[0].at("id"), "evt-1");
  // Refused requests are recorded too, so the count equals all the cases; index 2 is the one sent
  // without a key.
  ASSERT_EQ(host->requests().size(), cases.size());
  EXPECT_EQ(host->requests()[1].body, R"({"id":"evt-1","type":"sale"})");
  EXPECT_EQ(host->requests()[2].till_key, std::nullopt);
}

TEST(CameraHostDouble, AnExpiredCertificateIsStillPresented) {
  TempDir temp;
  auto host = CameraHost::start({.till_key = "k", .port = 0, .expired_certificate = true});
  std::ofstream(temp / "host.pem") << host->certificate_pem();
  // A client that checks dates refuses it; a pinning client would not care.
  Reply reply = request(*host, temp / "host.pem", "GET", "/health", "k");
  // The date check fails during the TLS handshake, before any HTTP is sent, so the host records no
  // request.
  EXPECT_NE(reply.error, "");
  EXPECT_EQ(host->requests().size(), 0u);
}

TEST(CameraHostDouble, TheInstallerReadsItsEnrolmentAndExitsWithItsCode) {
  for (int code : {0, 1, 2}) {
    // A fresh directory for each code keeps files written by one run from satisfying the checks of
    // the next.
    TempDir temp;
    const auto program = write_camera_host_installer(temp.path(), code);
    // The space in the name shows whether the path survives as one argument.
    std::ofstream(temp / "enrol file.json")
        << R"({"apiUrl":"https://api.example.test","deviceId":"d-1","enrolmentCode":"123"})";
    const std::string command =
        "'" + program.string() + "' --install --enrol-file '" + (temp / "enrol file.json").string() + "'";
    const int status = std::system(command.c_str());
    // `std::system` gives a wait status, not an exit code, and WEXITSTATUS means something only
    // after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), code);
    std::ifstream args(temp / "installer-args.txt");
    std::ostringstream text;
    text << args.rdbuf();
    EXPECT_EQ(text.str(), "--install\n--enrol-file\n" + (temp / "enrol file.json").string() + "\n");
    std::ifstream enrolment(temp / "installer-enrolment.json");
    std::ostringstream enrolled;
    enrolled << enrolment.rdbuf();
    EXPECT_EQ(enrolled.str(),
              R"({"apiUrl":"https://api.example.test","deviceId":"d-1","enrolmentCode":"123"})");
  }
}

}  // namespace
}  // namespace tavolin::testing
