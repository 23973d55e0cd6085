/*
 * Drives a Pool against scripted upstreams on loopback, stub clients and, at the end, real unbound
 * instances, to pin down ranking, failover, hedging, time-outs, health accounting and
 * reconfiguration. A test sets up its servers, hands their configs to SetServers, runs a query or
 * a check to its end, then reads the effect from the result, from Snapshot through StatusOf, or
 * from captured log lines. The order of the configs matters, since it is the ranking until probes
 * or failures change it. Hedge delays and time-outs are set far apart from the scripted delays, so
 * that only the event under test can start the next server or end a query.
 */
#include "upstream/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "base/format.h"
#include "testutil/fake_upstream.h"
#include "testutil/log_lines.h"
#include "testutil/temp_dir.h"
#include "testutil/unbound.h"
#include "upstream/test_run.h"

namespace movra::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::FakeReply;
using testutil::FakeRequest;
using testutil::FakeUpstream;

// A fake upstream whose every reply is scripted by rcode and delay; silent when rcode < 0.
// Replies also wait for hold to end when it is given.
struct Scripted {
  // The handler reads rcode and delay_ms afresh for each request, so a test can change either
  // while the fake runs and the next reply follows it.
  std::atomic<int> rcode{0};
  std::atomic<int> delay_ms{0};
  const std::optional<Context> hold;
  // Declared last and so destroyed first: the handler inside it uses the members above through
  // this.
  std::unique_ptr<FakeUpstream> server;

