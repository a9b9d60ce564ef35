#pragma once
// A certificate authority made for one test, and a server certificate it
// signs for "localhost" and 127.0.0.1, all in PEM text. Nothing is stored
// beyond what the test writes out itself.
#include <filesystem>
#include <string>

namespace tavolin::testing {

struct TestCertificates {
  std::string ca_pem;      // the authority's certificate: what a client trusts
  std::string server_pem;  // the server's certificate
  std::string server_key_pem;

  // Writes `ca_pem` to `path` for a client that reads its roots from a file.
  void write_ca(const std::filesystem::path& path) const;
};

// Fresh P-256 keys each call; valid from an hour ago for a day.
TestCertificates make_test_certificates();

// A certificate signed by its own key, for "localhost" and 127.0.0.1, as a
// camera host presents one; `expired` makes one whose validity ended a day ago.
struct SelfSignedCertificate {
  std::string pem;
  std::string key_pem;
  // SHA-256 of the certificate's DER encoding, 64 lower-case hex digits.
  std::string fingerprint;
};
SelfSignedCertificate make_self_signed_certificate(bool expired = false);

}  // namespace tavolin::testing
