#include "winnet/adapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/machine_registry.h"

namespace movra::winnet {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fake looks paths up as exact text, so both keys must match what the adapter source asks for
// character by character.
const std::string kClassKey =
    R"(SYSTEM\CurrentControlSet\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318})";
// Each sub-key is named by the same braced GUID as the connection's key, which is what lets the
// two records be joined.
const std::string kIfKey = R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces)";

// A registry and interface list held in memory.
class FakeView final : public SystemView {
 public:
  // A connection with its TCP/IP record; guid without braces.
  void AddConnection(const std::string& guid, const std::string& name, const std::string& ns,
                     const std::string& dhcp) {
    // The case of guid is kept, so lower-case input shows that the source itself produces the
    // upper-case InterfaceGuid.
    const std::string key = "{" + guid + "}";
    keys_[kClassKey].push_back(key);
    // The name and PnP identifier sit one level below the GUID key. The identifier is made from
    // the name, so "Blank" gives "PCI\Blank", which tests expect back as Description.
    values_[kClassKey + "\\" + key + "\\Connection"] = {{"Name", name},
                                                        {"PnpInstanceID", "PCI\\" + name}};
    keys_[kIfKey].push_back(key);
    // NameServer holds the static servers and DhcpNameServer the leased ones. When ns is blank,
    // the adapter is expected to be automatic and to report the leased list.
    values_[kIfKey + "\\" + key] = {{"NameServer", ns}, {"DhcpNameServer", dhcp}};
  }
  void AddInterface(const std::string& name, int index, std::vector<std::string> addrs,
                    bool up = true, bool loopback = false) {
    // Addresses are stored by interface name, apart from the interface, so names must be unique
    // within a view: a second one would replace the first one's addresses.
    ifaces_.push_back(NetInterface{name, index, up, loopback});
    addrs_[name] = std::move(addrs);
  }
  // Affects SubKeyNames only; StringValues does not look at failing_.
  void FailKey(const std::string& path, platform::MachineRegistryFailure::Step step) {
    failing_[path] = step;
  }

  Result<std::vector<std::string>> SubKeyNames(std::string_view path,
                                               uint32_t /*access*/) override {
    if (auto it = failing_.find(std::string(path)); it != failing_.end()) {
      // The step travels as the error's detail, because the text is the same for a failed open and
      // a failed listing.
      return Fail(
          Error::WithDetail("Access is denied.", platform::MachineRegistryFailure{it->second}));
    }
    // An unknown path gives an empty list, not an error, so a view holding only interfaces still
    // works.
    return keys_[std::string(path)];
  }
  Result<std::vector<std::string>> StringValues(std::string_view path,
                                                const std::vector<std::string>& names) override {
    auto it = values_.find(std::string(path));
    // Here an unknown path is an error, unlike in SubKeyNames.
    if (it == values_.end()) {
      return Fail(std::string("The system cannot find the file specified."));
    }
    std::vector<std::string> out;
    for (const auto& n : names) {
      // A value that was never set becomes empty text, as SystemView demands, and out stays
      // parallel to names.
      out.push_back(it->second[n]);
    }
    return out;
  }
  Result<std::vector<NetInterface>> Interfaces() override { return ifaces_; }
  Result<std::vector<std::string>> Addresses(const NetInterface& iface) override {
    return addrs_[iface.name];
  }

 private:
  std::map<std::string, std::vector<std::string>> keys_;
  std::map<std::string, std::map<std::string, std::string>> values_;
  std::map<std::string, platform::MachineRegistryFailure::Step> failing_;
  std::vector<NetInterface> ifaces_;
  std::map<std::string, std::vector<std::string>> addrs_;
};

// Answers `route print -4` with recorded output, or fails.
class RouteRunner final : public Runner {
 public:
  explicit RouteRunner(std::string output, bool fail = false)
      : output_(std::move(output)), fail_(fail) {}
  RunResult Run(const Context& /*ctx*/, std::string_view name,
                const std::vector<std::string>& args) override {
    // Recorded before the failure check, so failed runs are counted too. at() throws if the source
    // ever passes fewer than two arguments.
    calls.push_back(std::string(name) + " " + args.at(0) + " " + args.at(1));
    if (fail_) {
      return RunResult{"", Error("route başarısız: exit status 1")};
    }
    return RunResult{output_, std::nullopt};
  }
  std::vector<std::string> calls;

