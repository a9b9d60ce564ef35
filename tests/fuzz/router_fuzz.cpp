// Fuzz target for the route matcher: a method and a raw path as a client sends
// them, against a table shaped like the till's (literals beside parameters,
// nested parameters, a gated subtree). Checks what a client can rely on: the
// status is one the router gives, every answer carries the cross-origin
// header, a 405 names its methods, and the handler runs only with parameters
// that are the percent-decoded segments and valid UTF-8.
#include "fuzz/fuzz_support.h"
#include "server/http.h"
#include "server/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tavolin::server;
using tavolin::fuzz::valid_utf8;
namespace asio = boost::asio;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An independent decoding: "%XY" with two hex digits is a byte, anything else
// (a lone '%', bad digits, '+') stays as it is.
std::string reference_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Each handler answers with the pattern it was registered for; the check then
// knows which parameters the matched path must have given.
Handler answering(std::string pattern) {
  return [pattern](Request request) -> asio::awaitable<Response> {
    const auto pattern_segments = segments_of(pattern);
    const auto path_segments = segments_of(request.path);
    if (pattern_segments.size() != path_segments.size()) std::abort();
    std::size_t parameters = 0;
    for (std::size_t i = 0; i < pattern_segments.size(); ++i) {
      const auto name = pattern_segments[i];
      if (name.size() > 1 && name[0] == ':') {
        ++parameters;
        const auto found = request.params.find(std::string(name.substr(1)));
        if (found == request.params.end()) std::abort();
        if (path_segments[i].empty()) std::abort();
        if (found->second != reference_decode(path_segments[i])) std::abort();
        if (!valid_utf8(found->second)) std::abort();
      } else if (name != path_segments[i]) {
        std::abort();
      }
    }
    if (request.params.size() != parameters) std::abort();
    Response answer = Response::text(200, pattern);
    co_return answer;
  };
}

const Router& router() {
  static const Router table = [] {
    Router r;
    const char* patterns[] = {
        "/",
        "/api/tabs",
        "/api/tabs/:id",
        "/api/tabs/open",
        "/api/tabs/:id/items/:item",
        "/api/tabs/:id/items/all",
        "/api/devices/:id",
        "/api/:area/:id/:more",
        "/ws",
        "/a/",
    };
    for (const char* pattern : patterns) {
      r.add("GET", pattern, answering(pattern));
      r.add("POST", pattern, answering(pattern));
    }
    r.add("DELETE", "/api/devices/:id", answering("/api/devices/:id"), RouteTier::device);
    r.add("PATCH", "/api/tabs/:id", answering("/api/tabs/:id"));
    r.add("BREW", "/api/tabs/:id", answering("/api/tabs/:id"));
    r.set_gate([](const Request& request) -> asio::awaitable<std::optional<Response>> {
      std::optional<Response> refusal;
      if (!request.header("authorization")) refusal = Response::empty(401);
      co_return refusal;
    });
    return r;
  }();
  return table;
}

constexpr std::string_view kMethods[] = {"GET",     "HEAD",  "POST", "PUT", "DELETE",
                                         "OPTIONS", "PATCH", "BREW", "get", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Request request;
  request.method = std::string(kMethods[data[0] % std::size(kMethods)]);
  if (data[0] & 0x80) request.headers.emplace_back("Authorization", "Bearer x");
  request.path.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = request.path;
  const std::string method = request.method;

  static asio::io_context io;
  std::optional<Response> answer;
  asio::co_spawn(io, router().handle(std::move(request)), [&](std::exception_ptr error, Response response) {
    if (error) std::abort();  // the handlers above never throw
    answer = std::move(response);
  });
  io.restart();
  io.run();
  if (!answer) std::abort();

  if (answer->header("Access-Control-Allow-Origin") != "*") std::abort();
  switch (answer->status) {
    case 200:
      if (method == "HEAD" && !answer->body.empty()) std::abort();
      break;
    case 400: {
      if (!answer->body.starts_with("Invalid URL: Invalid UTF-8 in `")) std::abort();
      bool some_invalid = false;
      for (auto segment : segments_of(path))
        some_invalid = some_invalid || !valid_utf8(reference_decode(segment));
      if (!some_invalid) std::abort();
      break;
    }
    case 401:
    case 404:
      if (!answer->body.empty()) std::abort();
      break;
    case 405:
      if (!answer->header("Allow") || answer->header("Allow")->empty()) std::abort();
      break;
    default: std::abort();
  }
  if (method == "OPTIONS" && answer->status != 200) std::abort();
  if (!path.starts_with('/') && answer->status != 404 && method != "OPTIONS") std::abort();
  return 0;
}
