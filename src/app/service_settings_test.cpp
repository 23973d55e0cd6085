// Settings changes, the automatic system DNS and the start registration, on a real data
// directory with real listeners; the system DNS commands, the adapter list and the start
// registration are fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/backend.h"
#include "app/service.h"
#include "app/service_test_fakes.h"
#include "app/service_test_fixture.h"
#include "app/state.h"
#include "base/format.h"
#include "platform/files.h"
#include "privacy/privacy.h"
#include "testutil/unbound.h"

namespace movra::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Answer;
using testing_support::BlockConfig;
using testing_support::FakeAdapters;
using testing_support::ReadAll;
using testing_support::UnblockConfig;

// The update that sets exactly these settings (and, when given, the network).
api::SettingsUpdate UpdateOf(const config::Settings& s,
                             std::optional<config::Network> network = std::nullopt) {
  // The values are matched by position, so their order must follow the fields of
  // api::SettingsUpdate.
  return {s.filter_aaaa, s.rtt_interval_sec, s.cache_size, s.min_ttl_sec,      s.max_ttl_sec,
          s.serve_stale, s.stale_ttl_sec,    s.hedge_ms,   s.query_timeout_ms, std::move(network)};
}

// dig's answer for name and type over UDP, reduced by Answer.
std::string Query(uint16_t port, const std::string& name, const std::string& type) {
  // A single try of at most six seconds keeps a dead listener from stalling the test. The output
  // options leave the comment lines, which carry the status, and the answer section. If dig cannot
  // run, its error text goes through Answer, so the comparison in the test fails with something to
  // read.
  Result<platform::ProcessOutput> out =
      platform::RunProcess(Context::Background(), "dig",
                           {"@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=6",
                            "+nocookie", "+noall", "+answer", "+comments", name, type});
  return Answer(out ? out->stdout_data + out->stderr_data : out.error().Text());
}

// A text as the state snapshot shows it, with the user's folders masked.
std::string Masked(const std::string& text) {
  // Expected texts must pass through this before they are compared with the snapshot, since a save
  // error can contain a path below the user's folders.
  return privacy::NewEnvironmentRedactor().Apply(text);
}

// std::count returns a signed number; the cast lets the result be compared with 1U without a sign
// warning.
size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Sockets of another program on a loopback port, UDP and TCP.
struct PortHolder {
  // Declared before the sockets because they are built on it and must be destroyed first; members
  // are destroyed in reverse order.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket udp{io};
  boost::asio::ip::tcp::acceptor tcp{io};

  // Takes the port for both protocols, so that a DNS listener finds neither free. The Boost calls
  // throw when the port cannot be taken, which ends the test there instead of letting it run
  // without the conflict.
  explicit PortHolder(uint16_t port) {
    const auto ip = boost::asio::ip::make_address_v4("127.0.0.1");
    udp.open(boost::asio::ip::udp::v4());
    udp.bind({ip, port});
    tcp.open(boost::asio::ip::tcp::v4());
    tcp.bind({ip, port});
    tcp.listen();
  }
};

class SettingsTest : public testing_support::ServiceFixture {
 protected:
  // The hook gets whatever scripted_ points to at this moment. A test that replaces scripted_ must
  // do so before calling this, or the service keeps talking to the old fake.
  Options WithScriptedStartup() {
    Options o = BaseOptions();
    o.hooks.startup = scripted_;
    return o;
  }
  // The configuration file's content, or the defaults with one enabled server.
  void WriteConfigWith(const std::function<void(config::Config&)>& change) {
    // The callback runs after the default server is in place, so it can edit servers[0] or replace
    // the whole list.
    config::Config cfg = config::Defaults();
    cfg.servers = {{"srv_a", "a", "udp", "127.0.0.1:5301", {}, true}};
    change(cfg);
    WriteConfig(cfg);
  }
  // Loads the file afresh each time, so it shows what was saved and not what the service holds in
  // memory.
  config::Config Saved() const { return config::Load(ConfigPath()).config; }
  // Gives nothing when the state file cannot be decoded, so tests check the optional before they
  // read it.
  std::optional<winnet::State> SavedDNSState() const {
    Result<winnet::State> s = winnet::DecodeState(ReadAll(StatePath()));
    return s ? std::optional<winnet::State>(*s) : std::nullopt;
  }
  void WriteDNSState(const winnet::State& s) const {
    // A failed ASSERT returns only from this helper, which is why it returns void; the calling
    // test is marked as failed but goes on.
    ASSERT_TRUE(files::WriteAtomic(StatePath(), winnet::EncodeState(s), ".state-*.tmp"));
  }
  // The state of a redirection still in force. Written to the state file, it makes the service see
  // one it has not made in this run.
  static winnet::State Redirected(std::vector<winnet::Adapter> adapters) {
    winnet::State s;
    s.Active = true;
    s.AppliedServers = {"127.0.0.1"};
    s.Adapters = std::move(adapters);
    return s;
  }
  // The state snapshot as the control panel gets it.
  nlohmann::ordered_json Doc() { return nlohmann::ordered_json(service_->State()); }
  // Shuts down with a limit of 30 seconds and destroys the service, so that a test can start
  // another one on the same ports. Does nothing when no service exists.
  void StopService() {
    if (service_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      EXPECT_TRUE(service_->Shutdown(ctx));
      cancel();
      service_.reset();
    }
  }

