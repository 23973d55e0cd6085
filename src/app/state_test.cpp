/*
 * Checks the JSON document that BuildState produces, member order and number forms included. Two
 * fixtures feed the tests: BeforeStart holds a bare service, and Running extends it with a busy
 * one. Most tests take a fixture, alter a few inputs and pass it through Doc, which builds the
 * snapshot and serializes it; the compatibility table instead calls autoDNSCompatibility directly.
 * ExpectDocument compares a whole document with a golden text, while the smaller tests look at
 * single members. The fixtures return fresh values and share no state, so the tests can run in any
 * order.
 */
#include "app/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/path.h"

namespace movra::app {
namespace {

using Json = nlohmann::ordered_json;

// Lies below the Local prefix in Labels, so documents show it as %LOCALAPPDATA%\MovraDNS and never
// with the user's folder.
constexpr const char* kDataDir = R"(C:\Users\ayse\AppData\Local\MovraDNS)";
// Serves as the running program in Running, but as the installed copy in the start target test.
constexpr const char* kExe = R"(C:\Program Files\MovraDNS\MovraDNS.exe)";

WallTime At(std::string_view text) { return ParseRFC3339(text).value(); }

// The first three prefixes are nested and listed deepest first. A path below Temp matches all
// three, and the tests expect the most specific label, %TEMP%, rather than %LOCALAPPDATA%\Temp.
// Matching must also ignore letter case, because Running has a path that begins with a lower-case
// c:\program files.
std::shared_ptr<const privacy::Redactor> Labels() {
  return std::make_shared<const privacy::Redactor>(privacy::NewRedactor({
      {R"(C:\Users\ayse\AppData\Local\Temp)", "%TEMP%"},
      {R"(C:\Users\ayse\AppData\Local)", "%LOCALAPPDATA%"},
      {R"(C:\Users\ayse)", "%USERPROFILE%"},
      {R"(C:\Program Files)", "%ProgramFiles%"},
      {R"(C:\ProgramData)", "%ProgramData%"},
  }));
}

// The service right after New: nothing bound, nothing configured, not elevated.
StateInputs BeforeStart() {
  // Whatever is not set below keeps its default. That includes exe_path and install_paths, whose
  // empty paths the document shows as a dash instead of leaving them out.
  StateInputs in;
  in.version = "1.0.0";
  in.config = config::Defaults();
  in.config_path = R"(C:\Users\ayse\AppData\Local\MovraDNS\movradns.config.json)";
  in.data_dir.dir = kDataDir;
  in.state_path = R"(C:\Users\ayse\AppData\Local\MovraDNS\movradns.state.json)";
  // Must come after config is filled in. The two network blocks being equal is what keeps
  // network_pending false, and NetworkPending later breaks exactly this equality.
  in.network_at_startup = in.config.network;
  // A null redactor masks nothing, so without this line the golden documents would meet full paths
  // instead of labels.
  in.labels = Labels();
  return in;
}

// Only the health part of the status is filled in; counters and times keep their defaults, which
// describe a server that was never probed. A caller that needs more replaces the whole status and
// has to repeat the health there.
upstream::ServerSnapshot Server(std::string id, std::string name, bool enabled,
                                std::string health) {
  upstream::ServerSnapshot s;
  s.config.id = std::move(id);
  s.config.name = std::move(name);
  s.config.protocol = "udp";
  s.config.address = "192.0.2.1:53";
  s.config.enabled = enabled;
  s.status.health = std::move(health);
  return s;
}

// The log file's label: the data directory is written with backslashes, the file name is
// joined with the running system's separator.
std::string LogLabel() {
  // Away from Windows this gives %LOCALAPPDATA%\MovraDNS/movradns.log, with mixed separators.
  // Computing the label here lets one golden text serve every platform.
  const bool windows = path::NativeStyle() == path::Style::kWindows;
  return std::string(R"(%LOCALAPPDATA%\MovraDNS)") + (windows ? "\\" : "/") + "movradns.log";
}

// The conversion finds the to_json overload for State by argument-dependent lookup. Because Json
// is ordered_json, members stay in the order in which they were written.
Json Doc(const StateInputs& in) { return Json(BuildState(in)); }

// Compared as text so that member order and number forms ("0" against "0.0") count.
void ExpectDocument(const StateInputs& in, std::string_view golden) {
  // Parsing into ordered_json keeps the member order of the golden text, so a golden document must
  // list its members in the order the views declare them.
  Json want = Json::parse(golden);
  // Assigning to a key that already exists keeps its position. The golden texts therefore need
  // their log_path entry: without it the key would be appended at the end of runtime and the
  // comparison would fail on order.
  want["runtime"]["log_path"] = LogLabel();
  // With an indent of 2 each member gets its own line, so a failure shows the differing lines and
  // not one long string.
  EXPECT_EQ(Doc(in).dump(2), want.dump(2));
}

// Fixes how absence is written: endpoints is null, servers and rules are [], and empty paths
// become a dash. The rtt_ms values are doubles, which nlohmann would print as 0.0, so the 0 here
// requires whole numbers to be written as integers. Elevation, an enabled server and a listener
// are all lacking, yet the reason names only elevation because that test runs earlier.
TEST(StateDocumentTest, BeforeStart) {
  ExpectDocument(BeforeStart(), R"json({
    "runtime": {
      "version": "1.0.0",
      "ui_url": "",
      "data_dir": "%LOCALAPPDATA%\\MovraDNS",
      "data_dir_fallback": false,
      "data_dir_temporary": false,
      "config_path": "%LOCALAPPDATA%\\MovraDNS\\movradns.config.json",
      "log_path": "",
      "state_path": "%LOCALAPPDATA%\\MovraDNS\\movradns.state.json",
      "endpoints": null,
      "effective_dns_addr": "",
      "effective_dns_port": 0,
      "fallback_used": false,
      "ipv6_bound": false,
      "api_port": 0,
      "is_admin": false,
      "network_pending": false,
      "exe_path": "—",
      "install_dir": "—",
      "installed_exe": "—",
      "install_shortcut": "—",
      "installed": false,
      "running_installed": false
    },
    "best": {"available": false, "rtt_ms": 0, "has_rtt": false},
    "servers": [],
    "rules": [],
    "settings": {
      "auto_apply_dns": false,
      "filter_aaaa": false,
      "rtt_interval_sec": 15,
      "cache_size": 5000,
      "min_ttl_sec": 30,
      "max_ttl_sec": 3600,
      "serve_stale": true,
      "stale_ttl_sec": 43200,
      "hedge_ms": 300,
      "query_timeout_ms": 4000,
      "start_with_windows": false
    },
    "network": {
      "listen_addr": "127.0.0.1:53",
      "fallback_addr": "127.0.0.1:5353",
      "listen_ipv6": true,
      "api_port": 19850
    },
    "auto_dns": {
      "desired": false,
      "active": false,
      "compatible": false,
      "reason": "Sistem DNS'ini değiştirmek için MovraDNS'i yönetici olarak çalıştırın"
    },
    "startup": {"configured": false, "method": "none", "target": "—", "can_manage": false},
    "cache": {
      "entries": 0, "max_entries": 0, "hits": 0, "misses": 0, "stale_hits": 0, "sets": 0,
      "negative_sets": 0, "evictions": 0, "refreshes": 0, "pruned": 0
    },
    "metrics": {
      "queries": 0, "completed": 0, "errors": 0, "dropped": 0, "blocked": 0, "filtered": 0,
      "cache_hits": 0, "cache_misses": 0, "stale_hits": 0
    },
    "initialized": false
  })json");
}

// Running on the fallback port, installed, redirected, with servers in every role.
StateInputs Running() {
  // Builds on BeforeStart, so the paths, the labels and the equal network blocks carry over and
  // only the differences are set here.
  StateInputs in = BeforeStart();
  in.ui_url = "http://127.0.0.1:19850/";
  in.api_port = 19850;
  in.is_admin = true;
  in.initialized = true;
  // Already a label, not a path, and it appears unchanged as data_dir_primary. It is shown even
  // though no data directory fallback is in effect.
  in.data_dir.requested_label = R"(%LOCALAPPDATA%\MovraDNS)";
  // Initialized by position, so the values depend on the member order of RuntimeInfo. The address
  // on port 5353 later makes auto_dns incompatible even though the process is elevated and has
  // enabled servers.
  in.runtime = dnsserver::RuntimeInfo{
      {{"udp", "127.0.0.1:5353"},
       {"tcp", "127.0.0.1:5353"},
       {"udp", "[::1]:5353"},
       {"tcp", "[::1]:5353"}},
      "127.0.0.1:5353",
      5353,
      true,
      "UDP: svchost.exe (PID 1234)",
      "",
      true,
  };
  // Every counter gets a different value, so two members swapped in the struct or in the JSON
  // would show up in the golden document. The cache numbers below work the same way.
  in.metrics = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  in.cache = {10, 5000, 11, 12, 13, 14, 15, 16, 17, 18};
  in.exe_path = kExe;
  // The document uses only the first three entries: folder, program and shortcut. The program path
  // differs from kExe in letter case alone, and running_installed must still be true. Masking
  // replaces just the prefix, so the rest stays lower case: %ProgramFiles%\movradns\movradns.exe.
  in.install_paths = {
      R"(C:\Program Files\MovraDNS)",
      R"(c:\program files\movradns\movradns.exe)",  // the same file in other letter case
      R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs\MovraDNS.lnk)",
      R"(C:\Users\ayse\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\MovraDNS.lnk)",
      R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\MovraDNS)",
  };
  in.installed = true;
  // The document reports these two settings a second time, as auto_dns.desired and as
  // startup.configured with the method "task".
  in.config.settings.auto_apply_dns = true;
  in.config.settings.start_with_windows = true;
  in.dns_state.Active = true;
  in.dns_state.AppliedAt = At("2026-12-16T13:05:12.123456789Z");
  // A zero time stands for "never", so restored_at has to be missing from the document while
  // applied_at is present.
  in.dns_state.RestoredAt = ZeroTime();
  in.dns_state.AppliedServers = {"127.0.0.1"};
  // Only the adapter names reach the document, in this order.
  in.dns_state.Adapters = {winnet::Adapter{.Name = "Wi-Fi"}, winnet::Adapter{.Name = "Ethernet"}};

  upstream::ServerSnapshot best = Server("srv_a", "Cloudflare", true, "healthy");
  best.config.protocol = "doh";
  best.config.address = "https://cloudflare-dns.com/dns-query";
  best.config.bootstrap = {"1.1.1.1", "1.0.0.1"};
  // Three successes and one failure give a success_rate of 3 / 4 = 0.75. The rtt_ms of 12 and
  // last_rtt_ms of 11.5 differ so that the two cannot be confused.
  best.status = {"healthy", 12, true, 11.5, 3, 1, 0, 4, At("2026-12-16T13:05:12.5Z"), ""};
  upstream::ServerSnapshot standby = Server("srv_b", "Quad9", true, "healthy");
  // Nine successes out of nine give a rate written as 1, not 1.0, while 20.25 keeps its fraction.
  standby.status = {"healthy", 20.25, true, 19, 9, 0, 0, 9, At("2026-12-16T13:05:11Z"), ""};
  // Keeps the default status with no probes at all. Its success_rate must come out as 0 without
  // dividing by zero, and last_checked_at is left out.
  upstream::ServerSnapshot disabled = Server("srv_c", "Yerel", false, "healthy");
  upstream::ServerSnapshot offline = Server("srv_d", "Google", true, "down");
  // No success in three probes: has_rtt is false, the rate is 0, and the last error is shown with
  // the server.
  offline.status = {"down",
                    0,
                    false,
                    0,
                    0,
                    3,
                    3,
                    3,
                    At("2026-12-16T13:05:10Z"),
                    "UDP (192.0.2.1:53): zaman aşımı"};
  // The document lists the servers in this order. The best server is handed over as a separate
  // copy, so a later change to in.pool does not reach in.best.
  in.pool = {best, standby, disabled, offline};
  in.best = best;
  // The configuration needs the same servers because the enabled ones are counted there, not in
  // the pool. Three of the four are enabled, which lets the compatibility check get as far as the
  // listener's address.
  for (const upstream::ServerSnapshot& s : in.pool) {
    in.config.servers.push_back(s.config);
  }
  // Rules keep the order given here, and the disabled second one is still listed.
  in.config.rules = {
      {"rul_1", "ads.example", "block", "", "nxdomain", 10, true},
      {"rul_2", "*.corp.example", "server", "srv_b", "", 5, false},
  };
  // The path sits inside a sentence, so masking has to work within free text: the message ends in
  // %TEMP%\x.cmd.
  in.auto_err = R"(Sistem DNS'i yönlendirilemedi: C:\Users\ayse\AppData\Local\Temp\x.cmd)";
  return in;
}

