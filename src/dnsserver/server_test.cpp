#include "dnsserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/thread_scratch.h"
#include "platform/process.h"
#include "testutil/fake_upstream.h"
#include "testutil/log_lines.h"
#include "winnet/port_owner.h"

namespace movra::dnsserver {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The data plane of a test: an io_context run by four threads.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      // As the service's network threads: with their per-thread buffers and caches.
      threads_.emplace_back([this] {
        const ThreadScratch scratch;
        io_.run();
      });
    }
  }
  void TearDown() override {
    servers_.clear();
    work_.reset();
    for (std::thread& t : threads_) {
      t.join();
    }
  }

  // Fills in the executor and logger, overriding whatever the test set there. The returned
  // reference stays valid when further servers are added, because the vector holds pointers and
  // the fixture keeps ownership until TearDown.
  Server& Make(Options o) {
    o.executor = io_.get_executor();
    o.logger = testutil::LoggerTo(lines_);
    servers_.push_back(std::make_unique<Server>(std::move(o)));
    return *servers_.back();
  }

  // Holds a UDP socket and a TCP listener on one loopback port, as another program would.
  struct Holder {
    explicit Holder(asio::io_context& io) : u(io), t(io) {
      // The UDP port the system picks may be taken for TCP: try again with another.
      const auto loopback = asio::ip::make_address("127.0.0.1");
      for (int attempt = 0; attempt < 50; ++attempt) {
        boost::system::error_code ec;
        // Assigning a new socket closes the one of the previous attempt; port 0 lets the system
        // pick another free UDP port.
        u = udp::socket(io, udp::endpoint(loopback, 0));
        // Each attempt needs a fresh acceptor, since the last one is still open and cannot be
        // opened a second time.
        t = tcp::acceptor(io);
        t.open(tcp::v4());
        // The error-code form makes a taken TCP port a reason to try again instead of an
        // exception.
        t.bind(tcp::endpoint(loopback, u.local_endpoint().port()), ec);
        if (!ec) {
          t.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (!ec) {
          return;
        }
      }
      // A constructor cannot use the fatal assertions, which return from the function, so the
      // failure is recorded and the test goes on.
      ADD_FAILURE() << "no loopback port free for both UDP and TCP";
    }
    std::string Address() const { return Sprintf("127.0.0.1:%d", u.local_endpoint().port()); }
    udp::socket u;
    tcp::acceptor t;
  };

  // A started server with max_workers and acquire_timeout whose one upstream holds every answer
  // until answer_now runs; queries may otherwise take a minute.
  struct HeldUpstream {
    // held must stay declared before upstream: members are initialized in declaration order, and
    // the upstream's handler copies held's context.
    HeldUpstream() : held(WithCancel(Context::Background())) {}
    std::pair<Context, CancelFunc> held;
    testutil::FakeUpstream upstream{
        "127.0.0.1", 0, false, [hold = held.first](const testutil::FakeRequest& r) {
          // The answer itself has no delay (0 ms); the shared context is what holds it back.
          return testutil::FakeReply{testutil::FakeUpstream::Answer(r.wire), 0ms, hold};
        }};
    // Cancels the one context that all replies share, so the waiting ones go out together and
    // later requests are no longer held.
    void answer_now() const { held.second(); }
  };
  // o may bring a cache and a router; filter_aaaa is the setting of that name.
  Server& StartBehind(const HeldUpstream& up, int64_t max_workers,
                      std::chrono::milliseconds acquire_timeout, Options o = {},
                      bool filter_aaaa = false) {
    auto pool = std::make_shared<upstream::Pool>(upstream::PoolOptions{.query_timeout = 60s});
    EXPECT_TRUE(pool->SetServers({{"f", "fake", "udp", up.upstream.Address(), {}, true}}));
    o.primary_addr = "127.0.0.1:0";
    o.max_workers = max_workers;
    o.acquire_timeout = acquire_timeout;
    o.pool = pool;
    o.get_settings = [filter_aaaa] {
      config::Settings st = config::DefaultSettings();
      st.query_timeout_ms = 60'000;
      st.filter_aaaa = filter_aaaa;
      return st;
    };
    Server& s = Make(std::move(o));
    EXPECT_TRUE(s.Start(Context::Background()));
    return s;
  }

  // Stops with the conventional 5 s deadline, so a hanging shutdown ends the wait instead of
  // blocking the test run. The context is cancelled afterwards to release its timer.
  static Status Stop(Server& s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    Status st = s.Stop(ctx);
    cancel();
    return st;
  }

  asio::io_context io_;
  // Declared after io_, which it refers to; members are destroyed in reverse order, so io_
  // outlives the guard and the servers.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::shared_ptr<testutil::LogLines> lines_ = std::make_shared<testutil::LogLines>();
};

