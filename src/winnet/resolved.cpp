/*
 * Builds adapters by joining the interfaces of a SystemView, the output of `resolvectl dns`
 * (matched by link name) and the per-link settings files (matched by interface index). All does
 * the joining; Active narrows its result to up links with a usable IPv4 address and ranks them by
 * default-route metric. The parsers skip lines and tokens they cannot read, while a failed
 * interface listing or resolvectl run fails All, and Active with it.
 */
#include "winnet/resolved.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/net.h"
#include "base/unicode.h"
#include "platform/files.h"

namespace movra::winnet {
namespace {

// The pieces are views into text, which must outlive them. Runs of separators collapse, so no
// piece is empty: "a\t\tb" gives two.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find_first_not_of(separators, i);
    if (start == std::string_view::npos) {
      break;
    }
    // For the last piece find_first_of gives npos, which min turns into the end of the text.
    const size_t end = std::min(text.find_first_of(separators, start), text.size());
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

// The whole text must be hex digits: from_chars stops early at other characters, so "1G" is
// refused, as is an empty text.
std::optional<unsigned long> ParseHex(std::string_view text) {
  unsigned long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

// "192.0.2.1:53#dns.example", "[2001:db8::1]:853", "fe80::1%eth0" -> the bare address.
std::optional<net::IPAddress> ServerAddress(std::string_view token) {
  // When '#' is not found, substr with npos keeps the whole token; the cuts below rely on the
  // same.
  token = token.substr(0, token.find('#'));
  if (token.starts_with('[')) {
    const size_t close = token.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    token = token.substr(1, close - 1);
  } else if (std::ranges::count(token, ':') == 1) {
    // Exactly one colon means IPv4 with a port. A bare IPv6 address has at least two colons and is
    // left whole.
    token = token.substr(0, token.find(':'));
  }
  token = token.substr(0, token.find('%'));
  return net::ParseIP(token);
}

std::vector<std::string> ServerList(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view token : Split(text, " \t\r")) {
    if (const auto ip = ServerAddress(token)) {
      if (std::string canonical = ip->ToString(); seen.insert(canonical).second) {
        out.push_back(std::move(canonical));
      }
    }
  }
  return out;
}

std::vector<std::string> IPv4Only(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (std::string_view a : addresses) {
    a = a.substr(0, a.find('/'));
    if (const auto ip = net::ParseIP(a); ip && ip->Is4()) {
      out.push_back(ip->ToString());
    }
  }
  return out;
}

}  // namespace

std::map<std::string, int> parseRouteTable(std::string_view text) {
  constexpr unsigned long kRouteUp = 0x1;
  std::map<std::string, int> routes;
  for (std::string_view line : Split(text, "\n")) {
    const auto f = Split(line, " \t\r");
    // The mask is the eighth column, so shorter lines cannot be judged.
    if (f.size() < 8) {
      continue;
    }
    const auto destination = ParseHex(f[1]);
    const auto flags = ParseHex(f[3]);
    const auto mask = ParseHex(f[7]);
    int metric = 0;
    const auto [end, ec] = std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric);
    // A default route has a zero destination and a zero mask; comparing with zero makes the
    // table's byte order irrelevant. The header line also ends here, since "Destination" is not a
    // hex number.
    if (!destination || !flags || !mask || ec != std::errc() || end != f[6].data() + f[6].size() ||
        *destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0) {
      continue;
    }
    auto [it, inserted] = routes.emplace(std::string(f[0]), metric);
    if (!inserted && metric < it->second) {
      it->second = metric;
    }
  }
  return routes;
}

std::map<std::string, std::vector<std::string>> parseResolvectlDNS(std::string_view output) {
  std::map<std::string, std::vector<std::string>> links;
  for (std::string_view line : Split(output, "\n")) {
    line = unicode::TrimSpace(line);
    if (!line.starts_with("Link ")) {
      continue;
    }
    // In "Link 2 (eth0): ..." open is 6 and close is 12, so the name is the 4 characters from 8.
    // Searching for "):" from the end lets a name contain parentheses, and the check on close
    // keeps the unsigned length from wrapping.
    const size_t open = line.find(" (");
    const size_t close = line.rfind("):");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
      continue;
    }
    links[std::string(line.substr(open + 2, close - open - 2))] =
        ServerList(line.substr(close + 2));
  }
  return links;
}

