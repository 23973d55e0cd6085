#include "winnet/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "testutil/log_lines.h"
#include "testutil/temp_dir.h"

namespace movra::winnet {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Fixed adapter lists.
class FakeSource final : public AdapterSource {
 public:
  // Counting the calls lets a test prove that Apply stopped before it looked at the adapters, as
  // it must when the state is already active or unreadable.
  Result<std::vector<Adapter>> Active(const Context& /*ctx*/) override {
    ++active_calls;
    return active;
  }
  // all_error wins over all, so a test can make the listing fail and then reset the error to let
  // the same Manager go on.
  Result<std::vector<Adapter>> All(const Context& /*ctx*/) override {
    if (all_error) {
      return Fail(*all_error);
    }
    return all;
  }
  // Tests fill active for Apply and all for Restore; those in which Apply has to roll back fill
  // both.
  std::vector<Adapter> active;
  std::vector<Adapter> all;
  std::optional<Error> all_error;
  int active_calls = 0;
};

// Records every command line ("resolvectl dns Wi-Fi ..."); fails those containing a marker.
class RecordingRunner final : public Runner {
 public:
  RunResult Run(const Context& /*ctx*/, std::string_view name,
                const std::vector<std::string>& args) override {
    // Runs before the line is recorded, so the hook sees the state file as it is before the first
    // command takes effect. Clearing calls arms the hook again.
    if (before_first && calls.empty()) {
      before_first();
    }
    std::string line(name);
    for (const auto& a : args) {
      line += " " + a;
    }
    // Recorded before the failure check: a command that fails still shows up in calls, and
    // expected sequences must include it.
    calls.push_back(line);
    // A marker matches anywhere in the joined line, so a bare adapter name fails each command that
    // mentions that adapter, while a longer marker can pick out a single one.
    for (const auto& marker : fail_when) {
      if (line.find(marker) != std::string::npos) {
        // The text names only the program, not its arguments. AdapterFailure and FlushFailure
        // rebuild it word for word, so the three must change together.
        return RunResult{
            "", Error(std::string(name) + " başarısız (exit status 1): Element not found.")};
      }
    }
    return RunResult{"", std::nullopt};
  }
  std::vector<std::string> calls;
  std::vector<std::string> fail_when;
  std::function<void()> before_first;
};

// kAppliedBoth spells this time out again, so both must change together. The single fractional
// digit shows that the encoder adds no trailing zeros.
const std::string kApplyTime = "2026-12-16T13:05:12.5Z";
// Nine fractional digits: a clock value cut to milliseconds or microseconds on its way to the file
// would no longer match kRestored.
const std::string kRestoreTime = "2026-12-16T14:00:00.123456789Z";

Adapter WiFi() {
  return Adapter{.Name = "Wi-Fi",
                 .InterfaceIndex = 7,
                 .InterfaceGuid = "{AAAAAAAA-1111-2222-3333-444444444444}",
                 .Description = "PCI\\VEN_8086",
                 .WasAutomatic = true,
                 .OriginalServers = {"192.168.1.1"},
                 .IPv4Addresses = {"192.168.1.20"},
                 .RouteMetric = 35};
}
// Static with two servers, so putting it back has to keep their order. Description is left out,
// which is why kAppliedBoth has no such key for this adapter.
Adapter Ethernet() {
  return Adapter{.Name = "Ethernet 2",
                 .InterfaceIndex = 12,
                 .InterfaceGuid = "{BBBBBBBB-1111-2222-3333-444444444444}",
                 .WasAutomatic = false,
                 .OriginalServers = {"8.8.8.8", "8.8.4.4"},
                 .IPv4Addresses = {"10.0.0.7"},
                 .RouteMetric = 25};
}

// How one set of system commands renders the Manager's operations as command lines.
struct CommandSet {
  std::string name;  // also the program named in the error texts of adapter commands
  // Plain function pointers keep CommandSet copyable, as a test parameter has to be; the commands
  // object itself is made per Manager, because it needs that test's runner.
  std::unique_ptr<DNSCommands> (*make)(Runner&);
  // The lines that make servers (in order, the first primary) the adapter's static servers.
  std::vector<std::string> (*set_static)(const std::string& adapter,
                                         const std::vector<std::string>& servers);
  std::string (*set_automatic)(const std::string& adapter);
  std::string flush;
  std::string flush_program;  // named in the error text of a failed flush
  // Text found only in the first line of the adapter's static set whose primary starts with
  // primary: a RecordingRunner::fail_when marker.
  std::string (*static_marker)(const std::string& adapter, const std::string& primary);
  bool ipv4_only;  // static IPv6 servers cannot be put back and give way to DHCP
};

// GoogleTest finds this by argument-dependent lookup and prints the set's name for a failing case;
// without it the parameter would appear as raw bytes.
void PrintTo(const CommandSet& set, std::ostream* os) { *os << set.name; }

const CommandSet kNetsh = {
    .name = "netsh",
    .make = NetshCommands,
    .set_static =
        [](const std::string& adapter, const std::vector<std::string>& servers) {
          // Reads servers[0] unchecked, so the list must not be empty, the same precondition as
          // DNSCommands::SetStatic.
          std::vector<std::string> lines = {"netsh interface ipv4 set dnsservers " + adapter +
                                            " static " + servers[0] + " primary validate=no"};
          for (size_t i = 1; i < servers.size(); ++i) {
            lines.push_back("netsh interface ipv4 add dnsservers " + adapter + " " + servers[i] +
                            " index=" + std::to_string(i + 1) + " validate=no");
          }
          return lines;
        },
    .set_automatic =
        [](const std::string& adapter) {
          return "netsh interface ipv4 set dnsservers " + adapter + " source=dhcp";
        },
    .flush = "ipconfig /flushdns",
    .flush_program = "ipconfig",
    .static_marker =
        [](const std::string& adapter, const std::string& primary) {
          // The word static keeps the marker from matching the source=dhcp line, and the missing
          // add form keeps it to the first line of a set. With an empty primary it matches a
          // static set to whatever server.
          return "set dnsservers " + adapter + " static " + primary;
        },
    .ipv4_only = true,
};

// One command carries the whole server list here, so a failed static set leaves the same single
// line as a successful one.
const CommandSet kResolvectl = {
    .name = "resolvectl",
    .make = ResolvectlCommands,
    .set_static =
        [](const std::string& adapter, const std::vector<std::string>& servers) {
          std::string line = "resolvectl dns " + adapter;
          for (const auto& s : servers) {
            line += " " + s;
          }
          // The type is written out because the lambda's return type is deduced and has to match
          // the function pointer in CommandSet.
          return std::vector<std::string>{line};
        },
    .set_automatic = [](const std::string& adapter) { return "resolvectl revert " + adapter; },
    .flush = "resolvectl flush-caches",
    .flush_program = "resolvectl",
    .static_marker =
        [](const std::string& adapter, const std::string& primary) {
          // Covers the dns command but not revert, so an adapter whose static set fails can still
          // be returned to automatic.
          return "resolvectl dns " + adapter + " " + primary;
        },
    .ipv4_only = false,
};

// Manager keeps references to source_ and runner_. They belong to the fixture and so outlive the
// Managers created inside a test body.
class ManagerTestBase : public testutil::TempDirTest {
 protected:
  // The base class goes first, since the path is built from the dir_ it provides. The data
  // directory is not created here; WriteFile makes it for tests that start from an existing file.
  void SetUp() override {
    TempDirTest::SetUp();
    state_path_ = path::Join(dir_, path::Join("data", "movradns.state.json"));
  }
  // Null commands: the system's, still run through runner_.
  std::unique_ptr<Manager> NewManager(std::unique_ptr<DNSCommands> commands = nullptr) {
    // Each clock reading consumes one entry of times_, and at() throws once the script runs out,
    // so an unexpected extra reading does not go unnoticed. The index lives in the fixture: two
    // Managers in one test continue the same script.
    return std::make_unique<Manager>(
        state_path_, source_, runner_, testutil::LoggerTo(log_),
        [this] { return *ParseRFC3339(times_.at(time_index_++)); }, std::move(commands));
  }
  // A read error comes back as text in angle brackets instead of ending the test, so a missing
  // file can be compared like any other content.
  std::string File() {
    auto data = files::ReadFile(state_path_);
    return data ? *data : "<" + data.error().Text() + ">";
  }
  // ASSERT_TRUE needs a void function and leaves only this helper when it fails; the calling test
  // carries on.
  void WriteFile(const std::string& text) {
    ASSERT_TRUE(platform::MkdirAll(path::Dir(state_path_), 0755));
    ASSERT_TRUE(files::WriteAtomic(state_path_, text, ".t-*.tmp"));
  }

