#include "shell/device_commands.h"

#include "printing/raw_printing.h"
#include "scales/scale_sessions.h"

namespace tavolin::shell {
namespace {

std::expected<Json, std::string> unavailable(std::string_view command) {
  return std::unexpected(std::string(command) + " is not available in this build");
}

}  // namespace

DeviceResult print_raw(std::string printer_name, std::vector<std::uint8_t> data) {
  return printing::print_raw(std::move(printer_name), std::move(data));
}
// An empty list is also what a failed enumeration answers, so the page needs
// no special case for a till without printers.
DeviceResult list_printers() {
  Json names = co_await printing::list_printers();
  co_return names;
}

// The bridge's channel takes every message it is given; a page that went
// away stops its heartbeats, and the session ends by itself.
DeviceResult scale_ports() { return scales::scale_ports(scales::scale_sessions()); }
DeviceResult scale_open(std::string port, std::int64_t baud, EventChannel events) {
  return scales::scale_open(scales::scale_sessions(), std::move(port), baud,
                            [events = std::move(events)](Json message) {
                              events(std::move(message));
                              return true;
                            });
}
// A negative identifier, which no session has, reads as one far beyond any
// session that will ever be opened.
DeviceResult scale_heartbeat(std::int64_t id) {
  return scales::scale_heartbeat(scales::scale_sessions(), static_cast<std::uint64_t>(id));
}
DeviceResult scale_close(std::int64_t id) {
  return scales::scale_close(scales::scale_sessions(), static_cast<std::uint64_t>(id));
}

DeviceResult ota_native_version(AppPtr) { co_return Json(std::string(kAppVersion)); }
DeviceResult ota_file_exists(AppPtr, std::string) { co_return unavailable("ota_file_exists"); }
DeviceResult ota_read(AppPtr, std::string) { co_return unavailable("ota_read"); }
DeviceResult ota_save(AppPtr, std::string, std::string) { co_return unavailable("ota_save"); }
DeviceResult ota_download(AppPtr, std::string, std::string) { co_return unavailable("ota_download"); }
DeviceResult ota_fetch_text(AppPtr, std::string) { co_return unavailable("ota_fetch_text"); }
DeviceResult ota_cache_dir(AppPtr) { co_return unavailable("ota_cache_dir"); }

DeviceResult install_apk(AppPtr, std::string) {
  co_return std::unexpected(std::string("APK install is only supported on Android"));
}
DeviceResult download_apk(AppPtr, std::string) {
  co_return std::unexpected(std::string("APK download is only supported on Android"));
}

DeviceResult cctv_pair(AppPtr, std::optional<Json>) { co_return unavailable("cctv_pair"); }
DeviceResult cctv_pairing(AppPtr) { co_return unavailable("cctv_pairing"); }
DeviceResult cctv_request(AppPtr, std::optional<Json>) { co_return unavailable("cctv_request"); }
DeviceResult cctv_host_status() { co_return unavailable("cctv_host_status"); }
DeviceResult cctv_host_install(Json, Json) { co_return unavailable("cctv_host_install"); }

}  // namespace tavolin::shell