  explicit Scripted(int rc = 0, int delay = 0, std::optional<Context> held_by = std::nullopt)
      : rcode(rc), delay_ms(delay), hold(std::move(held_by)) {
    // The handler captures this, so a Scripted must stay at one address; its atomics already make
    // it neither copyable nor movable. Tests that need a growing list of them hold each by
    // unique_ptr.
    server = std::make_unique<FakeUpstream>("127.0.0.1", 0, false, [this](const FakeRequest& r) {
      if (rcode < 0) {
        return FakeReply{};
      }
      return FakeReply{FakeUpstream::Answer(r.wire, rcode), std::chrono::milliseconds(delay_ms),
                       hold};
    });
  }
  // The name is derived from the id, so "a" becomes "srv-a". Expected error texts and log lines
  // show the name, while results and StatusOf go by the id.
  config::ServerConfig Config(const std::string& id, bool enabled = true) const {
    return config::ServerConfig{id, "srv-" + id, "udp", server->Address(), {}, enabled};
  }
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one.
dns::Message Query() {
  dns::Message q;
  EXPECT_TRUE(q.SetQuestion("www.test.", dns::type::kA));
  return q;
}

// Runs one query to its end on an I/O context of its own. The pool takes the message by pointer,
// so q is kept in this frame until RunOn has returned the result.
Result<QueryAnswer> RunQuery(Pool& pool, const Context& ctx = Context::Background()) {
  asio::io_context io;
  const dns::Message q = Query();
  return testing::RunOn(io, pool.Query(ctx, &q));
}

Result<QueryAnswer> RunQueryServer(Pool& pool, const std::string& id) {
  asio::io_context io;
  const dns::Message q = Query();
  return testing::RunOn(io, pool.QueryServer(Context::Background(), id, &q));
}

// Looks in a fresh snapshot, so two calls may see different states. An unknown id fails the test
// explicitly: the default status returned for it would otherwise satisfy the tests that compare
// with ServerStatus{}.
ServerStatus StatusOf(const Pool& pool, const std::string& id) {
  for (const ServerSnapshot& s : pool.Snapshot()) {
    if (s.config.id == id) {
      return s.status;
    }
  }
  ADD_FAILURE() << "no server " << id;
  return {};
}

// The table expects an unset or negative hedge delay to become 300 ms, an unset time-out 4 s, and
// the hedge delay to stay within half the time-out: 5 s with a 4 s time-out becomes 2 s. The
// smallest time-out is 2 ms, so 1 ns for both gives 1 ms and 2 ms. The probe time-out is 2 s, or
// the query time-out when that is shorter.
TEST(PoolOptionsTest, Defaults) {
  struct Case {
    Duration hedge, timeout;
    Duration want_hedge, want_timeout, want_probe;
  };
  const Case cases[] = {
      {0s, 0s, 300ms, 4s, 2s},   {5s, 4s, 2s, 4s, 2s},       {100ms, 1s, 100ms, 1s, 1s},
      {1ns, 1ns, 1ms, 2ms, 2ms}, {-1s, 10s, 300ms, 10s, 2s},
  };
  for (const Case& c : cases) {
    Pool pool(PoolOptions{.hedge_delay = c.hedge, .query_timeout = c.timeout});
    EXPECT_EQ(pool.hedge_delay(), c.want_hedge);
    EXPECT_EQ(pool.query_timeout(), c.want_timeout);
    EXPECT_EQ(pool.probe_timeout(), c.want_probe);

    // SetTiming must apply the same limits as the constructor, and must work out the probe
    // time-out again, or a pool retimed while running would differ from one built with the same
    // values.
    Pool timed({});
    timed.SetTiming(c.hedge, c.timeout);
    EXPECT_EQ(timed.hedge_delay(), c.want_hedge);
    EXPECT_EQ(timed.query_timeout(), c.want_timeout);
    EXPECT_EQ(timed.probe_timeout(), c.want_probe);
  }
  EXPECT_EQ(Pool({}).probe_name(), kDefaultProbeName);
  EXPECT_EQ(Pool(PoolOptions{.probe_name = "example.org"}).probe_name(), "example.org.");
  EXPECT_EQ(Pool(PoolOptions{.probe_name = "example.org."}).probe_name(), "example.org.");
  // A final dot after a backslash is part of the label, so the name still needs its root dot. In
  // the next case the backslash is itself escaped, which leaves the dot as a real root dot and the
  // name unchanged.
  EXPECT_EQ(Pool(PoolOptions{.probe_name = R"(a\.)"}).probe_name(), R"(a\..)");
  EXPECT_EQ(Pool(PoolOptions{.probe_name = R"(a\\.)"}).probe_name(), R"(a\\.)");
}

TEST(PoolTest, NothingEnabled) {
  Pool pool({});
  EXPECT_EQ(RunQuery(pool).error(), ErrNoEnabledServer());
  Scripted a;
  ASSERT_TRUE(pool.SetServers({a.Config("a", false)}));
  EXPECT_EQ(RunQuery(pool).error(), ErrNoEnabledServer());
  EXPECT_EQ(pool.Best(), std::nullopt);
  // No server is enabled here either, so getting ErrNoQuery shows that the missing message is
  // noticed before servers are chosen.
  asio::io_context io;
  EXPECT_EQ(testing::RunOn(io, pool.Query(Context::Background(), nullptr)).error(), ErrNoQuery());
  EXPECT_TRUE(pool.CheckAll(Context::Background()));
  EXPECT_EQ(StatusOf(pool, "a").probe_count, 0u);  // disabled servers are not probed
}

TEST(PoolTest, RankingFollowsHealthThenProbeRtt) {
  // Gaps a loaded machine cannot close, and bounds that let every probe and query finish.
  Scripted slow(0, 1000), fast(0, 0), mid(0, 500);
  Pool pool(PoolOptions{
      .hedge_delay = 20s, .query_timeout = 30s, .probe_timeout = 30s, .failure_threshold = 1});
  // The slowest server is listed first and the fastest second, so configured order and order by
  // round-trip time give different winners.
  ASSERT_TRUE(pool.SetServers({slow.Config("slow"), fast.Config("fast"), mid.Config("mid")}));
  ASSERT_TRUE(pool.Best().has_value());
  EXPECT_EQ(pool.Best()->config.id, "slow");  // no samples yet: configured order

  ASSERT_TRUE(pool.CheckAll(Context::Background()));
  EXPECT_EQ(pool.Best()->config.id, "fast");
  const ServerStatus st = StatusOf(pool, "mid");
  EXPECT_TRUE(st.has_rtt);
  EXPECT_EQ(st.probe_count, 1u);
  EXPECT_FALSE(IsZero(st.last_checked_at));
  // With a 20 s hedge delay only the top-ranked server is asked, so the id in the answer shows the
  // ranking that the query itself used.
  EXPECT_EQ(RunQuery(pool)->server_id, "fast");

  // A down server ranks after every healthy one, whatever its time.
  fast.rcode = dns::rcode::kServFail;
  // With a threshold of 1 this single failed probe takes fast down. That leaves mid at about 500
  // ms ahead of slow at about 1000 ms.
  ASSERT_TRUE(pool.CheckAll(Context::Background()));
  EXPECT_EQ(StatusOf(pool, "fast").health, kDown);
  EXPECT_EQ(pool.Best()->config.id, "mid");
}

TEST(PoolTest, SmoothedRoundTripTime) {
  Scripted a(0, 0);
  Pool pool(PoolOptions{.probe_timeout = 30s, .alpha = 0.5});
  ASSERT_TRUE(pool.SetServers({a.Config("a")}));
  ASSERT_TRUE(pool.CheckAll(Context::Background()));
  // After one probe the smoothed value is the starting point for the next. If it is 2 ms and the
  // second probe takes 1000 ms, an alpha of 0.5 gives 500 + 1 = 501 ms.
  const double first = StatusOf(pool, "a").rtt_ms;
  a.delay_ms = 1000;  // far above the first sample, even on a loaded machine
  ASSERT_TRUE(pool.CheckAll(Context::Background()));
  const ServerStatus st = StatusOf(pool, "a");
  // Half of the new sample (at least 1000 ms) plus half of the old.
  EXPECT_GE(st.rtt_ms, 500 + first / 2);
  // Smoothing has to hold the average below the latest sample; equality would mean that the old
  // value had been dropped.
  EXPECT_LT(st.rtt_ms, st.last_rtt_ms);
  EXPECT_EQ(st.probe_count, 2u);
}

TEST(PoolTest, FailureMovesOnAtOnceAndAllFailingIsReported) {
  Scripted bad(dns::rcode::kServFail), good(0);
  // A hedge delay far beyond the test: only the failure can start the second server.
  Pool pool(PoolOptions{.hedge_delay = 20s, .query_timeout = 30s});
  ASSERT_TRUE(pool.SetServers({bad.Config("bad"), good.Config("good")}));
  Result<QueryAnswer> r = RunQuery(pool);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->server_id, "good");
  EXPECT_EQ(r->server_name, "srv-good");
  EXPECT_EQ(StatusOf(pool, "bad").failures, 1u);
  EXPECT_EQ(StatusOf(pool, "bad").last_error, "upstream SERVFAIL döndürdü");
  EXPECT_EQ(StatusOf(pool, "good").successes, 1u);

