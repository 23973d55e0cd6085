// Adapters of a machine whose DNS is run by systemd-resolved: the kernel's interfaces and IPv4
// default routes, and each link's DNS servers as resolved knows them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "winnet/adapters.h"
#include "winnet/runner.h"

namespace movra::winnet {

struct ResolvedPaths {
  std::string route_table = "/proc/net/route";
  // resolved keeps the per-link settings given to it at run time (resolvectl dns, network
  // managers) in one file per interface index; links without one follow their DHCP lease.
  std::string link_settings_dir = "/run/systemd/resolve/netif";
};

class resolvedAdapterSource final : public AdapterSource {
 public:
  // view defaults to RealSystemView().
  explicit resolvedAdapterSource(Runner& runner, SystemView* view = nullptr,
                                 ResolvedPaths paths = {});

  Result<std::vector<Adapter>> Active(const Context& ctx) override;
  Result<std::vector<Adapter>> All(const Context& ctx) override;

 private:
  Runner& runner_;
  SystemView* view_;
  ResolvedPaths paths_;
};

// Interface name -> lowest metric of an up IPv4 default route through it, from the kernel's
// route table (/proc/net/route).
std::map<std::string, int> parseRouteTable(std::string_view text);
// Link name -> its current DNS servers, canonical, from `resolvectl dns` output
// ("Link 2 (eth0): 192.0.2.1 2001:db8::1"); ports, interface scopes and server names dropped.
std::map<std::string, std::vector<std::string>> parseResolvectlDNS(std::string_view output);
// The servers of a per-link settings file's SERVERS= line; empty when it has none.
std::vector<std::string> parseLinkSettingsServers(std::string_view text);

// The adapter source of this system: the registry on Windows, systemd-resolved elsewhere.
std::unique_ptr<AdapterSource> SystemAdapterSource(Runner& runner);

}  // namespace movra::winnet
