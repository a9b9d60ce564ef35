/*
 * Decides whether this launch becomes the running instance by trying the socket first. A
 * successful connection hands over the arguments; otherwise the errno of the connection picks
 * between claiming the place, clearing a dead socket and reporting an error.
 */
#include "platform/os/single_instance.h"

#include "common/os_error.h"
#include "platform/desktop/bridge_client.h"
#include "platform/desktop/bridge_protocol.h"

#include <unistd.h>
#include <cerrno>

namespace tavolin::platform {

std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& socket_path,
                                                                const std::vector<std::string>& args) {
  auto client = BridgeClient::connect(socket_path);
  if (client) {
    // A failed send is an error, not Primary, because another instance did accept the connection.
    if (auto sent = client->send_line(second_instance_line(args)); !sent) {
      return std::unexpected("Failed to reach the running instance: " + sent.error());
    }
    return InstanceClaim::HandedOver;
  }
  int err = BridgeClient::connect_errno(socket_path);
  if (err == ENOENT) return InstanceClaim::Primary;
  // A socket file that vanishes before the unlink counts as removed, so ENOENT there still gives
  // Primary.
  if (err == ECONNREFUSED) {
    // A till that ended without removing its socket.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("Failed to remove the stale socket " + socket_path.string() + ": " +
                             os_error_text(errno));
    }
    return InstanceClaim::Primary;
  }
  if (err == 0) return claim_single_instance(socket_path, args);  // it came up meanwhile
  return std::unexpected("Failed to check for a running instance: " + os_error_text(err));
}

}  // namespace tavolin::platform