  // Shared with the service through the start hook, so the test can script failures and read the
  // calls while the service is using it.
  std::shared_ptr<testing_support::ScriptedStartup> scripted_ =
      std::make_shared<testing_support::ScriptedStartup>();
};

// ---- Settings.

TEST_F(SettingsTest, IntervalChangeRestartsTheTimerAndAAAAFilterFlushes) {
  // Real answers are needed here, because the test compares what the listener returns before and
  // after the filter changes.
  if (!testutil::Unbound::Available()) {
    GTEST_SKIP() << "unbound cannot run here";
  }
  ASSERT_TRUE(fs::create_directory(path::ToFs(In("unbound"))));
  Result<std::unique_ptr<testutil::Unbound>> unbound = testutil::Unbound::Start(In("unbound"));
  ASSERT_TRUE(unbound.has_value()) << unbound.error().Text();
  WriteConfigWith([&](config::Config& c) {
    // Replaces the default server, so that every query goes to the local unbound.
    c.servers = {{"srv_u", "unbound", "udp", (*unbound)->Address(), {}, true}};
    c.settings.rtt_interval_sec = 3600;
  });
  Start();
  const uint16_t port = DnsPort();
  // The first wait must already use the 3600 seconds from the file; otherwise the change to 1800
  // below would prove nothing.
  std::vector<testing_support::HealthWaits::Wait> waits = waits_.WaitFor(1);
  ASSERT_EQ(waits.size(), 1U);
  EXPECT_EQ(waits[0].interval, 3600s);
  EXPECT_EQ(Query(port, "www.test.", "AAAA"), "NOERROR 2001:db8::1");
  // This one entry is the witness for the next step: it must still be there after an update that
  // changes only the interval.
  ASSERT_EQ(ServiceTestPeer::CacheEntries(*service_), 1U);

  // Only the interval: the health loop starts a new wait at once, nothing is flushed or checked.
  const uint64_t checks = ServiceTestPeer::ChecksStarted(*service_);
  config::Settings s = ServiceTestPeer::Settings(*service_);
  // The rest of s equals the running settings, so UpdateSettings sees interval_changed and no
  // filter change.
  s.rtt_interval_sec = 1800;
  ASSERT_TRUE(service_->UpdateSettings(UpdateOf(s)));
  // The second wait arrives long before the first one's 3600 seconds are over, so it can only come
  // from the reset signal.
  waits = waits_.WaitFor(2);
  ASSERT_EQ(waits.size(), 2U);
  EXPECT_EQ(waits[1].interval, 1800s);
  EXPECT_EQ(ServiceTestPeer::CacheEntries(*service_), 1U);
  EXPECT_EQ(ServiceTestPeer::ChecksStarted(*service_), checks);
  EXPECT_THAT(Lines(), Not(Contains(HasSubstr("AAAA filtresi"))));
  EXPECT_EQ(Saved().settings.rtt_interval_sec, 1800);

  // The steps build on each other: the first turns the filter on, and the second starts from that
  // state and turns it off again.
  struct Toggle {
    bool on;
    std::string line;
    std::string aaaa;  // the answer afterwards
  };
  for (const Toggle& t :
       {Toggle{true, "AAAA filtresi açıldı; önbellek temizlendi", "NOERROR"},
        Toggle{false, "AAAA filtresi kapatıldı; önbellek temizlendi", "NOERROR 2001:db8::1"}}) {
    SCOPED_TRACE(t.line);
    // Puts at least one answer into the cache, so that the count of 0 after the update shows a
    // flush and not a cache that was empty anyway.
    EXPECT_EQ(Query(port, "www.test.", "A"), "NOERROR 192.0.2.1");
    ASSERT_GE(ServiceTestPeer::CacheEntries(*service_), 1U);
    s.filter_aaaa = t.on;
    ASSERT_TRUE(service_->UpdateSettings(UpdateOf(s)));
    EXPECT_EQ(ServiceTestPeer::CacheEntries(*service_), 0U);
    EXPECT_THAT(Lines(), Contains(t.line));
    EXPECT_EQ(Saved().settings.filter_aaaa, t.on);
    // With the filter on, the status comes without an address. After it is off, the address must
    // be back, which a leftover empty answer in the cache would prevent.
    EXPECT_EQ(Query(port, "www.test.", "AAAA"), t.aaaa);
  }
  // No interval change, no new wait.
  EXPECT_EQ(waits_.WaitFor(2).size(), 2U);
}

// An absent network stands for an update that leaves the addresses alone.
struct NetworkCase {
  std::string name;
  std::optional<config::Network> network;
  bool pending;  // the saved network differs from the one the run started with
};

class NetworkUpdateTest : public SettingsTest, public ::testing::WithParamInterface<NetworkCase> {};

