/*
 * Checks the parsers on literal text, then the adapter source, and a Manager on top of it, against
 * a fake SystemView, a fake Runner and files in a temporary directory. The fixture's interfaces
 * are chosen so that they drop out of Active for different reasons: loopback, down, link-local
 * address, no default route. Tests change the files or dns_output between calls, which works
 * because the source reads them again on each call.
 */
#include "winnet/resolved.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/path.h"
#include "testutil/temp_dir.h"
#include "winnet/manager.h"

namespace movra::winnet {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(ParseRouteTable, KeepsLowestMetricOfUpDefaultRoutesPerInterface) {
  // The rows cover one filter each: a nonzero destination, a cleared up flag, a metric that is not
  // a number, and too few fields. eth0 has two default routes, 100 and 50, and must keep 50. The
  // doubled tabs in the header check that runs of separators collapse.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0202A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"  // the subnet
      "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0000\t0\t0\t5\t00000000\t0\t0\t0\n"  // not up
      "bad\t00000000\t00000000\t0003\t0\t0\tx\t00000000\t0\t0\t0\n"
      "short\t00000000\n";
  EXPECT_THAT(parseRouteTable(table), ElementsAre(Pair("eth0", 50), Pair("wlan0", 600)));
  EXPECT_THAT(parseRouteTable(""), IsEmpty());
}

TEST(ParseResolvectlDNS, ServersPerLinkInCanonicalForm) {
  // eth0's three tokens shrink to two because the one with port 53 repeats the first. "0:0::0"
  // must come out as "::", and the Global line must not produce an entry.
  const std::string out =
      "Global: 9.9.9.9\n"
      "Link 2 (eth0): 192.168.1.1 192.168.1.1:53 1.1.1.1#one.one.one.one\n"
      "Link 3 (wlan0): [2001:db8::1]:853#dns.example fe80::1%3 10.0.0.1\n"
      "Link 4 (tun0):\n"
      "Link 5 (odd name): 0:0::0\n";
  // The result is a map, so pairs are expected in name order, not in the order of the output. tun0
  // stays present with an empty list.
  EXPECT_THAT(parseResolvectlDNS(out),
              ElementsAre(Pair("eth0", ElementsAre("192.168.1.1", "1.1.1.1")),
                          Pair("odd name", ElementsAre("::")), Pair("tun0", IsEmpty()),
                          Pair("wlan0", ElementsAre("2001:db8::1", "fe80::1", "10.0.0.1"))));
}

TEST(ParseLinkSettingsServers, ReadsTheServersLine) {
  EXPECT_THAT(parseLinkSettingsServers("# This is private data.\nLLMNR=yes\n"
                                       "SERVERS=192.0.2.53 192.0.2.54:53#name\nDOMAINS=lan\n"),
              ElementsAre("192.0.2.53", "192.0.2.54"));
  EXPECT_THAT(parseLinkSettingsServers("LLMNR=yes\n"), IsEmpty());
}

// A SystemView filled by hand. The registry methods fail because the source under test uses just
// Interfaces and Addresses.
class InterfacesView final : public SystemView {
 public:
  void Add(const std::string& name, int index, std::vector<std::string> addrs, bool up = true,
           bool loopback = false) {
    ifaces_.push_back(NetInterface{name, index, up, loopback});
    addrs_[name] = std::move(addrs);
  }
  Result<std::vector<std::string>> SubKeyNames(std::string_view /*path*/,
                                               uint32_t /*access*/) override {
    return Fail(std::string("no registry here"));
  }
  Result<std::vector<std::string>> StringValues(
      std::string_view /*path*/, const std::vector<std::string>& /*names*/) override {
    return Fail(std::string("no registry here"));
  }
  Result<std::vector<NetInterface>> Interfaces() override { return ifaces_; }
  Result<std::vector<std::string>> Addresses(const NetInterface& iface) override {
    // An unknown name gives an empty list, since operator[] creates the entry.
    return addrs_[iface.name];
  }

