/*
 * Runs a single HTTP exchange on the calling thread through a curl easy handle. `perform_fetch`
 * checks the request, builds curl's header list, sets the options and then blocks in
 * `curl_easy_perform`. While it blocks, curl calls `on_header`, `on_body` and `on_progress`, which
 * share one `Transfer` on the caller's stack: they fill in the response, or record a failure text
 * and stop the transfer. Once curl returns, that text is looked at before curl's own result code,
 * and the status and final address are read from the handle last.
 */
#include "platform/web/http_fetch.h"

#include "common/curl_handles.h"
#include "common/process_threads.h"
#include "common/propagate.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace tavolin::platform {
namespace {

// What curl hands back to the callbacks as their user pointer. `limits` and `cancelled` must be
// set before the transfer starts, because the callbacks dereference them without a null check.
struct Transfer {
  const FetchLimits* limits = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  FetchResponse response;
  // Counts the current answer only: `on_header` sets it back to zero at each status line, so every
  // answer in a chain of redirects has the full limit to itself.
  std::size_t header_bytes = 0;
  std::optional<std::string> failure;  // why we stopped the transfer
};

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// curl passes one complete header line per call, without a terminating NUL, hence the view with an
// explicit length. Returning anything but the byte count makes curl end the transfer with a write
// error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new answer starts (after a redirect or an interim answer).
    transfer->header_bytes = 0;
    // Headers of a redirect would otherwise stay mixed with those of the final answer.
    transfer->response.headers.clear();
    transfer->response.status_text.clear();
    // The reason phrase follows the second blank: in "HTTP/1.1 404 Not Found" the blanks are at 8
    // and 12, which leaves "Not Found". A status line without a second blank leaves the text
    // empty.
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos)
      transfer->response.status_text = std::string(trim(line.substr(second + 1)));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
  }
  transfer->header_bytes += bytes;
  if (transfer->header_bytes > transfer->limits->max_header_bytes) {
    transfer->failure =
        fmt::format("Response headers larger than {} bytes", transfer->limits->max_header_bytes);
    return 0;
  }
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  auto& body = transfer->response.body;
  // Checked before the insert, so the buffer does not grow past the limit. With 8388608 allowed
  // and 8388600 held, a chunk of 8 bytes still fits and one of 9 stops the transfer.
  if (body.size() + bytes > transfer->limits->max_body_bytes) {
    transfer->failure = fmt::format("Response body larger than {} bytes", transfer->limits->max_body_bytes);
    return 0;
  }
  body.insert(body.end(), data, data + bytes);
  return bytes;
}

// curl calls this repeatedly during the transfer, also while no data moves, so a cancel is noticed
// even when the server is silent. A non-zero result aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // The process ending waits for this thread: it does not wait for the far side.
  if (transfer->cancelled->load() || process_threads_stopping()) {
    transfer->failure = "Request cancelled";
    return 1;
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> check_fetch_request(const FetchRequest& request) {
  if (!is_token(request.method))
    return std::unexpected(fmt::format("Invalid HTTP method {}", request.method));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return std::unexpected(fmt::format("Invalid header name {}", name));
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it
    // and look for CR and LF alone.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(fmt::format("Invalid value of header {}", name));
    }
  }
  return {};
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, tavolin::CurlListDeleter>;

// Builds curl's linked list one line at a time; an empty request list gives a null pointer, which
// curl takes as no extra headers.
std::expected<HeaderList, std::string> header_list(const FetchRequest& request) {
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    // curl sends "Name;" as a header with an empty value; "Name:" would drop it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // A null result leaves the old list untouched and still owned by `headers`, so the early
    // return frees it. On success the old pointer has to be released before the reset, since
    // `grown` is normally the same head and would otherwise be freed while in use.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    (void)headers.release();
    headers.reset(grown);
  }
  return headers;
}

// http and https only, redirects and time-outs within the limits, and the
// transfer's callbacks; `detail`, `headers` and `transfer` must outlive it.
void configure_transfer(CURL* h, const FetchRequest& request, const FetchLimits& limits, char* detail,
                        const HeaderList& headers, Transfer& transfer) {
  const auto connect = request.connect_timeout.value_or(limits.connect_timeout);
  // Keeps curl from using signals for its time-outs, which matters in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With 0 curl does not follow at all and the 3xx answer itself is the result. With a positive
  // limit, one redirect too many makes the transfer fail.
  const long redirects = request.max_redirections.value_or(limits.max_redirections);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, redirects);
  // Connecting may not take longer than the whole exchange: 90 s asked for under a total of 60 s
  // becomes 60 s.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(connect, limits.total_timeout).count()));
  // curl reads 0 here as no time limit, so the bound on the exchange holds only for a positive
  // `total_timeout`.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // curl leaves the progress callback uncalled unless this is switched off; cancelling depends on
  // it.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (limits.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, limits.ca_file->c_str());
    // Clears curl's default certificate directory, which could otherwise add roots beyond those in
    // the file.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

// HEAD asks for no body; any method other than a bodiless GET sends the
// request's body, an empty one when it has none.
void set_method(CURL* h, const FetchRequest& request) {
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    // Static because curl keeps the pointer it is given for the post data and does not copy the
    // bytes. For the same reason `request.body` must stay unchanged until the transfer ends.
    static const char kEmpty[] = "";
    const auto* data = request.body ? reinterpret_cast<const char*>(request.body->data()) : kEmpty;
    const auto size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
    // Setting post fields already makes the request a POST; for the others, such as PUT or a GET
    // with a body, this replaces just the method word.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

}  // namespace

std::expected<FetchResponse, std::string> perform_fetch(const FetchRequest& request,
                                                        const FetchLimits& limits,
                                                        const std::atomic<bool>& cancelled) {
  if (auto checked = check_fetch_request(request); !checked) return std::unexpected(checked.error());
  if (cancelled) return std::unexpected(std::string("Request cancelled"));
  tavolin::ensure_curl_global_init();
  std::unique_ptr<CURL, tavolin::CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* h = curl.get();
  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.limits = &limits;
  transfer.cancelled = &cancelled;

  auto headers = header_list(request);
  RETURN_IF_ERROR(headers);
  configure_transfer(h, request, limits, detail, *headers, transfer);
  set_method(h, request);

  const CURLcode rc = curl_easy_perform(h);
  // Comes before the check of `rc`: when a callback stopped the transfer, curl reports no more
  // than a write error or an abort, while this text gives the reason.
  if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
  // The buffer holds curl's detailed message if it wrote one; otherwise the general text for the
  // code is used.
  if (rc != CURLE_OK)
    return std::unexpected(std::string(detail[0] != '\0' ? detail : curl_easy_strerror(rc)));
  // A 404 or 500 also arrives here, since curl counts any complete HTTP answer as success.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    // The string belongs to the curl handle, so it is copied before the handle is freed on return.
    transfer.response.url = effective;
  } else {
    transfer.response.url = request.url;
  }
  return std::move(transfer.response);
}

}  // namespace tavolin::platform