// Where the system has no /proc (Windows), what is read from it cannot be checked.
bool HaveProc() { return std::filesystem::exists("/proc/self/fd"); }

// Only whether the program could be run counts; the version it prints is ignored.
bool HaveDig() { return platform::RunProcess(Context::Background(), "dig", {"-v"}).has_value(); }

// dig's answer section for name (A), or its failure; dig waits wait_s seconds for it.
std::string Dig(const std::string& port, const std::string& name, bool tcp = false,
                int wait_s = 5) {
  // A single try means one query per call, which the exact counter checks below rely on. With
  // +short only the record data is printed, so a refusal such as SERVFAIL gives an empty string.
  std::vector<std::string> args = {
      "@127.0.0.1", "-p", port, "+tries=1", Sprintf("+time=%d", wait_s), "+short", name, "A"};
  if (tcp) {
    args.push_back("+tcp");
  }
  Result<platform::ProcessOutput> out = platform::RunProcess(Context::Background(), "dig", args);
  // The failure comes back as text, so it appears in the mismatch message of the comparing test.
  if (!out) {
    return "dig: " + out.error().Text();
  }
  // Both streams are joined, so a message from dig is found whichever one it was written to.
  return out->stdout_data + out->stderr_data;
}

// dig's status and the data of its answer records (one a line), no cookie sent: a query with
// one is never answered from the cache.
struct Asked {
  std::string status;
  std::string data;
  std::string raw;
};
Asked Ask(int port, const std::string& name, const std::string& type, bool tcp) {
  std::vector<std::string> args = {"@127.0.0.1", "-p",        std::to_string(port),
                                   "+tries=1",   "+time=5",   "+nocookie",
                                   "+noall",     "+comments", "+answer",
                                   name,         type};
  if (tcp) {
    args.push_back("+tcp");
  }
  Asked a;
  Result<platform::ProcessOutput> out = platform::RunProcess(Context::Background(), "dig", args);
  if (!out) {
    a.raw = "dig: " + out.error().Text();
    return a;
  }
  a.raw = out->stdout_data + out->stderr_data;
  std::istringstream in(out->stdout_data);
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t at = line.find("status: "); at != std::string::npos) {
      a.status = line.substr(at + 8, line.find(',', at) - at - 8);
    } else if (!line.empty() && line[0] != ';') {
      a.data += line.substr(line.find_last_of(" \t") + 1) + "\n";
    }
  }
  return a;
}

// The question name of a request an upstream was sent.
std::string QuestionOf(const testutil::FakeRequest& r) {
  Result<dns::Message> m = dns::Message::Unpack(r.wire);
  if (!m || m->Questions().size() != 1) {
    return "?";
  }
  return m->Owner(m->Questions()[0]).ToString();
}

// The pool is given only the fake's address, so the fake has to stay alive for as long as the
// server may query it.
std::shared_ptr<upstream::Pool> PoolFor(const testutil::FakeUpstream& fake) {
  auto pool = std::make_shared<upstream::Pool>(upstream::PoolOptions{});
  EXPECT_TRUE(pool->SetServers({{"f", "fake", "udp", fake.Address(), {}, true}}));
  return pool;
}

// The network threads keep a settings snapshot while its version stays; a server made after
// another, with a version of the same value, and a new version both bring their own settings.
TEST_F(ServerTest, QuickPathReadsTheSettingsOfItsOwnServerAndVersion) {
  if (!HaveDig()) {
    GTEST_SKIP() << "dig is not installed here";
  }
  struct snapshot {
    std::mutex mu;
    std::shared_ptr<const config::Settings> settings;
    std::atomic<uint64_t> version{1};
    void Set(bool filter_aaaa, uint64_t version_now) {
      config::Settings st = config::DefaultSettings();
      st.filter_aaaa = filter_aaaa;
      std::lock_guard lock(mu);
      settings = std::make_shared<const config::Settings>(st);
      version.store(version_now, std::memory_order_release);
    }
  };
  const auto start = [this](snapshot& snap) -> Server& {
    Options o;
    o.primary_addr = "127.0.0.1:0";
    o.settings_snapshot = [&snap] {
      std::lock_guard lock(snap.mu);
      return snap.settings;
    };
    o.settings_version = &snap.version;
    Server& s = Make(std::move(o));
    EXPECT_TRUE(s.Start(Context::Background()));
    return s;
  };
  // Every network thread answers once at least.
  const auto filtered = [](Server& s) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      n += Ask(static_cast<int>(s.Runtime().effective_port), Sprintf("q%d.test.", i), "AAAA", false)
               .status == "NOERROR";
    }
    return n;
  };
  snapshot first;
  first.Set(false, 1);
  Server& a = start(first);
  EXPECT_EQ(filtered(a), 0);
  ASSERT_TRUE(Stop(a));
  servers_.clear();

  snapshot second;
  second.Set(true, 1);
  Server& b = start(second);
  EXPECT_EQ(filtered(b), 8);
  second.Set(false, 2);
  EXPECT_EQ(filtered(b), 0);
}