// The network part of an update goes to the file and the snapshot, while the running listener
// keeps its address until the service is started again.
TEST_P(NetworkUpdateTest, IsSavedForTheNextStart) {
  const NetworkCase& c = GetParam();
  Start();
  // The run listens on the fixture's port and not on the one in the configuration, so the
  // effective address differs from the saved one in every case here.
  const std::string running = Sprintf("127.0.0.1:%d", primary_port_);
  const config::Settings s = ServiceTestPeer::Settings(*service_);
  ASSERT_TRUE(service_->UpdateSettings(UpdateOf(s, c.network)));

  const std::string line = "Ağ ayarları kaydedildi; değişiklikler sonraki başlatmada etkin olacak";
  // Counted rather than searched for, so that a line logged twice fails as well.
  EXPECT_EQ(CountOf(Lines(), line), c.pending ? 1U : 0U);
  const nlohmann::ordered_json doc = Doc();
  EXPECT_EQ(doc["runtime"]["network_pending"], c.pending);
  EXPECT_EQ(doc["runtime"]["effective_dns_addr"], running);
  EXPECT_EQ(ServiceTestPeer::EffectiveNetwork(*service_).listen_addr, running);
  const config::Network want =
      c.pending ? config::Network{"127.0.0.1:1053", "127.0.0.1:6353", false, 19870}
                : config::DefaultNetwork();
  EXPECT_EQ(doc["network"], nlohmann::ordered_json(want));
  EXPECT_EQ(Saved().network, want);
}

// The second case spells the default network differently, with spaces, capitals and the port as
// 0053. It must normalize to the same value, so nothing counts as pending and no line is logged.
INSTANTIATE_TEST_SUITE_P(
    Networks, NetworkUpdateTest,
    ::testing::Values(
        NetworkCase{"Absent", std::nullopt, false},
        NetworkCase{"SameWrittenOtherwise",
                    config::Network{" LocalHost:0053 ", "localhost:5353", true, 19850}, false},
        NetworkCase{"Changed", config::Network{"localhost:1053", "127.0.0.1:6353", false, 19870},
                    true}),
    [](const auto& p) { return p.param.name; });

// Checks that validation comes before any effect: neither the running settings nor the file nor
// the log may show a trace of a refused update.
TEST_F(SettingsTest, RejectedUpdatesChangeNothing) {
  Build();
  const config::Settings before = ServiceTestPeer::Settings(*service_);
  // The raw text is kept, so that any change to the file shows, even one outside the settings.
  const std::string file = ReadAll(ConfigPath());
  struct Case {
    std::string name;
    std::function<void(api::SettingsUpdate&)> change;
    std::string want;
  };
  // The first two cases sit right at their limits: 2 is one below the smallest interval, and a
  // hedge of 1000 equal to the time-out of 1000 is already refused.
  const std::vector<Case> cases = {
      {"interval below 3", [](api::SettingsUpdate& u) { u.rtt_interval_sec = 2; },
       "RTT kontrol sıklığı 3-3600 saniye aralığında olmalıdır"},
      {"hedge not below the time-out",
       [](api::SettingsUpdate& u) {
         u.hedge_ms = 1000;
         u.query_timeout_ms = 1000;
       },
       "hedge eşiği sorgu zaman aşımından küçük olmalıdır"},
      {"listen address off loopback",
       [](api::SettingsUpdate& u) {
         // The filter change is valid by itself. It shows that a refused network also stops the
         // settings sent with it, since nothing is applied before both have been checked.
         u.filter_aaaa = true;
         u.network = config::Network{"192.0.2.1:53", "127.0.0.1:5353", true, 19850};
       },
       "dinleme adresi: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::SettingsUpdate u = UpdateOf(before);
    c.change(u);
    Status st = service_->UpdateSettings(u);
    ASSERT_FALSE(st.has_value());
    // Only the beginning is compared, because the address case goes on with details after its
    // prefix.
    EXPECT_THAT(st.error().Text(), StartsWith(c.want));
  }
  EXPECT_EQ(ServiceTestPeer::Settings(*service_), before);
  EXPECT_EQ(ReadAll(ConfigPath()), file);
  EXPECT_THAT(Lines(), Not(Contains(HasSubstr("AAAA filtresi"))));
}

// The runtime takes new settings before the save, so a failed save has to bring the old ones back
// everywhere. The three changed values concern different parts: the cache size, the filter and the
// pool's timing.
TEST_F(SettingsTest, UnsavableSettingsAreTakenBack) {
  Build();
  const config::Settings before = ServiceTestPeer::Settings(*service_);
  // The cache reports its own limit, which shows whether the rollback reached the cache and not
  // just the stored settings.
  const int64_t max_entries = service_->State().cache.max_entries;
  ASSERT_EQ(max_entries, before.cache_size);
  config::Settings wanted = before;
  wanted.cache_size = 700;
  wanted.filter_aaaa = !before.filter_aaaa;
  wanted.hedge_ms = 120;

  // Blocked only after Build, so that the service is set up normally and the update is what meets
  // the failing save.
  BlockConfig(ConfigPath());
  Status st = service_->UpdateSettings(UpdateOf(wanted));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), StartsWith("yapılandırma kaydedilemedi: "));
  // The settings stored for the running parts and those in cfg_ are set separately, so both are
  // checked.
  EXPECT_EQ(ServiceTestPeer::Settings(*service_), before);
  EXPECT_EQ(ServiceTestPeer::Config(*service_).settings, before);
  EXPECT_EQ(service_->State().cache.max_entries, max_entries);
  EXPECT_THAT(Lines(), Not(Contains(HasSubstr("AAAA filtresi"))));

  UnblockConfig(ConfigPath());
  // The same update goes through once the file can be written: the failure left nothing behind
  // that stands in its way, and the limit now becomes 700.
  ASSERT_TRUE(service_->UpdateSettings(UpdateOf(wanted)));
  EXPECT_EQ(ServiceTestPeer::Settings(*service_), wanted);
  EXPECT_EQ(service_->State().cache.max_entries, 700);
  EXPECT_EQ(Saved().settings, wanted);
}

