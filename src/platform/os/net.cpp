#include "platform/os/net.h"
#include "common/propagate.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavolin::platform {

namespace {

// /proc/net/route lists one route per line after a header:
//   Iface  Destination  Gateway  Flags  RefCnt  Use  Metric  Mask ...
// with the addresses as hexadecimal in host byte order. The default route has
// destination and mask 0 and is up.
std::expected<std::string, std::string> default_route_interface() {
  std::ifstream routes("/proc/net/route");
  if (!routes) return std::unexpected(std::string("cannot read the routing table"));
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags_hex, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags_hex >> refcnt >> use >> metric >> mask)) {
      continue;
    }
    const unsigned long flags = std::strtoul(flags_hex.c_str(), nullptr, 16);
    if (destination == "00000000" && mask == "00000000" && (flags & RTF_UP) != 0) return iface;
  }
  return std::unexpected(std::string("no default route"));
}

}  // namespace

std::expected<std::string, std::string> local_ipv4() {
  auto iface = default_route_interface();
  RETURN_IF_ERROR(iface);

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(std::string("cannot list interfaces: ") + std::strerror(errno));
  }
  std::expected<std::string, std::string> found = std::unexpected("no IPv4 address on interface " + *iface);
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (*iface != entry->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
      found = std::string(text);
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace tavolin::platform