TEST_F(ServerTest, ServesUdpAndTcpAndRestarts) {
  if (!HaveDig()) {
    GTEST_SKIP() << "dig is not installed here";
  }
  testutil::FakeUpstream fake("127.0.0.1", 0, false, [](const testutil::FakeRequest& r) {
    return testutil::FakeReply{testutil::FakeUpstream::Answer(r.wire)};
  });
  Server& s = Make({.primary_addr = "127.0.0.1:0", .listen_ipv6 = true, .pool = PoolFor(fake)});
  ASSERT_TRUE(s.Start(Context::Background()));
  RuntimeInfo rt = s.Runtime();
  // Two loopback addresses with UDP and TCP each: 2 x 2 = 4, the primary pair first and the IPv6
  // pair after it.
  ASSERT_EQ(rt.endpoints.size(), 4u);
  EXPECT_EQ(rt.endpoints[0].network, "udp");
  EXPECT_EQ(rt.endpoints[1].network, "tcp");
  EXPECT_THAT(rt.endpoints[2].address, StartsWith("[::1]:"));
  EXPECT_TRUE(rt.ipv6_bound);
  EXPECT_FALSE(rt.fallback_used);
  EXPECT_EQ(rt.effective_addr, rt.endpoints[0].address);
  const std::string port = std::to_string(rt.effective_port);
  EXPECT_EQ(Dig(port, "www.test."), "192.0.2.1\n");
  // TCP has its own port when the system picked it.
  EXPECT_EQ(Dig(std::to_string(portOf(rt.endpoints[1].address)), "www.test.", true), "192.0.2.1\n");
  // The IPv6 pair is expected on the port the system picked for the primary's UDP listener, hence
  // the same number in both places.
  EXPECT_EQ(lines_->Get().back(), Sprintf("DNS dinleyicisi hazır: %s (UDP+TCP), [::1]:%s (UDP+TCP)",
                                          rt.effective_addr, port));
  // A second Start is refused with an error and leaves the running listeners as they are: the
  // counters are read from the same run just below.
  EXPECT_EQ(s.Start(Context::Background()).error().Text(), "DNS sunucusu zaten çalışıyor");
  const Metrics m = s.GetMetrics();
  // One query over UDP and one over TCP.
  EXPECT_EQ(m.queries, 2u);
  EXPECT_EQ(m.completed, 2u);
  EXPECT_EQ(m.errors, 0u);

  ASSERT_TRUE(Stop(s));
  EXPECT_EQ(s.Runtime().effective_addr, rt.effective_addr);  // kept after Stop
  EXPECT_THAT(Dig(port, "www.test."), HasSubstr("no servers could be reached"));
  ASSERT_TRUE(Stop(s));  // stopping again is fine

  ASSERT_TRUE(s.Start(Context::Background()));
  // The port is read again, because with port 0 the system may pick a different one at each start.
  EXPECT_EQ(Dig(std::to_string(s.Runtime().effective_port), "www.test."), "192.0.2.1\n");
  // 2 from the first run plus 1 now; the query sent while the server was stopped reached nobody
  // and is not counted.
  EXPECT_EQ(s.GetMetrics().queries, 3u);  // counters survive a restart
}

// Stop without a Start succeeds, and the runtime record is still blank because only Start fills
// it.
TEST_F(ServerTest, NeverStartedStopsAtOnce) {
  Server& s = Make({});
  EXPECT_TRUE(Stop(s));
  EXPECT_EQ(s.Runtime().effective_addr, "");
}