 private:
  std::string output_;
  bool fail_;
};

// As printed by Windows, line ends included.
std::string RouteTable(const std::vector<std::string>& active_rows) {
  std::string out =
      "===========================================================================\r\n"
      "Interface List\r\n"
      " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection\r\n"
      "  1...........................Software Loopback Interface 1\r\n"
      "===========================================================================\r\n\r\n"
      "IPv4 Route Table\r\n"
      "===========================================================================\r\n"
      "Active Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
  for (const auto& r : active_rows) {
    out += r + "\r\n";
  }
  out +=
      "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"
      "===========================================================================\r\n"
      "Persistent Routes:\r\n"
      "  Network Address          Netmask  Gateway Address  Metric\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1  Default\r\n"
      "          0.0.0.0          0.0.0.0         10.9.9.9        5\r\n"
      "===========================================================================\r\n";
  return out;
}

std::vector<std::string> Names(const std::vector<Adapter>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) {
    out.push_back(a.Name);
  }
  return out;
}

TEST(ParseServerList, SplitsCanonicalisesAndDeduplicates) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8,8.8.4.4", {"8.8.8.8", "8.8.4.4"}},
      {"192.168.1.1 192.168.1.1", {"192.168.1.1"}},
      {" \t ", {}},
      {"1.1.1.1;bogus\r\n2001:DB8:0:0::1\t::ffff:9.9.9.9,,1.1.1.1",
       {"1.1.1.1", "2001:db8::1", "9.9.9.9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseServerList(c.text), c.want) << c.text;
  }
}

TEST(DefaultRoutes, KeepsLowestMetricOfActiveRoutesPerInterfaceAddress) {
  const auto routes = parseDefaultRoutes(RouteTable({
      "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     25",
      "          0.0.0.0          0.0.0.0         On-link      192.168.1.20     35",
      "          0.0.0.0          0.0.0.0         10.0.0.1         10.0.0.7     50",
      "          0.0.0.0        128.0.0.0         10.0.0.1         10.0.0.5      1",
      "          0.0.0.0          0.0.0.0         10.0.0.1     not-an-ip      1",
  }));
  EXPECT_EQ(routes, (std::map<std::string, int>{{"10.0.0.7", 50}, {"192.168.1.20", 25}}));

  EXPECT_EQ(routeMetricForIPs(routes, {"fe80::1", "10.0.0.7", "192.168.1.20"}).metric, 25);
  EXPECT_FALSE(routeMetricForIPs(routes, {"10.0.0.5"}).found);
}

