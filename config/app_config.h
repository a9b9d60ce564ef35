#pragma once
// The build-time identity of the application and of the window that exists at
// start. Everything here is fixed when the program is built; nothing is read
// from a file or the environment to make it.
#include <string_view>

namespace tavolin::config {

inline constexpr std::string_view kProductName = "Tavolin EPOS";
inline constexpr std::string_view kVersion = "2.6.8";
// The shell derives the per-user application data folder from this.
inline constexpr std::string_view kIdentifier = "com.tavolin.epos";

// The package identity beside the settings.
inline constexpr std::string_view kAuthors = "Tavolin";
inline constexpr std::string_view kDescription = "Tavolin EPOS";
inline constexpr std::string_view kPackageName = "tavolin-epos";

// What the Windows version resource says in its string table. Its texts carry
// the package's own version, which is not the product version above; the
// numeric versions of the resource are the product version.
inline constexpr std::string_view kCompanyName = "tavolin";
inline constexpr std::string_view kResourceStringVersion = "1.1.0";

// Build settings: where the interface is served while it is developed, and
// the folder of the built web assets that the asset table is made from.
inline constexpr std::string_view kDevUrl = "http://localhost:1420";
inline constexpr std::string_view kFrontendDist = "../dist";

// The card-payment program shipped beside the executable; the page starts it
// under exactly this name.
inline constexpr std::string_view kCardPaymentSidecar =
    "sidecars/TeyaEposIntegrationsApp/TeyaEposIntegrationsApp";

// The one database the SQL plug-in opens at start, in the per-user folder.
inline constexpr std::string_view kPreloadedDatabase = "sqlite:epos.db";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowUrl = "index.html";
inline constexpr std::string_view kMainWindowTitle = "Tavolin EPOS";
inline constexpr int kMainWindowWidth = 1280;
inline constexpr int kMainWindowHeight = 800;

// The second window the interface may open; the native side never addresses it.
inline constexpr std::string_view kCustomerDisplayLabel = "customer-display";

}  // namespace tavolin::config
