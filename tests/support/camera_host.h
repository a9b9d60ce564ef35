#pragma once
// A stand-in for the venue's camera host, for tests of the till's camera
// link: it listens for HTTPS on 127.0.0.1, presents a self-signed
// certificate (its fingerprint is what a pairing pins), and answers GET
// "/health" and POST "/events" carrying the header "X-Cctv-Till-Key" with the
// pairing's till key: 200 with a JSON body, for an event an object holding
// the event's "id". A wrong or missing key answers 401, an event that is not
// a JSON object with an "id" 400, any other path 404. One request per
// connection.
//
// Also the host's installer as the till starts it: a program that reads its
// "--install --enrol-file {path}" arguments and the enrolment file, and exits
// with the code a test chooses.
#include "common/json.h"
#include "support/test_ca.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavolin::testing {

struct CameraHostOptions {
  std::string till_key = "till-key-for-tests";
  std::uint16_t port = 0;  // 0: the system picks one (a till that is its own host uses 19443)
  bool expired_certificate = false;
};

struct CameraHostRequest {
  std::string method;
  std::string target;
  std::optional<std::string> till_key;  // the header's value, when sent
  std::string body;
};

class CameraHost {
 public:
  static std::unique_ptr<CameraHost> start(CameraHostOptions options = {});
  ~CameraHost();
  CameraHost(const CameraHost&) = delete;
  CameraHost& operator=(const CameraHost&) = delete;

  // "127.0.0.1:{port}", as a pairing lists an endpoint.
  std::string endpoint() const;
  std::uint16_t port() const;
  // The pin: SHA-256 of the certificate's DER encoding, lower-case hex.
  const std::string& fingerprint() const;
  const std::string& certificate_pem() const;
  const std::string& till_key() const;

  std::vector<CameraHostRequest> requests() const;
  // The events delivered with the right key, in order.
  std::vector<Json> events() const;

 private:
  struct Impl;
  explicit CameraHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes the installer stand-in "Tavolin.CameraHost.exe" into `dir`; when
// run it writes its arguments, one a line, to "{dir}/installer-args.txt",
// the enrolment file's bytes to "{dir}/installer-enrolment.json", and exits
// with `exit_code` (0 installed, 1 set-up failed, 2 approval needed, 1223
// approval cancelled; any other is a failure; on Linux an exit status keeps
// only its low eight bits, so 1223 arrives as 199). Gives the program's path.
std::filesystem::path write_camera_host_installer(const std::filesystem::path& dir, int exit_code);

}  // namespace tavolin::testing