// `route print -4` as Turkish and German Windows print it (after conversion to UTF-8): on-link
// default routes of PPP and VPN links, and persistent routes, which name no interface.
TEST(DefaultRoutes, OnLinkRoutesCountInTurkishAndGerman) {
  struct Case {
    std::string name;
    std::string output;
    std::map<std::string, int> want;
  };
  const std::vector<Case> cases = {
      {"Turkish",
       "===========================================================================\r\n"
       "Arabirim Listesi\r\n"
       "  7...00 1c 42 aa bb cc ......Intel(R) Ethernet Bağlantısı\r\n"
       " 18...........................Turkcell PPP bağlantısı\r\n"
       "  1...........................Software Loopback Interface 1\r\n"
       "===========================================================================\r\n\r\n"
       "IPv4 Yol Tablosu\r\n"
       "===========================================================================\r\n"
       "Etkin Yollar:\r\n"
       "Ağ Hedefi        Ağ Maskesi        Ağ Geçidi          Arabirim  Ölçüm\r\n"
       "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     35\r\n"
       "          0.0.0.0          0.0.0.0       Bağlantıda       10.64.12.7     26\r\n"
       "       10.64.12.7  255.255.255.255       Bağlantıda       10.64.12.7    281\r\n"
       "        127.0.0.0        255.0.0.0       Bağlantıda        127.0.0.1    331\r\n"
       "===========================================================================\r\n"
       "Kalıcı Yollar:\r\n"
       "  Ağ Adresi          Ağ Maskesi  Ağ Geçidi Adresi  Ölçüm\r\n"
       "          0.0.0.0          0.0.0.0      192.168.1.1  Varsayılan\r\n"
       "          0.0.0.0          0.0.0.0      10.0.0.138        1\r\n"
       "===========================================================================\r\n",
       {{"10.64.12.7", 26}, {"192.168.1.20", 35}}},
      {"German",
       "===========================================================================\r\n"
       "Schnittstellenliste\r\n"
       " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection\r\n"
       " 23...........................OpenVPN Wintun\r\n"
       "===========================================================================\r\n\r\n"
       "IPv4-Routentabelle\r\n"
       "===========================================================================\r\n"
       "Aktive Routen:\r\n"
       "     Netzwerkziel    Netzwerkmaske          Gateway    Schnittstelle Metrik\r\n"
       "          0.0.0.0          0.0.0.0    192.168.178.1   192.168.178.23     25\r\n"
       "          0.0.0.0          0.0.0.0   Auf Verbindung         10.8.0.6      5\r\n"
       "          0.0.0.0          0.0.0.0   Auf Verbindung         10.8.0.6      9\r\n"
       "        127.0.0.0        255.0.0.0   Auf Verbindung        127.0.0.1    331\r\n"
       "===========================================================================\r\n"
       "Ständige Routen:\r\n"
       "  Netzwerkadresse          Netzmaske  Gatewayadresse  Metrik\r\n"
       "          0.0.0.0          0.0.0.0       10.0.0.138       1\r\n"
       "          0.0.0.0          0.0.0.0   Auf Verbindung       1\r\n"
       "===========================================================================\r\n",
       {{"10.8.0.6", 5}, {"192.168.178.23", 25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDefaultRoutes(c.output), c.want);
  }
}

TEST(HasUsableIPv4, RefusesLoopbackLinkLocalAndUnspecified) {
  // IPv6 addresses and text that is no address do not count either; below, one usable address
  // among others is enough.
  EXPECT_FALSE(hasUsableIPv4({"127.0.0.2", "169.254.10.1", "0.0.0.0", "fd00::1", "x"}));
  EXPECT_TRUE(hasUsableIPv4({"169.254.10.1", "10.1.2.3"}));
}

TEST(SystemAdapterSource, AllReadsServersFromRegistry) {
  FakeView view;
  view.AddConnection("aaaaaaaa-1111-2222-3333-444444444444", "Wi-Fi", "",
                     "192.168.1.1 192.168.1.1");
  view.AddConnection("bbbbbbbb-1111-2222-3333-444444444444", "ethernet", "8.8.8.8,8.8.4.4",
                     "10.0.0.1");
  // A NameServer of white space only must count as no static servers.
  view.AddConnection("cccccccc-1111-2222-3333-444444444444", "Blank", "  \t", "10.0.0.1");
  view.AddInterface("Wi-Fi", 7, {"192.168.1.20/24", "fe80::1/64"});
  // All needs no routes, so it has to work without a runner.
  systemAdapterSource src(nullptr, &view);

  auto all = src.All(Context::Background());
  ASSERT_TRUE(all) << all.error().Text();
  // The order ignores case; by plain byte order "Wi-Fi" would come before "ethernet".
  ASSERT_EQ(Names(*all), (std::vector<std::string>{"Blank", "ethernet", "Wi-Fi"}));
  // No interface was added for this connection, so its index stays 0 and its addresses stay empty,
  // yet it is still listed.
  EXPECT_EQ((*all)[0], (Adapter{.Name = "Blank",
                                .InterfaceGuid = "{CCCCCCCC-1111-2222-3333-444444444444}",
                                .Description = "PCI\\Blank",
                                .WasAutomatic = true,
                                .OriginalServers = {"10.0.0.1"}}));
  EXPECT_FALSE((*all)[1].WasAutomatic);
  EXPECT_THAT((*all)[1].OriginalServers, ElementsAre("8.8.8.8", "8.8.4.4"));
  EXPECT_TRUE((*all)[2].WasAutomatic);
  EXPECT_THAT((*all)[2].OriginalServers, ElementsAre("192.168.1.1"));
  EXPECT_EQ((*all)[2].InterfaceIndex, 7);
  // The prefix length is cut off and the IPv6 address left out.
  EXPECT_THAT((*all)[2].IPv4Addresses, ElementsAre("192.168.1.20"));
}

TEST(SystemAdapterSource, RegistryFailuresOfTopKeysFail) {
  using Step = platform::MachineRegistryFailure::Step;
  struct Case {
    std::string key;
    Step step;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kClassKey, Step::kOpenKey, "ağ bağlantıları kayıtları açılamadı: Access is denied."},
      {kClassKey, Step::kListSubKeys, "ağ bağlantıları listelenemedi: Access is denied."},
      {kIfKey, Step::kOpenKey, "TCP/IP arayüz kayıtları açılamadı: Access is denied."},
      {kIfKey, Step::kListSubKeys, "TCP/IP arayüzleri listelenemedi: Access is denied."},
  };
  for (const auto& c : cases) {
    FakeView view;
    view.FailKey(c.key, c.step);
    systemAdapterSource src(nullptr, &view);
    // Active reads the registry too, so the failure must surface here and not end as an empty
    // list.
    auto active = src.Active(Context::Background());
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().Text(), c.want);
  }
}

