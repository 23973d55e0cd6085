// The service's construction, start and stop, on a real temporary data directory, with real
// listeners on free loopback ports and a real unbound (or a scripted loopback server) upstream.
#include "app/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/service_test_fixture.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "platform/platform.h"
#include "testutil/fake_upstream.h"
#include "testutil/unbound.h"

namespace movra::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Answer;
using testing_support::Dig;
using testing_support::ReadAll;

// Local time as the backup names write it.
std::string Stamp() {
  // Zero padding gives each field a fixed width, so comparing two stamps as strings compares them
  // as times: 070502 sorts before 070510. StartFileTest relies on this to bracket the stamp in a
  // backup's name.
  const platform::LocalTime t = platform::ToLocalTime(Now());
  return Sprintf("%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Whether this process still holds the file open; nothing where that cannot be seen. Linux
// lists the open descriptors; Windows refuses to rename a file that is open.
std::optional<bool> HeldOpen(const std::string& file) {
  std::error_code ec;
  if (path::NativeStyle() == path::Style::kWindows) {
    const fs::path p = path::ToFs(file);
    fs::path moved = p;
    // Appending to the path text keeps the new name in the same directory, so the rename only
    // changes a name and moves no data.
    moved += ".moved";
    fs::rename(p, moved, ec);
    if (ec) {
      return true;
    }
    // Put the name back at once, because callers go on to read the file under its original path.
    fs::rename(moved, p, ec);
    return false;
  }
  fs::directory_iterator it("/proc/self/fd", ec);
  // Without /proc the answer is unknown. Callers therefore use EXPECT_NE against the wrong answer,
  // so that nothing passes as well as the right one.
  if (ec) {
    return std::nullopt;
  }
  // The descriptor links hold resolved absolute paths, so the wanted path has to be resolved too;
  // a symlinked temporary directory would otherwise never match.
  const fs::path wanted = fs::weakly_canonical(path::ToFs(file), ec);
  for (const fs::directory_entry& e : it) {
    // A link that cannot be read sets ec, and that entry is passed over instead of ending the
    // search.
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target == wanted) {
      return true;
    }
  }
  return false;
}

class ServiceTest : public testing_support::ServiceFixture {};

// One state of the configuration file before the start. An empty file member means that not even
// the data directory exists, since the test creates it only to hold the file.
struct StartFileCase {
  std::string name;
  std::optional<std::string> file;  // the configuration file's bytes before the start
  bool backup;                      // it must be set aside
};

class StartFileTest : public ServiceTest, public ::testing::WithParamInterface<StartFileCase> {};

// Whatever was on disk, the service must end up with the defaults both in memory and in a file
// that loads again. For broken bytes it must also keep the original under a backup name and log
// why.
TEST_P(StartFileTest, StartsWithDefaultsAndWritesTheFile) {
  const StartFileCase& c = GetParam();
  std::optional<Error> load_error;
  if (c.file) {
    ASSERT_TRUE(fs::create_directory(path::ToFs(data_dir_)));
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // the service reads them. Binary mode keeps them unchanged for the comparison with the backup.
    std::ofstream(path::ToFs(ConfigPath()), std::ios::binary) << *c.file;
    // What loading these bytes reports, read from a copy.
    const std::string copy = In("copy.json");
    std::ofstream(path::ToFs(copy), std::ios::binary) << *c.file;
    load_error = config::Load(copy).error;
  }
  // Stamps taken on both sides of the construction bound the time that the backup's name may
  // carry.
  const std::string before = Stamp();
  Build();
  const std::string after = Stamp();

  EXPECT_EQ(ServiceTestPeer::Config(*service_), config::Defaults());
  const config::LoadResult saved = config::Load(ConfigPath());
  ASSERT_FALSE(saved.error) << saved.error->Text();
  EXPECT_EQ(saved.config, config::Defaults());

  std::vector<std::string> backups;
  for (const std::string& n : List(data_dir_)) {
    if (n.find(".bozuk-") != std::string::npos) {
      backups.push_back(n);
    }
  }
  if (!c.backup) {
    EXPECT_THAT(backups, IsEmpty());
    return;
  }
  ASSERT_TRUE(load_error.has_value());
  ASSERT_EQ(backups.size(), 1U);
  const std::string& backup = backups[0];
  std::smatch m;
  // The whole name must match, so an added suffix fails too. The group captures the stamp compared
  // below.
  ASSERT_TRUE(
      std::regex_match(backup, m, std::regex(R"(movradns\.config\.json\.bozuk-(\d{8}-\d{6}))")))
      << backup;
  // Both bounds are inclusive because stamps have whole seconds: in a fast run before, the
  // backup's stamp and after are all equal.
  EXPECT_GE(m[1].str(), before);
  EXPECT_LE(m[1].str(), after);
  EXPECT_EQ(ReadAll(path::Join(data_dir_, backup)), *c.file);
  EXPECT_THAT(Lines(),
              Contains(Sprintf("Yapılandırma dosyası bozuk (%v); yedek dosyası oluşturuldu: %s",
                               *load_error, backup)));
}

INSTANTIATE_TEST_SUITE_P(Files, StartFileTest,
                         ::testing::Values(StartFileCase{"Missing", std::nullopt, false},
                                           StartFileCase{"InvalidJSON", "{\"servers\": [", true},
                                           StartFileCase{"NotAnObject", "[1, 2]", true},
                                           // Once a stack overflow at every start.
                                           StartFileCase{"DeepNestingInAnIgnoredMember",
                                                         R"({"comment": )" +
                                                             std::string(1000000, '[') +
                                                             std::string(1000000, ']') +
                                                             R"(, "version": 1, "rules": []})",
                                                         true}),
                         [](const auto& p) { return p.param.name; });

// The rule with the invalid pattern is dropped and the remaining one moves up, from priority 2 to
// 1. The result is read back from the file, which shows that the repair was saved and not just
// applied in memory.
TEST_F(ServiceTest, RepairsOfTheRulesAreLoggedAndSaved) {
  config::Config cfg = config::Defaults();
  cfg.rules = {{"r1", "bad pattern!", "block", "", "", 1, true},
               {"r2", "ads.example", "block", "", "", 2, true}};
  WriteConfig(cfg);
  Build();

  const config::LoadResult saved = config::Load(ConfigPath());
  ASSERT_FALSE(saved.error);
  ASSERT_EQ(saved.config.rules.size(), 1U);
  EXPECT_EQ(saved.config.rules[0].pattern, "ads.example");
  EXPECT_EQ(saved.config.rules[0].priority, 1);
  EXPECT_THAT(Lines(), Contains(StartsWith("Yapılandırma uyarısı: ")));
  EXPECT_THAT(Lines(), Contains("MovraDNS 1.0.0 başlatılıyor (yönetici: false)"));
}

// One set of command line options over a file that configures API port 19870 and IPv6 on. An
// api_port of 0 or -1 leaves the configured port in effect.
struct OverrideCase {
  std::string name;
  bool listen;  // the command line gives the primary address
  int64_t api_port;
  bool disable_ipv6;
  // In effect for this run.
  bool want_listen_override;
  int64_t want_api_port;
  bool want_ipv6;
};

class OverrideTest : public ServiceTest, public ::testing::WithParamInterface<OverrideCase> {};

// Overrides show up in the effective network, while the stored configuration and the file keep
// their values. With api_port 20001, for example, EffectiveAPIPort gives 20001 but Config still
// holds 19870.
TEST_P(OverrideTest, CommandLineChangesThisRunNotTheFile) {
  const OverrideCase& c = GetParam();
  config::Config cfg = config::Defaults();
  cfg.network = {.listen_addr = "127.0.0.1:1053",
                 .fallback_addr = "127.0.0.1:6353",
                 .listen_ipv6 = true,
                 .api_port = 19870};
  WriteConfig(cfg);
  const std::string file_before = ReadAll(ConfigPath());

  Options o = BaseOptions();
  // BaseOptions already carries a primary address, so a case without that override has to clear
  // it.
  if (!c.listen) {
    o.listen_addr.clear();
  }
  o.fallback_addr.clear();
  o.api_port = c.api_port;
  o.disable_ipv6 = c.disable_ipv6;
  Build(std::move(o));

  const config::Network net = ServiceTestPeer::EffectiveNetwork(*service_);
  EXPECT_EQ(net.listen_addr,
            c.want_listen_override ? Sprintf("127.0.0.1:%d", primary_port_) : "127.0.0.1:1053");
  EXPECT_EQ(net.fallback_addr, "127.0.0.1:6353");
  EXPECT_EQ(net.listen_ipv6, c.want_ipv6);
  EXPECT_EQ(service_->EffectiveAPIPort(), c.want_api_port);
  EXPECT_EQ(ServiceTestPeer::Config(*service_).network, cfg.network);
  // Comparing bytes also catches a rewrite that would load to the same settings but be laid out
  // differently.
  EXPECT_EQ(ReadAll(ConfigPath()), file_before);
}

INSTANTIATE_TEST_SUITE_P(
    Overrides, OverrideTest,
    ::testing::Values(OverrideCase{"Nothing", false, 0, false, false, 19870, true},
                      OverrideCase{"ListenAddress", true, 0, false, true, 19870, true},
                      OverrideCase{"NegativePortKeepsConfigured", false, -1, false, false, 19870,
                                   true},
                      OverrideCase{"APIPort", false, 20001, false, false, 20001, true},
                      OverrideCase{"NoIPv6", false, 0, true, false, 19870, false}),
    [](const auto& p) { return p.param.name; });

TEST_F(ServiceTest, InvalidOverrideFailsAndClosesTheLog) {
  Options o = BaseOptions();
  // With no logger given, the service opens its own file in the data directory; the checks below
  // need that file.
  o.logger = nullptr;  // the log file
  o.listen_addr = "192.0.2.1:53";
  // Service::New is called directly because the failure itself is the result to examine.
  Result<std::unique_ptr<Service>> s = Service::New(std::move(o));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Text(), StartsWith("ağ ayarları geçersiz: dinleme adresi: "));
  EXPECT_THAT(ReadAll(path::Join(data_dir_, "movradns.log")), HasSubstr("MovraDNS günlüğü açıldı"));
  EXPECT_NE(HeldOpen(path::Join(data_dir_, "movradns.log")), std::optional<bool>(true));
}

