/*
 * Exercises both ways of treating a configuration: repairing it with warnings (sanitizeSettings,
 * Sanitize) and refusing it with the first error (NormalizeSettings, NormalizeNetwork,
 * SanitizeServer and the loopback address check). The single checks run from tables of cases, with
 * a trace that identifies the failing row. Sanitize is tested on Defaults() with some parts
 * replaced, so the expected warnings hold only while the defaults themselves raise none. Warnings
 * and errors are compared as Turkish text, so rewording a message means changing it here as well.
 */
#include "config/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/internal.h"
#include "config/test_matchers.h"

namespace movra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Gives an empty string when n is zero or negative. Used with letters of two bytes in UTF-8, so
// that a length limit counted in bytes would fail the tests.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.append(s);
  }
  return out;
}

// An enabled entry that passes the checks without a bootstrap list, because its address is an IP.
// Tests about ids and names can then vary those alone.
ServerConfig Udp(std::string id, std::string name, std::string address = "9.9.9.9") {
  return {std::move(id), std::move(name), "udp", std::move(address), {}, true};
}

TEST(SanitizeSettingsTest, ClampsInOrderWithOneWarningPerChange) {
  struct Case {
    const char* name;
    // Applied to DefaultSettings() to make the input.
    std::function<void(Settings&)> change;
    std::function<void(Settings&)> want;  // applied to the input to give the expected result
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"in range", [](Settings&) {}, [](Settings&) {}, {}},
      {"bounds are inside",
       [](Settings& s) {
         // Each value sits exactly on a limit and must come through without a warning.
         s.rtt_interval_sec = 3;
         s.cache_size = 200000;
         s.min_ttl_sec = 0;
         s.max_ttl_sec = 604800;
         s.stale_ttl_sec = 60;
       },
       [](Settings&) {},
       {}},
      {"each below",
       [](Settings& s) {
         s.rtt_interval_sec = 0;
         s.cache_size = 99;
         s.min_ttl_sec = -1;
         s.max_ttl_sec = 0;
         s.stale_ttl_sec = 59;
         s.query_timeout_ms = -5;
         s.hedge_ms = 1;
       },
       [](Settings& s) {
         // The repaired values also satisfy the two cross checks, max 1 against min 0 and hedge 50
         // against timeout 500, so there are exactly seven warnings, one for each clamp.
         s.rtt_interval_sec = 3;
         s.cache_size = 100;
         s.min_ttl_sec = 0;
         s.max_ttl_sec = 1;
         s.stale_ttl_sec = 60;
         s.query_timeout_ms = 500;
         s.hedge_ms = 50;
       },
       {"rtt_interval_sec=0 çok küçük, 3 yapıldı", "cache_size=99 çok küçük, 100 yapıldı",
        "min_ttl_sec=-1 çok küçük, 0 yapıldı", "max_ttl_sec=0 çok küçük, 1 yapıldı",
        "stale_ttl_sec=59 çok küçük, 60 yapıldı", "query_timeout_ms=-5 çok küçük, 500 yapıldı",
        "hedge_ms=1 çok küçük, 50 yapıldı"}},
      {"each above",
       [](Settings& s) {
         s.rtt_interval_sec = 3601;
         s.cache_size = 999999;
         s.min_ttl_sec = 86401;
         // Too large for 32 bits, so the row also shows that the value is held and printed at full
         // width.
         s.max_ttl_sec = 9000000000;
         s.stale_ttl_sec = 604801;
         s.query_timeout_ms = 15001;
         s.hedge_ms = 5001;
       },
       [](Settings& s) {
         s.rtt_interval_sec = 3600;
         s.cache_size = 200000;
         s.min_ttl_sec = 86400;
         s.max_ttl_sec = 604800;
         s.stale_ttl_sec = 604800;
         s.query_timeout_ms = 15000;
         s.hedge_ms = 5000;
       },
       {"rtt_interval_sec=3601 çok büyük, 3600 yapıldı",
        "cache_size=999999 çok büyük, 200000 yapıldı", "min_ttl_sec=86401 çok büyük, 86400 yapıldı",
        "max_ttl_sec=9000000000 çok büyük, 604800 yapıldı",
        "stale_ttl_sec=604801 çok büyük, 604800 yapıldı",
        "query_timeout_ms=15001 çok büyük, 15000 yapıldı",
        "hedge_ms=5001 çok büyük, 5000 yapıldı"}},
      {"max below min is raised",
       [](Settings& s) {
         // Both values are within their own ranges and only their relation is wrong, so the sole
         // warning is the one about raising max.
         s.min_ttl_sec = 7200;
         s.max_ttl_sec = 3600;
       },
       [](Settings& s) { s.max_ttl_sec = 7200; },
       {"max_ttl_sec < min_ttl_sec, max_ttl_sec yükseltildi"}},
      {"min clamped first, then max raised to it",
       [](Settings& s) { s.min_ttl_sec = 100000; },
       [](Settings& s) {
         // 100000 is clamped to 86400 first, and the default max, being lower, is then raised to
         // that figure. Comparing before clamping would have raised max to 100000.
         s.min_ttl_sec = 86400;
         s.max_ttl_sec = 86400;
       },
       {"min_ttl_sec=100000 çok büyük, 86400 yapıldı",
        "max_ttl_sec < min_ttl_sec, max_ttl_sec yükseltildi"}},
      {"hedge not below timeout is lowered silently",
       [](Settings& s) {
         // Both values are in range, but 5000 is not below 4000, so the hedge becomes 4000 - 50 =
         // 3950 with no warning.
         s.hedge_ms = 5000;
         s.query_timeout_ms = 4000;
       },
       [](Settings& s) { s.hedge_ms = 3950; },
       {}},
      {"hedge equal to timeout",
       [](Settings& s) {
         // Equality counts as too high: 500 - 50 = 450.
         s.hedge_ms = 500;
         s.query_timeout_ms = 500;
       },
       [](Settings& s) { s.hedge_ms = 450; },
       {}},
      {"booleans untouched",
       [](Settings& s) {
         s.serve_stale = false;
         s.auto_apply_dns = true;
       },
       [](Settings&) {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = DefaultSettings();
    c.change(s);
    // Copied after the change, so want starts as the exact input and a row lists just the fields
    // that the repair should alter. A field touched by mistake fails the comparison below.
    Settings want = s;
    c.want(want);
    // This call repairs s in place, so it has to come before the comparison with want.
    EXPECT_EQ(sanitizeSettings(s), c.warnings);
    EXPECT_EQ(s, want);
  }
}

TEST(NormalizeSettingsTest, FirstFailedCheckInOrder) {
  struct Case {
    std::function<void(Settings&)> change;
    const char* error;  // nullptr: accepted unchanged
  };
  const std::vector<Case> cases = {
      {[](Settings&) {}, nullptr},
      {[](Settings& s) {
         // Every value is at an end of its range, and the cross checks still hold: max 1 is not
         // below min 0, and hedge 5000 is below 15000.
         s.rtt_interval_sec = 3600;
         s.cache_size = 100;
         s.min_ttl_sec = 0;
         s.max_ttl_sec = 1;
         s.stale_ttl_sec = 604800;
         s.query_timeout_ms = 15000;
         s.hedge_ms = 5000;
       },
       nullptr},
      {[](Settings& s) { s.rtt_interval_sec = 2; },
       "RTT kontrol sıklığı 3-3600 saniye aralığında olmalıdır"},
      {[](Settings& s) { s.cache_size = 200001; },
       "önbellek boyutu 100-200000 kayıt aralığında olmalıdır"},
      {[](Settings& s) { s.min_ttl_sec = -1; }, "minimum TTL 0-86400 saniye aralığında olmalıdır"},
      {[](Settings& s) { s.max_ttl_sec = 0; }, "maksimum TTL 1-604800 saniye aralığında olmalıdır"},
      {[](Settings& s) {
         // Each value passes its own range check, so only the comparison of the two can refuse
         // them.
         s.min_ttl_sec = 7200;
         s.max_ttl_sec = 3600;
       },
       "maksimum TTL, minimum TTL'den küçük olamaz"},
      {[](Settings& s) { s.stale_ttl_sec = 59; },
       "bayat kayıt ömrü 60-604800 saniye aralığında olmalıdır"},
      {[](Settings& s) { s.query_timeout_ms = 15001; },
       "sorgu zaman aşımı 500-15000 ms aralığında olmalıdır"},
      {[](Settings& s) { s.hedge_ms = 49; }, "hedge eşiği 50-5000 ms aralığında olmalıdır"},
      {[](Settings& s) {
         // The pair that sanitizeSettings would quietly lower to 3950 is refused here.
         s.hedge_ms = 5000;
         s.query_timeout_ms = 4000;
       },
       "hedge eşiği sorgu zaman aşımından küçük olmalıdır"},
      {[](Settings& s) {
         // Equal values are refused too: the hedge must be strictly below the timeout.
         s.hedge_ms = 4000;
         s.query_timeout_ms = 4000;
       },
       "hedge eşiği sorgu zaman aşımından küçük olmalıdır"},
      // Several failures: the first in the order of the checks is reported.
      {[](Settings& s) {
         // The cache size is checked second, ahead of the stale lifetime and the hedge, whatever
         // order the fields are set in.
         s.hedge_ms = 1;
         s.cache_size = 1;
         s.stale_ttl_sec = 1;
       },
       "önbellek boyutu 100-200000 kayıt aralığında olmalıdır"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The rows have no names, so the index identifies a failing one.
    SCOPED_TRACE(i);
    Settings s = DefaultSettings();
    cases[i].change(s);
    const Result<Settings> got = NormalizeSettings(s);
    if (cases[i].error == nullptr) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      // Accepting must not alter anything, so the result is compared with the whole input.
      EXPECT_EQ(*got, s);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), cases[i].error);
    }
  }
}