// ---- Start with Windows.

struct StartSwitchCase {
  std::string name;
  bool installed;  // an installed copy exists
  bool was_on;     // in the configuration file
  bool request;
  bool block_save;
  std::optional<std::string> enable_err;
  std::vector<std::string> calls;  // "$RUN" and "$INST" stand for the two executables
  std::string err;                 // prefix; empty: success
  bool configured;                 // afterwards, in memory and in the file
  std::string line;                // logged; empty: nothing
};

class StartSwitchTest : public SettingsTest,
                        public ::testing::WithParamInterface<StartSwitchCase> {};

// Follows one switch through registration, save and undo, then compares the result in the
// snapshot, in memory and in the file.
TEST_P(StartSwitchTest, RegistersAndSaves) {
  const StartSwitchCase& c = GetParam();
  WriteConfigWith([&](config::Config& cfg) { cfg.settings.start_with_windows = c.was_on; });
  Options o = WithScriptedStartup();
  // Copied now because o is moved into Build further down and must not be read after that.
  const std::string installed_exe = o.hooks.install_paths->exe_path;
  if (c.installed) {
    ASSERT_TRUE(fs::create_directories(path::ToFs(o.hooks.install_paths->install_dir)));
    // A file at the installed path makes startupTargetLocked choose that path instead of the
    // running executable.
    std::ofstream(path::ToFs(installed_exe)) << "copy";
  }
  const std::string running_exe = o.exe_path;
  Build(std::move(o));
  // The failures are set after Build, so they hit the tested call and not the construction.
  if (c.enable_err) {
    scripted_->FailEnable(*c.enable_err);
  }
  if (c.block_save) {
    BlockConfig(ConfigPath());
  }

  Status st = service_->SetStartWithWindows(c.request);
  std::vector<std::string> want_calls;
  for (std::string call : c.calls) {
    // The table is fixed before the fixture knows its paths, so they are filled in here. The
    // numbers are the lengths of the marks: 4 for "$RUN" and 5 for "$INST".
    if (const size_t p = call.find("$RUN"); p != std::string::npos) {
      call.replace(p, 4, running_exe);
    }
    if (const size_t p = call.find("$INST"); p != std::string::npos) {
      call.replace(p, 5, installed_exe);
    }
    want_calls.push_back(call);
  }
  // Compares the whole list in order, so an undo that is missing, superfluous or too early fails
  // the test.
  EXPECT_THAT(scripted_->Calls(), ElementsAreArray(want_calls));
  const nlohmann::ordered_json startup = Doc()["startup"];
  if (c.err.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_FALSE(startup.contains("error"));
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), StartsWith(c.err));
    // The snapshot shows the text of the refusal (the registration's own error when it
    // refused, else the whole error).
    const std::string shown = startup.value("error", "");
    // Checked by itself because an empty string is contained in every text, so the next comparison
    // would pass without an error in the snapshot.
    EXPECT_FALSE(shown.empty());
    EXPECT_THAT(Masked(st.error().Text()), HasSubstr(shown));
  }
  EXPECT_EQ(ServiceTestPeer::Config(*service_).settings.start_with_windows, c.configured);
  EXPECT_EQ(ServiceTestPeer::Settings(*service_).start_with_windows, c.configured);
  EXPECT_EQ(startup["configured"], c.configured);
  if (c.block_save) {
    // The block is lifted before the file is read back; what it then holds is the preference from
    // before the failed save.
    UnblockConfig(ConfigPath());
  }
  EXPECT_EQ(Saved().settings.start_with_windows, c.configured);
  if (c.line.empty()) {
    EXPECT_THAT(Lines(), Not(Contains(HasSubstr("Windows başlangıcında"))));
  } else {
    EXPECT_THAT(Lines(), Contains(c.line));
  }
}

// The two unsaved cases show both directions of the undo. Turning on registers and then removes.
// Turning off removes and then registers again, with the installed copy as the target because that
// case has one. When the registration itself is refused, no save is tried and there is nothing to
// undo.
INSTANTIATE_TEST_SUITE_P(
    Switches, StartSwitchTest,
    ::testing::Values(StartSwitchCase{"OnRunningCopy",
                                      false,
                                      false,
                                      true,
                                      false,
                                      std::nullopt,
                                      {"enable $RUN --minimized"},
                                      "",
                                      true,
                                      "Windows başlangıcında otomatik başlatma açıldı"},
                      StartSwitchCase{"OnInstalledCopy",
                                      true,
                                      false,
                                      true,
                                      false,
                                      std::nullopt,
                                      {"enable $INST --minimized"},
                                      "",
                                      true,
                                      "Windows başlangıcında otomatik başlatma açıldı"},
                      StartSwitchCase{"Off",
                                      false,
                                      true,
                                      false,
                                      false,
                                      std::nullopt,
                                      {"disable"},
                                      "",
                                      false,
                                      "Windows başlangıcında otomatik başlatma kapatıldı"},
                      StartSwitchCase{"OnUnsavedIsRemoved",
                                      false,
                                      false,
                                      true,
                                      true,
                                      std::nullopt,
                                      {"enable $RUN --minimized", "disable"},
                                      "yapılandırma kaydedilemedi: ",
                                      false,
                                      ""},
                      StartSwitchCase{"OffUnsavedIsPutBack",
                                      true,
                                      true,
                                      false,
                                      true,
                                      std::nullopt,
                                      {"disable", "enable $INST --minimized"},
                                      "yapılandırma kaydedilemedi: ",
                                      true,
                                      ""},
                      StartSwitchCase{"Refused",
                                      false,
                                      false,
                                      true,
                                      false,
                                      "görev oluşturulamadı",
                                      {"enable $RUN --minimized"},
                                      "başlangıç ayarı uygulanamadı: görev oluşturulamadı",
                                      false,
                                      ""}),
    [](const auto& p) { return p.param.name; });