// Whether another socket holds the primary port decides which address must serve: the primary one,
// or the fallback with a warning in the log.
struct ListenCase {
  std::string name;
  bool primary_taken;
};

class ListenTest : public ServiceTest, public ::testing::WithParamInterface<ListenCase> {};

TEST_P(ListenTest, AnswersThroughTheUpstream) {
  if (!testutil::Unbound::Available()) {
    GTEST_SKIP() << "unbound cannot run here";
  }
  ASSERT_TRUE(fs::create_directory(path::ToFs(In("unbound"))));
  Result<std::unique_ptr<testutil::Unbound>> unbound = testutil::Unbound::Start(In("unbound"));
  ASSERT_TRUE(unbound.has_value()) << unbound.error().Text();
  config::Config cfg = config::Defaults();
  cfg.servers = {{"srv_u", "unbound", "udp", (*unbound)->Address(), {}, true}};
  WriteConfig(cfg);

  // Another program on the primary port, for both transports.
  namespace asio = boost::asio;
  // The context is never run, since bind and listen are synchronous. The sockets are declared
  // outside the branch so that they hold the port until the test ends, and after the context so
  // that they are destroyed before it.
  asio::io_context io;
  asio::ip::udp::socket holder(io);
  asio::ip::tcp::acceptor tcp_holder(io);
  if (GetParam().primary_taken) {
    const auto ip = asio::ip::make_address_v4("127.0.0.1");
    holder.open(asio::ip::udp::v4());
    holder.bind({ip, primary_port_});
    tcp_holder.open(asio::ip::tcp::v4());
    tcp_holder.bind({ip, primary_port_});
    tcp_holder.listen();
  }
  Start();

  const uint16_t want = GetParam().primary_taken ? fallback_port_ : primary_port_;
  ASSERT_EQ(DnsPort(), want);
  EXPECT_EQ(Answer(Dig(DnsPort(), "www.test.")), "NOERROR 192.0.2.1");
  const std::string warning = Sprintf(
      "UYARI: DNS birincil portu kullanılamadığı için yedek adres etkin: 127.0.0.1:%d. Sistem DNS "
      "yönlendirmesi bu modda kullanılamaz.",
      fallback_port_);
  if (GetParam().primary_taken) {
    EXPECT_THAT(Lines(), Contains(warning));
  } else {
    EXPECT_THAT(Lines(), Not(Contains(StartsWith("UYARI:"))));
  }

  // A second Init must be refused while the service is running, and the Shutdown below must still
  // succeed after it.
  Status again = service_->Init(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "servis zaten başlatıldı");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  Status st = service_->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  // The query goes to the port worked out before the shutdown and must no longer get a successful
  // answer.
  EXPECT_THAT(Answer(Dig(want, "www.test.")), Not(StartsWith("NOERROR")));
}

