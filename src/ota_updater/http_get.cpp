/*
 * Fetches an address with GET through one libcurl handle, following redirects in its own loop so
 * that each hop is checked before anything is sent to it. During a transfer libcurl calls
 * `on_header` and `on_body`; they and the loop share a `Transfer`, which records the latest
 * Location, whether a final head has arrived and why a transfer was ended. The loop clears that
 * state before each hop, then reads it to choose between failing, following and returning the
 * final answer. One deadline covers all hops.
 */
#include "ota_updater/http_get.h"

#include "common/ascii.h"
#include "common/curl_handles.h"
#include "common/propagate.h"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>

namespace tavolin::ota {
namespace {

// The callbacks can hand libcurl nothing but a byte count, so what they learn is left here for the
// loop. The sink's error is not cleared between hops, since it ends the fetch.
struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  bool decided = false;
  bool deliver = false;  // the answer is a success whose body we keep
  bool stopped = false;  // we ended the transfer on purpose
  bool follow_redirects = true;
  bool answered = false;  // the head of a final answer has arrived
  long head_status = 0;
  std::optional<std::string> sink_error;
  std::optional<std::string> location;  // of the latest answer's head
};

// libcurl calls this once for each whole header line, line end included, so name and value can be
// read from one call. With several Location lines in a head, the last one stands.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->location.reset();  // a new answer (after an interim one) starts
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &transfer->head_status);
  } else if (line == "\r\n" || line == "\n") {
    // An interim head such as 103 also ends in a blank line but does not count as the answer.
    if (transfer->head_status >= 200) transfer->answered = true;
  } else if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l')) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals_ascii(line.substr(0, colon), "location")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && is_ascii_space(value.back())) value.remove_suffix(1);
      transfer->location = std::string(value);
    }
  }
  return size * count;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// `location` read against `base`, as a browser resolves a relative address.
std::expected<std::string, std::string> resolve_location(const std::string& base,
                                                         const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0);
  // Setting an address on a handle that already holds one resolves it when relative: base path
  // /a/b.json with c.json gives /a/c.json, while a full address replaces the base.
  if (rc == CURLUE_OK) rc = curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  char* text = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::string out = text;
  curl_free(text);
  return out;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The status is read at the first piece and the choice holds for the rest of the transfer. With
  // following on, a 302's body is dropped; with it off, the same body goes to the sink. The test
  // must match the one in `final_answer`, which also covers answers that have no body.
  if (!transfer->decided) {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    transfer->decided = true;
    transfer->deliver =
        transfer->follow_redirects ? status >= 200 && status <= 299 : status < 400 || status > 599;
  }
  if (!transfer->deliver) {
    // A redirect's or a failure's body is never read.
    transfer->stopped = true;
    // Accepting fewer bytes than were offered makes libcurl end the transfer with
    // CURLE_WRITE_ERROR; `stopped` lets the loop tell this from a real fault.
    return 0;
  }
  auto written = (*transfer->sink)(std::string_view(data, bytes));
  if (!written) {
    transfer->sink_error = std::move(written.error());
    transfer->stopped = true;
    return 0;
  }
  return bytes;
}

std::string client_error(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

// The colon keeps "http" from matching an https address, where the character at index 4 is "s".
// The size is compared first so that this index exists.
bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url[scheme.size()] == ':' && istarts_with_ascii(url, scheme);
}

using Stage = HttpFailure::Stage;