std::vector<std::string> parseLinkSettingsServers(std::string_view text) {
  for (std::string_view line : Split(text, "\n")) {
    if (line.starts_with("SERVERS=")) {
      // 8 is the length of "SERVERS=". The first such line decides, even if it holds no readable
      // server.
      return ServerList(line.substr(8));
    }
  }
  return {};
}

// The runner and a given view are borrowed, so both must outlive this object.
resolvedAdapterSource::resolvedAdapterSource(Runner& runner, SystemView* view, ResolvedPaths paths)
    : runner_(runner),
      view_(view != nullptr ? view : &RealSystemView()),
      paths_(std::move(paths)) {}

Result<std::vector<Adapter>> resolvedAdapterSource::All(const Context& ctx) {
  auto interfaces = view_->Interfaces();
  if (!interfaces) {
    return Fail(Errorf("ağ arayüzleri listelenemedi: %w", interfaces.error()));
  }
  RunResult dns = runner_.Run(ctx, "resolvectl", {"dns"});
  if (dns.error) {
    return Fail(Errorf("bağlantıların DNS sunucuları okunamadı: %w", *dns.error));
  }
  const auto current = parseResolvectlDNS(dns.output);
  std::vector<Adapter> adapters;
  for (const auto& i : *interfaces) {
    if (i.loopback) {
      continue;
    }
    Adapter a;
    a.Name = i.name;
    a.InterfaceIndex = i.index;
    // A failed address lookup does not drop the adapter; it is listed without IPv4 addresses.
    if (auto addrs = view_->Addresses(i)) {
      a.IPv4Addresses = IPv4Only(*addrs);
    }
    // A missing settings file means nothing was set for the link at run time.
    std::vector<std::string> fixed;
    if (auto settings = files::ReadFile(paths_.link_settings_dir + "/" + std::to_string(i.index))) {
      fixed = parseLinkSettingsServers(*settings);
    }
    // A settings file without a readable server counts as automatic too. Such a link reports what
    // resolvectl shows; otherwise the file's servers are taken.
    a.WasAutomatic = fixed.empty();
    if (a.WasAutomatic) {
      if (const auto it = current.find(i.name); it != current.end()) {
        a.OriginalServers = it->second;
      }
    } else {
      a.OriginalServers = std::move(fixed);
    }
    adapters.push_back(std::move(a));
  }
  std::ranges::stable_sort(adapters, {}, [](const Adapter& a) { return unicode::ToLower(a.Name); });
  return adapters;
}

Result<std::vector<Adapter>> resolvedAdapterSource::Active(const Context& ctx) {
  auto all = All(ctx);
  if (!all) {
    return Fail(all.error());
  }
  // All also lists links that are down, so the names of the up ones are gathered here for
  // filtering.
  std::set<std::string> up;
  if (auto interfaces = view_->Interfaces()) {
    for (const auto& i : *interfaces) {
      if (i.up && !i.loopback) {
        up.insert(i.name);
      }
    }
  }
  std::map<std::string, int> routes;
  // An unreadable route table leaves routes empty, which sends every remaining adapter to usable.
  if (auto table = files::ReadFile(paths_.route_table)) {
    routes = parseRouteTable(*table);
  }
  std::vector<Adapter> routed;
  std::vector<Adapter> usable;
  for (auto& a : *all) {
    if (!up.contains(a.Name) || !hasUsableIPv4(a.IPv4Addresses)) {
      continue;
    }
    if (const auto it = routes.find(a.Name); it != routes.end()) {
      a.RouteMetric = it->second;
      routed.push_back(std::move(a));
    } else {
      usable.push_back(std::move(a));
    }
  }
  // Without any default route every usable interface is a candidate, as on Windows.
  std::vector<Adapter> out = routed.empty() ? std::move(usable) : std::move(routed);
  // Lowest metric first; equal metrics fall back to the name without regard to case. Adapters from
  // usable never had a metric assigned here, so the name settles their order.
  std::ranges::stable_sort(out, [](const Adapter& x, const Adapter& y) {
    if (x.RouteMetric != y.RouteMetric) {
      return x.RouteMetric < y.RouteMetric;
    }
    return unicode::ToLower(x.Name) < unicode::ToLower(y.Name);
  });
  return out;
}

}  // namespace movra::winnet