INSTANTIATE_TEST_SUITE_P(Listeners, ListenTest,
                         ::testing::Values(ListenCase{"PrimaryFree", false},
                                           ListenCase{"PrimaryTaken", true}),
                         [](const auto& p) { return p.param.name; });

// Follows the health loop through three waits: 60 seconds from the settings, then 3 after the
// reset, then 3 again once the timer has fired.
TEST_F(ServiceTest, HealthIntervalFollowsTheSettingsWithoutAnExtraCheck) {
  testutil::FakeUpstream upstream("127.0.0.1", 0, false, [](const testutil::FakeRequest& r) {
    return testutil::FakeReply{testutil::FakeUpstream::Answer(r.wire)};
  });
  config::Config cfg = config::Defaults();
  cfg.servers = {{"srv_f", "fake", "udp", upstream.Address(), {}, true}};
  cfg.settings.rtt_interval_sec = 60;
  WriteConfig(cfg);
  // Each recorded wait carries the number of requests the upstream had seen by then, which tells a
  // reset apart from a check. The hook is set before Start because the loop begins there.
  waits_.probes = [&upstream] { return upstream.Requests().size(); };
  Start();

  std::vector<testing_support::HealthWaits::Wait> w = waits_.WaitFor(1);
  ASSERT_EQ(w.size(), 1U);
  EXPECT_EQ(w[0].interval, 60s);
  // The first check, started by Init.
  ASSERT_TRUE(upstream.WaitForRequests(1, 60s));

  // The new settings are stored before the signal, so the loop finds the changed interval when it
  // wakes.
  config::Settings s = ServiceTestPeer::Settings(*service_);
  s.rtt_interval_sec = 1;
  ServiceTestPeer::StoreSettings(*service_, s);
  ServiceTestPeer::SignalHealthReset(*service_);
  w = waits_.WaitFor(2);
  ASSERT_EQ(w.size(), 2U);
  EXPECT_EQ(w[1].interval, 3s);  // never below 3 seconds
  EXPECT_EQ(w[1].probes, 1U);    // the reset restarted the timer without checking

  // The timer then checks once per new interval.
  w = waits_.WaitFor(3);
  ASSERT_EQ(w.size(), 3U);
  EXPECT_EQ(w[2].interval, 3s);
  // Two requests in all: the check started by Init and the one made when the first 3-second wait
  // ran out.
  EXPECT_EQ(w[2].probes, 2U);
}