TEST(SystemAdapterSource, ActiveRanksByRouteMetricThenName) {
  FakeView view;
  view.AddConnection("aaaaaaaa-1111-2222-3333-444444444444", "Wi-Fi", "", "192.168.1.1");
  view.AddConnection("bbbbbbbb-1111-2222-3333-444444444444", "Ethernet", "", "10.0.0.1");
  view.AddConnection("dddddddd-1111-2222-3333-444444444444", "Down", "", "10.0.0.1");
  view.AddInterface("Wi-Fi", 7, {"192.168.1.20/24"});
  view.AddInterface("Ethernet", 12, {"10.0.0.7/24"});
  view.AddInterface("Down", 13, {"10.0.3.7/24"}, /*up=*/false);
  // This one has no connection record on purpose, as a virtual switch might; the assertions at the
  // end rely on that.
  view.AddInterface("vEthernet (WSL)", 30, {"172.20.0.1/20"});
  view.AddInterface("Loopback Pseudo-Interface 1", 1, {"127.0.0.1/8"}, true, /*loopback=*/true);

  struct Case {
    std::string name;
    std::vector<std::string> rows;
    std::vector<std::string> want;
  };
  // In the second case all three metrics are 25, so names decide, again ignoring case: by byte
  // order "Wi-Fi" would come before "vEthernet (WSL)".
  const std::vector<Case> cases = {
      {"ethernet metric lower",
       {"          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     35",
        "          0.0.0.0          0.0.0.0         10.0.0.1         10.0.0.7     25"},
       {"Ethernet", "Wi-Fi"}},
      {"equal metrics by name",
       {"          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.20     25",
        "          0.0.0.0          0.0.0.0         10.0.0.1         10.0.0.7     25",
        "          0.0.0.0          0.0.0.0       172.20.0.9       172.20.0.1     25"},
       {"Ethernet", "vEthernet (WSL)", "Wi-Fi"}},
  };
  for (const auto& c : cases) {
    // A fresh runner for each case keeps calls to one Active, which must run the route command
    // exactly once.
    RouteRunner runner(RouteTable(c.rows));
    systemAdapterSource src(&runner, &view);
    auto active = src.Active(Context::Background());
    ASSERT_TRUE(active) << active.error().Text();
    EXPECT_EQ(Names(*active), c.want) << c.name;
    EXPECT_THAT(runner.calls, ElementsAre("route print -4"));
  }

  // Metric 5 puts the interface without a record before Ethernet with 25. Wi-Fi is up and has a
  // usable address, but no default route goes through it, so it is left out.
  RouteRunner runner(
      RouteTable({"          0.0.0.0          0.0.0.0       172.20.0.9       172.20.0.1     5",
                  "          0.0.0.0          0.0.0.0         10.0.0.1         10.0.0.7     25"}));
  systemAdapterSource src(&runner, &view);
  auto active = src.Active(Context::Background());
  ASSERT_TRUE(active) << active.error().Text();
  // An interface without a connection record is still active, as automatic without GUID.
  ASSERT_EQ(Names(*active), (std::vector<std::string>{"vEthernet (WSL)", "Ethernet"}));
  EXPECT_EQ((*active)[0], (Adapter{.Name = "vEthernet (WSL)",
                                   .InterfaceIndex = 30,
                                   .WasAutomatic = true,
                                   .IPv4Addresses = {"172.20.0.1"},
                                   .RouteMetric = 5}));
  EXPECT_EQ((*active)[1].InterfaceGuid, "{BBBBBBBB-1111-2222-3333-444444444444}");
  EXPECT_EQ((*active)[1].RouteMetric, 25);
  EXPECT_EQ((*active)[1].InterfaceIndex, 12);
}