TEST_F(ServerTest, TakenPrimaryNamesItsHolderAndUsesTheFallback) {
  Holder primary(io_);
  // The Holder lives in this very process, so an empty result means the lookup does not work here,
  // not that the port is free.
  if (winnet::LookupPortOwner(portOf(primary.Address()), "udp").empty()) {
    GTEST_SKIP() << "this system does not tell who holds a port (Wine's netstat has no PIDs)";
  }
  Server& s = Make({.primary_addr = primary.Address(), .fallback_addr = "127.0.0.1:0"});
  ASSERT_TRUE(s.Start(Context::Background()));
  const RuntimeInfo rt = s.Runtime();
  EXPECT_TRUE(rt.fallback_used);
  // The holder is the test itself, so the expected name depends on the test binary being called
  // dnsserver_test.
  const std::string me = Sprintf("PID %d (dnsserver_test)", platform::CurrentProcessId());
  EXPECT_EQ(rt.fallback_owner, Sprintf("UDP: %s, TCP: %s", me, me));
  // An occupied primary is explained by its owner alone; the reason is filled in other cases, such
  // as a fallback that is taken too or a port that needs elevation.
  EXPECT_EQ(rt.fallback_reason, "");
  const std::vector<std::string> lines = lines_->Get();
  // One line each for the failed primary, the switch to the fallback and the listeners being
  // ready.
  ASSERT_EQ(lines.size(), 3u);
  // The address appears twice: first as the configured primary, then inside the bind error, which
  // names UDP although TCP is taken as well.
  EXPECT_THAT(lines[0], StartsWith(Sprintf("DNS birincil adresi %s kullanılamıyor (UDP %s: ",
                                           primary.Address(), primary.Address())));
  EXPECT_THAT(lines[0], EndsWith(Sprintf("). Port sahibi: %s", rt.fallback_owner)));
  EXPECT_EQ(lines[1], "Yedek dinleme adresine geçildi: 127.0.0.1:0");
  EXPECT_THAT(lines[2], EndsWith(" [YEDEK PORT]"));
}

// The lookup is replaced by one that finds nobody, so the result does not depend on the system or
// on the rights of the test.
TEST_F(ServerTest, OwnerUnknownSaysSo) {
  Holder primary(io_);
  Server& s = Make({.primary_addr = primary.Address(),
                    .fallback_addr = "127.0.0.1:0",
                    .port_owner = [](int, std::string_view) { return std::string(); }});
  ASSERT_TRUE(s.Start(Context::Background()));
  EXPECT_EQ(s.Runtime().fallback_owner, "");
  EXPECT_THAT(lines_->Get()[0],
              EndsWith("). Port sahibi tespit edilemedi; yönetici yetkisi gerekebilir."));
}

// With several readers the UDP socket is bound for sharing: a port another holder keeps
// without sharing still counts as taken, the fallback's readers answer, and Stop frees it.
TEST_F(ServerTest, SharedReadersKeepATakenPrimaryTaken) {
  if (!HaveDig()) {
    GTEST_SKIP() << "dig is not installed here";
  }
  testutil::FakeUpstream fake("127.0.0.1", 0, false, [](const testutil::FakeRequest& r) {
    return testutil::FakeReply{testutil::FakeUpstream::Answer(r.wire)};
  });
  Holder primary(io_);
  Server& s = Make({.primary_addr = primary.Address(),
                    .fallback_addr = "127.0.0.1:0",
                    .pool = PoolFor(fake),
                    .port_owner = [](int, std::string_view) { return std::string(); },
                    .udp_readers = 4});
  ASSERT_TRUE(s.Start(Context::Background()));
  const RuntimeInfo rt = s.Runtime();
  EXPECT_TRUE(rt.fallback_used);
  const std::string port = std::to_string(rt.effective_port);
  for (int i = 0; i < 4; ++i) {  // a source port of its own each time
    EXPECT_EQ(Dig(port, "www.test."), "192.0.2.1\n");
  }
  ASSERT_TRUE(Stop(s));
  // This socket does not ask to share the port, so its bind succeeds only if Stop closed the
  // sockets of all four readers.
  udp::socket after(io_, udp::v4());
  boost::system::error_code ec;
  after.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), rt.effective_port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Another program: python, holding a loopback port of its choosing over UDP (answering every
// datagram with "other program") or TCP, with port sharing allowed. It reports the port and its
// process id to report_port.
constexpr const char* kSharingHolder = R"(
import os, socket, sys, time
mode, report = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if mode == 'udp' else socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(('127.0.0.1', 0))
if mode == 'tcp':
    s.listen()
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.sendto(('%d %d' % (s.getsockname()[1], os.getpid())).encode(), ('127.0.0.1', report))
while mode == 'udp':
    data, peer = s.recvfrom(4096)
    s.sendto(b'other program', peer)
time.sleep(3600)
)";