TEST(LoopbackEndpointTest, CanonicalLoopbackHostPort) {
  constexpr std::string_view kLoopbackOnly =
      "yalnızca loopback adresine bağlanabilir (127.0.0.1 veya [::1])";
  struct Case {
    std::string_view in;
    std::string_view want;  // result or error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"localhost:53", "127.0.0.1:53", true},
      {" LocalHost:0053 ", "127.0.0.1:53", true},
      {"127.1.2.3:8053", "127.1.2.3:8053", true},
      {"[::1]:5353", "[::1]:5353", true},
      {"[0:0:0:0:0:0:0:1]:65535", "[::1]:65535", true},
      {"[::ffff:127.0.0.1]:53", "127.0.0.1:53", true},
      {"", "127.0.0.1:5353", true},
      {" \t ", "127.0.0.1:5353", true},
      {"0.0.0.0:53", kLoopbackOnly, false},
      {":53", kLoopbackOnly, false},
      {"192.168.1.10:53", kLoopbackOnly, false},
      {"router.local:53", kLoopbackOnly, false},
      {"[::]:53", kLoopbackOnly, false},
      {"127.0.0.1", R"(host:port biçiminde olmalı ("127.0.0.1"))", false},
      {"::1:53", R"(host:port biçiminde olmalı ("::1:53"))", false},
      {"127.0.0.1:0", R"(geçersiz port ("0"))", false},
      {"127.0.0.1:65536", R"(geçersiz port ("65536"))", false},
      {"127.0.0.1:dns", R"(geçersiz port ("dns"))", false},
      {"127.0.0.1:", R"(geçersiz port (""))", false},
      {"127.0.0.1:+53", R"(geçersiz port ("+53"))", false},
      // The port is checked before the host.
      {"8.8.8.8:0", R"(geçersiz port ("0"))", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<std::string> got = normalizeLoopbackEndpoint(c.in, "127.0.0.1:5353");
    // The assertion can fail in either direction, so the message picks the value or the error,
    // whichever the result holds.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Text());
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want);
  }
}

