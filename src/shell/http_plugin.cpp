/*
 * Carries out HTTP requests for the page in separate steps that share one locked table. "fetch"
 * reads the configuration, checks the URL against the caller's scope and stores the request under
 * an id; "fetch_send" takes it out, performs it on a thread pool of its own and stores the
 * response body under a second id; "fetch_read_body" then hands that body out piece by piece. The
 * two cancel commands give up a request or a body. Because both kinds of entry count against fixed
 * limits, the page has to read each body to its end or abandon it to free its place.
 */
#include "shell/http_plugin.h"

#include "common/process_threads.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "platform/web/url_scope.h"
#include "shell/command_args.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace tavolin::shell {
namespace {

using platform::CommandResult;
using platform::CommandValue;

// What the page has opened through the plug-in: requests recorded by "fetch"
// until they are sent or cancelled, and bodies until they are read or
// abandoned. Resource ids are never reused.
class FetchTable {
 public:
  // An entry whose `request` is empty is in flight. It stays in the table so that a cancel can
  // still find its flag.
  struct Request {
    std::optional<platform::FetchRequest> request;  // taken by "fetch_send"
    // Shared with the running job, so the flag remains valid there whatever happens to the table
    // entry.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  };
  // `offset` counts the bytes already handed out and never exceeds the size of `bytes`.
  struct Body {
    std::vector<std::uint8_t> bytes;
    std::size_t offset = 0;
  };

  std::expected<std::uint32_t, std::string> add_request(platform::FetchRequest request) {
    std::lock_guard lock(mutex_);
    // Requests in flight count too, since their entries stay until finish_request.
    if (requests_.size() >= kMaxOpenFetches) return std::unexpected(std::string("Too many open requests"));
    const auto rid = next_++;
    requests_[rid].request = std::move(request);
    return rid;
  }

  std::expected<std::pair<platform::FetchRequest, std::shared_ptr<std::atomic<bool>>>, std::string>
  take_request(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return std::unexpected(fmt::format("Request {} not found", rid));
    if (!it->second.request) return std::unexpected(fmt::format("Request {} is sent already", rid));
    auto request = std::move(*it->second.request);
    // Moving the value out leaves the optional engaged, so it has to be reset. Without that a
    // second "fetch_send" would be given the emptied request instead of the "sent already" error.
    it->second.request.reset();
    return std::pair{std::move(request), it->second.cancelled};
  }

  void finish_request(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    requests_.erase(rid);
  }

  void cancel_request(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return;
    // Set for a request in flight, whose job holds the same flag. One that was not sent has no job
    // to stop, so its entry is simply erased.
    it->second.cancelled->store(true);
    // One in flight is dropped by its "fetch_send" once the client has stopped.
    if (it->second.request) requests_.erase(it);
  }

  std::expected<std::uint32_t, std::string> add_body(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (bodies_.size() >= kMaxUnreadBodies)
      return std::unexpected(std::string("Too many unread response bodies"));
    // Requests and bodies draw from the same counter, so a request's id passed by mistake does not
    // hit a body.
    const auto rid = next_++;
    bodies_[rid].bytes = std::move(bytes);
    return rid;
  }

  // Returns the next piece with one extra byte at its end: 1 when the body is finished, 0 when
  // more follows. If pieces held 4 bytes, a body of 10 would come as 4 bytes and 0, 4 bytes and 0,
  // then 2 bytes and 1. An empty body gives the single byte 1. The final piece also erases the
  // entry, so a further read answers "not found".
  std::expected<std::vector<std::uint8_t>, std::string> read_body(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    auto it = bodies_.find(rid);
    if (it == bodies_.end()) return std::unexpected(fmt::format("Response {} not found", rid));
    Body& body = it->second;
    const std::size_t count = std::min(kFetchBodyPiece, body.bytes.size() - body.offset);
    std::vector<std::uint8_t> piece(body.bytes.begin() + static_cast<std::ptrdiff_t>(body.offset),
                                    body.bytes.begin() + static_cast<std::ptrdiff_t>(body.offset + count));
    body.offset += count;
    const bool ended = body.offset == body.bytes.size();
    piece.push_back(ended ? 1 : 0);
    if (ended) bodies_.erase(it);
    return piece;
  }

  void drop_body(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    bodies_.erase(rid);
  }