// The reply to one datagram sent to port from a source port of its own; empty when none came.
std::string ReplyFrom(asio::io_context& io, int port, const std::string& wire) {
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  sock.send_to(asio::buffer(wire),
               udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  std::string buf(4096, '\0');
  std::future<size_t> got = sock.async_receive(asio::buffer(buf), asio::use_future);
  if (got.wait_for(5s) != std::future_status::ready) {
    sock.cancel();
    return "";
  }
  try {
    buf.resize(got.get());
  } catch (const boost::system::system_error&) {
    return "";
  }
  return buf;
}

// A port that another program holds with sharing allowed is taken like any other: its owner is
// named, the fallback serves, and the other program alone gets what is sent to the port. (A
// socket asking to share before its bind would join that port, and the system would spread
// the datagrams between the two programs.)
TEST_F(ServerTest, APortAnotherProgramSharesCountsAsTaken) {
  if (!HaveProc() ||
      !platform::RunProcess(Context::Background(), "python3", {"-c", "pass"}).has_value()) {
    GTEST_SKIP() << "python3 or the system's socket tables are not available here";
  }
  struct Case {
    std::string name;
    std::string network;  // the holder's
    int udp_readers;
  };
  const std::vector<Case> cases = {
      {"UDP, readers with sockets of their own", "udp", 4},
      {"UDP, one reader", "udp", 1},
      {"TCP", "tcp", 4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const size_t logged_before = lines_->Get().size();
    udp::socket report(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string said(64, '\0');
    std::future<size_t> reported = report.async_receive(asio::buffer(said), asio::use_future);
    auto [holder_ctx, end_holder] = WithCancel(Context::Background());
    std::thread holder([&, ctx = holder_ctx] {
      (void)platform::RunProcess(
          ctx, "python3",
          {"-c", kSharingHolder, tc.network, std::to_string(report.local_endpoint().port())});
    });
    const auto stop_holder = [&] {
      end_holder();
      holder.join();
    };
    if (reported.wait_for(30s) != std::future_status::ready) {
      report.cancel();
      stop_holder();
      FAIL() << "the holder did not report its port";
    }
    said.resize(reported.get());
    int port = 0;
    int pid = 0;
    std::istringstream(said) >> port >> pid;
    const std::string primary = Sprintf("127.0.0.1:%d", port);

    Server& s = Make({.primary_addr = primary,
                      .fallback_addr = "127.0.0.1:0",
                      .listen_ipv6 = false,
                      .udp_readers = tc.udp_readers});
    ASSERT_TRUE(s.Start(Context::Background()));
    const RuntimeInfo rt = s.Runtime();
    EXPECT_TRUE(rt.fallback_used);
    EXPECT_NE(rt.effective_port, port);
    const std::string kind = tc.network == "udp" ? "UDP" : "TCP";
    EXPECT_THAT(rt.fallback_owner, StartsWith(Sprintf("%s: PID %d (", kind, pid)));
    const std::vector<std::string> all = lines_->Get();
    const std::vector<std::string> lines(all.begin() + static_cast<ptrdiff_t>(logged_before),
                                         all.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], StartsWith(Sprintf("DNS birincil adresi %s kullanılamıyor (%s %s: ",
                                             primary, kind, primary)));
    EXPECT_THAT(lines[0], EndsWith("). Port sahibi: " + rt.fallback_owner));
    EXPECT_THAT(lines.back(), EndsWith(" [YEDEK PORT]"));
    if (tc.network == "udp") {
      dns::Message q;
      ASSERT_TRUE(q.SetQuestion("www.test", dns::type::kA));
      const Result<std::string> wire = q.Pack();
      ASSERT_TRUE(wire);
      for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(ReplyFrom(io_, port, *wire), "other program") << "query " << i;
      }
      EXPECT_EQ(s.GetMetrics().queries, 0u);
    }
    EXPECT_TRUE(Stop(s));
    stop_holder();
  }
}

TEST_F(ServerTest, BothTakenFallsBackToATemporaryPort) {
  Holder primary(io_), fallback(io_);
  Server& s = Make({.primary_addr = primary.Address(), .fallback_addr = fallback.Address()});
  ASSERT_TRUE(s.Start(Context::Background()));
  const RuntimeInfo rt = s.Runtime();
  EXPECT_TRUE(rt.fallback_used);
  EXPECT_EQ(rt.fallback_reason,
            Sprintf("yapılandırılan yedek adres %s kullanılamadı; geçici loopback portu etkin",
                    fallback.Address()));
  EXPECT_NE(rt.effective_port, 0);
  const std::vector<std::string> lines = lines_->Get();
  // One line more than with a free fallback: primary failed, fallback failed, temporary port in
  // use, listeners ready.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[1], StartsWith(Sprintf("Yedek dinleme adresi %s kullanılamadı (UDP %s: ",
                                           fallback.Address(), fallback.Address())));
  EXPECT_EQ(lines[2], "Geçici yedek dinleme adresi etkin: " + rt.effective_addr);
}