  std::string state_path_;
  FakeSource source_;
  RecordingRunner runner_;
  std::shared_ptr<testutil::LogLines> log_ = std::make_shared<testutil::LogLines>();
  // Fits one Apply followed by one Restore or rollback. Tests that begin with a prepared active
  // file set time_index_ to 1 to skip the apply time, or replace the list.
  std::vector<std::string> times_ = {kApplyTime, kRestoreTime};
  size_t time_index_ = 0;
};

// Cases that end before any command runs.
class ManagerNoCommandTest : public ManagerTestBase {};

// Cases that run commands, once with each command set. Expected command lines are built by
// concatenating the groups below.
class ManagerTest : public ManagerTestBase, public ::testing::WithParamInterface<CommandSet> {
 protected:
  // Hides the base version so that command tests always name their set explicitly; otherwise both
  // runs would use the commands of the system the tests run on.
  std::unique_ptr<Manager> NewManager() {
    return ManagerTestBase::NewManager(GetParam().make(runner_));
  }
  std::vector<std::string> SetStatic(const std::string& adapter,
                                     const std::vector<std::string>& servers) const {
    return GetParam().set_static(adapter, servers);
  }
  // What runs of a static set whose first command fails.
  std::vector<std::string> SetStaticFailing(const std::string& adapter,
                                            const std::vector<std::string>& servers) const {
    // A failed first command ends the set. For netsh this means that the add lines for further
    // servers must not appear; for resolvectl it is the same line SetStatic gives.
    return {SetStatic(adapter, servers).front()};
  }
  std::vector<std::string> SetAutomatic(const std::string& adapter) const {
    return {GetParam().set_automatic(adapter)};
  }
  std::vector<std::string> Flush() const { return {GetParam().flush}; }
  // Keeps the order of the groups and of the lines within them, because the tests compare the
  // whole sequence and not just its members.
  static std::vector<std::string> Lines(std::initializer_list<std::vector<std::string>> groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) {
      out.insert(out.end(), g.begin(), g.end());
    }
    return out;
  }
  std::string StaticMarker(const std::string& adapter, const std::string& primary = "") const {
    return GetParam().static_marker(adapter, primary);
  }
  // RecordingRunner's error text for a failed adapter command / cache flush.
  std::string AdapterFailure() const {
    return GetParam().name + " başarısız (exit status 1): Element not found.";
  }
  // For the netsh set this differs from AdapterFailure, because the cache is flushed by ipconfig.
  std::string FlushFailure() const {
    return GetParam().flush_program + " başarısız (exit status 1): Element not found.";
  }
};

