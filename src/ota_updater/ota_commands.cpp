/*
 * Answers the commands on the OTA cache: each asynchronous function moves its arguments into a
 * job, which calls the matching blocking function away from the caller's thread. A path is
 * resolved against the cache folder before a file is touched, and an address must pass the rule
 * for the release host before it is requested. Results are JSON values and errors are text;
 * success with nothing to tell is JSON null. The two network commands take the body through a sink
 * that enforces a size limit.
 */
#include "ota_updater/ota_commands.h"

#include "common/runtime.h"
#include "ota_updater/ota_url.h"
#include "ota_updater/text_decoding.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>

namespace tavolin::ota {
namespace {

std::unexpected<std::string> too_large(std::size_t limit) {
  return std::unexpected("OTA response larger than " + std::to_string(limit) + " bytes");
}

void diagnostic(const OtaContext& context, const std::string& line) {
  if (context.diagnostics) {
    context.diagnostics(line);
    return;
  }
  // Built whole and written in one call, so that lines from jobs running at once do not mix.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The client's settings with the address rule on every redirect as well, so
// that an allowed address cannot pass the request on to a refused one.
HttpClientOptions checked_hops(const OtaContext& context) {
  // A copy, so the context keeps its own settings; a `check_redirect` already set there is
  // replaced. The host is captured by value because the options outlive this call.
  HttpClientOptions options = context.http;
  options.check_redirect = [host = context.release_host](const std::string& url) {
    return is_allowed_ota_url(url, host);
  };
  return options;
}

}  // namespace

OtaResult cache_dir_blocking(const OtaContext& context) {
  auto dir = ota_dir(context.cache_dir);
  if (!dir) return std::unexpected(dir.error());
  diagnostic(context, "[ota] cache_dir = " + dir->string());
  return Json(dir->string());
}

OtaResult file_exists_blocking(const OtaContext& context, std::string_view path) {
  auto resolved = resolve_ota_path(context.cache_dir, path);
  if (!resolved) return std::unexpected(resolved.error());
  // A missing entry is an answer here; the error is kept for a path that does not resolve.
  return Json(ota_entry_exists(*resolved));
}

OtaResult read_blocking(const OtaContext& context, std::string_view path) {
  auto resolved = resolve_ota_path(context.cache_dir, path);
  if (!resolved) return std::unexpected(resolved.error());
  auto text = read_ota_file(*resolved);
  if (!text) return std::unexpected("Failed to read: " + text.error());
  return Json(std::move(*text));
}

OtaResult save_blocking(const OtaContext& context, std::string_view path, std::string_view content) {
  auto resolved = resolve_ota_path(context.cache_dir, path);
  if (!resolved) return std::unexpected(resolved.error());
  auto written = write_ota_file(*resolved, content);
  if (!written) return std::unexpected("Failed to save: " + written.error());
  return Json(nullptr);
}

OtaResult download_blocking(const OtaContext& context, std::string_view url, std::string_view dest_path) {
  diagnostic(context, "[ota] download url=" + std::string(url) + " dest=" + std::string(dest_path));
  // The address and the path are both checked before the request, so refusing either sends
  // nothing.
  if (auto allowed = is_allowed_ota_url(url, context.release_host); !allowed) {
    return std::unexpected(allowed.error());
  }
  auto resolved = resolve_ota_path(context.cache_dir, dest_path);
  if (!resolved) return std::unexpected(resolved.error());

  // Made at the first byte of a successful answer, so a refused request
  // touches nothing in the folder.
  std::optional<OtaDownloadFile> file;
  auto ensure_file = [&]() -> std::expected<void, std::string> {
    if (file) return {};
    auto created = OtaDownloadFile::create(*resolved);
    if (!created) return std::unexpected(created.error());
    file.emplace(std::move(*created));
    return {};
  };
  std::size_t received = 0;
  auto sink = [&](std::string_view bytes) -> std::expected<void, std::string> {
    // Counted before the piece is written, so the file does not grow past the limit. With a limit
    // of 10, pieces of 6 and 4 pass; one further byte makes 11 and stops the transfer.
    received += bytes.size();
    if (received > context.max_download_bytes) return too_large(context.max_download_bytes);
    if (auto ready = ensure_file(); !ready) return ready;
    return file->write(bytes);
  };
  auto response = http_get(std::string(url), checked_hops(context), sink);
  if (!response) return std::unexpected(response.error());
  // A successful answer with an empty body may never reach the sink, so the file is made here and
  // stored empty.
  if (auto ready = ensure_file(); !ready) return std::unexpected(ready.error());
  // Reached only when the whole body has been written; an error before this leaves the file
  // uncommitted.
  if (auto done = file->commit(); !done) return std::unexpected(done.error());
  return Json(nullptr);
}

OtaResult fetch_text_blocking(const OtaContext& context, std::string_view url) {
  diagnostic(context, "[ota] fetch_text url=" + std::string(url));
  if (auto allowed = is_allowed_ota_url(url, context.release_host); !allowed) {
    return std::unexpected(allowed.error());
  }
  std::string body;
  auto sink = [&](std::string_view bytes) -> std::expected<void, std::string> {
    // Checked before appending, so the text held in memory stays within the limit; a body of
    // exactly that size is accepted.
    if (body.size() + bytes.size() > context.max_text_bytes) return too_large(context.max_text_bytes);
    body.append(bytes);
    return {};
  };
  auto response = http_get(std::string(url), checked_hops(context), sink);
  if (!response) return std::unexpected(response.error());
  // Decoded once whole, because a character of several bytes may be split between two pieces.
  return Json(decode_text(body, encoding_for_content_type(response->content_type)));
}

// The context is taken by value and moved into the job, so the work on the other thread refers to
// nothing of the caller's.
boost::asio::awaitable<OtaResult> ota_cache_dir(OtaContext context) {
  auto job = [context = std::move(context)] { return cache_dir_blocking(context); };
  co_return co_await run_blocking(BlockingWork::files, std::move(job));
}

// Touches no file or network, so it answers at once without a job.
OtaResult ota_native_version(std::string_view app_version) { return Json(std::string(app_version)); }

boost::asio::awaitable<OtaResult> ota_file_exists(OtaContext context, std::string path) {
  auto job = [context = std::move(context), path = std::move(path)] {
    return file_exists_blocking(context, path);
  };
  co_return co_await run_blocking(BlockingWork::files, std::move(job));
}

boost::asio::awaitable<OtaResult> ota_read(OtaContext context, std::string path) {
  auto job = [context = std::move(context), path = std::move(path)] { return read_blocking(context, path); };
  co_return co_await run_blocking(BlockingWork::files, std::move(job));
}

boost::asio::awaitable<OtaResult> ota_save(OtaContext context, std::string path, std::string content) {
  auto job = [context = std::move(context), path = std::move(path), content = std::move(content)] {
    return save_blocking(context, path, content);
  };
  co_return co_await run_blocking(BlockingWork::files, std::move(job));
}

boost::asio::awaitable<OtaResult> ota_download(OtaContext context, std::string url, std::string dest_path) {
  auto job = [context = std::move(context), url = std::move(url), dest_path = std::move(dest_path)] {
    return download_blocking(context, url, dest_path);
  };
  // Run as a transfer and not as file work, since it may last as long as the client's total
  // timeout.
  co_return co_await run_blocking(BlockingWork::transfers, std::move(job));
}

boost::asio::awaitable<OtaResult> ota_fetch_text(OtaContext context, std::string url) {
  auto job = [context = std::move(context), url = std::move(url)] {
    return fetch_text_blocking(context, url);
  };
  co_return co_await run_blocking(BlockingWork::transfers, std::move(job));
}

}  // namespace tavolin::ota
