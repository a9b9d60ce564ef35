#pragma once
// One GET through libcurl for the web-bundle commands, with the redirect
// policy of the OTA cache: a redirect (301, 302, 303, 307 or 308 with a
// Location) is followed, at most `max_redirects` of them, but never from
// https to plain http; any other answer is the final one. Blocking; run it on the
// blocking pool. A new client is made for each call, so nothing is reused
// across calls.
//
// TLS checks the server against the system's trust store unless `ca_file`
// names other roots.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::ota {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Covers the whole exchange, every redirect and reading the body included.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(300)};
  int max_redirects = 10;
  // Off: no redirect is followed and every answer is the final one; the body
  // of any status outside 400..599 (a redirect's included) goes to the sink.
  bool follow_redirects = true;
  // Asked, when set, about the address of every redirect before it is
  // followed; its error refuses the hop (nothing is sent there) and is the
  // call's error. A caller whose first address passed a rule passes the same
  // rule here, or one allowed address could hand the request to any other.
  std::function<std::expected<void, std::string>(const std::string& url)> check_redirect;
  // Trust only these roots (a PEM file). Tests set it to the authority that
  // signed their local server's certificate; the till never does.
  std::optional<std::filesystem::path> ca_file;
  // libcurl's "host:port:connect-host:connect-port" entries, so that a test
  // reaches its local server under the name and port the address names. The
  // till sets none.
  std::vector<std::string> connect_to;
};

struct HttpResponse {
  long status = 0;
  std::optional<std::string> content_type;
};

// Receives the body of a successful (2xx) answer piece by piece; an error
// stops the transfer and becomes the call's error unchanged.
using BodySink = std::function<std::expected<void, std::string>(std::string_view)>;

// The final answer once its body has gone to `sink`. Fails with the client's
// own error text, "HTTP {}" with the status and its reason phrase for an
// answer outside 200..299 (its body is not read), "Redirect from https to
// http refused: {}" with the refused address, the error of
// `check_redirect`, or the sink's error.
std::expected<HttpResponse, std::string> http_get(const std::string& url, const HttpClientOptions& options,
                                                  const BodySink& sink);

// Where a GET failed, for callers that answer each case in their own words.
struct HttpFailure {
  enum class Stage {
    no_answer,  // nothing came back: the request could not be made or sent,
                // the connection or TLS failed, or time ran out before an answer
    status,     // an answer with a status the call does not take
    body,       // the answer began, then its body could not be read whole
    sink,       // the sink refused a piece
  };
  Stage stage = Stage::no_answer;
  long status = 0;
  std::string text;  // what `http_get` fails with
};

// `http_get`, telling where it failed.
std::expected<HttpResponse, HttpFailure> http_get_detailed(const std::string& url,
                                                           const HttpClientOptions& options,
                                                           const BodySink& sink);

// "404 Not Found"; "<unknown status code>" stands in for a missing phrase.
std::string status_line(long status);

}  // namespace tavolin::ota