struct QuietShutdownCase {
  std::string name;
  bool failed_init;
};

class QuietShutdownTest : public ServiceTest,
                          public ::testing::WithParamInterface<QuietShutdownCase> {};

// Shutdown must leave the system DNS alone when Init never ran or did not succeed, even though the
// state file still says it is redirected. Call counts and the state file's bytes, compared across
// Shutdown, show this.
TEST_P(QuietShutdownTest, TouchesNoSystemDNSAndClosesTheLog) {
  // A crashed run left the system DNS redirected; the adapters cannot be listed.
  WriteActiveState();
  const std::string state_before = ReadAll(StatePath());
  config::Config cfg = config::Defaults();
  cfg.settings.auto_apply_dns = true;
  WriteConfig(cfg);
  adapters_->SetFailing(true);
  Options o = BaseOptions();
  o.logger = nullptr;  // the log file
  Build(std::move(o));

  if (GetParam().failed_init) {
    // With the listeners already running, the start inside Init is refused, which makes Init fail
    // after it has tried to restore the system DNS.
    ASSERT_TRUE(ServiceTestPeer::StartListeners(*service_));
    Status st = service_->Init(Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "DNS dinleyicisi başlatılamadı: DNS sunucusu zaten çalışıyor");
    // The failed clean-up turned the preference off, in memory and in the file.
    EXPECT_THAT(ServiceTestPeer::AutoErr(*service_),
                StartsWith("Önceki oturumdan kalan DNS ayarları tamamen geri yüklenemedi: "));
    EXPECT_FALSE(config::Load(ConfigPath()).config.settings.auto_apply_dns);
  }
  // Counted after the failed Init, whose own attempt to restore lists the adapters, so that any
  // difference below comes from Shutdown alone.
  const int adapter_calls = adapters_->Calls();
  const size_t commands = runner_->Calls().size();
  const std::string log = path::Join(data_dir_, "movradns.log");
  EXPECT_NE(HeldOpen(log), std::optional<bool>(false));

  Status st = service_->Shutdown(Context::Background());
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(adapters_->Calls(), adapter_calls);
  EXPECT_EQ(runner_->Calls().size(), commands);
  EXPECT_EQ(ReadAll(StatePath()), state_before);
  EXPECT_NE(HeldOpen(log), std::optional<bool>(true));
  EXPECT_THAT(ReadAll(log), HasSubstr("MovraDNS 1.0.0 başlatılıyor (yönetici: false)"));

  // A repeated Shutdown succeeds again, and an Init after it is refused as closing, not as already
  // started.
  EXPECT_TRUE(service_->Shutdown(Context::Background()).has_value());
  Status late = service_->Init(Context::Background());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "servis kapatılıyor");
}

