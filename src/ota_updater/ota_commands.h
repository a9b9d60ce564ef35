#pragma once
// The interface's web-bundle commands: the OTA folder, reading, writing and
// testing files in it, and fetching from the allowed addresses into it.
//
// Each blocking body runs on the run time's blocking pool, never on the
// network threads. Every check (address, then path) passes before any file
// is written or any request is sent. The "[ota]" lines go to `diagnostics`
// (standard error in the till), also when the command then fails.
#include "common/json.h"
#include "ota_updater/http_get.h"
#include "ota_updater/ota_folder.h"
#include "ota_updater/release_host.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tavolin::ota {

struct OtaContext {
  CacheDirResolver cache_dir;
  std::string release_host = std::string(RELEASE_HOST);
  HttpClientOptions http;
  std::function<void(std::string_view line)> diagnostics;  // empty: standard error
  // What one answer may bring from the network: a manifest or other text
  // is held in memory whole, a bundle goes to disk. Past the bound the
  // transfer stops with "OTA response larger than {} bytes" and nothing is
  // kept, so a hostile or broken server cannot fill memory or the disk.
  std::size_t max_text_bytes = std::size_t{16} << 20;
  std::size_t max_download_bytes = std::size_t{1} << 30;
};

using OtaResult = std::expected<Json, std::string>;

// The blocking bodies, for callers already off the network threads.
OtaResult cache_dir_blocking(const OtaContext& context);
OtaResult file_exists_blocking(const OtaContext& context, std::string_view path);
OtaResult read_blocking(const OtaContext& context, std::string_view path);
OtaResult save_blocking(const OtaContext& context, std::string_view path, std::string_view content);
// The body goes to a temporary file beside the destination and is renamed
// over it once complete, so a failed download leaves the destination as it
// was and no partial file behind.
OtaResult download_blocking(const OtaContext& context, std::string_view url, std::string_view dest_path);
OtaResult fetch_text_blocking(const OtaContext& context, std::string_view url);

// The commands: the folder's path as text; the application version; whether
// the path exists; the file's text ("Failed to read: {}"); null after
// writing ("Failed to save: {}"); null after downloading; the fetched text.
boost::asio::awaitable<OtaResult> ota_cache_dir(OtaContext context);
OtaResult ota_native_version(std::string_view app_version);
boost::asio::awaitable<OtaResult> ota_file_exists(OtaContext context, std::string path);
boost::asio::awaitable<OtaResult> ota_read(OtaContext context, std::string path);
boost::asio::awaitable<OtaResult> ota_save(OtaContext context, std::string path, std::string content);
boost::asio::awaitable<OtaResult> ota_download(OtaContext context, std::string url, std::string dest_path);
boost::asio::awaitable<OtaResult> ota_fetch_text(OtaContext context, std::string url);

}  // namespace tavolin::ota