TEST(NormalizeNetworkTest, AddressesNormalisedOrFirstError) {
  // The blank fallback takes its own default port 5353, not 53, or it would clash with the listen
  // address. 1024 is the lowest port accepted.
  const Result<Network> ok = NormalizeNetwork("localhost:53", " ", false, 1024);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, (Network{"127.0.0.1:53", "127.0.0.1:5353", false, 1024}));
  // With both addresses empty the two defaults differ, so the pair is valid. 65535 is the highest
  // port accepted.
  EXPECT_EQ(NormalizeNetwork("", "", true, 65535).value(),
            (Network{"127.0.0.1:53", "127.0.0.1:5353", true, 65535}));

  struct Case {
    std::string_view listen;
    std::string_view fallback;
    int64_t port;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:53", "[::1]:53", 19850,
       "dinleme adresi: yalnızca loopback adresine bağlanabilir (127.0.0.1 veya [::1])"},
      {"127.0.0.1:53", "127.0.0.1", 19850,
       R"(yedek dinleme adresi: host:port biçiminde olmalı ("127.0.0.1"))"},
      {"localhost:53", "127.0.0.1:053", 19850, "birincil ve yedek dinleme adresleri aynı olamaz"},
      {"", "127.0.0.1:53", 19850, "birincil ve yedek dinleme adresleri aynı olamaz"},
      {"127.0.0.1:53", "127.0.0.1:5353", 1023, "arayüz portu 1024-65535 aralığında olmalıdır"},
      {"127.0.0.1:53", "127.0.0.1:5353", 65536, "arayüz portu 1024-65535 aralığında olmalıdır"},
      // Address errors come before the port check.
      {"127.0.0.1:53", "bad", 1, R"(yedek dinleme adresi: host:port biçiminde olmalı ("bad"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Result<Network> got = NormalizeNetwork(c.listen, c.fallback, true, c.port);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // The wrapped address error stays reachable.
  const Result<Network> wrapped = NormalizeNetwork("1.2.3.4:53", "", true, 19850);
  ASSERT_FALSE(wrapped.has_value());
  // The outer error carries the "dinleme adresi: " prefix, while its cause is the message of the
  // address check alone.
  ASSERT_NE(wrapped.error().Cause(), nullptr);
  EXPECT_EQ(wrapped.error().Cause()->Text(),
            "yalnızca loopback adresine bağlanabilir (127.0.0.1 veya [::1])");
}