// The elevation check comes before binding, so the outcome is the same whether port 53 is free or
// not.
TEST_F(ServerTest, PrivilegedPortIsNotTriedWithoutElevation) {
  Server& s = Make({.primary_addr = "127.0.0.1:53",
                    .fallback_addr = "127.0.0.1:0",
                    .enforce_elevation = true,
                    .elevated = false});
  ASSERT_TRUE(s.Start(Context::Background()));
  const RuntimeInfo rt = s.Runtime();
  EXPECT_TRUE(rt.fallback_used);
  EXPECT_EQ(rt.fallback_reason, "53 portu yönetici izni olmadan kullanılamaz");
  // No bind was attempted, so there is no holder to name.
  EXPECT_EQ(rt.fallback_owner, "");
  const std::vector<std::string> lines = lines_->Get();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "DNS birincil adresi 127.0.0.1:53 yönetici izni olmadan kullanılamaz; yedek adres "
            "denenecek");
  EXPECT_THAT(lines[2], EndsWith(" (UDP+TCP) [YEDEK PORT]"));
}

// Listing the directory opens a descriptor that is itself counted, but it does so in both the
// before and after counts, so comparing them still works.
size_t OpenDescriptors() {
  auto it = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// With the fallback equal to the primary, Start gives up with the primary's error; unlike when a
// different fallback is taken, it does not go on to a temporary port.
TEST_F(ServerTest, FallbackEqualToPrimaryFailsAndLeavesNothingOpen) {
  Holder primary(io_);
  Server& s = Make({.primary_addr = primary.Address(), .fallback_addr = primary.Address()});
  // Only a Linux build sees its own descriptors there: under Wine /proc counts the emulator's,
  // which opens more (an X display connection, for one) as it pleases.
#ifdef _WIN32
  constexpr bool kOwnProc = false;
#else
  constexpr bool kOwnProc = true;
#endif
  const bool count = kOwnProc && HaveProc();
  // Counted after the Holder and the server exist, so that only what Start opens can raise the
  // number.
  const size_t before = count ? OpenDescriptors() : 0;
  Status st = s.Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(),
              StartsWith(Sprintf("DNS birincil adresi bağlanamadı: UDP %s: ", primary.Address())));
  if (count) {
    EXPECT_LE(OpenDescriptors(), before);
  }
  EXPECT_TRUE(Stop(s));  // not started
}

// The primary is already IPv6, so listen_ipv6 adds nothing: 2 endpoints instead of 4, and
// ipv6_bound stays false because it tells of the additional pair only.
TEST_F(ServerTest, IPv6PrimaryBindsNoSecondPair) {
  Server& s = Make({.primary_addr = "[::1]:0", .listen_ipv6 = true});
  ASSERT_TRUE(s.Start(Context::Background()));
  const RuntimeInfo rt = s.Runtime();
  EXPECT_EQ(rt.endpoints.size(), 2u);
  EXPECT_FALSE(rt.ipv6_bound);
  EXPECT_THAT(rt.effective_addr, StartsWith("[::1]:"));
}

TEST_F(ServerTest, BusyWorkersRefuseAfterTheAcquireTimeout) {
  if (!HaveDig()) {
    GTEST_SKIP() << "dig is not installed here";
  }
  // The upstream holds its answers until the third query is refused: two queries hold both
  // workers meanwhile, under time-outs that no loaded machine reaches.
  const HeldUpstream slow;
  Server& s = StartBehind(slow, 2, 300ms);
  const std::string port = std::to_string(s.Runtime().effective_port);
  // Dig blocks until it has its answer, so the two held queries run on threads of their own, with
  // 60 s of patience.
  auto first = std::async(std::launch::async, [&] { return Dig(port, "a.test.", false, 60); });
  auto second = std::async(std::launch::async, [&] { return Dig(port, "b.test.", false, 60); });
  // Once both requests are at the upstream, both worker slots are certainly taken; sent earlier,
  // the third query might have got one.
  ASSERT_TRUE(slow.upstream.WaitForRequests(2, 30s));
  const auto start = std::chrono::steady_clock::now();
  const std::string third = Dig(port, "c.test.");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Released only after the third query has ended, as otherwise a slot could come free for it;
  // without the release the first two would never finish in time.
  slow.answer_now();
  EXPECT_EQ(third, "");  // SERVFAIL: no address
  // Only the lower bound is checked, since an upper one would depend on the load of the machine.
  EXPECT_GE(waited, 300ms);
  EXPECT_EQ(first.get(), "192.0.2.1\n");
  EXPECT_EQ(second.get(), "192.0.2.1\n");
  const Metrics m = s.GetMetrics();
  // The refused query counts as dropped, as an error and as completed, so completed is 2 answered
  // + 1 refused = 3.
  EXPECT_EQ(m.dropped, 1u);
  EXPECT_EQ(m.errors, 1u);
  EXPECT_EQ(m.completed, 3u);
}

