#pragma once
// A blocking client of the command bridge (bridge_protocol.h), for
// `tavolin-epos call`, for handing a second launch to the running till and
// for tests that drive the real binary.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::platform {

class BridgeClient {
 public:
  // Fails with the OS text; ECONNREFUSED and ENOENT mean no till listens.
  static std::expected<BridgeClient, std::string> connect(const std::filesystem::path& socket_path);
  // The errno of a failed connect, for telling "nobody there" from "refused".
  static int connect_errno(const std::filesystem::path& socket_path);

  BridgeClient(BridgeClient&& other) noexcept;
  BridgeClient& operator=(BridgeClient&& other) noexcept;
  ~BridgeClient();

  // Writes `line` (which ends in '\n') completely.
  std::expected<void, std::string> send_line(std::string_view line);
  // The next line without its '\n'; nullopt when `timeout` passes first
  // (a negative timeout waits forever). Fails when the till hangs up.
  std::expected<std::optional<std::string>, std::string> read_line(std::chrono::milliseconds timeout);
  // Tells the till nothing more will be sent; answers still arrive.
  void shutdown_write();

 private:
  explicit BridgeClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace tavolin::platform