  // Now both servers fail, one with SERVFAIL and the other with REFUSED, so the query runs out of
  // candidates well before its time-out.
  good.rcode = dns::rcode::kRefused;
  r = RunQuery(pool);
  ASSERT_FALSE(r.has_value());
  // The expected text stops before the rcode's name, so it fits whichever server's error is
  // reported.
  EXPECT_THAT(r.error().Text(), HasSubstr("tüm upstream sunucuları başarısız: upstream "));
  // The summary wraps the server's error instead of flattening it to text, so callers can still
  // get at the typed RcodeError.
  ASSERT_NE(r.error().As<RcodeError>(), nullptr);
}

// NXDOMAIN is a valid answer about the name, not a fault of the server. It is returned to the
// caller and counted as a success twice here, once for the query and once for the probe.
TEST(PoolTest, NxdomainIsASuccess) {
  Scripted a(dns::rcode::kNXDomain);
  Pool pool({});
  ASSERT_TRUE(pool.SetServers({a.Config("a")}));
  Result<QueryAnswer> r = RunQuery(pool);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->answer.header.rcode, dns::rcode::kNXDomain);
  ASSERT_TRUE(pool.CheckAll(Context::Background()));
  EXPECT_EQ(StatusOf(pool, "a").successes, 2u);
  EXPECT_EQ(StatusOf(pool, "a").failures, 0u);
}