 private:
  std::vector<NetInterface> ifaces_;
  std::map<std::string, std::vector<std::string>> addrs_;
};

// Answers `resolvectl dns` with the links' current servers and records every other command.
class ResolvectlRunner final : public Runner {
 public:
  RunResult Run(const Context& /*ctx*/, std::string_view name,
                const std::vector<std::string>& args) override {
    // Name and arguments are joined with single spaces, so tests can compare whole command lines.
    std::string line(name);
    for (const auto& a : args) {
      line += " " + a;
    }
    if (line == "resolvectl dns") {
      // The text has the form execRunner gives when a program cannot be started.
      if (listing_fails) {
        return RunResult{"", Error("resolvectl başarısız: exec: \"resolvectl\": executable file "
                                   "not found in $PATH")};
      }
      return RunResult{dns_output, std::nullopt};
    }
    // Listing calls return before this, so calls holds only the commands that change something.
    calls.push_back(line);
    return RunResult{"", std::nullopt};
  }
  std::string dns_output;
  bool listing_fails = false;
  std::vector<std::string> calls;
};

class ResolvedSourceTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Both paths point into the temporary directory, so the host's own route table and resolved
    // settings play no part.
    paths_.route_table = In("route");
    paths_.link_settings_dir = In("netif");
    std::filesystem::create_directory(path::ToFs(paths_.link_settings_dir));
    view_.Add("lo", 1, {"127.0.0.1", "::1"}, true, true);
    // Some addresses carry a prefix length and some do not, as IPv4Only must accept both.
    view_.Add("eth0", 2, {"192.168.1.20/24", "fe80::2/64"});
    view_.Add("wlan0", 3, {"10.0.0.7"});
    view_.Add("docker0", 4, {"172.17.0.1"});              // up, no default route
    view_.Add("usb0", 5, {"169.254.3.4"});                // default route, link-local only
    view_.Add("wwan0", 6, {"100.64.0.2"}, /*up=*/false);  // down
    runner_.dns_output =
        "Global:\nLink 1 (lo):\nLink 2 (eth0): 192.0.2.53 2001:db8::53\n"
        "Link 3 (wlan0): 10.0.0.1\nLink 4 (docker0):\nLink 5 (usb0):\nLink 6 (wwan0):\n";
    // eth0's servers were set at run time; wlan0 follows its lease.
    Write(paths_.link_settings_dir + "/2", "SERVERS=192.0.2.53 2001:db8::53\n");
    // A settings file that exists but has no SERVERS= line must still count as automatic.
    Write(paths_.link_settings_dir + "/3", "LLMNR=yes\n");
    // wwan0 and usb0 get the lowest metrics, 1 and 10, yet must not appear in Active: filtering
    // has to come before ranking. wlan0 stands before eth0 so that file order cannot pass for
    // metric order.
    Write(paths_.route_table,
          "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
          "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
          "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "usb0\t00000000\t010103A9\t0003\t0\t0\t10\t00000000\t0\t0\t0\n"
          "wwan0\t00000000\t01004064\t0003\t0\t0\t1\t00000000\t0\t0\t0\n");
  }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // source reads the file. Binary mode keeps line ends as given.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path::ToFs(path), std::ios::binary) << text;
  }

  InterfacesView view_;
  ResolvectlRunner runner_;
  ResolvedPaths paths_;
};

TEST_F(ResolvedSourceTest, AllListsEveryLinkWithItsServers) {
  resolvedAdapterSource source(runner_, &view_, paths_);
  auto all = source.All(Context::Background());
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> names;
  for (const auto& a : *all) {
    names.push_back(a.Name);
  }
  // lo is left out as loopback, while wwan0 is listed although it is down. The order is by name,
  // not by index.
  EXPECT_THAT(names, ElementsAre("docker0", "eth0", "usb0", "wlan0", "wwan0"));
  const Adapter& eth0 = (*all)[1];
  EXPECT_EQ(eth0.InterfaceIndex, 2);
  EXPECT_FALSE(eth0.WasAutomatic);
  EXPECT_THAT(eth0.OriginalServers, ElementsAre("192.0.2.53", "2001:db8::53"));
  // The prefix length is cut off and the IPv6 address fe80::2 is dropped.
  EXPECT_THAT(eth0.IPv4Addresses, ElementsAre("192.168.1.20"));
  const Adapter& wlan0 = (*all)[3];
  EXPECT_TRUE(wlan0.WasAutomatic);
  // wlan0's settings file names no servers, so this one comes from the resolvectl output.
  EXPECT_THAT(wlan0.OriginalServers, ElementsAre("10.0.0.1"));
}

