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

namespace tavolin::ota {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Covers the whole exchange, every redirect and reading the body included.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(300)};
  int max_redirects = 10;
  // Trust only these roots (a PEM file). Tests set it to the authority that
  // signed their local server's certificate; the till never does.
  std::optional<std::filesystem::path> ca_file;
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
// http refused: {}" with the refused address, or the sink's error.
std::expected<HttpResponse, std::string> http_get(const std::string& url,
                                                  const HttpClientOptions& options,
                                                  const BodySink& sink);

// "404 Not Found"; "<unknown status code>" stands in for a missing phrase.
std::string status_line(long status);

}  // namespace tavolin::ota