TEST(PoolTest, SlowServerIsHedgedAndTheLoserLeavesNoTrace) {
  auto lines = std::make_shared<testutil::LogLines>();
  // Margins a loaded machine cannot upset: the slow server takes ten hedge delays.
  Scripted slow(0, 2000), quick(0, 20);
  Pool pool(
      PoolOptions{.hedge_delay = 200ms, .query_timeout = 5s, .logger = testutil::LoggerTo(lines)});
  // The slow server comes first, so the query starts there. The hedge starts quick at 200 ms, and
  // its answer is due at about 220 ms, long before the slow one at 2000 ms.
  ASSERT_TRUE(pool.SetServers({slow.Config("slow"), quick.Config("quick")}));
  Result<QueryAnswer> r = RunQuery(pool);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->server_id, "quick");
  // The request did reach the slow server, so the zero counts below come from dropping a lost
  // attempt and not from never having started it.
  EXPECT_EQ(slow.server->Requests().size(), 1u);
  const ServerStatus st = StatusOf(pool, "slow");
  EXPECT_EQ(st.successes + st.failures, 0u);
  EXPECT_EQ(StatusOf(pool, "quick").successes, 1u);
  EXPECT_TRUE(lines->Get().empty());
}

TEST(PoolTest, TimeOutCountsEveryServerInFlight) {
  Scripted bad(dns::rcode::kServFail), silent(-1), never(-1);
  // Time for the failure and the hedge to start the others before the query times out.
  Pool pool(PoolOptions{.hedge_delay = 50ms, .query_timeout = 2s});
  // With a single enabled server there is nothing to race, so this covers the direct path; the
  // list of three further down covers the raced one.
  ASSERT_TRUE(pool.SetServers({silent.Config("silent")}));
  Result<QueryAnswer> r = RunQuery(pool);
  // The query's time-out, not a transport's own 5 s (that would read as the transport's failure).
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "upstream zaman aşımı: context deadline exceeded");
  EXPECT_EQ(StatusOf(pool, "silent").failures, 1u);
  EXPECT_EQ(StatusOf(pool, "silent").last_error, "context deadline exceeded");

  // The failure of bad starts silent at once, and 50 ms later the hedge starts never. When the 2 s
  // run out, both are still in flight and each is charged one failure.
  ASSERT_TRUE(pool.SetServers({bad.Config("bad"), silent.Config("silent"), never.Config("never")}));
  r = RunQuery(pool);
  ASSERT_FALSE(r.has_value());
  // This form of the message appears because one server had already failed; its error is added
  // after the time-out. In the first query nothing had failed before the time-out, so there was no
  // last error to add.
  EXPECT_EQ(r.error().Text(),
            "upstream zaman aşımı (context deadline exceeded); son hata: upstream SERVFAIL "
            "döndürdü");
  EXPECT_EQ(StatusOf(pool, "silent").failures, 2u);  // kept: same wire settings
  EXPECT_EQ(StatusOf(pool, "never").failures, 1u);   // started by the hedge timer
}