// The set's name becomes the suffix of the test name, as in
// BothSets/ManagerTest.RestorePutsEachAdapterBack/netsh. GoogleTest accepts only letters, digits
// and underscores there.
INSTANTIATE_TEST_SUITE_P(BothSets, ManagerTest, ::testing::Values(kNetsh, kResolvectl),
                         [](const ::testing::TestParamInfo<CommandSet>& param_info) {
                           return param_info.param.name;
                         });

// What Apply saves before its first command, for Wi-Fi and Ethernet 2 and 127.0.0.1.
const std::string kAppliedBoth = R"({
  "version": 1,
  "active": true,
  "applied_at": "2026-12-16T13:05:12.5Z",
  "applied_servers": [
    "127.0.0.1"
  ],
  "adapters": [
    {
      "name": "Wi-Fi",
      "interface_index": 7,
      "interface_guid": "{AAAAAAAA-1111-2222-3333-444444444444}",
      "description": "PCI\\VEN_8086",
      "was_automatic": true,
      "original_servers": [
        "192.168.1.1"
      ],
      "ipv4_addresses": [
        "192.168.1.20"
      ],
      "route_metric": 35
    },
    {
      "name": "Ethernet 2",
      "interface_index": 12,
      "interface_guid": "{BBBBBBBB-1111-2222-3333-444444444444}",
      "was_automatic": false,
      "original_servers": [
        "8.8.8.8",
        "8.8.4.4"
      ],
      "ipv4_addresses": [
        "10.0.0.7"
      ],
      "route_metric": 25
    }
  ]
}
)";

// Nothing of the applied state survives: the apply time, servers and adapters are empty and so
// omitted. Must stay below kRestoreTime, since strings at namespace scope are initialised in the
// order they are defined.
const std::string kRestored =
    "{\n  \"version\": 1,\n  \"active\": false,\n  \"restored_at\": \"" + kRestoreTime + "\"\n}\n";