TEST(SanitizeServerTest, NormalisedEntryOrFirstError) {
  struct Case {
    ServerConfig in;
    ServerConfig want;  // when error is empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {{" srv_1 ", "  Quad9  ", " UDP ", " 9.9.9.9 ", {"9.9.9.9"}, true},
       {"srv_1", "Quad9", "udp", "9.9.9.9:53", {"9.9.9.9"}, true},
       ""},
      {{"srv_2", "Ayşe", "DoT", "tls://DNS.Quad9.NET/", {"9.9.9.9, 149.112.112.112"}, false},
       {"srv_2", "Ayşe", "dot", "dns.quad9.net:853", {"9.9.9.9", "149.112.112.112"}, false},
       ""},
      {{"srv_3", "CF", "doh", "HTTPS://Cloudflare-DNS.com/dns-query", {"1.1.1.1"}, true},
       {"srv_3", "CF", "doh", "https://cloudflare-dns.com/dns-query", {"1.1.1.1"}, true},
       ""},
      {{"srv_4", Repeat("ş", 80), "udp", "1.1.1.1", {}, true},
       {"srv_4", Repeat("ş", 80), "udp", "1.1.1.1:53", {}, true},
       ""},
      {{"srv_5", " \t", "udp", "1.1.1.1", {}, true}, {}, "sunucu adı boş olamaz"},
      {{"srv_5", Repeat("ş", 81), "udp", "1.1.1.1", {}, true},
       {},
       "sunucu adı en fazla 80 karakter olabilir"},
      {{"srv_5", "X", " TCP ", "1.1.1.1", {}, true},
       {},
       R"(desteklenmeyen protokol "tcp" (doh, dot veya udp))"},
      {{"srv_5", "X", "", "1.1.1.1", {}, true},
       {},
       R"(desteklenmeyen protokol "" (doh, dot veya udp))"},
      // Checks run in order: name, protocol, bootstrap, address.
      {{"srv_5", "", "tcp", "", {"x"}, true}, {}, "sunucu adı boş olamaz"},
      {{"srv_5", "X", "udp", "", {"1.2.3"}, true}, {}, R"(bootstrap IP geçersiz: "1.2.3")"},
      {{"srv_5", "X", "udp", "  ", {}, true}, {}, "sunucu adresi boş olamaz"},
      {{"srv_5", "X", "doh", "https://dns.example", {"1.1.1.1"}, true},
       {},
       "DoH adresinde yol eksik (örn. /dns-query)"},
      {{"srv_5", "X", "dot", "dns.example", {}, true},
       {},
       "alan adına bağlanmak için en az bir bootstrap IP gerekli (döngüsüz çözümleme)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.name + " / " + c.in.address);
    const Result<ServerConfig> got = SanitizeServer(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      // Compares the whole entry, so enabled and the id are checked along with the address.
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }

  // Kept out of the table because a generated id has no fixed value to compare with, only a form.
  for (const char* blank : {"", "  "}) {
    ServerConfig s = Udp(blank, "X");
    EXPECT_THAT(SanitizeServer(s).value().id, IsNewID("srv"));
  }
}

TEST(SanitizeTest, DropsBadServersAndKeepsTheOrderOfTheRest) {
  Config c = Defaults();
  // A wrong version to start with, so that the check for 1 below proves it is set.
  c.version = 0;
  // One entry for each outcome: a name that clashes only when case is ignored, an unsupported
  // protocol, a repeated id, a blank id and a blank address.
  c.servers = {
      Udp("srv_a", "DNS"),
      Udp("srv_b", "Second", "1.1.1.1"),
      Udp("srv_c", "dns", "8.8.8.8"),
      {"srv_d", "Bad", "tcp", "1.1.1.1", {}, true},  // index 3
      Udp("srv_a", "Same ID", "8.8.4.4"),
      Udp("  ", "Blank ID", "9.9.9.10"),
      Udp("srv_e", "No address", " "),
  };
  const std::vector<std::string> warnings = Sanitize(c);
  // The list is exact, so it also shows that replacing the ids of "Same ID" and "Blank ID" raises
  // no warning. The indexes 3 and 6 refer to the input list, and the renaming comes last because
  // names are handled after all servers have been checked.
  EXPECT_THAT(
      warnings,
      ElementsAre(
          R"x(servers[3] ("Bad") atlandı: desteklenmeyen protokol "tcp" (doh, dot veya udp))x",
          R"x(servers[6] ("No address") atlandı: sunucu adresi boş olamaz)x",
          R"x(sunucu adı tekilleştirildi: "dns" -> "dns (2)")x"));
  EXPECT_EQ(c.version, 1);
  // Stops the test here on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(c.servers.size(), 5u);
  EXPECT_EQ(c.servers[0].name, "DNS");
  EXPECT_EQ(c.servers[1].name, "Second");
  EXPECT_EQ(c.servers[2].name, "dns (2)");
  EXPECT_EQ(c.servers[3].name, "Same ID");
  EXPECT_EQ(c.servers[4].name, "Blank ID");
  EXPECT_EQ(c.servers[0].id, "srv_a");
  // Being renamed does not cost an entry its id.
  EXPECT_EQ(c.servers[2].id, "srv_c");
  // Index 3 here was index 4 in the input, because "Bad" was dropped before it.
  EXPECT_THAT(c.servers[3].id, IsNewID("srv"));
  EXPECT_THAT(c.servers[4].id, IsNewID("srv"));
  // The second new id is made after the first and must not repeat it.
  EXPECT_NE(c.servers[3].id, c.servers[4].id);
}

TEST(SanitizeTest, DroppedEntryDoesNotReserveItsID) {
  Config c = Defaults();
  // The entry to be dropped comes first. If its id were recorded before it was checked, the good
  // one would lose "srv_a".
  c.servers = {{"srv_a", "Bad", "tcp", "1.1.1.1", {}, true}, Udp("srv_a", "Good")};
  // The one warning is for the dropped entry.
  EXPECT_EQ(Sanitize(c).size(), 1u);
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].id, "srv_a");
}

