#pragma once
// One HTTP request of the page's HTTP plug-in, made through libcurl: any
// method, headers and body, the answer's status, reason, final address,
// headers and body whatever the status. Redirects are followed (at most
// `max_redirections`), and only to http and https addresses. Blocking: run it
// on the blocking pool.
//
// Everything the far side sends is bounded: the answer's headers by
// `FetchLimits::max_header_bytes`, its body by `max_body_bytes`, the whole
// exchange by `total_timeout`. The request itself is checked before anything
// is sent: a method that is not an HTTP token and a header name or value that
// could split the request (CR, LF, NUL; a name with ':' or blanks) refuse it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavolin::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::vector<std::uint8_t>> body;
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: the limits' default
  std::optional<int> max_redirections;                       // none: the limits' default
};

struct FetchLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  std::size_t max_header_bytes = 64 * 1024;
  int max_redirections = 20;
  // Trust only these roots (a PEM file); tests only.
  std::optional<std::filesystem::path> ca_file;
};

struct FetchResponse {
  long status = 0;
  std::string status_text;  // the reason phrase as sent; empty when none was
  std::string url;          // after redirects
  HeaderList headers;       // of the final answer, in the order received
  std::vector<std::uint8_t> body;
};

// Checks `request` as the header above says; the refusal names what is wrong.
std::expected<void, std::string> check_fetch_request(const FetchRequest& request);

// Makes the request. Fails with the client's own error text, "Request
// cancelled" once `cancelled` is seen set, "Response body larger than {n}
// bytes" or "Response headers larger than {n} bytes".
std::expected<FetchResponse, std::string> perform_fetch(const FetchRequest& request,
                                                        const FetchLimits& limits,
                                                        const std::atomic<bool>& cancelled);

}  // namespace tavolin::platform
