#pragma once
// The interface's commands for the till's devices: raw printing, serial
// scales, the web-bundle update cache, the Android-only update commands and
// the camera host. Each runs as a task; arguments arrive decoded.
//
// Printing, the scales, the web-bundle cache, the camera host and its
// installation go to src/printing, src/scales, src/ota_updater, src/cctv and
// src/cctv_install. This build answers the Android-only commands with their
// refusal.
#include "app_config.h"
#include "common/json.h"
#include "platform/desktop/app.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavolin::shell {

using DeviceResult = boost::asio::awaitable<std::expected<Json, std::string>>;
using AppPtr = std::shared_ptr<platform::AppHandle>;

// The per-call channel the page opened for a command (the scale's bytes and
// errors): messages go to the page as they are sent, in order.
struct EventChannel {
  std::int64_t id = 0;
  std::function<void(std::int64_t channel, Json message)> send;

  void operator()(Json message) const {
    if (send) send(id, std::move(message));
  }
};

// The application's version as the update checks compare it: the build-time
// configuration's version.
inline constexpr std::string_view kAppVersion = config::kVersion;

DeviceResult print_raw(std::string printer_name, std::vector<std::uint8_t> data);
DeviceResult list_printers();

DeviceResult scale_ports();
DeviceResult scale_open(std::string port, std::int64_t baud, EventChannel events);
DeviceResult scale_heartbeat(std::int64_t id);
DeviceResult scale_close(std::int64_t id);

DeviceResult ota_native_version(AppPtr app);
DeviceResult ota_file_exists(AppPtr app, std::string path);
DeviceResult ota_read(AppPtr app, std::string path);
DeviceResult ota_save(AppPtr app, std::string path, std::string content);
DeviceResult ota_download(AppPtr app, std::string url, std::string dest_path);
DeviceResult ota_fetch_text(AppPtr app, std::string url);
DeviceResult ota_cache_dir(AppPtr app);

DeviceResult install_apk(AppPtr app, std::string path);
DeviceResult download_apk(AppPtr app, std::string url);

// `pairing` nothing forgets the pairing.
DeviceResult cctv_pair(AppPtr app, std::optional<Json> pairing);
DeviceResult cctv_pairing(AppPtr app);
// `event` nothing is a reachability probe.
DeviceResult cctv_request(AppPtr app, std::optional<Json> event);
DeviceResult cctv_host_status();
DeviceResult cctv_host_install(Json manifest, Json enrolment);

}  // namespace tavolin::shell