 private:
  std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Request> requests_;
  std::map<std::uint32_t, Body> bodies_;
};

FetchTable& fetch_table() {
  static FetchTable table;
  return table;
}

// Requests wait for the far side for up to a minute each, so they have
// threads of their own: a page with many requests open never holds up the
// database work of the shared blocking pool. Never destroyed; its threads
// stop with the process's others, a request under way ending early then.
boost::asio::thread_pool& fetch_pool() {
  static auto* pool = enrol_process_threads("fetch", new boost::asio::thread_pool(kFetchThreads));
  return *pool;
}

std::string config_error(std::string_view reason) {
  return invalid_arg_error("clientConfig", "fetch", reason);
}

std::string wrong_type(std::string_view field, const Json& value, std::string_view what) {
  return config_error(
      fmt::format("`{}`: invalid type: {}, expected {}", field, describe_unexpected(value), what));
}

// A null member counts as absent: a null "url" is reported as missing, and a null "method" keeps
// the request's default.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Accepts an object or a list of pairs. Only the list can carry the same header name twice, and it
// keeps the order given.
std::expected<platform::HeaderList, std::string> read_headers(const Json& value) {
  platform::HeaderList headers;
  if (value.is_object()) {
    for (const auto& [name, text] : value.items()) {
      if (!text.is_string()) return std::unexpected(wrong_type("headers", text, "a string"));
      headers.emplace_back(name, text.get<std::string>());
    }
    return headers;
  }
  if (!value.is_array()) return std::unexpected(wrong_type("headers", value, "a sequence of [name, value]"));
  for (const Json& pair : value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::unexpected(wrong_type("headers", pair, "a [name, value] pair of strings"));
    }
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return headers;
}

std::expected<std::int64_t, std::string> read_count(std::string_view field, const Json& value) {
  auto refused = [&] { return std::unexpected(wrong_type(field, value, "a non-negative integer")); };
  if (!value.is_number_integer()) return refused();
  // Large values are compared while still unsigned, because a cast first could turn them negative.
  // 2147483647 is accepted and 2147483648 refused; the bound also makes the later cast to int
  // lossless.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) return refused();
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  const auto n = value.get<std::int64_t>();
  if (n < 0 || n > INT32_MAX) return refused();
  return n;
}

// Only "url" is required; any other absent member leaves the default of FetchRequest. The first
// bad member ends the reading with an error that names it.
std::expected<platform::FetchRequest, std::string> read_client_config(const Json& config) {
  platform::FetchRequest request;
  if (const Json* method = member(config, "method")) {
    if (!method->is_string()) return std::unexpected(wrong_type("method", *method, "a string"));
    request.method = method->get<std::string>();
  }
  const Json* url = member(config, "url");
  if (url == nullptr) return std::unexpected(config_error("missing field `url`"));
  if (!url->is_string()) return std::unexpected(wrong_type("url", *url, "a string"));
  request.url = url->get<std::string>();
  if (const Json* headers = member(config, "headers")) {
    auto read = read_headers(*headers);
    if (!read) return std::unexpected(read.error());
    request.headers = std::move(*read);
  }
  if (const Json* data = member(config, "data")) {
    // Text is sent as the bytes of the string; any other value must be one that the byte-argument
    // decoder accepts.
    if (data->is_string()) {
      const auto& text = data->get_ref<const std::string&>();
      request.body.emplace(text.begin(), text.end());
    } else {
      auto bytes = BytesArg{"data"}.read(*data);
      if (!bytes) return std::unexpected(config_error("`data`: " + bytes.error()));
      request.body = std::move(*bytes);
    }
  }
  if (const Json* timeout = member(config, "connectTimeout")) {
    auto ms = read_count("connectTimeout", *timeout);
    if (!ms) return std::unexpected(ms.error());
    request.connect_timeout = std::chrono::milliseconds(*ms);
  }
  if (const Json* redirects = member(config, "maxRedirections")) {
    auto count = read_count("maxRedirections", *redirects);
    if (!count) return std::unexpected(count.error());
    request.max_redirections = static_cast<int>(*count);
  }
  // Runs last because it judges the request as a whole, after every member has been filled in.
  if (auto checked = platform::check_fetch_request(request); !checked)
    return std::unexpected(config_error(checked.error()));
  return request;
}

std::expected<std::uint32_t, std::string> read_rid(const Json& args, std::string_view command) {
  auto decoded = decode_args(args, command, I64Arg{"rid"});
  RETURN_IF_ERROR(decoded);
  const std::int64_t rid = std::get<0>(*decoded);
  // Refused rather than cut to 32 bits, where 4294967297 would become 1 and name some other entry.
  if (rid < 0 || rid > UINT32_MAX) {
    return std::unexpected(
        invalid_arg_error("rid", command, fmt::format("invalid value: integer `{}`, expected u32", rid)));
  }
  return static_cast<std::uint32_t>(rid);
}

// Headers go out as pairs in a list, so repeated names such as Set-Cookie survive. The "rid" is
// the body's id and not the one "fetch" returned; the body itself is not included.
Json response_json(const platform::FetchResponse& response, std::uint32_t body_rid) {
  Json headers = Json::array();
  for (const auto& [name, value] : response.headers) headers.push_back(Json::array({name, value}));
  return Json{{"status", response.status},
              {"statusText", response.status_text},
              {"url", response.url},
              {"headers", std::move(headers)},
              {"rid", body_rid}};
}

}  // namespace

CommandResult http_fetch(const PluginCall& call) {
  auto decoded = decode_args(call.args, "fetch", RecordArg{"clientConfig", "ClientConfig"});
  RETURN_IF_ERROR(decoded);
  auto request = read_client_config(std::get<0>(*decoded));
  RETURN_IF_ERROR(request);
  const platform::ScopeGrant scope =
      call.context ? call.context->access.scope_values(call.grants, "http") : platform::ScopeGrant{};
  // A URL that is not admitted ends the call here, before the request gets an id or takes a place
  // in the table. A call without a context is checked against an empty grant.
  auto admitted = platform::check_scoped_url(request->url, scope);
  RETURN_IF_ERROR(admitted);
  auto rid = fetch_table().add_request(std::move(*request));
  RETURN_IF_ERROR(rid);
  return CommandValue(Json(*rid));
}

// Takes the call by value, so that it lives in the coroutine frame across the wait.
boost::asio::awaitable<CommandResult> http_fetch_send(PluginCall call) {
  auto rid = read_rid(call.args, "fetch_send");
  CO_RETURN_IF_ERROR(rid);
  auto taken = fetch_table().take_request(*rid);
  CO_RETURN_IF_ERROR(taken);
  // The job owns the request and a share of the cancel flag, so it needs neither the table nor its
  // lock while it runs. A cancel that comes before the job has started is still seen through the
  // flag.
  auto job = [request = std::move(taken->first), cancelled = taken->second] {
    return platform::perform_fetch(request, platform::FetchLimits{}, *cancelled);
  };
  auto response = co_await run_blocking(fetch_pool(), std::move(job));
  // Comes before the error check, so a failed or cancelled request gives its place back as well.
  fetch_table().finish_request(*rid);
  CO_RETURN_IF_ERROR(response);
  // When too many bodies are unread, this response is dropped and the page gets the error instead
  // of its status.
  auto body_rid = fetch_table().add_body(std::move(response->body));
  CO_RETURN_IF_ERROR(body_rid);
  co_return CommandValue(response_json(*response, *body_rid));
}

CommandResult http_fetch_read_body(const PluginCall& call) {
  auto rid = read_rid(call.args, "fetch_read_body");
  RETURN_IF_ERROR(rid);
  auto piece = fetch_table().read_body(*rid);
  RETURN_IF_ERROR(piece);
  // Sent as raw bytes, with the end marker from read_body as the last one; the page must strip it.
  return CommandValue(platform::RawBytes{std::move(*piece)});
}

CommandResult http_fetch_cancel(const PluginCall& call) {
  auto rid = read_rid(call.args, "fetch_cancel");
  RETURN_IF_ERROR(rid);
  // An id that is unknown or already finished is no error, so a cancel that arrives late still
  // answers null.
  fetch_table().cancel_request(*rid);
  return CommandValue(Json());
}

CommandResult http_fetch_cancel_body(const PluginCall& call) {
  auto rid = read_rid(call.args, "fetch_cancel_body");
  RETURN_IF_ERROR(rid);
  // Frees the body's place before it is read to the end; an id that is already gone is ignored.
  fetch_table().drop_body(*rid);
  return CommandValue(Json());
}

}  // namespace tavolin::shell
