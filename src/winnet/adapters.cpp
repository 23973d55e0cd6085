#include "winnet/adapters.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/net.h"
#include "base/unicode.h"
#include "platform/machine_registry.h"

namespace movra::winnet {
namespace {

constexpr std::string_view kNetworkClassKey =
    R"(SYSTEM\CurrentControlSet\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318})";
constexpr std::string_view kTcpipInterfacesKey =
    R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces)";

// Tells a failed listing of subkeys from other registry failures, so the callers can word the two
// differently.
bool ListingFailed(const Error& err) {
  const auto* f = err.As<platform::MachineRegistryFailure>();
  return f != nullptr && f->step == platform::MachineRegistryFailure::Step::kListSubKeys;
}

// Runs of separators count as one, so "a,,b" gives a and b and no empty field. The results are
// views into text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find_first_not_of(separators, i);
    if (start == std::string_view::npos) {
      break;
    }
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

std::optional<net::IPAddress> ParseIPv4(std::string_view text) {
  auto ip = net::ParseIP(text);
  if (!ip || !ip->Is4()) {
    return std::nullopt;
  }
  return ip;
}

// Accepts a number only when it fills the whole text: "25x", an empty text and a value too large
// for int give nothing.
std::optional<int> ParseInt(std::string_view text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

class realSystemView final : public SystemView {
 public:
  Result<std::vector<std::string>> SubKeyNames(std::string_view path, uint32_t access) override {
    return platform::MachineSubKeyNames(path, access);
  }
  Result<std::vector<std::string>> StringValues(std::string_view path,
                                                const std::vector<std::string>& names) override {
    return platform::MachineStringValues(path, names);
  }
  Result<std::vector<NetInterface>> Interfaces() override { return ListNetInterfaces(); }
  Result<std::vector<std::string>> Addresses(const NetInterface& iface) override {
    return ListInterfaceAddresses(iface);
  }
};

// An adapter on its way through Active's sorting; metric counts only while has is true.
struct candidate {
  Adapter adapter;
  int metric = -1;
  bool has = false;
};

// For an interface without a usable registry entry: GUID and original servers stay unset, and the
// adapter is taken to be automatic.
Adapter FromInterface(const ifaceInfo& info, int metric) {
  Adapter a;
  a.Name = info.name;
  a.InterfaceIndex = info.index;
  a.WasAutomatic = true;
  a.IPv4Addresses = info.v4;
  a.RouteMetric = metric;
  return a;
}

}  // namespace

SystemView& RealSystemView() {
  static realSystemView view;
  return view;
}

// Compares servers in canonical form, so two spellings of one address count once. The first
// occurrence sets the position, because the order of DNS servers matters: a, b, a gives a, b.
std::vector<std::string> parseServerList(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view field : Fields(text, "\t\n\r ,;")) {
    auto ip = net::ParseIP(unicode::TrimSpace(field));
    if (!ip) {
      continue;
    }
    std::string canonical = ip->ToString();
    if (seen.insert(canonical).second) {
      out.push_back(std::move(canonical));
    }
  }
  return out;
}

std::map<std::string, int> parseDefaultRoutes(std::string_view output) {
  std::map<std::string, int> routes;
  for (std::string_view line : Fields(output, "\n")) {
    // Destination, mask, gateway, interface, metric. The gateway of an on-link route is a word
    // or several in the system's language ("On-link", "Bağlantıda", "Auf Verbindung"), so the
    // interface and the metric are read from the right.
    const auto f = Fields(line, " \t\r\v\f");
    if (f.size() < 5 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0") {
      continue;
    }
    const auto ip = ParseIPv4(f[f.size() - 2]);
    const auto metric = ParseInt(f.back());
    if (!ip || !metric) {
      continue;
    }
    auto [it, inserted] = routes.emplace(ip->ToString(), *metric);
    if (!inserted && *metric < it->second) {
      it->second = *metric;
    }
  }
  return routes;
}

RouteMetric routeMetricForIPs(const std::map<std::string, int>& routes,
                              const std::vector<std::string>& addresses) {
  // -1 marks "no route yet", since 0 is a possible metric. Both sides use the canonical text of
  // the address, so the lookup needs no further comparison.
  int best = -1;
  for (const auto& a : addresses) {
    const auto ip = ParseIPv4(a);
    if (!ip) {
      continue;
    }
    const auto it = routes.find(ip->ToString());
    if (it != routes.end() && (best < 0 || it->second < best)) {
      best = it->second;
    }
  }
  return RouteMetric{best, best >= 0};
}

