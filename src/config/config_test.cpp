/*
 * Checks the configuration model and its life on disk: defaults, IDs, member lookup, loading,
 * saving, setting a damaged file aside and clearing leftover temporary files. The model tests work
 * on values in memory, while the file tests share a fixture that gives them a temporary directory.
 * A typical load test sends JSON text through LoadText and compares the config, warnings and error
 * of the result. Save tests go the other way and compare bytes or reload them. Names, clock,
 * random source and rename step are passed in where an outcome would otherwise vary between runs.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/internal.h"
#include "config/test_matchers.h"
#include "config/validate.h"
#include "platform/files.h"
#include "platform/path.h"
#include "testutil/temp_dir.h"

namespace movra::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Setup files are written with the pattern ".w-*.tmp", which differs from the prefix Save uses, so
// a leftover from the setup could not pass for one of Save's own temporary files in the cleanup
// tests.
class ConfigFileTest : public testutil::TempDirTest {
 protected:
  // Writes data as the configuration file and loads it.
  LoadResult LoadText(const std::string& data) {
    const std::string p = In("movradns.config.json");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // helper has to return a LoadResult.
    EXPECT_TRUE(files::WriteAtomic(p, data, ".w-*.tmp").has_value());
    return Load(p);
  }
};

// The literal values are repeated here on purpose of comparison: changing a default has to be
// matched by a change in this test. Empty servers and rules mean a fresh configuration names no
// resolver.
TEST(ConfigModelTest, DefaultsHoldNothingBuiltIn) {
  const Config c = Defaults();
  EXPECT_EQ(c.version, 1);
  EXPECT_THAT(c.servers, IsEmpty());
  EXPECT_THAT(c.rules, IsEmpty());
  const Settings& s = c.settings;
  EXPECT_FALSE(s.auto_apply_dns);
  EXPECT_FALSE(s.filter_aaaa);
  EXPECT_EQ(s.rtt_interval_sec, 15);
  EXPECT_EQ(s.cache_size, 5000);
  EXPECT_EQ(s.min_ttl_sec, 30);
  EXPECT_EQ(s.max_ttl_sec, 3600);
  EXPECT_TRUE(s.serve_stale);
  EXPECT_EQ(s.stale_ttl_sec, 43200);
  EXPECT_EQ(s.hedge_ms, 300);
  EXPECT_EQ(s.query_timeout_ms, 4000);
  EXPECT_FALSE(s.start_with_windows);
  EXPECT_EQ(c.network.listen_addr, "127.0.0.1:53");
  EXPECT_EQ(c.network.fallback_addr, "127.0.0.1:5353");
  EXPECT_TRUE(c.network.listen_ipv6);
  EXPECT_EQ(c.network.api_port, 19850);
  // The defaults pass their own checks unchanged.
  EXPECT_EQ(NormalizeSettings(s).value(), s);
  // Sanitize works in place, so it gets a copy. No warnings and an equal copy are two separate
  // conditions, since a repair could also happen without a warning.
  Config copy = c;
  EXPECT_THAT(Sanitize(copy), IsEmpty());
  EXPECT_EQ(copy, c);
}

TEST(ConfigModelTest, TextTypesAcceptOnlyExactLowerCaseValues) {
  for (const char* p : {"doh", "dot", "udp"}) {
    EXPECT_TRUE(Protocol(p).Valid()) << p;
  }
  // No trimming and no case folding take place: " udp" fails for its leading space and "DoH" for
  // its capitals. Empty text is invalid as well.
  for (const char* p : {"DoH", "tcp", "", " udp"}) {
    EXPECT_FALSE(Protocol(p).Valid()) << p;
  }
  for (const char* a : {"auto", "server", "block"}) {
    EXPECT_TRUE(RuleAction(a).Valid()) << a;
  }
  for (const char* a : {"Block", "allow", ""}) {
    EXPECT_FALSE(RuleAction(a).Valid()) << a;
  }
  // Compared with plain text either way round.
  const ServerConfig s{"id", "n", "doh", "a", {}, true};
  // Both operand orders and the unequal case are checked, so callers can compare a Protocol with a
  // literal without calling str().
  EXPECT_TRUE(s.protocol == "doh" && "doh" == s.protocol && s.protocol != "dot");
  EXPECT_EQ(s.protocol.str(), "doh");
}

TEST(ConfigModelTest, CloneCopiesBootstrapLists) {
  Config c = Defaults();
  c.servers.push_back({"srv_1", "A", "udp", "1.1.1.1:53", {"1.1.1.1"}, true});
  Config copy = Clone(c);
  copy.servers[0].bootstrap.push_back("8.8.8.8");
  // The overload for a single server is a separate function, so it gets its own change: emptying
  // the list.
  ServerConfig one = Clone(c.servers[0]);
  one.bootstrap.clear();
  EXPECT_THAT(c.servers[0].bootstrap, ElementsAre("1.1.1.1"));
}

// Expected paths are built with path::Join instead of a written separator, so the test fits the
// path style of the platform it runs on.
TEST(ConfigModelTest, PathsInDataDirectory) {
  const std::string dir = path::Join("data", "MovraDNS");
  EXPECT_EQ(ConfigPath(dir), path::Join(dir, "movradns.config.json"));
  EXPECT_EQ(StatePath(dir), path::Join(dir, "movradns.state.json"));
  EXPECT_EQ(LogPath(dir), path::Join(dir, "movradns.log"));
}

TEST(NewIDTest, PrefixAndTwelveHexDigits) {
  const std::string a = NewID("rule");
  const std::string b = NewID("rule");
  EXPECT_THAT(a, IsNewID("rule"));
  EXPECT_THAT(NewID("srv"), IsNewID("srv"));
  // Twelve hex digits give 48 bits, about 281 million million values, so two random IDs that
  // happen to be equal are not a practical cause of failure here.
  EXPECT_NE(a, b);
}

// newIDFrom takes its random source and its time as arguments, which makes both outcomes
// repeatable: hex of the bytes when the source succeeds, hex of the clock when it fails.
TEST(NewIDTest, BytesInOrderAndClockWhenRandomFails) {
  // Fills exactly six bytes, so the span handed in must have room for six. The leading 0x00 and
  // 0x01 show whether each byte is padded to two digits: they must appear as "0001".
  const auto fixed = [](std::span<uint8_t> out) -> Status {
    const std::array<uint8_t, 6> bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x10};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return Ok();
  };
  const auto failing = [](std::span<uint8_t>) -> Status { return Fail("no entropy"); };
  // The cast to the system clock's own tick can drop the last digits where that tick is coarser
  // than a nanosecond. This is why the expected text below is computed from t and not from the
  // constant.
  const std::chrono::system_clock::time_point t{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(0x17f0a1b2c3d4e5f6))};
  EXPECT_EQ(newIDFrom("srv", fixed, t), "srv_0001abcdef10");
  const std::string expected_nanos = Sprintf(
      "%x", std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  EXPECT_EQ(newIDFrom("rule", failing, t), "rule_" + expected_nanos);
  // The constant ends in 5f6, which is 1526. Rounding down to whole microseconds takes away at
  // most 999, so the thirteen digits up to "e" stay the same with nanosecond, 100-nanosecond and
  // microsecond clocks.
  EXPECT_THAT(newIDFrom("rule", failing, t), StartsWith("rule_17f0a1b2c3d4e"));
}

TEST(LookupFieldTest, ExactNameWinsElseFirstCaseInsensitiveMatch) {
  // ordered_json keeps the members in document order, and that order decides which of several
  // case-insensitive matches counts as the first.
  const auto doc = nlohmann::ordered_json::parse(R"({"Servers": 1, "servers": 2, "SETTINGS": 3})");
  struct Case {
    const char* key;
    int want;  // 0: not found
  };
  // "servers" gives 2 although "Servers" stands earlier, because an exact name wins. "SERVERS" has
  // no exact match and takes the first folded one, 1. "server" shows that a mere prefix does not
  // match.
  for (const Case& c : std::vector<Case>{
           {"servers", 2}, {"SERVERS", 1}, {"settings", 3}, {"rules", 0}, {"server", 0}}) {
    const nlohmann::ordered_json* got = lookupField(doc, c.key);
    if (c.want == 0) {
      EXPECT_EQ(got, nullptr) << c.key;
    } else {
      // ASSERT stops here on a null pointer, which the next line would dereference.
      ASSERT_NE(got, nullptr) << c.key;
      EXPECT_EQ(got->get<int>(), c.want) << c.key;
    }
  }
}

// A first start has no file yet, so not-found is treated as a normal state: no error, no warning,
// just the defaults.
TEST_F(ConfigFileTest, MissingFileGivesDefaultsWithoutError) {
  const LoadResult r = Load(In("movradns.config.json"));
  EXPECT_FALSE(r.error.has_value());
  EXPECT_THAT(r.warnings, IsEmpty());
  EXPECT_EQ(r.config, Defaults());
  EXPECT_THAT(List(dir_), IsEmpty());  // loading never creates the file
}

TEST_F(ConfigFileTest, UndecodableFilesGiveDefaultsAndTheSectionError) {
  // Every other section is valid, so the defaults show that the whole file was discarded.
  const std::string valid_rest =
      R"("settings": {"cache_size": 777}, "network": {"api_port": 20000})";
  // The cache size 777 and port 20000 in valid_rest differ from the defaults 5000 and 19850, so
  // either one would be noticed if it reached the result.
  struct Case {
    std::string data;
    std::string error;  // exact text, or the start of it when it ends with "…"
  };
  // The network case is the strictest: settings are read before network, so 777 is already in
  // Load's working copy when the listen_addr error appears, and must still not be returned. In the
  // nesting case the outer object is level 1 and the arrays start at byte 13, so the 64th array,
  // at byte 76, is level 65 and the first one too deep.
  const std::vector<Case> cases = {
      {"", "config parse: parse error at line 1, column 1: …"},
      {"  \n", "config parse: parse error at line 2, column 1: …"},
      {"[]", "config parse: json: cannot unmarshal array into config of type object"},
      {R"("text")", "config parse: json: cannot unmarshal string into config of type object"},
      {R"({"servers": []} x)", "config parse: parse error …"},
      {R"({"version": "1", )" + valid_rest + "}",
       "config parse (version): json: cannot unmarshal string into version of type integer"},
      {R"({"version": 1.5})",
       "config parse (version): json: cannot unmarshal number 1.5 into version of type integer"},
      {R"({"servers": "none", )" + valid_rest + "}",
       "config parse (servers): json: cannot unmarshal string into servers of type array"},
      {R"({"servers": {}})",
       "config parse (servers): json: cannot unmarshal object into servers of type array"},
      {R"({"servers": [{"name": "A"}, 5]})",
       "config parse (servers): json: cannot unmarshal number into servers[1] of type object"},
      {R"({"servers": [{"Enabled": "yes"}]})",
       "config parse (servers): json: cannot unmarshal string into servers[0].enabled of type "
       "bool"},
      {R"({"servers": [{"bootstrap": ["1.1.1.1", 2]}]})",
       "config parse (servers): json: cannot unmarshal number into servers[0].bootstrap[1] of "
       "type string"},
      {R"({"servers": [{"bootstrap": "1.1.1.1"}]})",
       "config parse (servers): json: cannot unmarshal string into servers[0].bootstrap of type "
       "array"},
      {R"({"rules": [{"priority": 2.5}], )" + valid_rest + "}",
       "config parse (rules): json: cannot unmarshal number 2.5 into rules[0].priority of type "
       "integer"},
      {R"({"rules": {"id": "x"}})",
       "config parse (rules): json: cannot unmarshal object into rules of type array"},
      {R"({"settings": {"cache_size": 1e30}})",
       "config parse (settings): json: cannot unmarshal number 1e+30 into settings.cache_size of "
       "type integer"},
      {R"({"settings": {"hedge_ms": 300.0}})",
       "config parse (settings): json: cannot unmarshal number 300.0 into settings.hedge_ms of "
       "type integer"},
      {R"({"settings": {"cache_size": "5000"}})",
       "config parse (settings): json: cannot unmarshal string into settings.cache_size of type "
       "integer"},
      {R"({"settings": {"cache_size": 9223372036854775808}})",
       "config parse (settings): json: cannot unmarshal number 9223372036854775808 into "
       "settings.cache_size of type integer"},
      {R"({"settings": {"serve_stale": 1}})",
       "config parse (settings): json: cannot unmarshal number into settings.serve_stale of type "
       "bool"},
      {R"({"settings": []})",
       "config parse (settings): json: cannot unmarshal array into settings of type object"},
      {R"({"network": {"listen_addr": 53}, "settings": {"cache_size": 777}})",
       "config parse (network): json: cannot unmarshal number into network.listen_addr of type "
       "string"},
      // 1,000,000 arrays in a member that is ignored, followed by members that make the JSON
      // library copy it: once a stack overflow at every start.
      {R"({"comment": )" + std::string(1000000, '[') + std::string(1000000, ']') + ", " +
           valid_rest + "}",
       "config parse: JSON nesting deeper than 64 levels at byte 76"},
  };
  for (const Case& c : cases) {
    // The nesting case holds more than two million bytes, so only the first 100 go into a failure
    // message.
    SCOPED_TRACE(c.data.substr(0, 100));
    const LoadResult r = LoadText(c.data);
    ASSERT_TRUE(r.error.has_value());
    // The ellipsis is a single character but takes three bytes in UTF-8, hence the 3 removed from
    // the size. What remains is compared as a prefix, which keeps the parser's detailed wording
    // out of the test.
    if (c.error.ends_with("…")) {
      EXPECT_THAT(r.error->Text(), StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(r.error->Text(), c.error);
    }
    // Sanitize has not run or its result was dropped: a load that fails reports the error alone.
    EXPECT_THAT(r.warnings, IsEmpty());
    EXPECT_EQ(r.config, Defaults());
  }
}

TEST_F(ConfigFileTest, ReadErrorIsWrapped) {
  // A directory where the file should be cannot be read.
  std::error_code ec;
  // Opening or reading a directory fails with something other than not-found, so this takes the
  // branch that reports an error instead of the quiet one for a missing file.
  ASSERT_TRUE(fs::create_directory(path::ToFs(In("movradns.config.json")), ec));
  const LoadResult r = Load(In("movradns.config.json"));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(r.error->Text(), StartsWith("config read: "));
  // The cause must survive the wrapping so that callers can still examine it. ASSERT guards the
  // dereference in the next line.
  ASSERT_NE(r.error->Cause(), nullptr);
  EXPECT_EQ(r.error->Text(), "config read: " + r.error->Cause()->Text());
  EXPECT_EQ(r.config, Defaults());
}

// Each damaged file set aside in the same second keeps its own backup, and a backup already
// there is never replaced.
TEST_F(ConfigFileTest, SetAsideNeverReplacesAnEarlierBackup) {
  const std::string p = In("movradns.config.json");
  std::vector<std::string> names;
  // The stamp is the same in all three rounds, which forces a clash of names from the second round
  // on. Different contents tell whether a later backup overwrote an earlier one.
  for (const std::string content : {"first {", "second {", "third {"}) {
    SCOPED_TRACE(content);
    // SetAside moves the file away, so it has to be written anew in each round.
    ASSERT_TRUE(files::WriteAtomic(p, content, ".w-*.tmp"));
    Result<std::string> backup = SetAside(p, "20261218-093000");
    ASSERT_TRUE(backup) << backup.error().Text();
    EXPECT_FALSE(fs::exists(path::ToFs(p)));
    EXPECT_EQ(*files::ReadFile(*backup), content);
    names.push_back(path::FromFs(path::ToFs(*backup).filename()));
  }
  // The plain name counts as number one, so the first counted name ends in -2.
  EXPECT_THAT(names, ElementsAre("movradns.config.json.bozuk-20261218-093000",
                                 "movradns.config.json.bozuk-20261218-093000-2",
                                 "movradns.config.json.bozuk-20261218-093000-3"));
  // A directory holding the name counts as taken too.
  ASSERT_TRUE(fs::create_directory(path::ToFs(In("movradns.config.json.bozuk-20261218-093001"))));
  ASSERT_TRUE(files::WriteAtomic(p, "fourth {", ".w-*.tmp"));
  // The new stamp makes the search start again at the plain name. The directory occupies it, so
  // the file lands on -2 even though no earlier file has this stamp.
  Result<std::string> fourth = SetAside(p, "20261218-093001");
  ASSERT_TRUE(fourth) << fourth.error().Text();
  EXPECT_EQ(*fourth, In("movradns.config.json.bozuk-20261218-093001-2"));
}

TEST_F(ConfigFileTest, SetAsideReportsAFailedMoveAndMovesNothing) {
  const std::string p = In("movradns.config.json");
  ASSERT_TRUE(files::WriteAtomic(p, "{", ".w-*.tmp"));
  std::vector<std::string> asked;
  // The rename passed in records its arguments and fails, which makes a refused move repeatable
  // without depending on file permissions.
  Result<std::string> r =
      SetAside(p, "20261218-093000", [&asked](const std::string& from, const std::string& to) {
        asked.push_back(from + " -> " + to);
        return Status(Fail("rename: erişim reddedildi"));
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rename: erişim reddedildi");
  // One recorded call shows that a failed move ends the search; the next name, -2, is not tried.
  EXPECT_THAT(asked, ElementsAre(p + " -> " + p + ".bozuk-20261218-093000"));
  EXPECT_EQ(*files::ReadFile(p), "{");
  // Missing file: the system's own error.
  Result<std::string> missing = SetAside(In("absent.json"), "20261218-093000");
  // The source is not looked up beforehand. A free backup name is found first, and then the rename
  // fails because there is nothing to move.
  EXPECT_FALSE(missing);
}

// What a save killed between creating and renaming its temporary file leaves behind is removed;
// names that only look alike are not ours and stay.
TEST_F(ConfigFileTest, RemoveStaleTempsTakesOnlyWhatSaveLeftBehind) {
  // The digits run from the shortest number to 4294967295, the largest 32-bit value, which has the
  // full ten digits. The list is in byte order, since '.' sorts before '9', and so can be compared
  // directly with the sorted result.
  const std::vector<std::string> ours = {".movradns-config-0.tmp", ".movradns-config-42.tmp",
                                         ".movradns-config-4294967295.tmp"};
  // Each name breaks one condition: no digits, a letter among them, eleven digits, an extra
  // ending, an extra beginning, another prefix, a suffix in capitals, or a minus sign before the
  // number. The configuration file itself must survive too.
  const std::vector<std::string> others = {
      "movradns.config.json",       ".movradns-config-.tmp",
      ".movradns-config-12a.tmp",   ".movradns-config-12345678901.tmp",
      ".movradns-config-7.tmp.bak", "x.movradns-config-7.tmp",
      ".movradns-state-7.tmp",      ".movradns-config-7.TMP",
      ".movradns-config--7.tmp"};
  for (const std::string& n : ours) {
    ASSERT_TRUE(files::WriteAtomic(In(n), "{}", ".w-*.tmp"));
  }
  for (const std::string& n : others) {
    ASSERT_TRUE(files::WriteAtomic(In(n), "{}", ".w-*.tmp"));
  }
  // A directory with our name is not a file we made.
  ASSERT_TRUE(fs::create_directory(path::ToFs(In(".movradns-config-9.tmp"))));

  EXPECT_EQ(RemoveStaleTemps(dir_), ours);
  std::vector<std::string> left = others;
  // The directory is expected to remain, so it joins the names that stay, and sorting puts it in
  // the place where the ordered comparison with List() needs it.
  left.push_back(".movradns-config-9.tmp");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(List(), left);
  // A second run has nothing left to do, and a directory that does not exist gives an empty list
  // instead of an error.
  EXPECT_THAT(RemoveStaleTemps(dir_), IsEmpty());
  EXPECT_THAT(RemoveStaleTemps(In("absent")), IsEmpty());
}

TEST_F(ConfigFileTest, SectionsAreReadLeniently) {
  // Names differ in case at the top level, in records and in settings, and unknown members appear
  // at two levels. Null is tried for a bool, a list, a number and a whole section.
  const LoadResult r = LoadText(R"({
    "comment": "ignored, like every unknown member",
    "VERSION": 7,
    "Servers": [
      {"ID": "srv_a", "Name": "Quad9", "PROTOCOL": "udp", "address": "9.9.9.9",
       "colour": "blue", "enabled": true},
      {"id": "srv_b", "name": "No switch", "protocol": "udp", "address": "1.1.1.1"},
      {"id": "srv_c", "name": "Null switch", "protocol": "udp", "address": "8.8.8.8",
       "enabled": null, "bootstrap": null}
    ],
    "rules": [{"id": "rule_a", "pattern": "*.example", "action": "block",
               "Block_Mode": "nxdomain", "priority": 1, "enabled": true}],
    "settings": {"Cache_Size": 777, "hedge_ms": null},
    "network": null
  })");
  ASSERT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_THAT(r.warnings, IsEmpty());
  // The 7 in the text is decoded like any other integer, but the result must carry version 1, and
  // without a warning.
  EXPECT_EQ(r.config.version, 1);
  ASSERT_EQ(r.config.servers.size(), 3u);
  // The address was given without a port and comes back with :53, so this also covers the
  // completion done after decoding.
  EXPECT_EQ(r.config.servers[0], (ServerConfig{"srv_a", "Quad9", "udp", "9.9.9.9:53", {}, true}));
  EXPECT_FALSE(r.config.servers[1].enabled);  // no "enabled": disabled
  // Null leaves the field as it was, and a list entry starts from its zero value, so null and
  // absent both end as false.
  EXPECT_FALSE(r.config.servers[2].enabled);
  ASSERT_EQ(r.config.rules.size(), 1u);
  EXPECT_EQ(r.config.rules[0], (Rule{"rule_a", "*.example", "block", "", "nxdomain", 1, true}));
  // Only cache_size was given; a null member keeps its default too.
  Settings want = DefaultSettings();
  want.cache_size = 777;
  // Comparing the whole record shows that hedge_ms kept 300 and that no other setting was
  // disturbed by the partial section.
  EXPECT_EQ(r.config.settings, want);
  EXPECT_EQ(r.config.network, DefaultNetwork());
}

TEST_F(ConfigFileTest, NullDocumentAndNullListsKeepDefaults) {
  // A document that is just null is treated like {}, and a null list like an absent one. None of
  // the three forms is an error.
  for (const char* data : {"null", R"({"servers": null, "rules": null})", "{}"}) {
    SCOPED_TRACE(data);
    const LoadResult r = LoadText(data);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_THAT(r.warnings, IsEmpty());
    EXPECT_EQ(r.config, Defaults());
  }
}

// "SERVERS" holds a string, which would fail to decode as an array. A load without error therefore
// proves that it was passed over, and both document orders are tried because position must not
// matter.
TEST_F(ConfigFileTest, ExactTopLevelNameWinsOverOtherCase) {
  for (const char* data : {R"({"SERVERS": "bad", "servers": [{"id": "srv_a", "name": "A",
                              "protocol": "udp", "address": "1.1.1.1"}]})",
                           R"({"servers": [{"id": "srv_a", "name": "A", "protocol": "udp",
                              "address": "1.1.1.1"}], "SERVERS": "bad"})"}) {
    const LoadResult r = LoadText(data);
    ASSERT_FALSE(r.error.has_value()) << r.error->Text();
    ASSERT_EQ(r.config.servers.size(), 1u);
    EXPECT_EQ(r.config.servers[0].address, "1.1.1.1:53");
  }
}

TEST_F(ConfigFileTest, LoadRepairsWhatItReads) {
  // Four repairs in one file: an unsupported protocol, two names that differ only in case, an
  // interval below the minimum and two listen addresses that mean the same endpoint.
  const LoadResult r = LoadText(R"({"servers": [
      {"id": "srv_a", "name": "DNS", "protocol": "udp", "address": "9.9.9.9"},
      {"id": "srv_b", "name": "bad", "protocol": "tcp", "address": "9.9.9.9"},
      {"id": "srv_c", "name": "dns", "protocol": "udp", "address": "1.1.1.1"}],
    "settings": {"rtt_interval_sec": 1},
    "network": {"listen_addr": "127.0.0.1:53", "fallback_addr": "localhost:53"}})");
  ASSERT_FALSE(r.error.has_value());
  // ElementsAre also fixes the order of the warnings: servers, then settings, then network. The
  // index in servers[1] is the position in the file, so a user can find the entry that was
  // skipped.
  EXPECT_THAT(
      r.warnings,
      ElementsAre(
          R"x(servers[1] ("bad") atlandı: desteklenmeyen protokol "tcp" (doh, dot veya udp))x",
          R"x(sunucu adı tekilleştirildi: "dns" -> "dns (2)")x",
          "rtt_interval_sec=1 çok küçük, 3 yapıldı",
          "ağ ayarları geçersiz, varsayılanlara dönüldü: birincil ve yedek dinleme "
          "adresleri aynı olamaz"));
  // Three entries minus the one with "tcp". The one after it moves up, so "dns (2)" is now at
  // index 1.
  ASSERT_EQ(r.config.servers.size(), 2u);
  EXPECT_EQ(r.config.servers[1].name, "dns (2)");
  // A value that is too small is raised to the limit 3, not reset to the default 15. The network
  // section is handled differently: one bad pair brings back all of its defaults.
  EXPECT_EQ(r.config.settings.rtt_interval_sec, 3);
  EXPECT_EQ(r.config.network, DefaultNetwork());
}

TEST_F(ConfigFileTest, SaveWritesTheDocumentExactly) {
  Config c = Defaults();
  c.version = 5;  // always written as 1
  c.servers = {
      {"srv_a", "Cloudflare", "doh", "https://cloudflare-dns.com/dns-query", {"1.1.1.1"}, true},
      {"srv_b", "Yerel ağ", "udp", "192.168.1.1:53", {}, false},
  };
  // The first rule has no server_id and the second no block_mode; each of these optional members
  // is missing from its own entry in the expected text.
  c.rules = {{"rule_c", "*.reklam.example", "block", "", "nxdomain", 1, true},
             {"rule_d", "iş.example", "server", "srv_a", "", 2, false}};
  c.settings.filter_aaaa = true;
  const std::string p = In("movradns.config.json");
  ASSERT_TRUE(Save(p, c).has_value());
  // The comparison is byte for byte, so it covers member order, two-space indentation and the line
  // break after the closing brace.
  EXPECT_EQ(files::ReadFile(p).value_or(""), R"({
  "version": 1,
  "servers": [
    {
      "id": "srv_a",
      "name": "Cloudflare",
      "protocol": "doh",
      "address": "https://cloudflare-dns.com/dns-query",
      "bootstrap": [
        "1.1.1.1"
      ],
      "enabled": true
    },
    {
      "id": "srv_b",
      "name": "Yerel ağ",
      "protocol": "udp",
      "address": "192.168.1.1:53",
      "enabled": false
    }
  ],
  "rules": [
    {
      "id": "rule_c",
      "pattern": "*.reklam.example",
      "action": "block",
      "block_mode": "nxdomain",
      "priority": 1,
      "enabled": true
    },
    {
      "id": "rule_d",
      "pattern": "iş.example",
      "action": "server",
      "server_id": "srv_a",
      "priority": 2,
      "enabled": false
    }
  ],
  "settings": {
    "auto_apply_dns": false,
    "filter_aaaa": true,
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
  }
}
)");
  // The temporary file must be gone once the save has succeeded, leaving the configuration alone
  // in the directory.
  EXPECT_THAT(List(dir_), ElementsAre("movradns.config.json"));
  EXPECT_EQ(c.version, 5);  // the caller's record is not touched

  const std::string empty = In("empty.json");
  ASSERT_TRUE(Save(empty, Defaults()).has_value());
  // Empty lists are written as [] and not left out, unlike the empty optional members inside a
  // record.
  EXPECT_THAT(files::ReadFile(empty).value_or(""),
              StartsWith("{\n  \"version\": 1,\n  \"servers\": [],\n  \"rules\": [],\n"));
}

TEST_F(ConfigFileTest, SaveThenLoadGivesTheSameConfiguration) {
  Config c = Defaults();
  // Values are already in the form that loading produces, for example with ports written out;
  // otherwise the repairs in Load would change them and the comparison would fail. Quotes, a tab,
  // an ampersand and non-ASCII letters exercise the escaping.
  c.servers = {
      {"srv_1",
       "Cloudflare \"DoH\"",
       "doh",
       "https://dns.example:8443/dns-query?ct=1&x=2",
       {"1.1.1.1", "2606:4700:4700::1111"},
       true},
      {"srv_2", "Ayşe'nin DNS'i", "dot", "[2620:fe::fe]:853", {}, false},
      {"srv_3", "Yerel\tçizgi", "udp", "192.168.1.1:5353", {}, true},
  };
  c.rules = {{"rule_1", "*.örnek.example", "server", "srv_1", "", 1, true},
             {"rule_2", "ads.example", "block", "", "empty", 2, false},
             {"rule_3", "x.example", "auto", "", "", 3, true}};
  c.settings.auto_apply_dns = true;
  c.settings.cache_size = 200000;
  // Zero differs from the default 30, so it shows that a zero is stored and read as a value rather
  // than taken for an absent one.
  c.settings.min_ttl_sec = 0;
  c.network = {"127.0.0.2:5300", "[::1]:5301", false, 1024};
  // The directory "new" does not exist yet; Save has to create it before it can write.
  const std::string p = In(path::Join("new", "movradns.config.json"));
  ASSERT_TRUE(Save(p, c).has_value());
  const LoadResult r = Load(p);
  ASSERT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_THAT(r.warnings, IsEmpty());
  EXPECT_EQ(r.config, c);

  // Writing what was read gives the same bytes.
  const std::string first = files::ReadFile(p).value_or("");
  ASSERT_TRUE(Save(p, r.config).has_value());
  // The fallbacks differ, "?" here and empty text above, so two failed reads cannot pass as equal
  // files.
  EXPECT_EQ(files::ReadFile(p).value_or("?"), first);
}

TEST_F(ConfigFileTest, SaveCreatesMissingDirectories) {
  const std::string dir = In(path::Join("a", "b"));
  // Neither "a" nor "b" exists, so two levels have to be made in one call.
  ASSERT_TRUE(Save(ConfigPath(dir), Defaults()).has_value());
  EXPECT_THAT(List(dir), ElementsAre("movradns.config.json"));
  // Group and other write bits are a POSIX matter, so the check is limited to that path style.
  if (path::NativeStyle() == path::Style::kPosix) {
    std::error_code ec;
    const fs::perms p = fs::status(path::ToFs(dir), ec).permissions();
    // 0755, less whatever the umask takes away.
    EXPECT_EQ(p & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    EXPECT_EQ(p & fs::perms::owner_all, fs::perms::owner_all);
  }
}

TEST_F(ConfigFileTest, FailedSaveLeavesEverythingAsItWas) {
  std::error_code ec;
  // The configuration's directory is a file.
  const std::string blocker = In("blocker");
  ASSERT_TRUE(files::WriteAtomic(blocker, "old bytes", ".w-*.tmp").has_value());
  // The failing component is the file itself, one level above "sub". The message therefore names
  // the blocker, where the creation of parents stopped, and not the full directory asked for.
  const Status st1 =
      Save(path::Join(path::Join(blocker, "sub"), "movradns.config.json"), Defaults());
  ASSERT_FALSE(st1.has_value());
  EXPECT_THAT(st1.error().Text(), StartsWith("config directory: mkdir " + blocker + ": "));
  EXPECT_EQ(files::ReadFile(blocker).value_or(""), "old bytes");

  // The configuration's name is taken by a directory: the final rename fails.
  const std::string target = In("movradns.config.json");
  ASSERT_TRUE(fs::create_directory(path::ToFs(target), ec));
  // A file inside the directory lets the test see afterwards that the failed replacement removed
  // nothing.
  ASSERT_TRUE(files::WriteAtomic(path::Join(target, "inner"), "kept", ".w-*.tmp").has_value());
  const Status st2 = Save(target, Defaults());
  ASSERT_FALSE(st2.has_value());
  EXPECT_THAT(st2.error().Text(), StartsWith("config replace: rename "));
  // The failed step must still be recognisable through the added "config replace: " text, as
  // callers may test the error by kind instead of by wording.
  EXPECT_TRUE(st2.error().Is(files::StepError(files::WriteStep::kReplace)));
  EXPECT_EQ(files::ReadFile(path::Join(target, "inner")).value_or(""), "kept");
  // No temporary file is left behind.
  EXPECT_THAT(List(dir_), ElementsAre("blocker", "movradns.config.json"));
}

TEST_F(ConfigFileTest, TemporaryFileThatCannotBeCreated) {
  // A directory of the Linux process file system, where no file can be created, not even by
  // root.
  const std::string proc = "/proc/self/fdinfo";
  std::error_code ec;
  // Skipped where there is no such directory, as on other platforms or without a mounted /proc.
  if (path::NativeStyle() != path::Style::kPosix || !fs::is_directory(path::ToFs(proc), ec)) {
    GTEST_SKIP() << "no " << proc;
  }
  // The directory exists, so the step that creates directories passes, and the failure comes from
  // opening the temporary file inside it.
  const Status st = Save(path::Join(proc, "movradns.config.json"), Defaults());
  ASSERT_FALSE(st.has_value());
  // The name contains a random number, so the text before it and the text after it are checked
  // separately.
  EXPECT_THAT(st.error().Text(), StartsWith("config temp: open " + proc + "/.movradns-config-"));
  EXPECT_THAT(st.error().Text(), HasSubstr(".tmp: "));
}

}  // namespace
}  // namespace movra::config