TEST(SanitizeTest, NumberedNamesSkipTakenOnes) {
  Config c = Defaults();
  // The third entry finds "ağ (2)" taken through the second one's "AĞ (2)" and gets 3. The fourth
  // then finds 2 and 3 taken and gets 4. Each keeps its own spelling in front of the number.
  c.servers = {Udp("1", "Ağ"), Udp("2", "AĞ (2)"), Udp("3", "ağ"), Udp("4", "AĞ")};
  EXPECT_THAT(Sanitize(c), ElementsAre(R"x(sunucu adı tekilleştirildi: "ağ" -> "ağ (3)")x",
                                       R"x(sunucu adı tekilleştirildi: "AĞ" -> "AĞ (4)")x"));
  EXPECT_EQ(c.servers[2].name, "ağ (3)");
  EXPECT_EQ(c.servers[3].name, "AĞ (4)");
}

TEST(SanitizeTest, NumberedNameStaysWithinTheLengthLimit) {
  // A numbered copy of an 80-character name would be refused at the next load; its name is
  // shortened so the entry survives.
  const std::string long_name = Repeat("ö", 78) + " x";
  Config c = Defaults();
  c.servers = {Udp("1", long_name), Udp("2", long_name)};
  // The name has 78 + 2 = 80 runes and " (2)" needs 4, so 76 remain for the base: the last two
  // "ö", the blank and the "x" are cut.
  const std::string renamed = Repeat("ö", 76) + " (2)";
  EXPECT_THAT(Sanitize(c), ElementsAre("sunucu adı tekilleştirildi: \"" + long_name + "\" -> \"" +
                                       renamed + "\""));
  EXPECT_EQ(c.servers[1].name, renamed);
  // Repairing the result again must change nothing and warn of nothing, so a saved configuration
  // loads as it was written.
  Config again = c;
  EXPECT_THAT(Sanitize(again), IsEmpty());
  EXPECT_EQ(again, c);
}