// Shows that active and compatible are independent: the system DNS is redirected, yet the listener
// on 5353 does not qualify for it. With installed set, the startup target is the installed copy,
// recognizable by its lower-case spelling, and not exe_path.
TEST(StateDocumentTest, Running) {
  ExpectDocument(Running(), R"json({
    "runtime": {
      "version": "1.0.0",
      "ui_url": "http://127.0.0.1:19850/",
      "data_dir": "%LOCALAPPDATA%\\MovraDNS",
      "data_dir_primary": "%LOCALAPPDATA%\\MovraDNS",
      "data_dir_fallback": false,
      "data_dir_temporary": false,
      "config_path": "%LOCALAPPDATA%\\MovraDNS\\movradns.config.json",
      "log_path": "",
      "state_path": "%LOCALAPPDATA%\\MovraDNS\\movradns.state.json",
      "endpoints": [
        {"network": "udp", "address": "127.0.0.1:5353"},
        {"network": "tcp", "address": "127.0.0.1:5353"},
        {"network": "udp", "address": "[::1]:5353"},
        {"network": "tcp", "address": "[::1]:5353"}
      ],
      "effective_dns_addr": "127.0.0.1:5353",
      "effective_dns_port": 5353,
      "fallback_used": true,
      "fallback_owner": "UDP: svchost.exe (PID 1234)",
      "ipv6_bound": true,
      "api_port": 19850,
      "is_admin": true,
      "network_pending": false,
      "exe_path": "%ProgramFiles%\\MovraDNS\\MovraDNS.exe",
      "install_dir": "%ProgramFiles%\\MovraDNS",
      "installed_exe": "%ProgramFiles%\\movradns\\movradns.exe",
      "install_shortcut": "%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs\\MovraDNS.lnk",
      "installed": true,
      "running_installed": true
    },
    "best": {
      "available": true, "server_id": "srv_a", "name": "Cloudflare", "rtt_ms": 12, "has_rtt": true
    },
    "servers": [
      {
        "id": "srv_a", "name": "Cloudflare", "protocol": "doh",
        "address": "https://cloudflare-dns.com/dns-query", "bootstrap": ["1.1.1.1", "1.0.0.1"],
        "enabled": true, "rtt_ms": 12, "has_rtt": true, "last_rtt_ms": 11.5,
        "health": "healthy", "role": "active", "success_rate": 0.75, "successes": 3,
        "failures": 1, "consecutive_failures": 0, "probe_count": 4,
        "last_checked_at": "2026-12-16T13:05:12.5Z"
      },
      {
        "id": "srv_b", "name": "Quad9", "protocol": "udp", "address": "192.0.2.1:53",
        "enabled": true, "rtt_ms": 20.25, "has_rtt": true, "last_rtt_ms": 19,
        "health": "healthy", "role": "standby", "success_rate": 1, "successes": 9,
        "failures": 0, "consecutive_failures": 0, "probe_count": 9,
        "last_checked_at": "2026-12-16T13:05:11Z"
      },
      {
        "id": "srv_c", "name": "Yerel", "protocol": "udp", "address": "192.0.2.1:53",
        "enabled": false, "rtt_ms": 0, "has_rtt": false, "last_rtt_ms": 0,
        "health": "healthy", "role": "disabled", "success_rate": 0, "successes": 0,
        "failures": 0, "consecutive_failures": 0, "probe_count": 0
      },
      {
        "id": "srv_d", "name": "Google", "protocol": "udp", "address": "192.0.2.1:53",
        "enabled": true, "rtt_ms": 0, "has_rtt": false, "last_rtt_ms": 0,
        "health": "down", "role": "offline", "success_rate": 0, "successes": 0,
        "failures": 3, "consecutive_failures": 3, "probe_count": 3,
        "last_checked_at": "2026-12-16T13:05:10Z",
        "last_error": "UDP (192.0.2.1:53): zaman aşımı"
      }
    ],
    "rules": [
      {
        "id": "rul_1", "pattern": "ads.example", "action": "block", "block_mode": "nxdomain",
        "priority": 10, "enabled": true
      },
      {
        "id": "rul_2", "pattern": "*.corp.example", "action": "server", "server_id": "srv_b",
        "priority": 5, "enabled": false
      }
    ],
    "settings": {
      "auto_apply_dns": true,
      "filter_aaaa": false,
      "rtt_interval_sec": 15,
      "cache_size": 5000,
      "min_ttl_sec": 30,
      "max_ttl_sec": 3600,
      "serve_stale": true,
      "stale_ttl_sec": 43200,
      "hedge_ms": 300,
      "query_timeout_ms": 4000,
      "start_with_windows": true
    },
    "network": {
      "listen_addr": "127.0.0.1:53",
      "fallback_addr": "127.0.0.1:5353",
      "listen_ipv6": true,
      "api_port": 19850
    },
    "auto_dns": {
      "desired": true,
      "active": true,
      "compatible": false,
      "reason": "Sistem DNS yönlendirmesi yalnızca 127.0.0.1:53 üzerinde kullanılabilir; etkin adres: 127.0.0.1:5353",
      "error": "Sistem DNS'i yönlendirilemedi: %TEMP%\\x.cmd",
      "applied_at": "2026-12-16T13:05:12.123456789Z",
      "applied_servers": ["127.0.0.1"],
      "adapter_names": ["Wi-Fi", "Ethernet"]
    },
    "startup": {
      "configured": true,
      "method": "task",
      "target": "%ProgramFiles%\\movradns\\movradns.exe",
      "can_manage": true
    },
    "cache": {
      "entries": 10, "max_entries": 5000, "hits": 11, "misses": 12, "stale_hits": 13, "sets": 14,
      "negative_sets": 15, "evictions": 16, "refreshes": 17, "pruned": 18
    },
    "metrics": {
      "queries": 1, "completed": 2, "errors": 3, "dropped": 4, "blocked": 5, "filtered": 6,
      "cache_hits": 7, "cache_misses": 8, "stale_hits": 9
    },
    "initialized": true
  })json");
}