// The status stays 0 except in failures of `Stage::status`.
std::unexpected<HttpFailure> failure(Stage stage, std::string text, long status = 0) {
  return std::unexpected(HttpFailure{stage, status, std::move(text)});
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What every request of one fetch shares: GET, no following by libcurl (each
// hop is checked here), http and https only, the time to connect, and the
// transfer's callbacks.
void configure_handle(CURL* h, const HttpClientOptions& options, char* detail, Transfer& transfer) {
  // Without this libcurl may use signals for its timeouts, and those act on the whole process, not
  // just on this thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // libcurl keeps these pointers, not copies, so the buffer and `transfer` must stay in place
  // while the handle performs.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (options.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    // Cleared so that a default certificate directory does not add roots to those in the file.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

// The options' host:port overrides as libcurl takes them (none: null).
std::expected<Slist, HttpFailure> connect_to_list(const HttpClientOptions& options) {
  Slist connect_to;
  for (const std::string& entry : options.connect_to) {
    curl_slist* grown = curl_slist_append(connect_to.get(), entry.c_str());
    if (grown == nullptr) return failure(Stage::no_answer, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    // Appending to a non-empty list returns the same head, so `reset` alone would free the list
    // just extended. Until this point the old list is still owned, and a failed append frees it on
    // return.
    connect_to.release();
    connect_to.reset(grown);
  }
  return connect_to;
}

// Where a redirect from `current` leads, once the hop is allowed: within the
// options' count, never from https down to http, and past check_redirect.
std::expected<std::string, HttpFailure> follow_redirect(const std::string& current,
                                                        const std::string& location, long status,
                                                        int redirects, const HttpClientOptions& options) {
  // `redirects` counts the hops already followed: with a limit of 10, the tenth redirect arrives
  // with 9 and passes, the eleventh arrives with 10 and fails. A limit of 0 refuses the first.
  if (redirects == options.max_redirects) {
    return failure(Stage::status, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS), status);
  }
  // Resolved before the checks, because a relative Location carries no scheme or host to judge.
  auto resolved = resolve_location(current, location);
  if (!resolved) return failure(Stage::status, resolved.error(), status);
  std::string next = std::move(*resolved);
  if (starts_with_scheme(current, "https") && starts_with_scheme(next, "http")) {
    return failure(Stage::status, "Redirect from https to http refused: " + next, status);
  }
  if (options.check_redirect) {
    if (auto allowed = options.check_redirect(next); !allowed) {
      return failure(Stage::status, std::move(allowed.error()), status);
    }
  }
  return next;
}

// The final answer's status and type, when its status is one the options take.
std::expected<HttpResponse, HttpFailure> final_answer(CURL* h, long status,
                                                      const HttpClientOptions& options) {
  const bool taken = options.follow_redirects ? status >= 200 && status <= 299 : status < 400 || status > 599;
  if (!taken) return failure(Stage::status, "HTTP " + status_line(status), status);
  HttpResponse response;
  response.status = status;
  char* type = nullptr;
  // The string belongs to the handle, so it is copied. With no Content-Type header the pointer is
  // null and the field stays unset.
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    response.content_type = type;
  }
  return response;
}

}  // namespace

std::string status_line(long status) {
  static const std::map<long, std::string_view> kReasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A code without an entry, such as 306, keeps its number and takes the substitute phrase.
  auto it = kReasons.find(status);
  return std::to_string(status) + " " +
         std::string(it == kReasons.end() ? std::string_view("<unknown status code>") : it->second);
}

std::expected<HttpResponse, std::string> http_get(const std::string& url, const HttpClientOptions& options,
                                                  const BodySink& sink) {
  auto response = http_get_detailed(url, options, sink);
  if (!response) return std::unexpected(std::move(response.error().text));
  return *response;
}

std::expected<HttpResponse, HttpFailure> http_get_detailed(const std::string& url,
                                                           const HttpClientOptions& options,
                                                           const BodySink& sink) {
  tavolin::ensure_curl_global_init();
  std::unique_ptr<CURL, tavolin::CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) return failure(Stage::no_answer, curl_easy_strerror(CURLE_FAILED_INIT));
  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.sink = &sink;
  transfer.follow_redirects = options.follow_redirects;

  CURL* h = curl.get();
  configure_handle(h, options, detail, transfer);
  auto connect_to = connect_to_list(options);
  RETURN_IF_ERROR(connect_to);
  // libcurl does not copy this list, so `connect_to` has to outlive the loop.
  if (*connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to->get());

  // The clock is steady, so setting the system time does not move the deadline. Each hop gets what
  // is left: of 300 seconds, 120 spent on the first leave 180 for the second.
  const auto deadline = std::chrono::steady_clock::now() + options.total_timeout;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // libcurl takes a timeout of 0 as no limit, so a remainder of nothing, or of less than a
    // millisecond, must fail before it is set.
    if (left.count() <= 0) return failure(Stage::no_answer, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Left over from the previous hop, these would let its choice about the body, or its Location,
    // stand for the new answer.
    transfer.decided = transfer.deliver = transfer.stopped = transfer.answered = false;
    transfer.head_status = 0;
    transfer.location.reset();
    detail[0] = '\0';

    CURLcode rc = curl_easy_perform(h);
    // Looked at before `rc`, which says no more than CURLE_WRITE_ERROR when the sink has refused a
    // piece.
    if (transfer.sink_error) return failure(Stage::sink, std::move(*transfer.sink_error));
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.stopped)) {
      // `answered` separates a body cut short from an exchange that got no final head.
      return failure(transfer.answered ? Stage::body : Stage::no_answer, client_error(rc, detail));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect without a Location is final; with following on, `final_answer` then fails it by
    // its status.
    if (!redirect || !transfer.location || !options.follow_redirects) {
      return final_answer(h, status, options);
    }
    auto next = follow_redirect(current, *transfer.location, status, redirects, options);
    RETURN_IF_ERROR(next);
    // The next relative Location is read against the hop that sent it, not against the first
    // address.
    current = std::move(*next);
  }
}

}  // namespace tavolin::ota