TEST(SanitizeTest, NetworkNormalisedOrReplacedByDefaults) {
  Config c = Defaults();
  // Valid but not canonical: the addresses are rewritten without a warning, while the switch and
  // the port stay.
  c.network = {"localhost:53", "[::1]:05353", false, 20000};
  EXPECT_THAT(Sanitize(c), IsEmpty());
  EXPECT_EQ(c.network, (Network{"127.0.0.1:53", "[::1]:5353", false, 20000}));

  // Equal addresses: all four fields go back to the defaults.
  c.network = {"127.0.0.1:53", "localhost:53", false, 20000};
  EXPECT_THAT(Sanitize(c), ElementsAre("ağ ayarları geçersiz, varsayılanlara dönüldü: birincil "
                                       "ve yedek dinleme adresleri aynı olamaz"));
  EXPECT_EQ(c.network, DefaultNetwork());

  // Only the port is bad, yet the whole block is expected to return to the defaults.
  c.network = {"127.0.0.1:53", "127.0.0.1:5353", true, 80};
  EXPECT_THAT(Sanitize(c), ElementsAre(StartsWith("ağ ayarları geçersiz, varsayılanlara dönüldü: "
                                                  "arayüz portu")));
  EXPECT_EQ(c.network, DefaultNetwork());
}

TEST(SanitizeTest, WarningsInTheOrderTheyArise) {
  Config c = Defaults();
  // The bad entry is last in the list, yet its warning comes first, because every server is
  // checked before the clash of "A" and "a" is looked at. Settings and then the network follow.
  c.servers = {Udp("1", "A"), Udp("2", "a"), {"3", "", "udp", "1.1.1.1", {}, true}};
  c.settings.hedge_ms = 10;
  c.network.api_port = 0;
  EXPECT_THAT(Sanitize(c),
              ElementsAre(R"x(servers[2] ("") atlandı: sunucu adı boş olamaz)x",
                          R"x(sunucu adı tekilleştirildi: "a" -> "a (2)")x",
                          "hedge_ms=10 çok küçük, 50 yapıldı",
                          StartsWith("ağ ayarları geçersiz, varsayılanlara dönüldü: ")));
}

}  // namespace
}  // namespace movra::config
