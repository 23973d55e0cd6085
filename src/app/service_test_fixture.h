// What the service's tests share: fakes for the parts that would change this machine (external
// commands, adapter discovery, start registration), a peek into the service, and a fixture with
// a temporary data directory and free loopback ports.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "cache/cache.h"
#include "config/config.h"
#include "dnsserver/server.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/process.h"
#include "testutil/log_lines.h"
#include "testutil/temp_dir.h"
#include "upstream/pool.h"
#include "winnet/manager.h"

namespace movra::app {

// Reads what the tests check and reaches the seams they drive.
class ServiceTestPeer {
 public:
  // Returns a copy made while mu_ is held, so a test can inspect it while the service's own
  // threads go on changing cfg_.
  static config::Config Config(Service& s) {
    std::lock_guard lock(s.mu_);
    return s.cfg_;
  }
  // Takes the lock separately from Config, so calling both does not give one consistent moment: a
  // change may fall between the two calls.
  static config::Network EffectiveNetwork(Service& s) {
    std::lock_guard lock(s.mu_);
    return s.effective_net_;
  }
  // Goes through the service's own accessor and not through cfg_, so a test can compare these
  // settings with those in Config.
  static config::Settings Settings(Service& s) { return s.currentSettings(); }
  static dnsserver::RuntimeInfo Runtime(Service& s) { return s.dns_server_->Runtime(); }
  static std::vector<upstream::ServerSnapshot> PoolServers(Service& s) {
    return s.pool_->Snapshot();
  }
  static size_t CacheEntries(Service& s) { return s.cache_->Len(); }
  static std::string AutoErr(Service& s) {
    std::lock_guard lock(s.mu_);
    return s.auto_err_;
  }
  // Binds the listeners ahead of Init, so that Init finds them taken.
  static Status StartListeners(Service& s) { return s.dns_server_->Start(Context::Background()); }
  static void StoreSettings(Service& s, const config::Settings& settings) {
    s.storeSettings(settings);
  }
  static void SignalHealthReset(Service& s) { s.signalHealthReset(); }
  // This counter is guarded by tasks_mu_, not by the mu_ that protects the configuration readers
  // above.
  static uint64_t ChecksStarted(Service& s) {
    std::lock_guard lock(s.tasks_mu_);
    return s.checks_started_;
  }
};

namespace testing_support {

using namespace std::chrono_literals;

// Records every command line and succeeds.
class RecordingRunner final : public winnet::Runner {
 public:
  // Joins the name and arguments with single spaces and adds no quotes. The arguments {"a", "b c"}
  // after "tool" are recorded as "tool a b c", so expectations must be written in that flat form.
  winnet::RunResult Run(const Context& /*ctx*/, std::string_view name,
                        const std::vector<std::string>& args) override {
    std::string line(name);
    for (const std::string& a : args) {
      line += " " + a;
    }
    // The line is finished before the lock is taken, so concurrent callers wait only for the
    // append.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
    return {};
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A fixed adapter list, or a failure; counts how often it was asked.
class FakeAdapters final : public winnet::AdapterSource {
 public:
  // Both queries end in Get(), so they return the same adapter, fail together and share one call
  // counter.
  Result<std::vector<winnet::Adapter>> Active(const Context& /*ctx*/) override { return Get(); }
  Result<std::vector<winnet::Adapter>> All(const Context& /*ctx*/) override { return Get(); }
  // Applies to later queries until it is set back; a list already handed out stays as it was.
  void SetFailing(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  static winnet::Adapter Ethernet() {
    return winnet::Adapter{.Name = "Ethernet",
                           .InterfaceIndex = 2,
                           .InterfaceGuid = "{AAAAAAAA-1111-2222-3333-444444444444}",
                           .WasAutomatic = true,
                           .OriginalServers = {"192.0.2.53"},
                           .IPv4Addresses = {"192.0.2.10"},
                           .RouteMetric = 25};
  }

 private:
  Result<std::vector<winnet::Adapter>> Get() {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so Calls() includes the queries that failed.
    ++calls_;
    if (failing_) {
      return Fail("bağdaştırıcı listesi okunamadı");
    }
    return std::vector<winnet::Adapter>{Ethernet()};
  }
  mutable std::mutex mu_;
  bool failing_ = false;
  int calls_ = 0;
};

// Records the registrations asked for.
class RecordingStartup final : public startupController {
 public:
  // Shares one list with Enable, so the recorded order shows which request came first.
  Status Disable() override {
    std::lock_guard lock(mu_);
    calls_.emplace_back("disable");
    return Ok();
  }
  // Recorded as "enable", the path and the arguments with a space before each, for example "enable
  // /x/app --flag".
  Status Enable(std::string_view exe_path, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    std::string line = "enable " + std::string(exe_path);
    for (const std::string& a : args) {
      line += " " + a;
    }
    calls_.push_back(std::move(line));
    return Ok();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The health loop's waits as they begin: the interval and what the probe counter said then.
// Can hold the loop inside the hook, as a loop that overruns its deadline would.
class HealthWaits {
 public:
  struct Wait {
    std::chrono::nanoseconds interval;
    size_t probes;
  };
  // OnWait calls this while holding mu_, which is not recursive, so the function must not call
  // back into this object. Assign it before the service starts, because the assignment itself
  // takes no lock.
  std::function<size_t()> probes = [] { return size_t{0}; };

  // Runs on the thread that is about to wait. The wait is recorded first and only then possibly
  // held, so WaitFor can already count a wait that is still stuck here.
  void OnWait(std::chrono::nanoseconds interval) {
    std::unique_lock lock(mu_);
    waits_.push_back({interval, probes()});
    cv_.notify_all();
    if (hold_) {
      held_ = true;
      cv_.notify_all();
      // Waiting gives up mu_, so the test can still call WaitFor, WaitHeld and Release while the
      // loop is stuck. The predicate keeps a spurious wake-up from letting it go early.
      cv_.wait(lock, [this] { return !hold_; });
    }
  }
  // Blocks until n waits have begun; empty when they did not within the limit.
  std::vector<Wait> WaitFor(size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    // The count is tested before sleeping, so waits that began earlier satisfy the call at once.
    // The result holds every wait so far and can therefore be longer than n.
    if (!cv_.wait_for(lock, limit, [&] { return waits_.size() >= n; })) {
      return {};
    }
    return waits_;
  }
  // Takes hold at the next OnWait; a wait that has already passed the hook is not stopped.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool WaitHeld(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return held_; });
  }
  void Release() {
    {
      // Changed under the mutex so that OnWait cannot check the flag, miss the notification and
      // then sleep on.
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Wait> waits_;
  bool hold_ = false;
  // Not cleared by Release: it says that a hold has happened, not that one is still in force.
  bool held_ = false;
};

// A loopback port free for UDP and TCP at the time of asking.
inline uint16_t FreePort() {
  namespace asio = boost::asio;
  // Never run; the sockets need it only for construction, since every operation here is
  // synchronous.
  asio::io_context io;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  for (int i = 0; i < 50; ++i) {
    boost::system::error_code ec;
    // Stays open while TCP is tried, so the number remains taken for UDP. Both sockets close on
    // return, which means the port is found free but not reserved.
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4(), ec);
    // Port 0 lets the system choose. A failed open needs no check of its own, because binding the
    // unopened socket then fails as well and sets ec.
    u.bind({loopback, 0}, ec);
    if (ec) {
      continue;
    }
    const uint16_t port = u.local_endpoint(ec).port();
    asio::ip::tcp::acceptor t(io);
    t.open(asio::ip::tcp::v4(), ec);
    // TCP must get the very number UDP received; if it is taken there, the next round starts from
    // a new UDP port, up to 50 times.
    t.bind({loopback, port}, ec);
    if (!ec) {
      return port;
    }
  }
  ADD_FAILURE() << "no loopback port free for both UDP and TCP";
  return 0;
}

// dig's answer records for name (type A), or its error output, asked over UDP.
inline std::string Dig(uint16_t port, const std::string& name) {
  // One try keeps one call to a single query, so counters can be compared. The "+comments" option
  // brings back the header line, switched off by "+noall", from which Answer reads the status.
  Result<platform::ProcessOutput> out =
      platform::RunProcess(Context::Background(), "dig",
                           {"@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=6",
                            "+nocookie", "+noall", "+answer", "+comments", name, "A"});
  if (!out) {
    return out.error().Text();
  }
  return out->stdout_data + out->stderr_data;
}

// The status and the data of the answer records in dig's output ("NOERROR 192.0.2.1").
inline std::string Answer(const std::string& dig_output) {
  std::istringstream in(dig_output);
  std::string line;
  // Remains "?" when no line carries a status, as when no reply came.
  std::string status = "?";
  std::string data;
  while (std::getline(in, line)) {
    if (const size_t p = line.find("status: "); p != std::string::npos) {
      // Skips the 8 characters of "status: " and stops at the next comma: "status: NOERROR, id: 7"
      // gives "NOERROR".
      status = line.substr(p + 8, line.find(',', p) - p - 8);
    } else if (!line.empty() && line[0] != ';') {
      std::istringstream f(line);
      std::string name, ttl, klass, type, value;
      // An answer line reads "name ttl class type data"; only the first word of the data is kept,
      // which is the whole address for an A record.
      f >> name >> ttl >> klass >> type >> value;
      data += " " + value;
    }
  }
  return status + data;
}

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path::ToFs(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ServiceFixture : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_dir_ = In("data");
    primary_port_ = FreePort();
    fallback_port_ = FreePort();
    // FreePort lets go of its port before returning, so the second call could be given the same
    // number. The fallback tests need two different ones.
    ASSERT_NE(primary_port_, fallback_port_);
  }

  void TearDown() override {
    // Must come before Shutdown: a loop still held in OnWait could not finish, and Shutdown would
    // be waiting for it.
    waits_.Release();
    if (service_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      (void)service_->Shutdown(ctx);
      cancel();
      // Destroyed while the fakes and waits_ still exist, since the hooks refer to them, and
      // before the base class cleans up the directory.
      service_.reset();
    }
    TempDirTest::TearDown();
  }

  std::string ConfigPath() const { return config::ConfigPath(data_dir_); }
  std::string StatePath() const { return config::StatePath(data_dir_); }

  // A failed assertion leaves only this helper; the calling test runs on unless it checks for
  // fatal failures itself.
  void WriteConfig(const config::Config& cfg) const {
    ASSERT_TRUE(config::Save(ConfigPath(), cfg));
  }
  // The state file of a run that redirected the system DNS and never put it back.
  void WriteActiveState() const {
    winnet::State s;
    s.Active = true;
    s.AppliedServers = {"127.0.0.1"};
    s.Adapters = {FakeAdapters::Ethernet()};
    // create_directories returns false for a directory that already exists, hence the second test.
    ASSERT_TRUE(std::filesystem::create_directories(path::ToFs(data_dir_)) ||
                std::filesystem::is_directory(path::ToFs(data_dir_)));
    ASSERT_TRUE(files::WriteAtomic(StatePath(), winnet::EncodeState(s), ".state-*.tmp"));
  }

  Options BaseOptions() {
    Options o;
    o.data_dir = data_dir_;
    o.listen_addr = "127.0.0.1:" + std::to_string(primary_port_);
    o.fallback_addr = "127.0.0.1:" + std::to_string(fallback_port_);
    o.disable_ipv6 = true;
    o.logger = testutil::LoggerTo(lines_);
    o.exe_path = "/opt/movra-test/movradns";
    o.hooks.runner = runner_;
    o.hooks.adapters = adapters_;
    o.hooks.startup = startup_;
    o.hooks.elevated = false;
    o.hooks.install_paths = install::Paths{.install_dir = In("install"),
                                           .exe_path = In("install/movradns"),
                                           .shortcut_path = In("install/movradns.desktop"),
                                           .user_shortcut_path = "",
                                           .uninstall_key = ""};
    o.hooks.relaunch = [](std::string_view, std::string_view) -> Status {
      return Fail("relaunch is not available in tests");
    };
    o.hooks.health_wait = [this](std::chrono::nanoseconds d) { waits_.OnWait(d); };
    return o;
  }

  // New with the options; the service is kept for TearDown.
  void Build(Options o) {
    Result<std::unique_ptr<Service>> s = Service::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_ = std::move(*s);
  }
  void Build() { Build(BaseOptions()); }
  void Start(Options o) {
    Build(std::move(o));
    // The assertion inside Build returns from Build alone, so its failure has to be caught again
    // here before service_ is used.
    ASSERT_TRUE(service_);
    Status st = service_->Init(Context::Background());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  void Start() { Start(BaseOptions()); }

  // The port in use after Init, whether primary or fallback. Needs a built service, as service_ is
  // dereferenced unchecked.
  uint16_t DnsPort() const {
    return static_cast<uint16_t>(ServiceTestPeer::Runtime(*service_).effective_port);
  }
  std::vector<std::string> Lines() const { return lines_->Get(); }

  std::string data_dir_;
  uint16_t primary_port_ = 0;
  uint16_t fallback_port_ = 0;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<FakeAdapters> adapters_ = std::make_shared<FakeAdapters>();
  std::shared_ptr<RecordingStartup> startup_ = std::make_shared<RecordingStartup>();
  std::shared_ptr<testutil::LogLines> lines_ = std::make_shared<testutil::LogLines>();
  HealthWaits waits_;
  // Declared last so that it is destroyed first, before the waits_ its hook points to.
  std::unique_ptr<Service> service_;
};

}  // namespace testing_support
}  // namespace movra::app
