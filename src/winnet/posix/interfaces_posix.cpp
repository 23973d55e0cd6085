/*
 * Lists network interfaces and their addresses from getifaddrs. Each call takes its own snapshot,
 * held by a guard that frees it on return, and copies what it needs into strings first. The two
 * functions are linked by interface name alone.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "winnet/adapters.h"

namespace movra::winnet {
namespace {

// Owns the getifaddrs list. Copying is deleted because two owners would free the same list twice.
struct IfAddrs {
  ifaddrs* list = nullptr;
  IfAddrs() = default;
  IfAddrs(const IfAddrs&) = delete;
  IfAddrs& operator=(const IfAddrs&) = delete;
  ~IfAddrs() {
    if (list != nullptr) {
      freeifaddrs(list);
    }
  }
};

// Gives "" for families other than IPv4 and IPv6, such as link-layer entries, which
// ListInterfaceAddresses then drops. An IPv6 scope is not part of the text.
std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr ? buf : "";
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) != nullptr ? buf : "";
  }
  return "";
}

}  // namespace

Result<std::vector<NetInterface>> ListNetInterfaces() {
  IfAddrs ifa;
  if (getifaddrs(&ifa.list) != 0) {
    return Fail("getifaddrs: " + std::generic_category().message(errno));
  }
  std::vector<NetInterface> out;
  for (const ifaddrs* p = ifa.list; p != nullptr; p = p->ifa_next) {
    // getifaddrs gives one entry per address, so an interface with an IPv4 and an IPv6 address
    // comes up repeatedly; its first entry is kept.
    bool seen = false;
    for (const auto& i : out) {
      seen = seen || i.name == p->ifa_name;
    }
    if (seen) {
      continue;
    }
    NetInterface i;
    i.name = p->ifa_name;
    i.index = static_cast<int>(if_nametoindex(p->ifa_name));
    i.up = (p->ifa_flags & IFF_UP) != 0;
    i.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(i));
  }
  return out;
}

Result<std::vector<std::string>> ListInterfaceAddresses(const NetInterface& iface) {
  IfAddrs ifa;
  if (getifaddrs(&ifa.list) != 0) {
    return Fail("getifaddrs: " + std::generic_category().message(errno));
  }
  std::vector<std::string> out;
  for (const ifaddrs* p = ifa.list; p != nullptr; p = p->ifa_next) {
    // ifa_addr may be null for an interface entry without an address.
    if (p->ifa_addr == nullptr || iface.name != p->ifa_name) {
      continue;
    }
    if (std::string text = AddressText(p->ifa_addr); !text.empty()) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace movra::winnet