TEST(NormalizeDNSServers, ValidatesAndDeduplicates) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {{" 127.0.0.1 ", "127.0.0.1", ""}, {"127.0.0.1"}, ""},
      {{"::ffff:1.1.1.1", "9.9.9.9", "1.1.1.1"}, {"1.1.1.1", "9.9.9.9"}, ""},
      {{"::1"}, {}, R"(geçersiz IPv4 DNS adresi: "::1")"},
      {{"1.1.1.1", " dns.example "}, {}, R"(geçersiz IPv4 DNS adresi: "dns.example")"},
      {{}, {}, "en az bir DNS sunucusu gerekli"},
      {{" ", ""}, {}, "en az bir DNS sunucusu gerekli"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeDNSServers(c.in);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

TEST(MatchAdapter, GuidThenNameThenIndex) {
  const std::vector<Adapter> current = {
      {.Name = "Renamed", .InterfaceIndex = 3, .InterfaceGuid = "{aaaa}"},
      {.Name = "wi-fi", .InterfaceIndex = 4, .InterfaceGuid = "{BBBB}"},
      {.Name = "Other", .InterfaceIndex = 9},
  };
  struct Case {
    Adapter saved;
    std::string want;  // empty: not found
  };
  // Saved values also fit a weaker key on purpose. The first matches the second adapter by name,
  // but its GUID, compared without case or outer spaces, wins. The second matches Other by index
  // 9, but the name wins. The last finds nothing, which also shows that its empty GUID is not
  // taken to equal the empty GUID of Other.
  const std::vector<Case> cases = {
      {{.Name = "Wi-Fi", .InterfaceGuid = " {AAAA} "}, "Renamed"},
      {{.Name = " WI-FI ", .InterfaceIndex = 9, .InterfaceGuid = "{CCCC}"}, "wi-fi"},
      {{.Name = "Gone", .InterfaceIndex = 9}, "Other"},
      {{.Name = "Gone", .InterfaceIndex = 0}, ""},
  };
  for (const auto& c : cases) {
    // The result points into current, so that list has to outlive it; null means no match.
    const Adapter* got = matchAdapter(current, c.saved);
    EXPECT_EQ(got == nullptr ? "" : got->Name, c.want) << c.saved.Name;
  }
}

TEST_P(ManagerTest, ApplyRedirectsEveryActiveAdapterAfterSavingState) {
  source_.active = {WiFi(), Ethernet()};
  std::string before_first;
  // Captures the file when the first command is about to run. If Apply saved only afterwards, a
  // crash in between would lose the original servers.
  runner_.before_first = [&] { before_first = File(); };
  auto m = NewManager();

  // The padded address, its duplicate and the blank entry come down to one server, so each adapter
  // gets a single static server.
  auto st = m->Apply(Context::Background(), {" 127.0.0.1 ", "127.0.0.1", ""});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(before_first, kAppliedBoth);
  // Still the same bytes after the commands: a successful Apply leaves the file as it was saved
  // beforehand.
  EXPECT_EQ(File(), kAppliedBoth);
  EXPECT_THAT(runner_.calls,
              ElementsAreArray(Lines({SetStatic("Wi-Fi", {"127.0.0.1"}),
                                      SetStatic("Ethernet 2", {"127.0.0.1"}), Flush()})));
  EXPECT_THAT(log_->Get(), ElementsAre("Sistem DNS'i şu adreslere yönlendirildi: 127.0.0.1 "
                                       "(bağdaştırıcılar: Wi-Fi, Ethernet 2)"));

  // Already active: nothing is listed or run, even for other servers.
  runner_.calls.clear();
  auto again = m->Apply(Context::Background(), {"1.1.1.1"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->AppliedServers, std::vector<std::string>{"127.0.0.1"});
  EXPECT_THAT(runner_.calls, IsEmpty());
  EXPECT_EQ(source_.active_calls, 1);
  EXPECT_EQ(File(), kAppliedBoth);
}

// Under netsh the three servers become one set and two adds with index 2 and 3; under resolvectl
// they become three arguments of one command.
TEST_P(ManagerTest, ApplyPassesEveryServerInOrder) {
  source_.active = {Ethernet()};
  auto m = NewManager();
  ASSERT_TRUE(m->Apply(Context::Background(), {"127.0.0.1", "1.1.1.1", "9.9.9.9"}));
  EXPECT_THAT(runner_.calls,
              ElementsAreArray(
                  Lines({SetStatic("Ethernet 2", {"127.0.0.1", "1.1.1.1", "9.9.9.9"}), Flush()})));
}

TEST_P(ManagerTest, ApplyFailureOnSecondAdapterRollsBackBoth) {
  source_.active = {WiFi(), Ethernet()};
  source_.all = {WiFi(), Ethernet()};
  runner_.fail_when = {StaticMarker("Ethernet 2", "127.0.0.1")};
  std::string before_first;
  runner_.before_first = [&] { before_first = File(); };
  auto m = NewManager();

  auto st = m->Apply(Context::Background(), {"127.0.0.1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "\"Ethernet 2\" için DNS uygulanamadı; değişiklikler geri alındı: " + AdapterFailure());
  EXPECT_EQ(before_first, kAppliedBoth);
  // The adapter whose command failed is rolled back too, since a static set of several commands
  // can fail after changing part of it. Adapters go back in the order they were changed, followed
  // by one flush.
  EXPECT_THAT(
      runner_.calls,
      ElementsAreArray(Lines({SetStatic("Wi-Fi", {"127.0.0.1"}),
                              SetStaticFailing("Ethernet 2", {"127.0.0.1"}), SetAutomatic("Wi-Fi"),
                              SetStatic("Ethernet 2", {"8.8.8.8", "8.8.4.4"}), Flush()})));
  // A complete rollback ends in the same file as a Restore, stamped with the second clock value.
  EXPECT_EQ(File(), kRestored);
  EXPECT_THAT(log_->Get(), ElementsAre("DNS uygulanamadı (Ethernet 2): " + AdapterFailure() +
                                       "; geri alma başlatılıyor"));
}

TEST_P(ManagerTest, ApplyFailureWithIncompleteRollbackKeepsPending) {
  source_.active = {WiFi(), Ethernet()};
  source_.all = {WiFi(), Ethernet()};
  // Without a primary the marker fails both the redirect and the way back, so Ethernet 2 stays
  // changed. The flush fails as well, to show that it does not affect the result.
  runner_.fail_when = {StaticMarker("Ethernet 2"), GetParam().flush};
  auto m = NewManager();

  auto st = m->Apply(Context::Background(), {"127.0.0.1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "\"Ethernet 2\" için DNS uygulanamadı (" + AdapterFailure() +
                                   "); geri alma tamamlanamadı: Ethernet 2: " + AdapterFailure());
  EXPECT_THAT(
      runner_.calls,
      ElementsAreArray(Lines({SetStatic("Wi-Fi", {"127.0.0.1"}),
                              SetStaticFailing("Ethernet 2", {"127.0.0.1"}), SetAutomatic("Wi-Fi"),
                              SetStaticFailing("Ethernet 2", {"8.8.8.8", "8.8.4.4"}), Flush()})));
  auto state = m->Status();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Active);
  // Wi-Fi was put back and is dropped; Ethernet 2 remains with its original servers, so that a
  // later Restore or Recover can try again.
  ASSERT_EQ(state->Adapters.size(), 1U);
  EXPECT_EQ(state->Adapters[0], Ethernet());
  // A failed flush is only logged; the error text checked above does not mention it.
  EXPECT_EQ(log_->Get().back(), "DNS önbelleği temizlenemedi: " + FlushFailure());
}

// A fully rolled-back Apply leaves nothing active, so the next one goes ahead.
TEST_P(ManagerTest, ApplyAfterRollbackThenRestore) {
  source_.active = {WiFi(), Ethernet()};
  source_.all = {WiFi(), Ethernet()};
  runner_.fail_when = {StaticMarker("Ethernet 2", "127.0.0.1")};
  // Four readings: the failed Apply, its rollback, the second Apply and the Restore.
  times_ = {kApplyTime, kRestoreTime, kApplyTime, kRestoreTime};
  auto m = NewManager();

  const std::vector<std::string> two = {"127.0.0.1", "1.1.1.1"};
  auto st = m->Apply(Context::Background(), two);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "\"Ethernet 2\" için DNS uygulanamadı; değişiklikler geri alındı: " + AdapterFailure());
  EXPECT_THAT(runner_.calls,
              ElementsAreArray(Lines({SetStatic("Wi-Fi", two), SetStaticFailing("Ethernet 2", two),
                                      SetAutomatic("Wi-Fi"),
                                      SetStatic("Ethernet 2", {"8.8.8.8", "8.8.4.4"}), Flush()})));
  EXPECT_EQ(File(), kRestored);

  runner_.fail_when.clear();
  runner_.calls.clear();
  ASSERT_TRUE(m->Apply(Context::Background(), {"127.0.0.1"}));
  auto r = m->Restore(Context::Background());
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_THAT(
      runner_.calls,
      ElementsAreArray(Lines(
          {SetStatic("Wi-Fi", {"127.0.0.1"}), SetStatic("Ethernet 2", {"127.0.0.1"}), Flush(),
           SetAutomatic("Wi-Fi"), SetStatic("Ethernet 2", {"8.8.8.8", "8.8.4.4"}), Flush()})));
  EXPECT_EQ(File(), kRestored);
}

TEST_P(ManagerTest, RestorePutsEachAdapterBack) {
  // Static with nothing but an IPv6 server: netsh commands, limited to IPv4, have no server to set
  // and fall back to DHCP, while resolvectl sets fd00::53 again.
  const Adapter v6_only{.Name = "VPN", .InterfaceGuid = "{CCCC}", .OriginalServers = {"fd00::53"}};
  WriteFile(kAppliedBoth);
  auto m = NewManager();
  auto st = m->Status();
  ASSERT_TRUE(st);
  // Extends the state that Status decoded and writes it back, so the file holds three adapters
  // without a second long JSON literal.
  State with_vpn = *st;
  with_vpn.Adapters.push_back(v6_only);
  WriteFile(EncodeState(with_vpn));
  // Same GUID under a new name: the commands and the restored list must use the current name, as
  // the saved one no longer exists on the system.
  Adapter renamed = WiFi();
  renamed.Name = "Kablosuz";
  source_.all = {Ethernet(), renamed, v6_only};
  time_index_ = 1;

  auto r = m->Restore(Context::Background());
  ASSERT_FALSE(r.error) << r.error->Text();
  // Follows the order of the saved adapters, although all lists Ethernet 2 first.
  EXPECT_THAT(r.restored, ElementsAre("Kablosuz", "Ethernet 2", "VPN"));
  EXPECT_THAT(r.missing, IsEmpty());
  EXPECT_THAT(
      runner_.calls,
      ElementsAreArray(Lines(
          {SetAutomatic("Kablosuz"), SetStatic("Ethernet 2", {"8.8.8.8", "8.8.4.4"}),
           GetParam().ipv4_only ? SetAutomatic("VPN") : SetStatic("VPN", {"fd00::53"}), Flush()})));
  EXPECT_EQ(File(), kRestored);
  EXPECT_THAT(log_->Get(),
              ElementsAre("Sistem DNS ayarları geri yüklendi: Kablosuz, Ethernet 2, VPN"));

  // Inactive now: nothing more to do.
  runner_.calls.clear();
  // Restore left the file inactive, so Recover neither tries anything nor reports an error.
  auto again = m->Recover(Context::Background());
  EXPECT_FALSE(again.attempted);
  EXPECT_FALSE(again.error);
  EXPECT_THAT(runner_.calls, IsEmpty());
}

TEST_P(ManagerTest, RestoreKeepsFailedAdapterPending) {
  // Stands after the failing adapter to show that Restore goes on with the rest instead of
  // stopping at the first error.
  const Adapter third{.Name = "USB", .InterfaceIndex = 20, .WasAutomatic = true};
  State applied{.Active = true,
                .AppliedAt = *ParseRFC3339(kApplyTime),
                .AppliedServers = {"127.0.0.1"},
                .Adapters = {WiFi(), Ethernet(), third}};
  WriteFile(EncodeState(applied));
  source_.all = {WiFi(), Ethernet(), third};
  runner_.fail_when = {"Ethernet 2"};
  time_index_ = 1;
  auto m = NewManager();

  auto r = m->Restore(Context::Background());
  ASSERT_TRUE(r.error);
  // The adapter's own error comes first, then a line counting the adapters still pending, here 1.
  EXPECT_EQ(r.error->Text(), "Ethernet 2: " + AdapterFailure() +
                                 "\n1 bağdaştırıcı geri yüklenemedi ve durum dosyasında "
                                 "bekletiliyor");
  EXPECT_THAT(r.restored, ElementsAre("Wi-Fi", "USB"));
  EXPECT_THAT(runner_.calls,
              ElementsAreArray(Lines({SetAutomatic("Wi-Fi"),
                                      SetStaticFailing("Ethernet 2", {"8.8.8.8", "8.8.4.4"}),
                                      SetAutomatic("USB"), Flush()})));
  // Only the adapter list shrinks. The state stays active with its apply time and servers and gets
  // no restore time, so the next attempt deals with Ethernet 2 alone.
  State want = applied;
  want.Adapters = {Ethernet()};
  EXPECT_EQ(File(), EncodeState(want));
}

TEST_P(ManagerTest, RestoreDropsMissingAndKeepsFileWhenListingFails) {
  WriteFile(kAppliedBoth);
  source_.all_error = Error("registry gone");
  // Both entries are the same, so the final text does not depend on whether the Restore that
  // failed to list adapters read the clock.
  times_ = {kRestoreTime, kRestoreTime};
  auto m = NewManager();
  auto r = m->Restore(Context::Background());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "bağdaştırıcılar listelenemedi: registry gone");
  // Without a listing no adapter can be told to be missing, so the file has to keep them both for
  // the next attempt.
  EXPECT_EQ(File(), kAppliedBoth);
  EXPECT_THAT(runner_.calls, IsEmpty());

  source_.all_error.reset();
  source_.all = {Ethernet()};
  r = m->Restore(Context::Background());
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_THAT(r.restored, ElementsAre("Ethernet 2"));
  // A vanished adapter is reported but is no error, and it leaves the file; otherwise the state
  // could stay active for as long as that adapter is gone.
  EXPECT_THAT(r.missing, ElementsAre("Wi-Fi"));
  EXPECT_THAT(runner_.calls,
              ElementsAreArray(Lines({SetStatic("Ethernet 2", {"8.8.8.8", "8.8.4.4"}), Flush()})));
  EXPECT_EQ(File(), kRestored);
}

TEST_P(ManagerTest, RecoverRepairsCrashBeforeFirstCommand) {
  // The file exactly as Apply leaves it before its first command.
  source_.active = {WiFi(), Ethernet()};
  std::string before_first;
  runner_.before_first = [&] { before_first = File(); };
  ASSERT_TRUE(NewManager()->Apply(Context::Background(), {"127.0.0.1"}));
  // Puts the file back to the moment before the first command, as if the process had ended there.
  // The Recover below runs on a new Manager, so it has nothing but the file to work from.
  WriteFile(before_first);
  runner_.calls.clear();
  source_.all = {WiFi(), Ethernet()};

  auto r = NewManager()->Recover(Context::Background());
  EXPECT_TRUE(r.attempted);
  ASSERT_FALSE(r.error) << r.error->Text();
  // The file cannot tell which adapters were already changed, so Recover puts back each saved one,
  // even if no command ever reached it.
  EXPECT_THAT(runner_.calls,
              ElementsAreArray(Lines({SetAutomatic("Wi-Fi"),
                                      SetStatic("Ethernet 2", {"8.8.8.8", "8.8.4.4"}), Flush()})));
  EXPECT_EQ(File(), kRestored);
}

TEST_F(ManagerNoCommandTest, AbsentOrEmptyFileIsInactive) {
  auto m = NewManager();
  // The absent file has to come first, because the second round creates one.
  for (const std::string content : {"", "{}"}) {
    if (!content.empty()) {
      WriteFile(content);
    }
    auto st = m->Status();
    ASSERT_TRUE(st) << st.error().Text();
    // An empty object equals a default State, including Version 1, although the file names no
    // version.
    EXPECT_EQ(*st, State{});
    auto r = m->Recover(Context::Background());
    EXPECT_FALSE(r.attempted);
    EXPECT_FALSE(r.error);
    // Neither Status nor Recover may create or rewrite the file; in the first round the expected
    // text is the read error itself.
    EXPECT_EQ(File(),
              content.empty() ? "<" + files::ReadFile(state_path_).error().Text() + ">" : content);
  }
  EXPECT_THAT(runner_.calls, IsEmpty());
}

TEST_F(ManagerNoCommandTest, CorruptFileBlocksEveryOperation) {
  WriteFile("{\"active\": tru");
  source_.active = {WiFi()};
  auto m = NewManager();
  const std::string corrupt = "durum dosyası bozuk (" + state_path_ + "): ";

  auto apply = m->Apply(Context::Background(), {"127.0.0.1"});
  ASSERT_FALSE(apply);
  // Only the beginning is compared, since the decoder's own message follows. Apply words its
  // prefix differently from Restore and Recover, and Status adds none.
  EXPECT_THAT(apply.error().Text(),
              ::testing::StartsWith("mevcut ağ durumu okunamadı: " + corrupt));
  auto restore = m->Restore(Context::Background());
  ASSERT_TRUE(restore.error);
  EXPECT_THAT(restore.error->Text(),
              ::testing::StartsWith("ağ durumu dosyası okunamadı: " + corrupt));
  auto recover = m->Recover(Context::Background());
  // Attempted stays false although there is an error: reading failed before an adapter could be
  // touched.
  EXPECT_FALSE(recover.attempted);
  ASSERT_TRUE(recover.error);
  EXPECT_THAT(recover.error->Text(),
              ::testing::StartsWith("ağ durumu dosyası okunamadı: " + corrupt));
  auto status = m->Status();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Text(), ::testing::StartsWith(corrupt));

  EXPECT_EQ(File(), "{\"active\": tru");
  EXPECT_THAT(runner_.calls, IsEmpty());
  // Apply reads the state before listing adapters, so even with an active adapter present it never
  // gets that far.
  EXPECT_EQ(source_.active_calls, 0);
}

