#include "shell/device_commands.h"

#include "android_updater/android_updater.h"
#include "cctv/camera_client.h"
#include "cctv/host_status.h"
#include "cctv/pairing.h"
#include "cctv_install/host_install.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "ota_updater/ota_commands.h"
#include "platform/os/paths.h"
#include "platform/os/service_manager.h"
#include "printing/raw_printing.h"
#include "scales/scale_sessions.h"
#include "shell/command_args.h"
#include "updater_settings.h"

namespace tavolin::shell {
namespace {

// The web-bundle commands on this machine's cache folder, with the release
// host and client settings built in.
ota::OtaContext ota_context() {
  ota::OtaContext context;
  context.cache_dir = [] { return platform::app_cache_dir_from_env(); };
  return context;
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

DeviceResult ota_native_version(AppPtr) { co_return ota::ota_native_version(kAppVersion); }
DeviceResult ota_file_exists(AppPtr, std::string path) {
  auto context = ota_context();
  co_return co_await ota::ota_file_exists(std::move(context), std::move(path));
}
DeviceResult ota_read(AppPtr, std::string path) {
  auto context = ota_context();
  co_return co_await ota::ota_read(std::move(context), std::move(path));
}
DeviceResult ota_save(AppPtr, std::string path, std::string content) {
  auto context = ota_context();
  co_return co_await ota::ota_save(std::move(context), std::move(path), std::move(content));
}
DeviceResult ota_download(AppPtr, std::string url, std::string dest_path) {
  auto context = ota_context();
  co_return co_await ota::ota_download(std::move(context), std::move(url), std::move(dest_path));
}
DeviceResult ota_fetch_text(AppPtr, std::string url) {
  auto context = ota_context();
  co_return co_await ota::ota_fetch_text(std::move(context), std::move(url));
}
DeviceResult ota_cache_dir(AppPtr) {
  auto context = ota_context();
  co_return co_await ota::ota_cache_dir(std::move(context));
}

DeviceResult install_apk(AppPtr, std::string path) { co_return android::install_apk(path); }
DeviceResult download_apk(AppPtr, std::string url) { co_return android::download_apk(url); }

DeviceResult cctv_pair(AppPtr app, std::optional<Json> pairing) {
  std::optional<cctv::Pairing> record;
  if (pairing) {
    // Part of the argument's decoding: nothing on disk changes for a record
    // that cannot be read.
    auto read = cctv::pairing_from_json(*pairing);
    if (!read) co_return std::unexpected(invalid_arg_error("pairing", "cctv_pair", read.error().describe()));
    record = std::move(*read);
  }
  auto store = cctv::current_pairing_store(app->app_data_dir());
  auto save = [store = std::move(store), record = std::move(record)] {
    return cctv::save_pairing(store, record);
  };
  auto saved = co_await run_blocking(BlockingWork::files, std::move(save));
  CO_RETURN_IF_ERROR(saved);
  co_return Json(nullptr);
}

DeviceResult cctv_pairing(AppPtr app) {
  auto store = cctv::current_pairing_store(app->app_data_dir());
  auto load = [store = std::move(store)] { return cctv::load_pairing(store); };
  auto loaded = co_await run_blocking(BlockingWork::files, std::move(load));
  CO_RETURN_IF_ERROR(loaded);
  if (!*loaded) co_return Json(nullptr);
  co_return Json::parse(cctv::write_pairing(**loaded));
}

DeviceResult cctv_request(AppPtr app, std::optional<Json> event) {
  auto store = cctv::current_pairing_store(app->app_data_dir());
  auto send = [store = std::move(store), event = std::move(event)] {
    return cctv::camera_request(store, event);
  };
  co_return co_await run_blocking(BlockingWork::transfers, std::move(send));
}
DeviceResult cctv_host_status() {
  auto ask = [] {
    auto configured = platform::camera_host_service_from_env();
    return cctv::camera_host_status(*configured.manager, configured.service);
  };
  auto status = co_await run_blocking(BlockingWork::devices, std::move(ask));
  CO_RETURN_IF_ERROR(status);
  co_return Json(std::move(*status));
}
DeviceResult cctv_host_install(Json manifest, Json enrolment) {
  // Part of the arguments' decoding: a record that cannot be read never
  // reaches the installation, nor its one-at-a-time flag.
  auto read_manifest = cctv_install::manifest_from_json(manifest);
  if (!read_manifest)
    co_return std::unexpected(
        invalid_arg_error("manifest", "cctv_host_install", read_manifest.error().describe()));
  auto read_enrolment = cctv_install::enrolment_from_json(enrolment);
  if (!read_enrolment)
    co_return std::unexpected(
        invalid_arg_error("enrolment", "cctv_host_install", read_enrolment.error().describe()));
  auto context = cctv_install::current_install_context(std::string(config::CAMERA_PACKAGE_PUBLIC_KEY));
  auto installed = co_await cctv_install::install_camera_host(std::move(context), std::move(*read_manifest),
                                                              std::move(*read_enrolment));
  CO_RETURN_IF_ERROR(installed);
  co_return Json(nullptr);
}

}  // namespace tavolin::shell