TEST(StateDocumentTest, ServerRoles) {
  struct Case {
    const char* name;
    bool enabled;
    const char* health;
    bool is_best;
    // When false, in.best stays empty and is_best is not consulted.
    bool pool_has_best;
    const char* role;
  };
  // The rows fix the precedence. Being disabled outranks good health, and bad health outranks
  // being the best, so a server that is down stays "offline" even when the pool names it. Only an
  // enabled, healthy server is compared with the best one.
  const std::vector<Case> cases = {
      {"healthy and the best", true, "healthy", true, true, "active"},
      {"healthy, another is best", true, "healthy", false, true, "standby"},
      {"healthy, no best at all", true, "healthy", false, false, "standby"},
      {"disabled though healthy", false, "healthy", false, true, "disabled"},
      {"never checked", true, "unknown", false, true, "offline"},
      {"down", true, "down", false, true, "offline"},
      {"down but named best", true, "down", true, true, "offline"},
  };
  for (const Case& c : cases) {
    StateInputs in = BeforeStart();
    // The pool holds just the server under test, so it is servers[0] in the document; a different
    // best server exists only in in.best.
    in.pool = {Server("srv_x", "X", c.enabled, c.health)};
    if (c.pool_has_best) {
      in.best = c.is_best ? in.pool[0] : Server("srv_other", "Other", true, "healthy");
    }
    EXPECT_EQ(Doc(in)["servers"][0]["role"], c.role) << c.name;
  }
}

