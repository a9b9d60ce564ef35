/*
 * Passes five strings, from an empty one to a byte sequence that is not UTF-8, to the download and
 * install calls and expects the same fixed refusal each time, whatever the argument.
 */
#include "android_updater/android_updater.h"

#include <gtest/gtest.h>

namespace tavolin::android {
namespace {

TEST(AndroidUpdater, RefusesWhateverItIsGiven) {
  for (std::string_view argument :
       {"", "https://releases.example.test/app.apk", "/tmp/app.apk", "../../etc/passwd", "\xFF\xFE"}) {
    auto download = download_apk(argument);
    ASSERT_FALSE(download) << argument;
    EXPECT_EQ(download.error(), "APK download is only supported on Android");
    auto install = install_apk(argument);
    ASSERT_FALSE(install) << argument;
    EXPECT_EQ(install.error(), "APK install is only supported on Android");
  }
}

}  // namespace
}  // namespace tavolin::android
