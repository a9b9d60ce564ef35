#pragma once
// A stand-in for the maker's release server on 127.0.0.1, for tests of the
// web-bundle commands and the HTTP plug-in: it answers requests of any method
// from a table of paths (the manifest
// "/ota-latest.json", bundles, redirects), over plain HTTP or over TLS with a
// certificate from a test authority, and records what it was asked.
//
//   auto server = ReleaseServer::start();
//   server->serve("/ota-latest.json", ReleaseReply::ok(R"({"version":"2.7.0"})"));
//   server->redirect("/old.js", server->url("/app.js"));
//   fetch(server->url("/ota-latest.json"));
//
// An unknown path answers 404. Each connection carries one request and is
// closed after the answer.
#include "support/test_ca.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavolin::testing {

struct ReleaseReply {
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // 200 with `body`.
  static ReleaseReply ok(std::string body, Headers headers = {});
  // `status` with `reason` on the status line.
  static ReleaseReply status_of(unsigned status, std::string reason = {}, std::string body = {});
  ReleaseReply cut() const;  // the same, cut short

  unsigned status = 200;
  std::string reason;  // empty: "OK" for 200, "Status" otherwise
  Headers headers;
  std::string body;
  // Announce the whole body but send only its first half, then hang up.
  bool cut_short = false;
};

struct ReleaseRequest {
  std::string method;
  std::string target;
  std::string head;  // the request line and headers as received
  std::string body;  // as announced by Content-Length
};

class ReleaseServer {
 public:
  // Plain HTTP, or TLS with `certificates` when given.
  static std::unique_ptr<ReleaseServer> start(std::optional<TestCertificates> certificates = std::nullopt);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  void serve(std::string path, ReleaseReply reply);
  void redirect(std::string path, std::string location, unsigned status = 302);

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}", or https for a TLS server.
  std::string url(std::string_view path) const;
  std::vector<ReleaseRequest> requests() const;

 private:
  struct Impl;
  explicit ReleaseServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavolin::testing