TEST(SystemAdapterSource, WithoutDefaultRouteEveryUsableInterfaceIsActive) {
  FakeView view;
  view.AddConnection("aaaaaaaa-1111-2222-3333-444444444444", "wi-fi", "8.8.8.8", "");
  view.AddInterface("wi-fi", 7, {"192.168.1.20/24"});
  view.AddInterface("Ethernet", 12, {"10.0.0.7"});
  // Up, but with a link-local address only, so the fallback must pass it over; "Down" below is the
  // reverse, a usable address on an interface that is not up.
  view.AddInterface("APIPA", 14, {"169.254.10.1/16"});
  view.AddInterface("Loopback", 1, {"127.0.0.1/8"}, true, true);
  view.AddInterface("Down", 13, {"10.0.3.7/24"}, false);

  RouteRunner failing("", /*fail=*/true);
  RouteRunner no_default(RouteTable({}));
  // Three ways to end up without routes: the command fails, its table has no default route, or
  // there is no runner. A failed command is not an error of Active; all three take the same
  // fallback.
  for (Runner* runner : std::vector<Runner*>{&failing, &no_default, nullptr}) {
    systemAdapterSource src(runner, &view);
    auto active = src.Active(Context::Background());
    ASSERT_TRUE(active) << active.error().Text();
    ASSERT_EQ(Names(*active), (std::vector<std::string>{"Ethernet", "wi-fi"}));
    // Built from the interface alone: automatic, even where the registry has static servers.
    EXPECT_EQ((*active)[1], (Adapter{.Name = "wi-fi",
                                     .InterfaceIndex = 7,
                                     .WasAutomatic = true,
                                     .IPv4Addresses = {"192.168.1.20"}}));
  }

  FakeView only_apipa;
  only_apipa.AddInterface("APIPA", 14, {"169.254.10.1/16"});
  systemAdapterSource src(nullptr, &only_apipa);
  auto active = src.Active(Context::Background());
  ASSERT_TRUE(active);
  // Having no usable interface is a success with an empty list; it is the manager that turns this
  // into an error.
  EXPECT_THAT(*active, IsEmpty());
}

TEST(SystemInterfaces, ListLoopbackWithItsAddress) {
  auto list = ListNetInterfaces();
  ASSERT_TRUE(list) << list.error().Text();
  bool found = false;
  for (const auto& i : *list) {
    if (!i.loopback) {
      continue;
    }
    auto addrs = ListInterfaceAddresses(i);
    ASSERT_TRUE(addrs) << addrs.error().Text();
    // With no view given, the source uses RealSystemView().
    systemAdapterSource src(nullptr);
    const auto v4 = src.interfaceIPv4(i);
    // A machine may have several loopback interfaces, and it is enough that one of them carries
    // 127.0.0.1.
    found = found || std::ranges::find(v4, "127.0.0.1") != v4.end();
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace movra::winnet