TEST(PoolTest, CallerGivingUpLeavesNoTrace) {
  Scripted silent(-1);
  Pool pool(PoolOptions{.hedge_delay = 1s, .query_timeout = 10s});
  ASSERT_TRUE(pool.SetServers({silent.Config("s")}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels only after the fake has received the request, so the query is ended with an attempt in
  // flight and not before it began.
  std::thread t([&, c = cancel] {
    if (silent.server->WaitForRequests(1, 10s)) {
      c();
    }
  });
  const auto start = Clock::now();
  Result<QueryAnswer> r = RunQuery(pool, ctx);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread ends the process.
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrCanceled());
  // Well under the 10 s query time-out, so it was the cancellation that ended the query.
  EXPECT_LT(Clock::now() - start, 5s);
  // Compares the whole status, so not even last_error may change when the caller leaves.
  EXPECT_EQ(StatusOf(pool, "s"), ServerStatus{});
}

TEST(PoolTest, SetServersKeepsStatusOnlyForTheSameWireSettings) {
  Scripted a, b;
  Pool pool({});
  ASSERT_TRUE(pool.SetServers({a.Config("a")}));
  ASSERT_TRUE(RunQuery(pool).has_value());

  config::ServerConfig renamed = a.Config("a");
  renamed.name = "yeni ad";
  ASSERT_TRUE(pool.SetServers({renamed}));
  EXPECT_EQ(StatusOf(pool, "a").successes, 1u);
  EXPECT_EQ(pool.Snapshot()[0].config.name, "yeni ad");

  // Same id and name but another address. The history belongs to the old endpoint, so it must not
  // carry over although the id matches.
  config::ServerConfig moved = b.Config("a");
  ASSERT_TRUE(pool.SetServers({moved}));
  EXPECT_EQ(StatusOf(pool, "a"), ServerStatus{});

  // Rejected lists leave the pool as it was.
  struct Case {
    std::vector<config::ServerConfig> list;
    std::string err;
  };
  // An id of one space is rejected as empty, so the check has to ignore white space.
  config::ServerConfig blank = a.Config(" ");
  config::ServerConfig unsupported = a.Config("c");
  unsupported.protocol = "tcp";
  const Case cases[] = {
      {{a.Config("x"), b.Config("x")}, "yinelenen sunucu kimliği: x"},
      {{a.Config("x"), blank}, "sunucu kimliği boş olamaz"},
      {{unsupported}, R"(sunucu "srv-c" istemcisi: desteklenmeyen protokol: "tcp")"},
  };
  // Two of the lists begin with a valid entry, so these cases would also catch a list applied in
  // part. The address compared is that of b, the server in force before the rejected calls.
  for (const Case& c : cases) {
    movra::Status st = pool.SetServers(c.list);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.err);
    ASSERT_EQ(pool.Snapshot().size(), 1u);
    EXPECT_EQ(pool.Snapshot()[0].config.address, b.server->Address());
  }
  EXPECT_TRUE(RunQuery(pool).has_value());
}

// Counts CloseIdleConnections calls; answers nothing.
class IdleClient : public Client, public IdleConnectionCloser {
 public:
  explicit IdleClient(std::atomic<int>* closed) : closed_(closed) {}
  asio::awaitable<Result<dns::Message>> Exchange(Context, const dns::Message&) override {
    co_return Fail("yok");
  }
  void CloseIdleConnections() override { ++*closed_; }

 private:
  // Not owned: the counter must outlive the clients that hold it.
  std::atomic<int>* closed_;
};

TEST(PoolTest, IdleConnectionsAreClosedForReplacedAndRejectedClients) {
  // The counters are declared before the pool because its factory and clients refer to them; being
  // destroyed in reverse order, the pool goes first.
  std::atomic<int> closed{0};
  int built = 0;
  Pool pool(PoolOptions{.factory = [&](const config::ServerConfig& c) -> Result<ClientPtr> {
    if (c.address == "bad") {
      return Fail("kötü adres");
    }
    ++built;
    return std::make_shared<IdleClient>(&closed);
  }});
  config::ServerConfig a{"a", "A", "udp", "x", {}, true};
  config::ServerConfig b{"b", "B", "udp", "y", {}, false};
  ASSERT_TRUE(pool.SetServers({a, b}));
  EXPECT_EQ(built, 2);  // disabled servers get a client too
  EXPECT_EQ(closed, 0);
  ASSERT_TRUE(pool.SetServers({a}));
  // Server a is unchanged but gets a new client all the same, so both earlier clients are closed,
  // that of the disabled b included.
  EXPECT_EQ(closed, 2);  // the previous clients
  config::ServerConfig bad{"c", "C", "udp", "bad", {}, true};
  ASSERT_FALSE(pool.SetServers({a, b, bad}));
  // The factory builds clients for a and b before it refuses "bad". Those two never enter service
  // and must be closed, while the client in use is left alone: 2 + 2 = 4.
  EXPECT_EQ(closed, 4);  // the two built before the failure
  pool.Close();
  // Only the client of a is still held by the pool, so Close adds one.
  EXPECT_EQ(closed, 5);
}