// Covers syncAutostartLocked, which runs during the start: exactly one registration call is
// expected, whichever way the preference stands.
TEST_F(SettingsTest, EachStartRewritesTheRegistration) {
  struct Case {
    std::string name;
    bool configured;
    std::optional<std::string> enable_err, disable_err;
    std::string call;
    std::string error;  // shown in the snapshot
    std::string line;   // logged; empty: nothing about the registration
  };
  // A refused registration is both logged and shown in the snapshot. A refused removal is only
  // logged, so its expected error is empty.
  const std::vector<Case> cases = {
      {"on", true, std::nullopt, std::nullopt, "enable /opt/movra-test/movradns --minimized", "",
       ""},
      {"off removes a stale one", false, std::nullopt, std::nullopt, "disable", "", ""},
      {"on refused", true, "görev oluşturulamadı", std::nullopt,
       "enable /opt/movra-test/movradns --minimized", "görev oluşturulamadı",
       "Başlangıçta otomatik başlatma uygulanamadı: görev oluşturulamadı"},
      {"off refused", false, std::nullopt, "görev silinemedi", "disable", "",
       "Başlangıç kaydı temizlenemedi: görev silinemedi"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, log and fake, so calls and lines from an earlier one
    // cannot be counted. They are replaced before Start because the options pick them up there.
    data_dir_ = In(Sprintf("case-%d", i));
    lines_ = std::make_shared<testutil::LogLines>();
    scripted_ = std::make_shared<testing_support::ScriptedStartup>();
    if (c.enable_err) {
      scripted_->FailEnable(*c.enable_err);
    }
    if (c.disable_err) {
      scripted_->FailDisable(*c.disable_err);
    }
    ASSERT_TRUE(fs::create_directory(path::ToFs(data_dir_)));
    WriteConfigWith([&](config::Config& cfg) { cfg.settings.start_with_windows = c.configured; });
    Start(WithScriptedStartup());
    EXPECT_THAT(scripted_->Calls(), ElementsAre(c.call));
    EXPECT_EQ(Doc()["startup"].value("error", ""), c.error);
    if (c.line.empty()) {
      // Both failure lines begin with this word, so one search rules out either of them.
      EXPECT_THAT(Lines(), Not(Contains(HasSubstr("Başlangıç"))));
    } else {
      EXPECT_THAT(Lines(), Contains(c.line));
    }
    // The preference itself never changes at start.
    EXPECT_EQ(Saved().settings.start_with_windows, c.configured);
    // Ends the service before the next round replaces the directory and the fakes it is using.
    StopService();
  }
}

// ---- Automatic system DNS.

struct CompatCase {
  std::string name;
  bool data_dir_fallback;
  bool elevated;
  bool enabled_server;
  bool start;          // Init runs (with the primary port taken, so the fallback serves)
  std::string reason;  // "%d": the fallback port
};

class CompatTest : public SettingsTest, public ::testing::WithParamInterface<CompatCase> {};

// Every obstacle must stop the redirection before a system command runs, switch the preference off
// and show the same text in the returned error and in the snapshot.
TEST_P(CompatTest, RefusesWithTheFirstReason) {
  const CompatCase& c = GetParam();
  // Built before data_dir_ may change below, so the options still name the original directory that
  // turns out to be unusable.
  Options o = BaseOptions();
  o.hooks.elevated = c.elevated;
  if (c.data_dir_fallback) {
    // A file where the directory should be: the sibling serves instead.
    std::ofstream(path::ToFs(data_dir_)) << "not a directory";
    // From here on the helpers that write and read the configuration work in the directory the
    // service will really use.
    data_dir_ = In("data-fallback");
    ASSERT_TRUE(fs::create_directory(path::ToFs(data_dir_)));
  }
  // The preference is on: the start tries to redirect and turns it off.
  WriteConfigWith([&](config::Config& cfg) {
    // servers[0] is the default server from WriteConfigWith; disabling it leaves no enabled one.
    cfg.servers[0].enabled = c.enabled_server;
    cfg.settings.auto_apply_dns = true;
  });
  std::optional<PortHolder> holder;
  std::string reason = c.reason;
  // The port is chosen when the test runs, so the table can only hold a mark for it.
  if (const size_t p = reason.find("%d"); p != std::string::npos) {
    reason.replace(p, 2, std::to_string(fallback_port_));
  }
  if (c.start) {
    // Held until the test ends, so the listener cannot get its primary port and serves on the
    // fallback address.
    holder.emplace(primary_port_);
    Start(std::move(o));
    // The start has already met the same obstacle and cleared the preference, so the call below
    // repeats the refusal with the preference off.
    EXPECT_THAT(Lines(), Contains("Otomatik DNS başlangıçta uygulanamadı: " + reason));
    EXPECT_FALSE(Saved().settings.auto_apply_dns);
  } else {
    // Without a start the preference from the file is still on, so here it is the refusal of
    // SetAutoDNS itself that has to clear and save it.
    Build(std::move(o));
  }

  Status st = service_->SetAutoDNS(true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), reason);
  const nlohmann::ordered_json auto_dns = Doc()["auto_dns"];
  // The whole object is compared, so an unexpected extra field fails as well. %q writes the reason
  // as a quoted string, which keeps the text valid JSON.
  EXPECT_EQ(auto_dns, nlohmann::ordered_json::parse(Sprintf(
                          R"({"desired": false, "active": false, "compatible": false,
                              "reason": %q, "error": %q})",
                          reason, reason)));
  EXPECT_FALSE(Saved().settings.auto_apply_dns);
  // No command was run, which shows that the refusal came before the system DNS was touched.
  EXPECT_THAT(runner_->Calls(), IsEmpty());
  EXPECT_THAT(scripted_->Calls(), Not(Contains(StartsWith("enable"))));
}