INSTANTIATE_TEST_SUITE_P(States, QuietShutdownTest,
                         ::testing::Values(QuietShutdownCase{"BeforeInit", false},
                                           QuietShutdownCase{"AfterFailedInit", true}),
                         [](const auto& p) { return p.param.name; });

// Covers both places that restore: Init, for a state file left by an earlier run, and Shutdown,
// for one written while running.
TEST_F(ServiceTest, RedirectionLeftBehindIsPutBackAtStartAndAtExit) {
  WriteActiveState();
  Start();
  EXPECT_THAT(runner_->Calls(), Contains(HasSubstr("Ethernet")));
  EXPECT_THAT(Lines(), Contains("Önceki oturumdan kalan sistem DNS ayarları geri yüklendi"));
  EXPECT_THAT(ReadAll(StatePath()), Not(HasSubstr("\"active\": true")));

  // Redirected again while running (as the automatic system DNS does).
  WriteActiveState();
  // Counted after the start, so the commands that Init ran cannot satisfy the check on Shutdown.
  const size_t commands = runner_->Calls().size();
  ASSERT_TRUE(service_->Shutdown(Context::Background()));
  EXPECT_GT(runner_->Calls().size(), commands);
  EXPECT_THAT(Lines(), Contains("Kapanışta sistem DNS ayarları geri yüklendi: 1 bağdaştırıcı"));
  EXPECT_THAT(ReadAll(StatePath()), Not(HasSubstr("\"active\": true")));
}

// Unlike a failed restore at start, which turns auto_apply_dns off, a failure at exit must leave
// the configuration file untouched.
TEST_F(ServiceTest, FailedRestoreAtExitIsReportedAndKeepsThePreference) {
  config::Config cfg = config::Defaults();
  cfg.settings.auto_apply_dns = true;
  WriteConfig(cfg);
  Start();
  // Written only after Start, so that Init has nothing to restore and the failing adapters are
  // first met in Shutdown.
  WriteActiveState();
  adapters_->SetFailing(true);
  const std::string file = ReadAll(ConfigPath());

  Status st = service_->Shutdown(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(),
              AllOf(StartsWith("DNS geri yükleme: "), HasSubstr("bağdaştırıcı listesi okunamadı")));
  const std::string auto_err = ServiceTestPeer::AutoErr(*service_);
  EXPECT_THAT(auto_err, StartsWith("Kapanışta sistem DNS ayarları tamamen geri yüklenemedi: "));
  EXPECT_THAT(Lines(), Contains(auto_err));
  EXPECT_EQ(ReadAll(ConfigPath()), file);
  // Later calls return the first result without running anything again.
  const int adapter_calls = adapters_->Calls();
  Status again = service_->Shutdown(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), st.error().Text());
  EXPECT_EQ(adapters_->Calls(), adapter_calls);
}

TEST_F(ServiceTest, LoopsThatOverrunTheDeadlineAreReported) {
  Start();
  // The loop must have reached its first wait before the hold is set, so that the hold catches the
  // following round.
  ASSERT_EQ(waits_.WaitFor(1).size(), 1U);
  // The health loop gets stuck in its next round.
  waits_.Hold();
  // The reset wakes the loop out of its long wait. WaitHeld then confirms that it is stuck before
  // the 1-second deadline starts to run.
  ServiceTestPeer::SignalHealthReset(*service_);
  ASSERT_TRUE(waits_.WaitHeld());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  Status st = service_->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(st.has_value());
  // The deadline error stays recognisable by identity although the service puts its own text in
  // front of it.
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded()));
  EXPECT_THAT(st.error().Text(),
              EndsWith("arka plan görevleri zamanında durmadı: context deadline exceeded"));

  // This context has no deadline, so the call returns only because the first result is kept;
  // waiting for the held loop would hang here.
  Status again = service_->Shutdown(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), st.error().Text());
  // Let the held loop go on, so that it can finish before the fixture it uses is torn down.
  waits_.Release();
}

}  // namespace
}  // namespace movra::app
