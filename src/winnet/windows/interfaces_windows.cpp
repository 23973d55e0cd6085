// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <string>
#include <vector>

#include "winnet/adapters.h"

namespace movra::winnet {
namespace {

std::string Narrow(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') {
    return {};
  }
  // This first call only measures. With length -1 the count includes the terminator, so "Wi-Fi"
  // gives n = 6 and a string of 5; n <= 1 covers a failed conversion (0) as well as empty text.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) {
    return {};
  }
  std::string s(static_cast<size_t>(n - 1), '\0');
  // The size passed is n, one more than s.size(), because the converted terminator is written too;
  // it lands on the string's own closing null.
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// The adapter list of the system, unicast addresses included.
Result<std::vector<unsigned char>> AdapterTable() {
  ULONG size = 15000;
  // On overflow the call writes the size it needs into size, so the next round allocates that
  // much. The list can grow between two calls, hence more than one retry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<unsigned char> buf(size);
    const ULONG rc = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) {
      // The records link to each other by pointers into this storage, so callers keep the table
      // alive while they walk it.
      return buf;
    }
    if (rc != ERROR_BUFFER_OVERFLOW) {
      return Fail("GetAdaptersAddresses: error " + std::to_string(rc));
    }
  }
  return Fail(std::string("GetAdaptersAddresses: buffer too small"));
}

// Returns "" for other address families and failed conversions, which ListInterfaceAddresses
// skips. An IPv6 scope id is not part of the text.
std::string AddressText(const SOCKADDR* sa) {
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
  auto table = AdapterTable();
  if (!table) {
    return Fail(table.error());
  }
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(table->data()); a != nullptr;
       a = a->Next) {
    NetInterface i;
    i.name = Narrow(a->FriendlyName);
    // IfIndex is 0 on an adapter without IPv4, so the IPv6 index stands in.
    i.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    i.up = a->OperStatus == IfOperStatusUp;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    out.push_back(std::move(i));
  }
  return out;
}

// Reads the table afresh; an index that matches no adapter gives an empty list, not an error.
Result<std::vector<std::string>> ListInterfaceAddresses(const NetInterface& iface) {
  auto table = AdapterTable();
  if (!table) {
    return Fail(table.error());
  }
  std::vector<std::string> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(table->data()); a != nullptr;
       a = a->Next) {
    // Must be derived exactly as in ListNetInterfaces, or an interface from there would not be
    // found again.
    const int index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    if (index != iface.index) {
      continue;
    }
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (std::string text = AddressText(u->Address.lpSockaddr); !text.empty()) {
        out.push_back(std::move(text));
      }
    }
  }
  return out;
}

}  // namespace movra::winnet