// The first cases have several obstacles at once, which fixes their order. With the fallback
// directory there is also no elevation, no enabled server and a wrong port, yet only the directory
// is named. Each of the next two drops the obstacle named before it.
INSTANTIATE_TEST_SUITE_P(
    Reasons, CompatTest,
    ::testing::Values(
        CompatCase{"DataDirFallbackFirst", true, false, false, true,
                   "Yedek veri dizini etkin olduğu için sistem DNS yönlendirmesi kullanılamaz. "
                   "Normal veri dizini erişilebilir olduğunda yeniden başlatın"},
        CompatCase{"NotElevated", false, false, false, true,
                   "Sistem DNS'ini değiştirmek için MovraDNS'i yönetici olarak çalıştırın"},
        CompatCase{"NoEnabledServer", false, true, false, true,
                   "Sistem DNS yönlendirmesi için önce en az bir etkin upstream sunucu ekleyin"},
        CompatCase{"ListenerNotStarted", false, true, true, false,
                   "DNS dinleyicisi henüz hazır değil"},
        CompatCase{"FallbackAddress", false, true, true, true,
                   "Sistem DNS yönlendirmesi yalnızca 127.0.0.1:53 üzerinde kullanılabilir; "
                   "etkin adres: 127.0.0.1:%d"}),
    [](const auto& p) { return p.param.name; });

// One row: the saved preference, the adapters of the leftover redirection, the failures to inject
// and the result.
struct OffCase {
  std::string name;
  bool desired;                           // in the configuration file
  std::vector<winnet::Adapter> adapters;  // of the redirection left in force
  bool adapters_fail;
  bool block_save;
  std::string err;                 // prefix; empty: success
  std::vector<std::string> lines;  // logged
  bool active_after;
};

class SwitchOffTest : public SettingsTest, public ::testing::WithParamInterface<OffCase> {};

// Switching off has two results that can fail separately, the restored system DNS and the saved
// preference. The table covers both failing, and the save failing alone.
TEST_P(SwitchOffTest, RestoresAndClearsThePreference) {
  const OffCase& c = GetParam();
  WriteConfigWith([&](config::Config& cfg) { cfg.settings.auto_apply_dns = c.desired; });
  Build();
  // Written after Build and without a start, so the service first meets this redirection in
  // RestoreDNS.
  WriteDNSState(Redirected(c.adapters));
  // When the adapters cannot be listed, Restore has to give up, and the state must stay active for
  // a later attempt.
  adapters_->SetFailing(c.adapters_fail);
  if (c.block_save) {
    BlockConfig(ConfigPath());
  }

  Status st = service_->RestoreDNS();
  if (c.err.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), StartsWith(c.err));
    EXPECT_EQ(Doc()["auto_dns"]["error"], Masked(st.error().Text()));
  }
  for (const std::string& line : c.lines) {
    EXPECT_THAT(Lines(), Contains(line));
  }
  // Off in memory even when that could not be saved.
  EXPECT_FALSE(ServiceTestPeer::Config(*service_).settings.auto_apply_dns);
  // The stored settings are a second copy besides cfg_ and must be switched off along with it.
  EXPECT_FALSE(ServiceTestPeer::Settings(*service_).auto_apply_dns);
  std::optional<winnet::State> dns = SavedDNSState();
  ASSERT_TRUE(dns.has_value());
  EXPECT_EQ(dns->Active, c.active_after);
  if (c.block_save) {
    UnblockConfig(ConfigPath());
  }
  // The file keeps the preference only where it was on and could not be saved. RestoredButUnsaved
  // gives true and true, so true; GoneAdaptersAreSkipped gives true and false, so false.
  EXPECT_EQ(Saved().settings.auto_apply_dns, c.desired && c.block_save);
}

// Differs from the Ethernet adapter in name, index and GUID, so nothing in the fake list matches
// it and Restore reports it as missing.
winnet::Adapter Gone() {
  winnet::Adapter a = FakeAdapters::Ethernet();
  a.Name = "Wi-Fi";
  a.InterfaceIndex = 7;
  a.InterfaceGuid = "{BBBBBBBB-1111-2222-3333-444444444444}";
  return a;
}