// Fails every exchange as a transport does when this process has no descriptor left.
class ShortOfDescriptorsClient : public Client {
 public:
  asio::awaitable<Result<dns::Message>> Exchange(Context, const dns::Message&) override {
    // The %w keeps ErrLocalResource recognisable with Error::Is under the added prefix. The text
    // names a fixed address, so the expected message is the same whichever server was asked.
    co_return Fail(Errorf("UDP bağlantısı (127.0.0.1:53): %w",
                          ErrLocalResource().WithText("Too many open files")));
  }
};

TEST(PoolTest, LocalResourceShortageLeavesHealthAndLogAlone) {
  // The threshold of 1 below makes the test strict: a single counted failure would mark a server
  // down and write a log line.
  auto lines = std::make_shared<testutil::LogLines>();
  Pool pool(PoolOptions{.hedge_delay = 20s,
                        .query_timeout = 30s,
                        .failure_threshold = 1,
                        .factory = [](const config::ServerConfig&) -> Result<ClientPtr> {
                          return std::make_shared<ShortOfDescriptorsClient>();
                        },
                        .logger = testutil::LoggerTo(lines)});
  // Two servers: the raced path; one: the direct path; QueryServer; the probes.
  for (const size_t n : {2u, 1u}) {
    SCOPED_TRACE(n);
    std::vector<config::ServerConfig> list = {{"a", "A", "udp", "127.0.0.1", {}, true}};
    if (n == 2) {
      list.push_back({"b", "B", "udp", "127.0.0.2", {}, true});
    }
    ASSERT_TRUE(pool.SetServers(list));
    Result<QueryAnswer> r = RunQuery(pool);
    ASSERT_FALSE(r.has_value());
    // The shortage must stay recognisable even inside the message that all servers failed.
    EXPECT_TRUE(r.error().Is(ErrLocalResource()));
    EXPECT_EQ(r.error().Text(),
              "tüm upstream sunucuları başarısız: UDP bağlantısı (127.0.0.1:53): Too many open "
              "files");
    r = RunQueryServer(pool, "a");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrLocalResource()));
    // CheckAll still succeeds, because it reports only the end of its context and not the failure
    // of single probes.
    ASSERT_TRUE(pool.CheckAll(Context::Background()));
    for (const ServerSnapshot& s : pool.Snapshot()) {
      // Comparing with a default status covers every field, so probe_count and last_checked_at
      // must stay untouched as well.
      EXPECT_EQ(s.status, ServerStatus{}) << s.config.id << " " << s.status.health;
    }
  }
  EXPECT_TRUE(lines->Get().empty());
}

TEST(PoolTest, HealthTransitionsAreLoggedOnce) {
  auto lines = std::make_shared<testutil::LogLines>();
  Scripted a(dns::rcode::kServFail);
  // No threshold is given, and the counts below show the default: two failures leave the server
  // healthy and the third takes it down.
  Pool pool(PoolOptions{.logger = testutil::LoggerTo(lines)});
  ASSERT_TRUE(pool.SetServers({a.Config("a")}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(RunQuery(pool).has_value());
  }
  EXPECT_EQ(StatusOf(pool, "a").health, kHealthy);
  // Failures from Query and QueryServer add up in the same counter, so this one completes the run
  // of three.
  EXPECT_FALSE(RunQueryServer(pool, "a").has_value());  // the third failure
  EXPECT_EQ(StatusOf(pool, "a").health, kDown);
  EXPECT_EQ(StatusOf(pool, "a").consecutive_failures, 3);
  ASSERT_TRUE(pool.CheckAll(Context::Background()));  // a fourth: still down, no new line
  a.rcode = 0;
  // One success is enough to recover, however many failures came before it.
  ASSERT_TRUE(pool.CheckAll(Context::Background()));
  const std::vector<std::string> got = lines->Get();
  ASSERT_EQ(got.size(), 2u);
  // Each line names what caused the change: "sorgu" for a query here, "sağlık testi" for a probe
  // in the next one, which also gives the time taken.
  EXPECT_EQ(got[0], "upstream srv-a çevrimdışı (sorgu): upstream SERVFAIL döndürdü");
  EXPECT_THAT(got[1], ::testing::StartsWith("upstream srv-a tekrar sağlıklı (sağlık testi, "));
  EXPECT_THAT(got[1], ::testing::EndsWith(" ms)"));
  const ServerStatus st = StatusOf(pool, "a");
  EXPECT_EQ(st.health, kHealthy);
  EXPECT_EQ(st.consecutive_failures, 0);
  EXPECT_EQ(st.last_error, "");
  // Recovery clears the run of failures and the last error but keeps the total: three from queries
  // and one from a probe.
  EXPECT_EQ(st.failures, 4u);
}

TEST(PoolTest, QueryServer) {
  Scripted a, b(dns::rcode::kServFail);
  Pool pool({});
  ASSERT_TRUE(pool.SetServers({a.Config("a", false), b.Config("b")}));
  Result<QueryAnswer> r = RunQueryServer(pool, "zz");
  EXPECT_EQ(r.error().Text(), "upstream sunucu bulunamadı: zz");
  EXPECT_TRUE(r.error().Is(ErrUnknownServer()));
  r = RunQueryServer(pool, "a");
  // An unknown server is reported by its id, since it has no name to show; a disabled one is
  // reported by its name. Both stay recognisable with Error::Is.
  EXPECT_EQ(r.error().Text(), "upstream sunucu pasif: srv-a");
  EXPECT_TRUE(r.error().Is(ErrServerDisabled()));
  r = RunQueryServer(pool, "b");
  EXPECT_EQ(r.error().Text(), R"(sunucu "srv-b": upstream SERVFAIL döndürdü)");
  b.rcode = 0;
  // A server that has just failed is asked again at once when it is named explicitly.
  r = RunQueryServer(pool, "b");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->server_id, "b");
}

