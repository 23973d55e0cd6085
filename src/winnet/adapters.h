// Which network adapters exist, which of them carry the machine's traffic, and which DNS servers
// each had: the input of the system DNS manager.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "winnet/runner.h"

namespace movra::winnet {

// One network adapter as it was before the system DNS was changed; also an entry of the state
// file.
struct Adapter {
  std::string Name{};  // connection name, such as Wi-Fi
  int InterfaceIndex = 0;
  std::string InterfaceGuid{};  // upper case, with braces
  std::string Description{};    // the connection's PnP instance identifier
  bool WasAutomatic = false;    // no static DNS servers: they came from DHCP
  std::vector<std::string> OriginalServers{};
  std::vector<std::string> IPv4Addresses{};
  int RouteMetric = 0;  // best IPv4 default route; 0 when none

  friend bool operator==(const Adapter&, const Adapter&) = default;
};

class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  // The adapters with an IPv4 default route through one of their addresses, best route first;
  // when none has one, every up, non-loopback interface with a usable IPv4 address.
  virtual Result<std::vector<Adapter>> Active(const Context& ctx) = 0;
  // Every network connection the system knows, up or not, by name ignoring case.
  virtual Result<std::vector<Adapter>> All(const Context& ctx) = 0;
};

// One interface of the operating system.
struct NetInterface {
  std::string name;  // friendly name (the connection name on Windows)
  int index = 0;
  bool up = false;
  bool loopback = false;
};

// What the system adapter source reads. The real one asks the machine registry and the
// operating system; tests give fixed answers.
class SystemView {
 public:
  virtual ~SystemView() = default;
  // The sub-key names of HKEY_LOCAL_MACHINE\path; the error tells open from listing failures
  // through platform::MachineRegistryFailure.
  virtual Result<std::vector<std::string>> SubKeyNames(std::string_view path, uint32_t access) = 0;
  // The REG_SZ values names of HKEY_LOCAL_MACHINE\path; missing ones are empty text.
  virtual Result<std::vector<std::string>> StringValues(std::string_view path,
                                                        const std::vector<std::string>& names) = 0;
  virtual Result<std::vector<NetInterface>> Interfaces() = 0;
  // The interface's addresses, bare ("192.168.1.20") or with prefix ("192.168.1.20/24").
  virtual Result<std::vector<std::string>> Addresses(const NetInterface& iface) = 0;
};

// The machine registry through the platform layer and the system's interface list.
SystemView& RealSystemView();

// The operating system's interfaces (GetAdaptersAddresses on Windows, getifaddrs elsewhere) and
// one interface's addresses.
Result<std::vector<NetInterface>> ListNetInterfaces();
Result<std::vector<std::string>> ListInterfaceAddresses(const NetInterface& iface);

// The internal records of the system adapter source, open for tests.
struct connectionMeta {
  std::string name;
  std::string pnp;
};
struct ifaceInfo {
  std::string name;
  int index = 0;
  NetInterface iface;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> v4;
};

// Adapters from the TCP/IP interface records and network connections of the registry, the
// system's interfaces, and the IPv4 default routes of `route print -4`.
class systemAdapterSource final : public AdapterSource {
 public:
  // runner may be null: then no routes are read. view defaults to RealSystemView().
  explicit systemAdapterSource(Runner* runner, SystemView* view = nullptr)
      : runner_(runner), view_(view != nullptr ? view : &RealSystemView()) {}

  Result<std::vector<Adapter>> Active(const Context& ctx) override;
  Result<std::vector<Adapter>> All(const Context& ctx) override;

  // Interface address (dotted quad) -> lowest metric of an IPv4 default route through it.
  std::map<std::string, int> defaultRoutes(const Context& ctx);
  // Upper-cased connection key name -> its display name and PnP identifier.
  Result<std::map<std::string, connectionMeta>> readConnectionMeta();
  std::vector<ifaceInfo> currentInterfaces();
  std::vector<std::string> interfaceIPv4(const NetInterface& iface);

 private:
  Runner* runner_;
  SystemView* view_;
};

// The default routes of `route print -4` output (see defaultRoutes).
std::map<std::string, int> parseDefaultRoutes(std::string_view output);
// The best metric among the addresses' default routes; found is false when none has one.
struct RouteMetric {
  int metric = -1;
  bool found = false;
};
RouteMetric routeMetricForIPs(const std::map<std::string, int>& routes,
                              const std::vector<std::string>& addresses);
// True when an address is IPv4 outside 127.0.0.0/8, 169.254.0.0/16 and 0.0.0.0.
bool hasUsableIPv4(const std::vector<std::string>& addresses);
// The IP addresses of a registry server list (separated by white space, commas or semicolons),
// canonical, first occurrence kept.
std::vector<std::string> parseServerList(std::string_view text);

}  // namespace movra::winnet