// The first case has a blocked file and still succeeds, since a preference that was off is not
// written. In the last one both steps fail, so the returned text carries the two causes one after
// the other and the redirection stays active.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchOffTest,
    ::testing::Values(
        // Nothing to save: the blocked file does not matter.
        OffCase{"NeverOnStillRestores",
                false,
                {FakeAdapters::Ethernet()},
                false,
                true,
                "",
                {"Sistem DNS ayarları geri yüklendi: Ethernet"},
                false},
        OffCase{"GoneAdaptersAreSkipped",
                true,
                {FakeAdapters::Ethernet(), Gone()},
                false,
                false,
                "",
                {"Sistem DNS ayarları geri yüklendi: Ethernet",
                 "Artık mevcut olmayan bağdaştırıcılar atlandı: Wi-Fi"},
                false},
        OffCase{"RestoredButUnsaved",
                true,
                {FakeAdapters::Ethernet()},
                false,
                true,
                "Sistem DNS ayarları geri yüklendi ancak yapılandırma kaydedilemedi: ",
                {"Sistem DNS ayarları geri yüklendi: Ethernet"},
                false},
        OffCase{"NeitherRestoredNorSaved",
                true,
                {FakeAdapters::Ethernet()},
                true,
                true,
                "Sistem DNS ayarları geri yüklenemedi: bağdaştırıcılar listelenemedi: "
                "bağdaştırıcı listesi okunamadı; ayar kaydedilemedi: ",
                {},
                true}),
    [](const auto& p) { return p.param.name; });

// Here only the restore fails while the save works. The text therefore ends with the adapter
// error, without the part about saving, and the preference is off in the file although the system
// DNS was not put back.
TEST_F(SettingsTest, NotRestoredIsLogged) {
  WriteConfigWith([](config::Config& cfg) { cfg.settings.auto_apply_dns = true; });
  Build();
  WriteDNSState(Redirected({FakeAdapters::Ethernet()}));
  adapters_->SetFailing(true);
  Status st = service_->RestoreDNS();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "Sistem DNS ayarları geri yüklenemedi: bağdaştırıcılar listelenemedi: bağdaştırıcı "
            "listesi okunamadı");
  EXPECT_THAT(Lines(), Contains(st.error().Text()));
  EXPECT_FALSE(Saved().settings.auto_apply_dns);
}