TEST(PoolTest, ChecksDoNotOverlap) {
  auto [held, release] = WithCancel(Context::Background());
  Scripted a(0, 0, held);  // the first check runs until released
  // A long probe time-out, so that the held probe ends by release and not by itself while the
  // second check is waiting.
  Pool pool(PoolOptions{.probe_timeout = 30s});
  ASSERT_TRUE(pool.SetServers({a.Config("a")}));
  std::thread first([&] { EXPECT_TRUE(pool.CheckAll(Context::Background())); });
  // Once the request has arrived, the first check is sure to be running, so the next call has to
  // wait for it.
  ASSERT_TRUE(a.server->WaitForRequests(1, 10s));
  // The first check is running: a check with a short deadline gives up waiting for it ...
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  movra::Status st = pool.CheckAll(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), ErrDeadlineExceeded());
  // Still one request: the check that gave up never reached the server.
  EXPECT_EQ(a.server->Requests().size(), 1u);
  // ... and one without waits its turn.
  release();
  EXPECT_TRUE(pool.CheckAll(Context::Background()));
  first.join();
  // The first check and the one that waited its turn; the one that gave up left no probe behind.
  EXPECT_EQ(StatusOf(pool, "a").probe_count, 2u);

  // Nothing is running now, but a context that has already ended still makes the check fail with
  // its error.
  auto [done, stop] = WithCancel(Context::Background());
  stop();
  EXPECT_EQ(pool.CheckAll(done).error(), ErrCanceled());
}

TEST(PoolTest, ManyProbesRunEightAtATime) {
  std::vector<std::unique_ptr<Scripted>> servers;
  std::vector<config::ServerConfig> configs;
  // Twenty servers are more than two full rounds of eight, so places must be reused. One probe and
  // one success for each server shows that none was skipped or probed twice.
  for (int i = 0; i < 20; ++i) {
    servers.push_back(std::make_unique<Scripted>(0, 100));
    configs.push_back(servers.back()->Config(std::to_string(i)));
  }
  Pool pool({});
  ASSERT_TRUE(pool.SetServers(configs));
  ASSERT_TRUE(pool.CheckAll(Context::Background()));
  for (const ServerSnapshot& s : pool.Snapshot()) {
    EXPECT_EQ(s.status.probe_count, 1u);
    EXPECT_EQ(s.status.successes, 1u);
  }
}

