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

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowUrl = "index.html";
inline constexpr std::string_view kMainWindowTitle = "Tavolin EPOS";
inline constexpr int kMainWindowWidth = 1280;
inline constexpr int kMainWindowHeight = 800;

// The second window the interface may open; the native side never addresses it.
inline constexpr std::string_view kCustomerDisplayLabel = "customer-display";

}  // namespace tavolin::config