bool hasUsableIPv4(const std::vector<std::string>& addresses) {
  return std::ranges::any_of(addresses, [](const std::string& a) {
    const auto ip = ParseIPv4(a);
    if (!ip) {
      return false;
    }
    const auto b = ip->Bytes4();
    // Loopback, link-local (169.254.x.x) and unspecified addresses do not count; one address
    // outside these is enough.
    return b[0] != 127 && !(b[0] == 169 && b[1] == 254) && !ip->IsUnspecified();
  });
}

// Without a runner, or when the command fails, there are no routes, and Active falls back to
// adapters with a usable address.
std::map<std::string, int> systemAdapterSource::defaultRoutes(const Context& ctx) {
  if (runner_ == nullptr) {
    return {};
  }
  RunResult r = runner_->Run(ctx, "route", {"print", "-4"});
  if (r.error) {
    return {};
  }
  return parseDefaultRoutes(r.output);
}

Result<std::map<std::string, connectionMeta>> systemAdapterSource::readConnectionMeta() {
  auto names = view_->SubKeyNames(kNetworkClassKey, platform::kRegEnumerateSubKeys);
  if (!names) {
    if (ListingFailed(names.error())) {
      return Fail(Errorf("ağ bağlantıları listelenemedi: %w", names.error()));
    }
    return Fail(Errorf("ağ bağlantıları kayıtları açılamadı: %w", names.error()));
  }
  std::map<std::string, connectionMeta> meta;
  for (const auto& name : *names) {
    // A GUID in braces has 36 + 2 = 38 characters; shorter names and those without a brace are not
    // connections.
    if (name.size() < 38 || name.front() != '{') {
      continue;
    }
    const std::string path = std::string(kNetworkClassKey) + "\\" + name + "\\Connection";
    auto values = view_->StringValues(path, {"Name", "PnpInstanceID"});
    // One unreadable connection is left out instead of failing the whole list.
    if (!values || values->size() < 2) {
      continue;
    }
    if (unicode::TrimSpace((*values)[0]).empty()) {
      continue;
    }
    // Upper case here and in All's lookup, so the two registry trees may spell the GUID
    // differently.
    meta[unicode::ToUpper(name)] = connectionMeta{(*values)[0], (*values)[1]};
  }
  return meta;
}

std::vector<std::string> systemAdapterSource::interfaceIPv4(const NetInterface& iface) {
  auto addrs = view_->Addresses(iface);
  if (!addrs) {
    return {};
  }
  std::vector<std::string> out;
  for (const auto& a : *addrs) {
    std::string_view text = a;
    // An address may carry a prefix length; "/24" is cut off, as the parser takes a bare address.
    // IPv6 addresses drop out at the next step.
    if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
      text = text.substr(0, slash);
    }
    if (const auto ip = ParseIPv4(text)) {
      out.push_back(ip->ToString());
    }
  }
  return out;
}

std::vector<ifaceInfo> systemAdapterSource::currentInterfaces() {
  auto list = view_->Interfaces();
  // An empty list leaves All its registry data, just without index and addresses.
  if (!list) {
    return {};
  }
  std::vector<ifaceInfo> out;
  for (const auto& i : *list) {
    out.push_back(ifaceInfo{i.name, i.index, i, i.up, i.loopback, interfaceIPv4(i)});
  }
  return out;
}

