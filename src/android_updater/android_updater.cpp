/*
 * Both commands fail at once with a fixed text and ignore their argument, so nothing is fetched,
 * opened or installed.
 */
#include "android_updater/android_updater.h"

namespace tavolin::android {

std::expected<Json, std::string> download_apk(std::string_view) {
  return std::unexpected(std::string("APK download is only supported on Android"));
}

std::expected<Json, std::string> install_apk(std::string_view) {
  return std::unexpected(std::string("APK install is only supported on Android"));
}

}  // namespace tavolin::android
