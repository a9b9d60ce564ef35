#include "shell/device_commands.h"

namespace tavolin::shell {
namespace {

std::expected<Json, std::string> unavailable(std::string_view command) {
  return std::unexpected(std::string(command) + " is not available in this build");
}

}  // namespace

DeviceResult print_raw(std::string, std::vector<std::uint8_t>) { co_return unavailable("print_raw"); }
// An empty list is also what a failed enumeration answers, so the page needs
// no special case for a till without printer support.
DeviceResult list_printers() { co_return Json::array(); }

DeviceResult scale_ports() { co_return Json::array(); }
DeviceResult scale_open(std::string, std::int64_t, EventChannel) { co_return unavailable("scale_open"); }
DeviceResult scale_heartbeat(std::int64_t) { co_return unavailable("scale_heartbeat"); }
DeviceResult scale_close(std::int64_t) { co_return unavailable("scale_close"); }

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