TEST(StateJson, ReadsWhatItWritesAndToleratesOddInput) {
  // The time lies one nanosecond past the second, so a loss of precision would show. The byte 0xff
  // is not valid UTF-8, and the encoder has to replace it to produce valid JSON.
  const State s{.Active = true,
                .AppliedAt = *ParseRFC3339("2026-12-16T13:05:12.000000001Z"),
                .AppliedServers = {"127.0.0.1"},
                .Adapters = {Ethernet(), {.Name = "Wi\xff-Fi", .WasAutomatic = true}}};
  const std::string text = EncodeState(s);
  EXPECT_NE(text.find(R"("applied_at": "2026-12-16T13:05:12.000000001Z")"), std::string::npos);
  auto back = DecodeState(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Fields are compared one by one because the whole state cannot be equal: the second adapter's
  // name comes back with U+FFFD in place of the bad byte.
  EXPECT_EQ(back->Adapters[0], Ethernet());
  EXPECT_EQ(back->AppliedAt, s.AppliedAt);
  EXPECT_EQ(back->Adapters[1].Name, "Wi\uFFFD-Fi");

  // A higher version is kept as read, not refused, and null counts as a missing time.
  auto odd = DecodeState(R"({"version": 7, "extra": [1], "applied_at": null, "active": true})");
  ASSERT_TRUE(odd) << odd.error().Text();
  EXPECT_EQ(odd->Version, 7);
  EXPECT_TRUE(odd->Active);
  EXPECT_FALSE(odd->AppliedAt);
  // A root that is no object, a value of the wrong type, even inside an adapter, and a time that
  // does not parse each fail the whole decode instead of leaving the field empty.
  for (const char* bad : {"[]", R"({"active": "yes"})", R"({"adapters": [{"name": 5}]})",
                          R"({"applied_at": "yesterday"})"}) {
    EXPECT_FALSE(DecodeState(bad)) << bad;
  }
}

// 1,000,000 nested arrays in a member nobody reads, with later members that make the library
// copy it (once a recursion per level, beyond any thread's stack).
TEST_F(ManagerNoCommandTest, DeeplyNestedFileIsCorruptNotACrash) {
  const std::string deep = R"({"extra": )" + std::string(1000000, '[') + std::string(1000000, ']') +
                           R"(, "version": 1, "active": true})";
  WriteFile(deep);
  auto m = NewManager();
  auto status = m->Status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "durum dosyası bozuk (" + state_path_ +
                                       "): JSON nesting deeper than 64 levels at byte 74");
  EXPECT_FALSE(m->Recover(Context::Background()).attempted);
  EXPECT_EQ(File(), deep);
  EXPECT_THAT(runner_.calls, IsEmpty());
}

TEST_F(ManagerNoCommandTest, ApplyRefusesWithoutActiveAdapter) {
  auto m = NewManager();
  auto st = m->Apply(Context::Background(), {"127.0.0.1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "etkin bir ağ bağdaştırıcısı bulunamadı; internet bağlantınızı kontrol edin");
  // The refusal comes before anything is saved, so no active state without adapters is left
  // behind.
  EXPECT_FALSE(files::ReadFile(state_path_));
}

}  // namespace
}  // namespace movra::winnet