TEST(PoolTest, ConcurrentQueriesChecksAndReconfiguration) {
  Scripted a(0, 0), b(0, 5), c(dns::rcode::kServFail);
  // A time-out no query reaches, however slowly a loaded machine runs them.
  Pool pool(PoolOptions{.hedge_delay = 2ms, .query_timeout = 60s});
  ASSERT_TRUE(pool.SetServers({a.Config("a"), b.Config("b"), c.Config("c")}));
  // The queries are spawned before the threads start, so each run() finds work and returns once
  // all of it is done. Every query has a strand of its own and shares q, which must outlive them
  // all and is only read.
  asio::io_context io;
  const dns::Message q = Query();
  std::vector<std::future<Result<QueryAnswer>>> results;
  for (int i = 0; i < 100; ++i) {
    results.push_back(asio::co_spawn(asio::make_strand(io), pool.Query(Context::Background(), &q),
                                     asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  std::thread changer([&] {
    for (int i = 0; i < 20; ++i) {
      config::ServerConfig renamed = a.Config("a");
      renamed.name = "a" + std::to_string(i);
      // Lists the failing server first and renames a without changing its address, so queries meet
      // both failures and replaced entries while the wire settings and the recorded health carry
      // over.
      EXPECT_TRUE(pool.SetServers({c.Config("c"), renamed, b.Config("b")}));
      // Steps the hedge delay through 1, 2 and 3 ms; the time-out stays at 60 s so that changing
      // the timing cannot make a query expire.
      pool.SetTiming(std::chrono::milliseconds(1 + i % 3), 60s);
      (void)pool.Snapshot();
      (void)pool.Best();
    }
  });
  std::thread checker([&] { EXPECT_TRUE(pool.CheckAll(Context::Background())); });
  for (std::thread& t : threads) {
    t.join();
  }
  changer.join();
  checker.join();
  for (auto& f : results) {
    Result<QueryAnswer> r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // c answers only SERVFAIL, so a success has to come from a or b whatever order was in force.
    EXPECT_NE(r->server_id, "c");
  }
}

class PoolUnboundTest : public testutil::TempDirTest {};

TEST_F(PoolUnboundTest, StoppedUpstreamIsPassedOverAndMarkedDown) {
  if (!testutil::Unbound::Available()) {
    GTEST_SKIP() << "unbound does not run on this platform";
  }
  ASSERT_TRUE(std::filesystem::create_directory(In("one")));
  ASSERT_TRUE(std::filesystem::create_directory(In("two")));
  Result<std::unique_ptr<testutil::Unbound>> one = testutil::Unbound::Start(In("one"));
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  Result<std::unique_ptr<testutil::Unbound>> two = testutil::Unbound::Start(In("two"));
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  Pool pool(PoolOptions{.hedge_delay = 10s, .query_timeout = 20s});
  ASSERT_TRUE(pool.SetServers({{"one", "bir", "udp", (*one)->Address(), {}, true},
                               {"two", "iki", "udp", (*two)->Address(), {}, true}}));
  Result<QueryAnswer> r = RunQuery(pool);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->server_id, "one");
  ASSERT_EQ(r->answer.Answers().size(), 1u);

  // Stops the resolver while the pool keeps its address, so the next exchange with it fails for
  // real.
  one->reset();  // stopped mid-test
  // Both servers start healthy and in configured order, so each of these queries tries "one" first
  // and moves on when it fails. Three failures reach the default threshold.
  for (int i = 0; i < 3; ++i) {
    r = RunQuery(pool);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->server_id, "two");  // without waiting for the hedge delay
  }
  EXPECT_EQ(StatusOf(pool, "one").health, kDown);
  // The recorded error comes from reading the UDP socket, so the stopped server was noticed by a
  // failing read and not by a time-out.
  EXPECT_THAT(StatusOf(pool, "one").last_error, HasSubstr("UDP okuma"));
  ASSERT_TRUE(pool.CheckAll(Context::Background()));
  EXPECT_EQ(pool.Best()->config.id, "two");
  EXPECT_EQ(RunQuery(pool)->server_id, "two");  // the down server now ranks last
  // Only the check counts as a probe; the queries that "two" answered do not raise probe_count.
  EXPECT_EQ(StatusOf(pool, "two").probe_count, 1u);
}

}  // namespace
}  // namespace movra::upstream
