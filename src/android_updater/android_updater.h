#pragma once
// The Android build's application-package commands. The interface calls them
// only on Android; this build keeps their names and arguments and refuses
// them whatever they are given.
#include "common/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace tavolin::android {

// Always "APK download is only supported on Android".
std::expected<Json, std::string> download_apk(std::string_view url);
// Always "APK install is only supported on Android".
std::expected<Json, std::string> install_apk(std::string_view path);

}  // namespace tavolin::android
