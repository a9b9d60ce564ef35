#pragma once
// One till per application data folder. The running till is the one whose
// command bridge answers on the folder's socket; a later launch hands its
// arguments over that bridge and ends.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavolin::platform {

enum class InstanceClaim { Primary, HandedOver };

// When a till answers on `socket_path`, sends it {"second_instance": args}
// and returns HandedOver. Otherwise a leftover socket file that nobody
// listens on is removed and the caller is Primary (it binds the socket next).
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& socket_path,
                                                                const std::vector<std::string>& args);

}  // namespace tavolin::platform
