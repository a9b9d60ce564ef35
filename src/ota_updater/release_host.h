#pragma once
// The host name of the maker's release server, fixed when the program is
// built (-DTAVOLIN_RELEASE_HOST="..." overrides it). Besides "localhost" it is
// the only named host a web-bundle address may use, and only over https.
#include <string_view>

#ifndef TAVOLIN_RELEASE_HOST
#define TAVOLIN_RELEASE_HOST "releases.tavolin.example"
#endif

namespace tavolin::ota {

inline constexpr std::string_view RELEASE_HOST = TAVOLIN_RELEASE_HOST;

}  // namespace tavolin::ota