// A query waiting for a worker takes the slot the moment one is released, long before its own
// time-out; a missed wake-up would leave it waiting for that time-out and then refuse it.
TEST_F(ServerTest, AWaitingQueryTakesTheReleasedSlot) {
  if (!HaveDig()) {
    GTEST_SKIP() << "dig is not installed here";
  }
  const HeldUpstream slow;
  // One slot and a 20 s acquire time-out, shorter than dig's 30 s: a missed wake-up would thus
  // show as a refusal counted in dropped, not as dig giving up.
  Server& s = StartBehind(slow, 1, 20s);
  const std::string port = std::to_string(s.Runtime().effective_port);
  auto first = std::async(std::launch::async, [&] { return Dig(port, "a.test.", false, 30); });
  ASSERT_TRUE(slow.upstream.WaitForRequests(1, 30s));
  auto second = std::async(std::launch::async, [&] { return Dig(port, "b.test.", false, 30); });
  // The second query has arrived (and found no free worker) once it is counted.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The counter is polled because the waiting query has no slot and so never reaches the upstream,
  // where WaitForRequests could see it.
  while (s.GetMetrics().queries < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(s.GetMetrics().queries, 2u);
  // The first answer frees the slot; the second query then goes to the upstream, whose replies are
  // no longer held, and is answered at once.
  slow.answer_now();
  EXPECT_EQ(first.get(), "192.0.2.1\n");
  EXPECT_EQ(second.get(), "192.0.2.1\n");
  EXPECT_EQ(s.GetMetrics().dropped, 0u);
}

// No more misses wait for a slot than there are slots: one more is refused at once, while the
// one already waiting still gets the slot when it is released.
TEST_F(ServerTest, TheLineOfMissesWaitingForASlotIsBounded) {
  if (!HaveDig()) {
    GTEST_SKIP() << "dig is not installed here";
  }
  const HeldUpstream slow;
  Server& s = StartBehind(slow, 1, 60s);
  const std::string port = std::to_string(s.Runtime().effective_port);
  auto first = std::async(std::launch::async, [&] { return Dig(port, "a.test.", false, 90); });
  ASSERT_TRUE(slow.upstream.WaitForRequests(1, 30s));
  auto second = std::async(std::launch::async, [&] { return Dig(port, "b.test.", false, 90); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (s.GetMetrics().queries < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(s.GetMetrics().queries, 2u);
  // Refused without waiting out the 60 s: the second query still waits meanwhile.
  EXPECT_EQ(Dig(port, "c.test.", false, 30), "");
  EXPECT_EQ(s.GetMetrics().dropped, 1u);
  EXPECT_NE(second.wait_for(0s), std::future_status::ready);
  slow.answer_now();
  EXPECT_EQ(first.get(), "192.0.2.1\n");
  EXPECT_EQ(second.get(), "192.0.2.1\n");
  EXPECT_EQ(s.GetMetrics().dropped, 1u);
}

// Misses to an upstream that hangs hold every worker slot. What needs no upstream (a cache hit,
// a stale hit, a block, the AAAA filter) is answered all the same, over UDP (the quick path)
// and TCP (the full one); a further miss still waits for a slot and is refused, and a stale
// hit starts no refresh until a slot is free.
TEST_F(ServerTest, AnswersWithoutUpstreamComeWhileMissesHoldEveryWorker) {
  if (!HaveDig()) {
    GTEST_SKIP() << "dig is not installed here";
  }
  auto elapsed = std::make_shared<std::atomic<int64_t>>(0);  // seconds on the cache's clock
  const Clock::time_point epoch = Clock::now();
  auto cache = std::make_shared<cache::Cache>(100, 0s, 3600s, true, 3600s, [epoch, elapsed] {
    return epoch + std::chrono::seconds(elapsed->load());
  });
  const auto store = [&](const std::string& name, uint8_t last, uint32_t ttl) {
    dns::Message m;
    ASSERT_TRUE(m.SetQuestion(name, dns::type::kA));
    m.header.response = true;
    ASSERT_TRUE(m.AddRecord(dns::Section::kAnswer, name, dns::type::kA, dns::cls::kIN, ttl,
                            dns::ARdata({192, 0, 2, last})));
    ASSERT_TRUE(cache->Set(cache::Key(name, dns::type::kA, dns::cls::kIN, false, "auto|f1"), &m,
                           "önbellek", cache->Generation()));
  };
  store("stale.test.", 78, 1);
  elapsed->store(10);  // stale.test. has expired, within its stale span
  store("cached.test.", 77, 3600);
  Result<std::unique_ptr<router::Engine>> rules =
      router::Engine::New({{"r1", "blocked.test", "block", "", "", 1, true}});
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();

  const HeldUpstream slow;
  Server& s = StartBehind(
      slow, 2, 300ms,
      {.cache = cache, .router = std::shared_ptr<router::Engine>(std::move(*rules))}, true);
  const RuntimeInfo rt = s.Runtime();
  const int udp_port = portOf(rt.endpoints[0].address);
  const int tcp_port = portOf(rt.endpoints[1].address);
  auto first = std::async(std::launch::async,
                          [&] { return Dig(std::to_string(udp_port), "a.test.", false, 60); });
  auto second = std::async(std::launch::async,
                           [&] { return Dig(std::to_string(udp_port), "b.test.", false, 60); });
  ASSERT_TRUE(slow.upstream.WaitForRequests(2, 30s));  // both slots held

  struct Case {
    std::string name, type, status, data;
  };
  const Case cases[] = {
      {"cached.test.", "A", "NOERROR", "192.0.2.77\n"},
      {"stale.test.", "A", "NOERROR", "192.0.2.78\n"},
      {"blocked.test.", "A", "NXDOMAIN", ""},
      {"www.test.", "AAAA", "NOERROR", ""},
  };
  for (const bool tcp : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " " + c.type + (tcp ? " TCP" : " UDP"));
      const Asked got = Ask(tcp ? tcp_port : udp_port, c.name, c.type, tcp);
      EXPECT_EQ(got.status, c.status) << got.raw;
      EXPECT_EQ(got.data, c.data) << got.raw;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const Asked miss = Ask(udp_port, "c.test.", "A", false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // waited for a slot
  EXPECT_EQ(miss.status, "SERVFAIL") << miss.raw;
  EXPECT_EQ(s.GetMetrics().dropped, 1u);

  slow.answer_now();
  EXPECT_EQ(first.get(), "192.0.2.1\n");
  EXPECT_EQ(second.get(), "192.0.2.1\n");
  // The stale hits found no free slot and started no refresh: the stale answer is still there,
  // and this hit, with slots free, refreshes it.
  const Asked again = Ask(udp_port, "stale.test.", "A", false);
  EXPECT_EQ(again.data, "192.0.2.78\n") << again.raw;
  ASSERT_TRUE(slow.upstream.WaitForRequests(3, 30s));
  const std::vector<testutil::FakeRequest> sent = slow.upstream.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(QuestionOf(sent[2]), "stale.test.");

  const Metrics m = s.GetMetrics();
  EXPECT_EQ(m.cache_hits, 2u);
  EXPECT_EQ(m.stale_hits, 3u);
  EXPECT_EQ(m.blocked, 2u);
  EXPECT_EQ(m.filtered, 2u);
  EXPECT_EQ(m.dropped, 1u);
  EXPECT_EQ(m.errors, 1u);
}

TEST(ServerHelpersTest, Cases) {
  EXPECT_TRUE(isIPv6Literal("[::1]"));
  EXPECT_TRUE(isIPv6Literal("2001:db8::1"));
  EXPECT_FALSE(isIPv6Literal("::ffff:127.0.0.1"));
  EXPECT_FALSE(isIPv6Literal("127.0.0.1"));
  EXPECT_FALSE(isIPv6Literal("localhost"));
  EXPECT_EQ(portOf("127.0.0.1:53"), 53);
  EXPECT_EQ(portOf("[::1]:5353"), 5353);
  EXPECT_EQ(portOf("127.0.0.1"), 0);
  EXPECT_EQ(portOf("127.0.0.1:x"), 0);
  EXPECT_EQ(handlerTimeout(config::Settings{}), 5000ms);
  EXPECT_EQ(handlerTimeout(config::Settings{.query_timeout_ms = 100}), 1500ms);
  EXPECT_EQ(handlerTimeout(config::Settings{.query_timeout_ms = 2000}), 3000ms);

  dns::Message q;
  ASSERT_TRUE(q.SetQuestion("example.com.", dns::type::kA));
  q.header.checking_disabled = true;
  q.SetEdns0(4096, true);
  q.AddEdnsOption(dns::edns::kCookie, std::string(8, 'c'));
  const dns::Message e = emptyResponse(q, dns::rcode::kNXDomain);
  EXPECT_EQ(e.header.id, q.header.id);
  EXPECT_TRUE(e.header.response);
  EXPECT_TRUE(e.header.recursion_desired);
  EXPECT_TRUE(e.header.checking_disabled);
  EXPECT_TRUE(e.header.recursion_available);
  EXPECT_EQ(e.header.rcode, dns::rcode::kNXDomain);
  ASSERT_EQ(e.Questions().size(), 1u);
  EXPECT_EQ(e.Answers().size(), 0u);
  ASSERT_TRUE(e.Edns0().has_value());
  EXPECT_EQ(e.Edns0()->udp_size, 1232);
  EXPECT_TRUE(e.Edns0()->do_bit);  // the request's
  EXPECT_TRUE(e.Edns0()->options.empty());
}

}  // namespace
}  // namespace movra::dnsserver