// Redirecting needs the listener on 127.0.0.1:53. The cases share one test so that only one
// listener at a time asks for that port.
TEST_F(SettingsTest, RedirectsFromPort53) {
  // Each row prepares one situation after a normal start and then describes what SetAutoDNS(true)
  // must leave in the log, the snapshot, the state file and the configuration.
  struct Case {
    std::string name;
    std::function<void()> prepare;  // after the start
    std::string err;                // prefix; empty: success
    bool logged;                    // the error is logged
    bool desired;                   // afterwards, in memory and in the file
    std::optional<bool> active;     // the state file afterwards; nothing: not checked
    std::vector<std::string> lines;
    std::vector<std::string> startup;  // registrations asked for after the start
  };
  const std::string redirected = "Sistem DNS'i 127.0.0.1 adresine yönlendirildi";
  const std::string registered =
      "Sistem DNS'inin her açılışta uygulanması için Windows başlangıç görevi etkinleştirildi";
  const std::string enable = "enable /opt/movra-test/movradns --minimized";
  const std::string adapters_failed =
      "bağdaştırıcılar listelenemedi: bağdaştırıcı listesi okunamadı";
  // Set by the one case that blocks the file, so that the loop knows it has to lift the block
  // again.
  bool unsaved = false;
  const std::vector<Case> cases = {
      {"redirects and registers the start",
       [] {},
       "",
       false,
       true,
       true,
       {redirected, registered},
       {enable}},
      {"unsaved is undone",
       [&] {
         // Blocked after the start, so Apply still works and only the save behind it fails; that
         // is the path that undoes a redirection at once.
         BlockConfig(ConfigPath());
         unsaved = true;
       },
       "Sistem DNS ayarı uygulandı ancak yapılandırma kaydedilemedi: ",
       false,
       false,
       false,
       {},
       {}},
      {"not applied",
       [this] { adapters_->SetFailing(true); },
       "Sistem DNS'i yönlendirilemedi: etkin ağ bağdaştırıcıları listelenemedi: bağdaştırıcı "
       "listesi okunamadı",
       true,
       false,
       std::nullopt,
       {},
       {}},
      {"half-done earlier redirection cannot be cleaned",
       [this] {
         // An active state while the preference is off counts as left behind, so the service must
         // restore before it applies. The failing adapter list stops it at that step, which gives
         // a different text from the case before.
         WriteDNSState(Redirected({FakeAdapters::Ethernet()}));
         adapters_->SetFailing(true);
       },
       "Önceki yarım kalan DNS durumu temizlenemedi: " + adapters_failed,
       true,
       false,
       true,
       {},
       {}},
      {"state file unreadable",
       [this] { std::ofstream(path::ToFs(StatePath())) << "{not json"; },
       "Ağ durum dosyası okunamadı: durum dosyası bozuk (",
       false,
       false,
       std::nullopt,
       {},
       {}},
      {"start registration refused",
       [this] { scripted_->FailEnable("görev oluşturulamadı"); },
       "",
       false,
       true,
       true,
       {redirected,
        "Otomatik DNS'in yeniden açılışta uygulanması için başlangıç görevi oluşturulamadı: "
        "görev oluşturulamadı"},
       {enable}},
  };
  // Starts a service with fresh fakes that asks for port 53, and tells whether it really got it.
  // The fakes are replaced before the options are built, because the options hand them to the
  // service.
  const auto start_on_port53 = [this](const std::string& dir) {
    data_dir_ = dir;
    runner_ = std::make_shared<testing_support::RecordingRunner>();
    adapters_ = std::make_shared<FakeAdapters>();
    lines_ = std::make_shared<testutil::LogLines>();
    scripted_ = std::make_shared<testing_support::ScriptedStartup>();
    Options o = WithScriptedStartup();
    o.listen_addr = "127.0.0.1:53";
    o.hooks.elevated = true;
    Start(std::move(o));
    // A listener that moved to its fallback address also counts as failure here, since the
    // redirection would then be refused as incompatible.
    return service_ && ServiceTestPeer::Runtime(*service_).effective_addr == "127.0.0.1:53";
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = In(Sprintf("case-%d", i));
    ASSERT_TRUE(fs::create_directory(path::ToFs(dir)));
    // Set already here because WriteConfigWith writes into this directory before the service
    // starts.
    data_dir_ = dir;
    WriteConfigWith([](config::Config&) {});
    if (!start_on_port53(dir)) {
      // GTEST_SKIP returns from the whole test, so the remaining cases are not tried either.
      GTEST_SKIP() << "127.0.0.1:53 cannot be bound here";
    }
    // Drops the call the start made when it brought the registration up to date; what remains
    // afterwards comes from SetAutoDNS alone.
    scripted_->Forget();
    unsaved = false;
    c.prepare();

    Status st = service_->SetAutoDNS(true);
    const nlohmann::ordered_json auto_dns = Doc()["auto_dns"];
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_FALSE(auto_dns.contains("error"));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().Text(), StartsWith(c.err));
      EXPECT_EQ(auto_dns.value("error", ""), Masked(st.error().Text()));
      // Counted exactly: a failed cleanup or redirection is logged once, while an unreadable state
      // file and a failed save appear only in the returned error and the snapshot.
      EXPECT_EQ(CountOf(Lines(), st.error().Text()), c.logged ? 1U : 0U);
    }
    // These failures come after the compatibility check, so the snapshot must go on calling the
    // setup compatible and give no reason against it.
    EXPECT_TRUE(auto_dns["compatible"]);
    EXPECT_FALSE(auto_dns.contains("reason"));
    EXPECT_EQ(ServiceTestPeer::Config(*service_).settings.auto_apply_dns, c.desired);
    EXPECT_EQ(auto_dns["desired"], c.desired);
    EXPECT_THAT(Lines(), ::testing::IsSupersetOf(c.lines));
    // The registration is asked for only after a successful redirection, so the failing cases
    // expect an empty list.
    EXPECT_THAT(scripted_->Calls(), ElementsAreArray(c.startup));
    if (c.active) {
      const std::optional<winnet::State> dns = SavedDNSState();
      ASSERT_TRUE(dns.has_value());
      EXPECT_EQ(dns->Active, *c.active);
      EXPECT_EQ(auto_dns["active"], *c.active);
      // Only a successful call fills these in; the cleanup case is active as well, but with the
      // state written by the test.
      if (*c.active && c.err.empty()) {
        EXPECT_THAT(dns->AppliedServers, ElementsAre("127.0.0.1"));
        EXPECT_EQ(auto_dns["adapter_names"], nlohmann::ordered_json::parse(R"(["Ethernet"])"));
      }
    }
    if (unsaved) {
      // Applied, then put back.
      EXPECT_TRUE(SavedDNSState()->RestoredAt.has_value());
      // Shows that the redirection was really carried out before it was undone, and not merely
      // skipped.
      EXPECT_THAT(runner_->Calls(), Not(IsEmpty()));
      UnblockConfig(ConfigPath());
    }
    EXPECT_EQ(Saved().settings.auto_apply_dns, c.desired);
    // Only the first case completes the registration. The last one redirects too, but its
    // registration is refused, so the start preference stays off.
    EXPECT_EQ(Saved().settings.start_with_windows, i == 0);
    // The fake must list adapters again before the shutdown, which puts the system DNS back and
    // could not do so otherwise.
    adapters_->SetFailing(false);
    StopService();
  }

  // The preference survives the exit, which put the system DNS back; the next start redirects
  // again and rewrites the start registration.
  data_dir_ = In("case-0");
  // The exit of the first case restored the system DNS, so an active state further down can only
  // come from the new start.
  ASSERT_FALSE(SavedDNSState()->Active);
  // Reuses the first case's directory, whose file has both auto_apply_dns and start_with_windows
  // switched on.
  if (!start_on_port53(In("case-0"))) {
    GTEST_SKIP() << "127.0.0.1:53 cannot be bound here";
  }
  EXPECT_THAT(Lines(), Contains(redirected));
  EXPECT_TRUE(SavedDNSState()->Active);
  // Exactly one call: the start rewrites the registration, and since the preference is already on,
  // the redirection adds no second one.
  EXPECT_THAT(scripted_->Calls(), ElementsAre(enable));
}

}  // namespace
}  // namespace movra::app