TEST_F(ResolvedSourceTest, ActiveRanksRoutedUsableLinksByMetric) {
  resolvedAdapterSource source(runner_, &view_, paths_);
  auto active = source.Active(Context::Background());
  ASSERT_TRUE(active) << active.error().Text();
  // docker0 is up and has a usable address, but it has no default route and other links do, so it
  // is left out.
  ASSERT_EQ(active->size(), 2U);
  EXPECT_EQ((*active)[0].Name, "eth0");
  EXPECT_EQ((*active)[0].RouteMetric, 100);
  EXPECT_EQ((*active)[1].Name, "wlan0");
  EXPECT_EQ((*active)[1].RouteMetric, 600);

  // Without a default route every up link with a usable address is taken.
  Write(paths_.route_table, "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n");
  active = source.Active(Context::Background());
  ASSERT_TRUE(active);
  std::vector<std::string> names;
  for (const auto& a : *active) {
    names.push_back(a.Name);
    EXPECT_EQ(a.RouteMetric, 0);
  }
  // docker0 now counts as well. usb0 still fails on its link-local address and wwan0 on being
  // down. With all metrics 0 the names decide the order.
  EXPECT_THAT(names, ElementsAre("docker0", "eth0", "wlan0"));
}

// Active must hand on All's error unchanged, with the runner's text behind the source's own
// prefix.
TEST_F(ResolvedSourceTest, ListingFailureIsAnError) {
  runner_.listing_fails = true;
  resolvedAdapterSource source(runner_, &view_, paths_);
  auto active = source.Active(Context::Background());
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().Text(),
            "bağlantıların DNS sunucuları okunamadı: resolvectl başarısız: exec: \"resolvectl\": "
            "executable file not found in $PATH");
}

// The manager on top of this source: a static link gets its servers of both families back, a
// DHCP link is reverted.
TEST_F(ResolvedSourceTest, ManagerRedirectsAndPutsLinksBack) {
  resolvedAdapterSource source(runner_, &view_, paths_);
  Manager m(In("movradns.state.json"), source, runner_, nullptr, {}, ResolvectlCommands(runner_));
  auto st = m.Apply(Context::Background(), {"127.0.0.1"});
  ASSERT_TRUE(st) << st.error().Text();
  // eth0 comes before wlan0, matching their metrics 100 and 600; links that Active leaves out get
  // no command.
  EXPECT_THAT(runner_.calls,
              ElementsAre("resolvectl dns eth0 127.0.0.1", "resolvectl dns wlan0 127.0.0.1",
                          "resolvectl flush-caches"));
  // What the links report while redirected must not become their "original" servers.
  runner_.dns_output = "Link 2 (eth0): 127.0.0.1\nLink 3 (wlan0): 127.0.0.1\n";
  Write(paths_.link_settings_dir + "/2", "SERVERS=127.0.0.1\n");
  Write(paths_.link_settings_dir + "/3", "SERVERS=127.0.0.1\n");
  // Drops the commands of Apply so that the last check sees those of Restore alone.
  runner_.calls.clear();
  auto r = m.Restore(Context::Background());
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_THAT(r.restored, ElementsAre("eth0", "wlan0"));
  EXPECT_THAT(runner_.calls, ElementsAre("resolvectl dns eth0 192.0.2.53 2001:db8::53",
                                         "resolvectl revert wlan0", "resolvectl flush-caches"));
}

}  // namespace
}  // namespace movra::winnet