TEST(StateDocumentTest, AutoDNSCompatibility) {
  struct Case {
    const char* name;
    bool is_admin;
    bool data_dir_fallback;
    int enabled;
    std::string addr;
    bool fallback_used;
    bool compatible;
    std::string reason;
  };
  // Shared by two rows: an empty address and an address without a port both count as a listener
  // that is not ready.
  const std::string not_ready = "DNS dinleyicisi henüz hazır değil";
  const std::string only_53 =
      "Sistem DNS yönlendirmesi yalnızca 127.0.0.1:53 üzerinde kullanılabilir; etkin adres: ";
  const std::vector<Case> cases = {
      {"ready on 127.0.0.1:53", true, false, 1, "127.0.0.1:53", false, true, ""},
      {"data directory fallback wins over everything", false, true, 0, "", false, false,
       "Yedek veri dizini etkin olduğu için sistem DNS yönlendirmesi kullanılamaz. Normal veri "
       "dizini erişilebilir olduğunda yeniden başlatın"},
      {"not elevated", false, false, 0, "", false, false,
       "Sistem DNS'ini değiştirmek için MovraDNS'i yönetici olarak çalıştırın"},
      {"no enabled server", true, false, 0, "127.0.0.1:53", false, false,
       "Sistem DNS yönlendirmesi için önce en az bir etkin upstream sunucu ekleyin"},
      {"listener not started", true, false, 2, "", false, false, not_ready},
      {"address without a port", true, false, 1, "127.0.0.1", false, false, not_ready},
      {"fallback port", true, false, 1, "127.0.0.1:5353", true, false, only_53 + "127.0.0.1:5353"},
      {"port 53 reached as a fallback", true, false, 1, "127.0.0.1:53", true, false,
       only_53 + "127.0.0.1:53"},
      {"IPv6 loopback", true, false, 1, "[::1]:53", false, false, only_53 + "[::1]:53"},
      {"another loopback address", true, false, 1, "127.0.0.2:53", false, false,
       only_53 + "127.0.0.2:53"},
  };
  for (const Case& c : cases) {
    // Only the address and the fallback flag are set; the endpoints stay empty even in the row
    // that is compatible, so they play no part in the decision.
    dnsserver::RuntimeInfo rt;
    rt.effective_addr = c.addr;
    rt.fallback_used = c.fallback_used;
    const Compatibility got = autoDNSCompatibility(c.is_admin, c.data_dir_fallback, c.enabled, rt);
    EXPECT_EQ(got.compatible, c.compatible) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

// Before Init with everything else in order, the listener is what is missing.
TEST(StateDocumentTest, BeforeStartElevatedWithServerIsNotReady) {
  StateInputs in = BeforeStart();
  in.is_admin = true;
  // Fills the configuration but leaves the pool empty. Getting past the "no enabled server" reason
  // shows that the count comes from the configuration.
  in.config.servers = {Server("srv_a", "A", true, "healthy").config};
  const Json doc = Doc(in);
  EXPECT_EQ(doc["auto_dns"]["compatible"], false);
  EXPECT_EQ(doc["auto_dns"]["reason"], "DNS dinleyicisi henüz hazır değil");
  EXPECT_EQ(doc["runtime"]["endpoints"], nullptr);
}

TEST(StateDocumentTest, AutoDNSError) {
  struct Case {
    const char* name;
    std::string auto_err;
    std::optional<Error> read_error;
    std::optional<std::string> want;  // nullopt: no "error" member
  };
  // Carries a full path so that the row using it also checks masking, and the expected text shows
  // the prefix that is put before a read error.
  const Error unreadable(
      R"(open C:\Users\ayse\AppData\Local\MovraDNS\movradns.state.json: erişim reddedildi)");
  const std::vector<Case> cases = {
      {"nothing wrong", "", std::nullopt, std::nullopt},
      {"state file unreadable", "", unreadable,
       R"(Ağ durum dosyası okunamadı: open %LOCALAPPDATA%\MovraDNS\movradns.state.json: erişim reddedildi)"},
      {"an earlier error wins", "Sistem DNS'i yönlendirilemedi: netsh", unreadable,
       "Sistem DNS'i yönlendirilemedi: netsh"},
  };
  for (const Case& c : cases) {
    StateInputs in = BeforeStart();
    in.auto_err = c.auto_err;
    in.dns_state_error = c.read_error;
    // Taken by value on purpose: the document is a temporary that ends with this statement, and a
    // reference into it would dangle.
    const Json auto_dns = Doc(in)["auto_dns"];
    if (c.want) {
      // A missing member yields the empty default here, which differs from every expected text and
      // so fails the check.
      EXPECT_EQ(auto_dns.value("error", ""), *c.want) << c.name;
    } else {
      EXPECT_FALSE(auto_dns.contains("error")) << c.name;
    }
  }
}

// A saved listen address waits for the next start: the saved block shows it, the runtime the
// address still in use.
TEST(StateDocumentTest, NetworkPending) {
  StateInputs in = Running();
  // Running copied network_at_startup before this change, so the two blocks now differ. The
  // effective address comes from the runtime and therefore stays on 5353.
  in.config.network.listen_addr = "127.0.0.1:5300";
  const Json doc = Doc(in);
  EXPECT_EQ(doc["runtime"]["network_pending"], true);
  EXPECT_EQ(doc["network"]["listen_addr"], "127.0.0.1:5300");
  EXPECT_EQ(doc["runtime"]["effective_dns_addr"], "127.0.0.1:5353");

  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and the braced list could not be deduced.
  for (auto change : {+[](config::Network& n) { n.fallback_addr = "127.0.0.1:5354"; },
                      +[](config::Network& n) { n.listen_ipv6 = false; },
                      +[](config::Network& n) { n.api_port = 19851; }}) {
    // Starts from a new fixture on each pass, so a single changed member has to be enough to set
    // network_pending.
    StateInputs other = Running();
    change(other.config.network);
    EXPECT_EQ(Doc(other)["runtime"]["network_pending"], true) << Json(other.config.network);
  }
}

TEST(StateDocumentTest, DataDirectoryFallback) {
  StateInputs in = BeforeStart();
  // The directory is a real path that the snapshot masks, while the requested label and the labels
  // of the attempts are given in masked form.
  in.data_dir = DataDirFacts{
      R"(C:\Users\ayse\AppData\Local\Temp\MovraDNS-1a2b)",
      R"(%LOCALAPPDATA%\MovraDNS)",
      true,
      true,
      "veri dizini yazılabilir değil",
      {
          {"", R"(%LOCALAPPDATA%\MovraDNS)", "erişim reddedildi", false, false},
          {"", R"(%TEMP%\MovraDNS-1a2b)", "", true, true},
      },
  };
  const Json rt = Doc(in)["runtime"];
  EXPECT_EQ(rt["data_dir"], R"(%TEMP%\MovraDNS-1a2b)");
  EXPECT_EQ(rt["data_dir_primary"], R"(%LOCALAPPDATA%\MovraDNS)");
  EXPECT_EQ(rt["data_dir_fallback"], true);
  EXPECT_EQ(rt["data_dir_temporary"], true);
  EXPECT_EQ(rt["data_dir_reason"], "veri dizini yazılabilir değil");
  // Attempts keep their order, and each leaves out what does not apply: the failed one has no
  // selected or temporary member, the chosen one has no error.
  EXPECT_EQ(rt["data_dir_attempts"], Json::parse(R"([
    {"label": "%LOCALAPPDATA%\\MovraDNS", "error": "erişim reddedildi"},
    {"label": "%TEMP%\\MovraDNS-1a2b", "selected": true, "temporary": true}
  ])"));

  // The attempts are shown only for a fallback.
  in.data_dir.fallback = false;
  // The attempts are still in the input; clearing the flag alone must hide them.
  EXPECT_FALSE(Doc(in)["runtime"].contains("data_dir_attempts"));
}

// A configuration file kept untouched is reported beside its path, its paths masked; a file in
// use leaves the member out (the golden documents above have none).
TEST(StateDocumentTest, KeptConfigurationFile) {
  StateInputs in = BeforeStart();
  in.config_kept =
      R"(Yapılandırma dosyası yüklenemedi ve yedeklenemedi (config read: open C:\Users\ayse\AppData\Local\MovraDNS\movradns.config.json: erişim reddedildi).)";
  const Json rt = Doc(in)["runtime"];
  EXPECT_EQ(
      rt["config_error"],
      R"(Yapılandırma dosyası yüklenemedi ve yedeklenemedi (config read: open %LOCALAPPDATA%\MovraDNS\movradns.config.json: erişim reddedildi).)");
  // Iteration over ordered_json follows insertion order, so keys records the order in which the
  // members were written.
  std::vector<std::string> keys;
  for (const auto& [key, value] : rt.items()) {
    keys.push_back(key);
  }
  const auto at = std::find(keys.begin(), keys.end(), "config_error");
  ASSERT_NE(at, keys.end());
  // The position matters as well as the presence: the error has to follow directly after the path
  // it concerns.
  EXPECT_EQ(*(at - 1), "config_path");

  in.config_kept.clear();
  EXPECT_FALSE(Doc(in)["runtime"].contains("config_error"));
}

TEST(StateDocumentTest, StartTargetIsTheRunningCopyUntilInstalled) {
  StateInputs in = BeforeStart();
  in.exe_path = R"(C:\Users\ayse\Downloads\MovraDNS.exe)";
  // The installed location is known here although nothing is installed yet, so a filled path alone
  // must not change the start target.
  in.install_paths.exe_path = kExe;
  in.start_err = R"(schtasks: C:\Users\ayse\Downloads\MovraDNS.exe erişilemedi)";
  Json doc = Doc(in);
  EXPECT_EQ(doc["startup"]["target"], R"(%USERPROFILE%\Downloads\MovraDNS.exe)");
  EXPECT_EQ(doc["startup"]["error"],
            R"(schtasks: %USERPROFILE%\Downloads\MovraDNS.exe erişilemedi)");
  EXPECT_EQ(doc["runtime"]["running_installed"], false);

  // Installing moves the start target to the installed copy, but running_installed stays false
  // because the process still runs from Downloads.
  in.installed = true;
  doc = Doc(in);
  EXPECT_EQ(doc["startup"]["target"], R"(%ProgramFiles%\MovraDNS\MovraDNS.exe)");
  EXPECT_EQ(doc["runtime"]["running_installed"], false);
}

TEST(StateDocumentTest, ZeroTimesAreAbsent) {
  StateInputs in = Running();
  // Reverses Running, where applied_at is present and restored_at missing, so each time is shown
  // or omitted on its own account.
  in.dns_state.AppliedAt = ZeroTime();
  in.dns_state.RestoredAt = At("2026-12-16T14:00:00.25Z");
  // Changes only the pool's copy, which is the one the servers list is built from.
  in.pool[0].status.last_checked_at = ZeroTime();
  const Json doc = Doc(in);
  EXPECT_FALSE(doc["auto_dns"].contains("applied_at"));
  EXPECT_EQ(doc["auto_dns"]["restored_at"], "2026-12-16T14:00:00.25Z");
  EXPECT_FALSE(doc["servers"][0].contains("last_checked_at"));
}

}  // namespace
}  // namespace movra::app