Result<std::vector<Adapter>> systemAdapterSource::All(const Context& /*ctx*/) {
  auto meta = readConnectionMeta();
  if (!meta) {
    return Fail(meta.error());
  }
  auto keys = view_->SubKeyNames(kTcpipInterfacesKey,
                                 platform::kRegEnumerateSubKeys | platform::kRegQueryValue);
  if (!keys) {
    if (ListingFailed(keys.error())) {
      return Fail(Errorf("TCP/IP arayüzleri listelenemedi: %w", keys.error()));
    }
    return Fail(Errorf("TCP/IP arayüz kayıtları açılamadı: %w", keys.error()));
  }
  std::map<std::string, ifaceInfo> by_name;
  for (auto& i : currentInterfaces()) {
    by_name.insert_or_assign(unicode::ToLower(i.name), std::move(i));
  }
  std::vector<Adapter> adapters;
  for (const auto& key : *keys) {
    const auto m = meta->find(unicode::ToUpper(key));
    // A TCP/IP key without a named connection is not something to show, so it is passed over.
    if (m == meta->end() || unicode::TrimSpace(m->second.name).empty()) {
      continue;
    }
    auto values = view_->StringValues(std::string(kTcpipInterfacesKey) + "\\" + key,
                                      {"NameServer", "DhcpNameServer"});
    if (!values || values->size() < 2) {
      continue;
    }
    // A non-blank NameServer means servers set by hand and hides those from DHCP; otherwise the
    // DHCP list is the original one.
    const bool is_static = !unicode::TrimSpace((*values)[0]).empty();
    Adapter a;
    a.Name = m->second.name;
    // Strips the braces and adds one pair back, so {ab}, ab and {{ab}} all become {AB}.
    std::string_view bare = key;
    while (!bare.empty() && (bare.front() == '{' || bare.front() == '}')) {
      bare.remove_prefix(1);
    }
    while (!bare.empty() && (bare.back() == '{' || bare.back() == '}')) {
      bare.remove_suffix(1);
    }
    a.InterfaceGuid = "{" + unicode::ToUpper(bare) + "}";
    a.Description = m->second.pnp;
    a.WasAutomatic = !is_static;
    a.OriginalServers = parseServerList(is_static ? (*values)[0] : (*values)[1]);
    // The connection name is the link to the live interface, compared without case. Without a
    // match the registry data still makes an adapter.
    if (const auto it = by_name.find(unicode::ToLower(a.Name)); it != by_name.end()) {
      a.InterfaceIndex = it->second.index;
      a.IPv4Addresses = it->second.v4;
    }
    adapters.push_back(std::move(a));
  }
  std::ranges::stable_sort(adapters, {}, [](const Adapter& a) { return unicode::ToLower(a.Name); });
  return adapters;
}

Result<std::vector<Adapter>> systemAdapterSource::Active(const Context& ctx) {
  auto adapters = All(ctx);
  if (!adapters) {
    return Fail(adapters.error());
  }
  const auto routes = defaultRoutes(ctx);
  std::map<std::string, ifaceInfo> usable;
  for (auto& i : currentInterfaces()) {
    if (!i.up || i.loopback) {
      continue;
    }
    i.v4 = interfaceIPv4(i.iface);
    // An interface without IPv4 cannot match an IPv4 route, so it is dropped here.
    if (!i.v4.empty()) {
      usable.insert_or_assign(unicode::ToLower(i.name), std::move(i));
    }
  }
  // Lower-case names already turned into candidates, so the second pass does not add an interface
  // twice.
  std::set<std::string> taken;
  std::vector<candidate> candidates;
  for (const auto& a : *adapters) {
    const std::string key = unicode::ToLower(a.Name);
    const auto it = usable.find(key);
    if (it == usable.end()) {
      continue;
    }
    const auto rm = routeMetricForIPs(routes, it->second.v4);
    if (!rm.found) {
      continue;
    }
    // A copy with the fresh index and addresses; the servers and GUID from the registry stay.
    Adapter c = a;
    c.InterfaceIndex = it->second.index;
    c.IPv4Addresses = it->second.v4;
    c.RouteMetric = rm.metric;
    candidates.push_back(candidate{std::move(c), rm.metric, true});
    taken.insert(key);
  }
  // Second pass: routed interfaces that All did not return, built from live data alone.
  for (const auto& [key, info] : usable) {
    if (taken.contains(key)) {
      continue;
    }
    const auto rm = routeMetricForIPs(routes, info.v4);
    if (rm.found) {
      candidates.push_back(candidate{FromInterface(info, rm.metric), rm.metric, true});
      taken.insert(key);
    }
  }
  // The last resort, when no default route matched: interfaces that are up and have a usable
  // address, without a metric.
  if (candidates.empty()) {
    for (const auto& [key, info] : usable) {
      if (hasUsableIPv4(info.v4)) {
        candidates.push_back(candidate{FromInterface(info, 0), -1, false});
      }
    }
  }
  std::ranges::stable_sort(candidates, [](const candidate& x, const candidate& y) {
    // A candidate without a metric sorts as INT_MAX, after the routed ones. Metrics 50, 25 and
    // none give 25, 50, none, and equal keys fall back to the name.
    const int kx = x.has ? x.metric : INT_MAX;
    const int ky = y.has ? y.metric : INT_MAX;
    if (kx != ky) {
      return kx < ky;
    }
    return unicode::ToLower(x.adapter.Name) < unicode::ToLower(y.adapter.Name);
  });
  std::vector<Adapter> out;
  out.reserve(candidates.size());
  for (auto& c : candidates) {
    out.push_back(std::move(c.adapter));
  }
  return out;
}

}  // namespace movra::winnet
