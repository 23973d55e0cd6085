// The query pipeline end to end: real unbound upstreams on free loopback ports, the pool, cache,
// rule engine and query log wired as the service wires them, and real dig/kdig clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "dnsserver/server.h"
#include "platform/process.h"
#include "testutil/fake_upstream.h"
#include "testutil/log_lines.h"
#include "testutil/temp_dir.h"
#include "testutil/unbound.h"

namespace movra::dnsserver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What dig printed: the header's status and flags, and the answer records.
struct DigAnswer {
  // Stays empty when the output has no header line or the tool could not be run, so comparing it
  // with an expected status catches those cases too.
  std::string status;
  std::string flags;
  // One line of the answer section. The class column is read past and not kept, as the tests here
  // do not check it.
  struct Record {
    std::string name;
    uint32_t ttl = 0;
    std::string type;
    std::string data;
  };
  std::vector<Record> answers;
  // The complete text, or the run error when the tool did not start. Tests print it on failure and
  // also search it for what Parse does not split out, such as the EDNS line.
  std::string raw;
};

// Sorts dig's output line by line: the header line gives the status, the flags line the flags, and
// a nonempty line that does not begin with a semicolon is taken for an answer record. This relies
// on Ask turning off the other record sections.
DigAnswer Parse(const std::string& out) {
  DigAnswer d;
  d.raw = out;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (auto p = line.find("status: "); p != std::string::npos) {
      // The 8 is the length of "status: ". From "opcode: QUERY, status: NOERROR, id: 7" this takes
      // "NOERROR". With no comma after it, the count becomes huge and substr stops at the end of
      // the line.
      d.status = line.substr(p + 8, line.find(',', p) - p - 8);
    } else if (line.starts_with(";; flags: ")) {
      // The 10 skips ";; flags: ", and the next semicolon ends the list: ";; flags: qr rd ra;
      // QUERY: 1" gives "qr rd ra".
      d.flags = line.substr(10, line.find(';', 10) - 10);
    } else if (!line.empty() && line[0] != ';') {
      std::istringstream f(line);
      DigAnswer::Record r;
      std::string klass;
      f >> r.name >> r.ttl >> klass >> r.type;
      // Takes the rest of the line whole, because record data may contain spaces: an RRSIG's
      // begins with the type it covers, then goes on with more columns. Skipping the blanks first
      // lets a test check how the data starts.
      std::getline(f >> std::ws, r.data);
      d.answers.push_back(r);
    }
  }
  return d;
}

// dig (or kdig) @127.0.0.1 -p port with the given arguments; no cookie unless asked.
DigAnswer Ask(const std::string& tool, uint16_t port, std::vector<std::string> args) {
  // The order counts: +noall clears the output, then the next two options turn back on the comment
  // lines, which Parse reads for status and flags, and the answer section.
  std::vector<std::string> all = {"@127.0.0.1", "-p",        std::to_string(port),
                                  "+noall",     "+comments", "+answer"};
  if (tool == "dig") {
    // One try and no repeat, so that one call is one query in the server's counters and log. dig
    // sends a cookie by default, and a query with a cookie bypasses the cache, which would spoil
    // the tests that expect hits.
    all.insert(all.end(), {"+tries=1", "+time=6", "+nocookie"});
  } else {
    all.insert(all.end(), {"+retry=0", "+time=6"});
  }
  // The caller's arguments come last so that they win over the ones above: "+time=60" replaces
  // "+time=6".
  all.insert(all.end(), args.begin(), args.end());
  Result<platform::ProcessOutput> out = platform::RunProcess(Context::Background(), tool, all);
  // Here the tool did not run at all. The result has no status and no answers, so the caller's
  // checks fail, with the reason in raw. A tool that ran but ended with an error code is parsed
  // like one that succeeded.
  if (!out) {
    DigAnswer failed;
    failed.raw = out.error().Text();
    return failed;
  }
  return Parse(out->stdout_data + out->stderr_data);
}

DigAnswer Dig(uint16_t port, std::vector<std::string> args) {
  return Ask("dig", port, std::move(args));
}

// A clock the test moves by hand.
struct ManualClock {
  // Atomic because the cache reads the time on the server's threads while the test moves it on its
  // own.
  std::atomic<int64_t> offset_ns{0};
  // Taken once at construction. From then on only Advance moves the time, so the TTLs in answers
  // can be checked to the exact second.
  const Clock::time_point base = Clock::now();
  Clock::time_point Now() const { return base + std::chrono::nanoseconds(offset_ns.load()); }
  void Advance(std::chrono::seconds s) { offset_ns += std::chrono::nanoseconds(s).count(); }
};

// Runs a real server over real or scripted upstreams. SetUp starts two unbound processes and the
// io threads; a test then adjusts settings_ if it needs to, calls Wire once, and sends its queries
// to udp_port_ or tcp_port_. Results are checked three ways: the answer itself, the server's
// counters, and the query log. TearDown takes it apart in the order the threads need.
class PipelineTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Each unbound gets a folder of its own, so their files do not collide.
    for (const char* d : {"one", "two"}) {
      ASSERT_TRUE(std::filesystem::create_directory(In(d)));
    }
    Result<std::unique_ptr<testutil::Unbound>> one = testutil::Unbound::Start(In("one"));
    ASSERT_TRUE(one.has_value()) << one.error().Text();
    one_ = std::move(*one);
    Result<std::unique_ptr<testutil::Unbound>> two = testutil::Unbound::Start(In("two"));
    ASSERT_TRUE(two.has_value()) << two.error().Text();
    two_ = std::move(*two);
    // The threads start before there is a server. They stay in run() because work_ counts as
    // pending work; without it run() would return at once and the server would have no thread to
    // work on.
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
    // Set before the test body, which may change single values before it calls Wire.
    settings_ = config::DefaultSettings();
  }

  // The order matters: the server goes first, while the io threads can still run its last
  // handlers. Then the guard is released, which lets run() return once no work is left, and only
  // then are the threads joined. Joining with the guard in place would wait forever. If SetUp
  // failed early, threads_ is empty and server_ is null, and the same steps do nothing.
  void TearDown() override {
    server_.reset();
    work_.reset();
    for (std::thread& t : threads_) {
      t.join();
    }
    TempDirTest::TearDown();
  }

  // The server with its collaborators; servers lists the pool's upstreams.
  void Wire(const std::vector<config::ServerConfig>& servers,
            const std::vector<config::Rule>& rules = {}, int64_t max_workers = 0,
            bool serve_stale = false) {
    // The query time-out is read from settings_ here and not again, so a test that needs another
    // one must set it before calling Wire.
    pool_ = std::make_shared<upstream::Pool>(upstream::PoolOptions{
        .hedge_delay = 2s, .query_timeout = std::chrono::milliseconds(settings_.query_timeout_ms)});
    ASSERT_TRUE(pool_->SetServers(servers));
    // 60s is the highest TTL a stored answer keeps: an upstream TTL of 300 is stored as 60. The
    // time comes from clock_, so a test ages entries with Advance instead of waiting.
    cache_ = std::make_shared<cache::Cache>(1000, 0s, 60s, serve_stale, 3600s,
                                            [this] { return clock_.Now(); });
    Result<std::unique_ptr<router::Engine>> engine = router::Engine::New(rules);
    ASSERT_TRUE(engine.has_value()) << engine.error().Text();
    router_ = std::move(*engine);
    logs_ = std::make_shared<logstore::Store>(2000);
    // Port 0 lets the system pick free ports, so test runs do not get in each other's way. The
    // settings callback hands out a copy made under settings_mu_, so a test can change settings_
    // between queries and the running server sees the new value.
    server_ = std::make_unique<Server>(Options{.primary_addr = "127.0.0.1:0",
                                               .max_workers = max_workers,
                                               .acquire_timeout = 300ms,
                                               .pool = pool_,
                                               .cache = cache_,
                                               .router = router_,
                                               .logs = logs_,
                                               .get_settings =
                                                   [this] {
                                                     std::lock_guard lock(settings_mu_);
                                                     return settings_;
                                                   },
                                               .logger = testutil::LoggerTo(lines_),
                                               .executor = io_.get_executor()});
    // Must come before the two lines below: with port 0 the real ports are known only once the
    // server has bound them.
    ASSERT_TRUE(server_->Start(Context::Background()));
    // The first endpoint is the UDP one and the second the TCP one. The two port numbers are read
    // separately, so a test must pick the one for its transport.
    udp_port_ = static_cast<uint16_t>(portOf(server_->Runtime().endpoints[0].address));
    tcp_port_ = static_cast<uint16_t>(portOf(server_->Runtime().endpoints[1].address));
  }

  // The first field is the id by which a rule names the server, the second the name that the query
  // log shows: a rule that says "two" is logged as "iki". The address comes from the running
  // unbound, so call this before one_ is reset.
  config::ServerConfig One() const { return {"one", "bir", "udp", one_->Address(), {}, true}; }
  config::ServerConfig Two() const { return {"two", "iki", "udp", two_->Address(), {}, true}; }

  // The whole log, oldest record first; the tests index it in the order of their queries.
  std::vector<logstore::Entry> Log() const { return logs_->Since(0); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<testutil::Unbound> one_, two_;
  ManualClock clock_;
  // Guards settings_ from Wire on, when server threads read it. Before Wire there is no server, so
  // a test may write it without the lock.
  std::mutex settings_mu_;
  config::Settings settings_;
  std::shared_ptr<upstream::Pool> pool_;
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<router::Engine> router_;
  std::shared_ptr<logstore::Store> logs_;
  std::shared_ptr<testutil::LogLines> lines_ = std::make_shared<testutil::LogLines>();
  // Declared after the objects it uses, so that it would also be destroyed before them if TearDown
  // had not already reset it.
  std::unique_ptr<Server> server_;
  uint16_t udp_port_ = 0, tcp_port_ = 0;
};

TEST_F(PipelineTest, MissThenAgedClampedHit) {
  Wire({One()});
  DigAnswer miss = Dig(udp_port_, {"www.test.", "A"});
  ASSERT_EQ(miss.status, "NOERROR") << miss.raw;
  ASSERT_EQ(miss.answers.size(), 1u) << miss.raw;
  // The clamp applies to the stored copy and not to the answer passed on to the client that caused
  // the miss.
  EXPECT_EQ(miss.answers[0].ttl, 300u);  // the upstream's, unchanged
  EXPECT_EQ(miss.answers[0].data, "192.0.2.1");

  clock_.Advance(10s);
  DigAnswer hit = Dig(udp_port_, {"www.test.", "A"});
  ASSERT_EQ(hit.answers.size(), 1u) << hit.raw;
  EXPECT_EQ(hit.answers[0].ttl, 50u);  // clamped to 60, aged 10 s

  const Metrics m = server_->GetMetrics();
  EXPECT_EQ(m.queries, 2u);
  EXPECT_EQ(m.completed, 2u);
  EXPECT_EQ(m.cache_misses, 1u);
  EXPECT_EQ(m.cache_hits, 1u);
  const std::vector<logstore::Entry> log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].cache, "MISS");
  // A hit is logged under the name of the upstream that filled the entry, which is why both
  // records say "bir".
  EXPECT_EQ(log[0].server, "bir");
  // The log drops the final dot of the name; the root alone keeps its "." (see
  // LargeAnswerTruncatedOverUdpAndWholeOverTcp).
  EXPECT_EQ(log[0].domain, "www.test");
  EXPECT_EQ(log[0].qtype, "A");
  EXPECT_EQ(log[0].rcode, "NOERROR");
  EXPECT_EQ(log[1].cache, "HIT");
  EXPECT_EQ(log[1].server, "bir");
}

TEST_F(PipelineTest, RulesBlockRouteAndTheAaaaFilter) {
  // Three rule outcomes: r1 blocks with NXDOMAIN, r2 asks for the "empty" mode and gets NOERROR
  // without records, and r3 sends matching names to the server with the id "two".
  Wire({One(), Two()}, {{"r1", "ads.test", "block", "", "", 1, true},
                        {"r2", "*.empty.test", "block", "", "empty", 2, true},
                        {"r3", "*.chain.test", "server", "two", "", 3, true}});
  DigAnswer nx = Dig(udp_port_, {"ads.test.", "A"});
  EXPECT_EQ(nx.status, "NXDOMAIN") << nx.raw;
  DigAnswer empty = Dig(udp_port_, {"x.empty.test.", "A"});
  EXPECT_EQ(empty.status, "NOERROR") << empty.raw;
  EXPECT_TRUE(empty.answers.empty());
  DigAnswer routed = Dig(udp_port_, {"a.chain.test.", "A"});
  ASSERT_EQ(routed.answers.size(), 3u) << routed.raw;  // CNAME, CNAME, A

  {
    // The server is already running, so this needs the lock. The next query sees the new value
    // without a restart.
    std::lock_guard lock(settings_mu_);
    settings_.filter_aaaa = true;
  }
  // This name also matches r3. The filter answers in place of the routed server, but the log
  // record still carries the rule's pattern.
  DigAnswer filtered = Dig(udp_port_, {"c.chain.test.", "AAAA"});
  EXPECT_EQ(filtered.status, "NOERROR") << filtered.raw;
  EXPECT_TRUE(filtered.answers.empty());

  const std::vector<logstore::Entry> log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].server, "Kural: Block");
  EXPECT_EQ(log[0].cache, "BLOCK");
  EXPECT_EQ(log[0].rcode, "NXDOMAIN");
  EXPECT_EQ(log[0].rule, "ads.test");
  EXPECT_EQ(log[1].rcode, "NOERROR");
  EXPECT_EQ(log[1].rule, "*.empty.test");
  EXPECT_EQ(log[2].server, "iki");  // the named server answered
  EXPECT_EQ(log[2].cache, "MISS");
  EXPECT_EQ(log[3].server, "AAAA filtresi");
  EXPECT_EQ(log[3].cache, "FILTER");
  EXPECT_EQ(log[3].rule, "*.chain.test");
  const Metrics m = server_->GetMetrics();
  // Both block modes count as blocked, whether the answer was NXDOMAIN or an empty NOERROR.
  EXPECT_EQ(m.blocked, 2u);
  EXPECT_EQ(m.filtered, 1u);
}

// The upstream sends four records: A, AAAA and a signature over each. With the filter on, the AAAA
// and the signature that covers it must go, while the A and its signature stay. AD must be cleared
// as well, because the answer is no longer the one the upstream vouched for.
TEST_F(PipelineTest, AnyAnswerLosesAaaaAndItsSignaturesBeforeItIsStored) {
  // unbound does not answer ANY from local data, so this upstream is scripted.
  testutil::FakeUpstream fake("127.0.0.1", 0, false, [](const testutil::FakeRequest& r) {
    // Building the reply from the request keeps its id and question, which the reply must match.
    dns::Message a = *dns::Message::Unpack(r.wire);
    a.header.response = true;
    a.header.authenticated_data = true;
    const std::string n = "sig.test.";
    (void)a.AddRecord(dns::Section::kAnswer, n, dns::type::kA, dns::cls::kIN, 300,
                      dns::ARdata({192, 0, 2, 9}));
    (void)a.AddRecord(dns::Section::kAnswer, n, dns::type::kAAAA, dns::cls::kIN, 300,
                      dns::AAAARdata({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}));
    for (const uint16_t covered : {dns::type::kAAAA, dns::type::kA}) {
      // The first two bytes of RRSIG data are the covered type, high byte first. The filter has to
      // look at them to tell the two signatures apart, as both records have the type RRSIG.
      std::string sig = {static_cast<char>(covered >> 8),
                         static_cast<char>(covered & 0xff),
                         13,
                         2,
                         0,
                         0,
                         1,
                         44,
                         0x70,
                         0,
                         0,
                         0,
                         0x5e,
                         0,
                         0,
                         0,
                         0x30,
                         0x39};
      sig += *dns::NameRdata("test.");
      // Any bytes will do as the signature: dig prints it without verifying it.
      sig += "signature";
      (void)a.AddRecord(dns::Section::kAnswer, n, dns::type::kRRSIG, dns::cls::kIN, 300, sig);
    }
    return testutil::FakeReply{*a.Pack()};
  });
  // No lock is needed, because the server does not exist until Wire.
  settings_.filter_aaaa = true;
  Wire({{"f", "sahte", "udp", fake.Address(), {}, true}});
  for (int round = 0; round < 2; ++round) {  // the miss, then the stored copy
    // dig asks ANY over TCP.
    DigAnswer any = Dig(tcp_port_, {"sig.test.", "ANY", "+tcp"});
    ASSERT_EQ(any.answers.size(), 2u) << any.raw;
    EXPECT_EQ(any.answers[0].type, "A");
    EXPECT_EQ(any.answers[1].type, "RRSIG");
    EXPECT_THAT(any.answers[1].data, StartsWith("A "));
    EXPECT_THAT(any.flags, ::testing::Not(HasSubstr("ad")));
  }
  // Counted once for two queries: the first round strips the records before storing, and the
  // second gets a stored copy with nothing left to strip.
  EXPECT_EQ(server_->GetMetrics().filtered, 1u);
  EXPECT_EQ(server_->GetMetrics().cache_hits, 1u);
}

TEST_F(PipelineTest, LargeAnswerTruncatedOverUdpAndWholeOverTcp) {
  Wire({One()});
  // +ignore stops dig from asking again over TCP when it sees the TC flag; without it the
  // truncated answer would never be shown.
  DigAnswer udp = Dig(udp_port_, {"big.test.", "TXT", "+bufsize=1232", "+ignore"});
  EXPECT_THAT(udp.flags, HasSubstr("tc")) << udp.raw;
  EXPECT_LT(udp.answers.size(), 8u);
  DigAnswer tcp = Dig(tcp_port_, {"big.test.", "TXT", "+tcp"});
  EXPECT_THAT(tcp.flags, ::testing::Not(HasSubstr("tc"))) << tcp.raw;
  // All eight TXT records arrive over TCP, while fewer than eight fit in the 1232 bytes offered
  // over UDP.
  EXPECT_EQ(tcp.answers.size(), 8u);

  DigAnswer root = Dig(udp_port_, {".", "NS"});
  EXPECT_EQ(root.status, "SERVFAIL");  // refused by every upstream
  EXPECT_EQ(Log().back().domain, ".");
}

// One exchange of raw bytes over UDP or TCP (the length prefix added and removed here).
std::string Exchange(bool tcp, uint16_t port, const std::string& wire) {
  // A context of its own that is never run: the calls below are blocking and independent of the
  // server's threads. They have no time-out, so the request must be one that gets a reply.
  asio::io_context io;
  const asio::ip::address lo = asio::ip::make_address("127.0.0.1");
  if (tcp) {
    asio::ip::tcp::socket s(io);
    s.connect({lo, port});
    // DNS over TCP puts the length before each message in two bytes, high byte first: 300 bytes
    // give 0x01 0x2c. The reading side reverses it: 1 << 8 | 44 is 300.
    const std::string framed =
        std::string{static_cast<char>(wire.size() >> 8), static_cast<char>(wire.size() & 0xff)} +
        wire;
    asio::write(s, asio::buffer(framed));
    std::array<uint8_t, 2> len{};
    asio::read(s, asio::buffer(len));
    std::string out(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
    asio::read(s, asio::buffer(out));
    return out;
  }
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.send_to(asio::buffer(wire), {lo, port});
  // Room for the largest datagram, then cut to the size received, so that callers can compare
  // exact bytes.
  std::string out(65535, '\0');
  out.resize(s.receive(asio::buffer(out)));
  return out;
}

// The UDP answers given at once on the reading thread (cache hits, blocks, the AAAA filter) are
// the bytes, counters and log records of the full way, which TCP always takes.
TEST_F(PipelineTest, QuickUdpAnswersEqualTheFullWay) {
  Wire({One(), Two()}, {{"r1", "ads.test", "block", "", "", 1, true},
                        {"r2", "*.empty.test", "block", "", "empty", 2, true},
                        {"r3", "*.chain.test", "server", "two", "", 3, true}});
  // The outcome does double duty: it is the expected cache column of the log, and it decides
  // whether the AAAA filter is on and which counter must rise.
  struct Case {
    std::string name;
    std::string qname;
    uint16_t type;
    bool edns;
    bool do_bit;
    bool rd_cd;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"hit", "www.test.", dns::type::kA, false, false, false, "HIT"},
      {"hit, mixed case, RD and CD", "WwW.TeSt.", dns::type::kA, false, false, true, "HIT"},
      {"hit with EDNS", "www.test.", dns::type::kA, true, false, false, "HIT"},
      {"hit with DO", "www.test.", dns::type::kAAAA, true, true, false, "HIT"},
      {"negative hit", "nope.test.", dns::type::kA, false, false, false, "HIT"},
      {"routed hit", "c.chain.test.", dns::type::kA, true, false, false, "HIT"},
      {"block", "ads.test.", dns::type::kA, false, false, true, "BLOCK"},
      {"block with EDNS", "ADS.test.", dns::type::kMX, true, true, false, "BLOCK"},
      {"empty block", "x.empty.test.", dns::type::kA, true, false, false, "BLOCK"},
      {"filter", "v4only.test.", dns::type::kAAAA, true, false, true, "FILTER"},
  };
  uint16_t id = 100;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(settings_mu_);
      settings_.filter_aaaa = tc.outcome == "FILTER";
    }
    dns::Message q;
    ASSERT_TRUE(q.SetQuestion(tc.qname, tc.type));
    q.header.recursion_desired = tc.rd_cd;
    q.header.checking_disabled = tc.rd_cd;
    if (tc.edns) {
      q.SetEdns0(1232, tc.do_bit);
    }
    // The first query fills the cache (over TCP, so that the UDP answer comes from it).
    q.header.id = id++;
    ASSERT_FALSE(Exchange(true, tcp_port_, *q.Pack()).empty());
    q.header.id = id++;
    // The reference answer. For a cacheable name it is already a hit, and since clock_ stands
    // still it has the same TTLs as the UDP answer that follows.
    const std::string full = Exchange(true, tcp_port_, *q.Pack());
    // Taken after both TCP queries, so that the difference below covers the single UDP query.
    const Metrics before = server_->GetMetrics();
    const std::vector<logstore::Entry> log_before = Log();
    const std::string quick = Exchange(false, udp_port_, *q.Pack());
    ASSERT_GE(quick.size(), 2u);
    ASSERT_GE(full.size(), 2u);
    // The same but for the id.
    EXPECT_EQ(quick.substr(2), full.substr(2));
    const Metrics after = server_->GetMetrics();
    // Filled by position, so these must follow the order of the fields in Metrics; a new field
    // there needs its difference here.
    Metrics delta{after.queries - before.queries,       after.completed - before.completed,
                  after.errors - before.errors,         after.dropped - before.dropped,
                  after.blocked - before.blocked,       after.filtered - before.filtered,
                  after.cache_hits - before.cache_hits, after.cache_misses - before.cache_misses,
                  after.stale_hits - before.stale_hits};
    // One query, completed, and then one counter raised to 1 through the conditional below, which
    // yields a reference to the chosen field. "BLOCK" gives {1, 1, 0, 0, 1, 0, 0, 0, 0}.
    Metrics want{1, 1, 0, 0, 0, 0, 0, 0, 0};
    (tc.outcome == "HIT"     ? want.cache_hits
     : tc.outcome == "BLOCK" ? want.blocked
                             : want.filtered) = 1;
    EXPECT_EQ(delta, want);
    const std::vector<logstore::Entry> log = Log();
    ASSERT_GE(log.size(), 2u);
    logstore::Entry by_udp = log.back();
    // The last record belongs to the UDP query and the one before it to the second TCP query.
    logstore::Entry by_tcp = log[log.size() - 2];
    EXPECT_EQ(by_udp.cache, tc.outcome);
    for (logstore::Entry* e : {&by_udp, &by_tcp}) {
      // Number, time and duration differ between two queries by nature. They are blanked so that
      // one comparison covers all the other fields.
      e->seq = 0;
      e->time = ZeroTime();
      e->duration_ms = 0;
    }
    EXPECT_EQ(by_udp, by_tcp);
  }
  // A cached answer over the client's size still goes the full way and is truncated.
  dns::Message big;
  // No EDNS here, so the client accepts 512 bytes over UDP, the limit of plain DNS.
  ASSERT_TRUE(big.SetQuestion("big.test.", dns::type::kTXT));
  ASSERT_FALSE(Exchange(true, tcp_port_, *big.Pack()).empty());
  Result<dns::Message> cut = dns::Message::Unpack(Exchange(false, udp_port_, *big.Pack()));
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->header.truncated);
  EXPECT_EQ(Log().back().cache, "HIT");
}

// --- What every answer carries of its request ---------------------------------------------

enum class Edns { kNone, kPlain, kDo };

// A query as a client wrote it: the name's letter case, its EDNS, its transport.
std::string Request(uint16_t id, const std::string& qname, uint16_t type, Edns edns) {
  dns::Message q;
  EXPECT_TRUE(q.SetQuestion(qname, type));
  q.header.id = id;
  // RD and CD differ from one request to the next, so a hit's differ from its filler's.
  q.header.recursion_desired = (id & 1) != 0;
  // RD comes from the lowest bit of the id and CD from the next: 0x5101 sets RD alone, 0x5102 CD
  // alone. Four ids in a row go through all four combinations.
  q.header.checking_disabled = (id & 2) != 0;
  if (edns != Edns::kNone) {
    q.SetEdns0(1232, edns == Edns::kDo);
  }
  return *q.Pack();
}

// The question section of a message in wire form (one uncompressed question).
std::string_view QuestionBytes(std::string_view wire) {
  const std::optional<size_t> end = dns::QuestionsEnd(wire);
  return end ? wire.substr(dns::kHeaderSize, *end - dns::kHeaderSize) : std::string_view();
}

// Keeps both messages as raw bytes, since unpacking and packing again could hide a difference in
// letter case or layout.
struct Exchanged {
  std::string label;
  std::string request;
  std::string reply;
  std::string outcome;  // of the query log
};

// One scenario shared by several tests: each runs it afresh and checks a different property of all
// the collected answers. A new situation added to the steps is therefore covered by all of them.
class AnswerTest : public PipelineTest {
 protected:
  // Misses, fresh hits (UDP on the reading thread, TCP the full way), negative and stale hits,
  // blocks, the AAAA filter, truncated answers and SERVFAIL of our own, each asked in another
  // letter case and with other EDNS than the query that filled the cache.
  std::vector<Exchanged> AnswerEverySituation() {
    // Stays on for the whole scenario. It affects only the two steps that ask for AAAA.
    settings_.filter_aaaa = true;
    Wire({One()}, {{"r1", "ads.test", "block", "", "", 1, true}}, 0, true);
    struct Step {
      std::string label;
      std::string qname;
      uint16_t type;
      Edns edns;
      bool tcp;
      std::string outcome;
    };
    const auto steps = [](std::initializer_list<Step> l) { return std::vector<Step>(l); };
    const std::vector<Step> fresh = steps({
        {"miss without EDNS", "www.test.", dns::type::kA, Edns::kNone, false, "MISS"},
        {"hit with EDNS, mixed case", "WwW.TeSt.", dns::type::kA, Edns::kPlain, false, "HIT"},
        {"miss with DO, upper case", "WWW.TEST.", dns::type::kA, Edns::kDo, false, "MISS"},
        {"hit without EDNS over TCP", "wWw.tEsT.", dns::type::kA, Edns::kNone, true, "HIT"},
        {"hit with EDNS over TCP", "WWW.TEST.", dns::type::kA, Edns::kPlain, true, "HIT"},
        {"hit with DO, lower case", "www.test.", dns::type::kA, Edns::kDo, false, "HIT"},
        {"negative miss with EDNS", "NoPe.TeSt.", dns::type::kA, Edns::kPlain, false, "MISS"},
        {"negative hit without EDNS", "nOpE.tEsT.", dns::type::kA, Edns::kNone, false, "HIT"},
        {"block without EDNS", "AdS.tEsT.", dns::type::kA, Edns::kNone, false, "BLOCK"},
        {"block with DO over TCP", "ADS.TEST.", dns::type::kA, Edns::kDo, true, "BLOCK"},
        {"block with EDNS", "aDs.TeSt.", dns::type::kMX, Edns::kPlain, false, "BLOCK"},
        {"filter with DO", "V4oNlY.TeSt.", dns::type::kAAAA, Edns::kDo, false, "FILTER"},
        {"filter without EDNS over TCP", "v4OnLy.test.", dns::type::kAAAA, Edns::kNone, true,
         "FILTER"},
        {"truncated miss with EDNS", "BiG.TeSt.", dns::type::kTXT, Edns::kPlain, false, "MISS"},
        {"truncated hit without EDNS", "bIg.tEsT.", dns::type::kTXT, Edns::kNone, false, "HIT"},
        {"truncated miss with DO", "BIG.TEST.", dns::type::kTXT, Edns::kDo, false, "MISS"},
        {"SERVFAIL with EDNS", "ReFuSeD.example.", dns::type::kA, Edns::kPlain, false, "ERROR"},
        {"SERVFAIL without EDNS over TCP", "rEfUsEd.example.", dns::type::kA, Edns::kNone, true,
         "ERROR"},
    });
    // Past the clamped 60 s: one stale hit for each of three entries (its refresh may make
    // the next one fresh).
    const std::vector<Step> stale = steps({
        {"stale with EDNS", "WwW.TeSt.", dns::type::kA, Edns::kPlain, false, "STALE"},
        {"stale with DO over TCP", "wWW.TEST.", dns::type::kA, Edns::kDo, true, "STALE"},
        {"negative stale without EDNS", "NOPE.test.", dns::type::kA, Edns::kNone, false, "STALE"},
    });
    std::vector<Exchanged> out;
    uint16_t id = 0x5100;
    for (const std::vector<Step>* part : {&fresh, &stale}) {
      for (const Step& st : *part) {
        Exchanged e{st.label + (st.tcp ? " (TCP)" : " (UDP)"),
                    Request(id++, st.qname, st.type, st.edns), "", ""};
        e.reply = Exchange(st.tcp, st.tcp ? tcp_port_ : udp_port_, e.request);
        // The queries run one after another, so the newest record is the one for this exchange.
        e.outcome = Log().back().cache;
        EXPECT_EQ(e.outcome, st.outcome) << e.label;
        out.push_back(std::move(e));
      }
      // After the first part this takes the entries past their 60 s, which the stale steps need.
      // After the second part it no longer matters.
      clock_.Advance(120s);
    }
    return out;
  }
};

// RFC 6891 section 7: an OPT record exactly when the request had one, whatever EDNS the query
// that filled the cache had; ours (UDP size 1232, version 0, no options) with the request's DO
// bit.
TEST_F(AnswerTest, EveryAnswerCarriesAnOptRecordExactlyWhenTheRequestDid) {
  for (const Exchanged& e : AnswerEverySituation()) {
    SCOPED_TRACE(e.label);
    const dns::Message request = *dns::Message::Unpack(e.request);
    Result<dns::Message> reply = dns::Message::Unpack(e.reply);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->header.id, request.header.id);
    // Counts the records themselves, because Edns0() yields a single value and would not reveal a
    // second OPT record.
    size_t opts = 0;
    for (const dns::Record& r : reply->Additional()) {
      opts += r.type == dns::type::kOPT ? 1 : 0;
    }
    const std::optional<dns::Edns> asked = request.Edns0();
    EXPECT_EQ(opts, asked ? 1u : 0u);
    // Compares the contents when both sides have EDNS; a difference in presence is already
    // reported by the count above.
    if (const std::optional<dns::Edns> got = reply->Edns0(); asked && got) {
      EXPECT_EQ(got->udp_size, 1232);
      EXPECT_EQ(got->do_bit, asked->do_bit);
      EXPECT_EQ(got->version, 0);
      EXPECT_EQ(got->extended_rcode, 0);
      EXPECT_TRUE(got->options.empty());
    }
    // The label decides this check, so the steps with oversized answers must keep a label that
    // begins with "truncated".
    if (e.label.starts_with("truncated")) {
      EXPECT_TRUE(reply->header.truncated);
    }
  }
  // dig shows the same: no OPT record after a query with one filled the cache, and ours after
  // one without.
  ASSERT_EQ(Dig(udp_port_, {"c.chain.test.", "A"}).status, "NOERROR");
  // dig uses EDNS unless told otherwise, so the query above filled the entry with it and this one
  // hits that entry without it.
  const DigAnswer plain = Dig(udp_port_, {"c.chain.test.", "A", "+noedns"});
  EXPECT_EQ(Log().back().cache, "HIT");
  EXPECT_THAT(plain.raw, ::testing::Not(HasSubstr("OPT PSEUDOSECTION"))) << plain.raw;
  ASSERT_EQ(Dig(udp_port_, {"a.chain.test.", "A", "+noedns"}).status, "NOERROR");
  const DigAnswer edns = Dig(udp_port_, {"a.chain.test.", "A", "+dnssec"});
  EXPECT_EQ(Log().back().cache, "MISS");  // DO asks for another entry
  // Has EDNS but no DO, so it shares the entry that the +noedns query stored, not the one of the
  // +dnssec query.
  const DigAnswer again = Dig(udp_port_, {"a.chain.test.", "A"});
  EXPECT_EQ(Log().back().cache, "HIT");
  EXPECT_THAT(edns.raw, HasSubstr("; EDNS: version: 0, flags: do; udp: 1232")) << edns.raw;
  EXPECT_THAT(again.raw, HasSubstr("; EDNS: version: 0, flags:; udp: 1232")) << again.raw;
}

// Resolvers that randomise the letter case of their questions (0x20) check that the answer
// echoes it exactly.
TEST_F(AnswerTest, EveryAnswerEchoesTheRequestsQuestionByteForByte) {
  for (const Exchanged& e : AnswerEverySituation()) {
    SCOPED_TRACE(e.label);
    ASSERT_GE(e.reply.size(), dns::kHeaderSize);
    // Bytes 4 and 5 hold the number of questions, here 1. The length 2 is given because the text
    // starts with a zero byte, which would otherwise end it.
    EXPECT_EQ(e.reply.substr(4, 2), std::string("\0\x01", 2));
    // Compared as bytes because DNS names are equal whatever their letter case, and a comparison
    // by name could miss a changed letter.
    EXPECT_EQ(QuestionBytes(e.reply), QuestionBytes(e.request));
    Result<dns::Message> reply = dns::Message::Unpack(e.reply);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->Questions().size(), 1u);
    const dns::Message request = *dns::Message::Unpack(e.request);
    EXPECT_EQ(reply->Owner(reply->Questions()[0]).ToString(),
              request.Owner(request.Questions()[0]).ToString());
  }
}

// RFC 1035 copies RD into the answer; CD likewise belongs to the asker (RFC 4035 section 3.2.2).
TEST_F(AnswerTest, EveryAnswerCopiesTheRequestsRdAndCd) {
  for (const Exchanged& e : AnswerEverySituation()) {
    SCOPED_TRACE(e.label);
    const dns::Message request = *dns::Message::Unpack(e.request);
    Result<dns::Message> reply = dns::Message::Unpack(e.reply);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    // A server that sent the stored header back as it is would fail here on hits whose entry was
    // filled by a query with other flags.
    EXPECT_EQ(reply->header.recursion_desired, request.header.recursion_desired);
    EXPECT_EQ(reply->header.checking_disabled, request.header.checking_disabled);
  }
}

// A rejection is the request with its questions kept (as they came), our OPT record when it had
// one, and no other records.
TEST_F(PipelineTest, RejectionsKeepTheQuestion) {
  Wire({One()});
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    // +question is needed because Ask turns the question section off, and its letter case is
    // checked below.
    std::vector<std::string> args = {"+opcode=status", "+question", "WwW.TeSt.", "A"};
    if (tcp) {
      args.push_back("+tcp");
    }
    const DigAnswer d = Dig(tcp ? tcp_port_ : udp_port_, args);
    EXPECT_THAT(d.raw, HasSubstr("opcode: STATUS, status: NOTIMP")) << d.raw;
    // dig asks with EDNS: our OPT record is the only other one.
    EXPECT_THAT(d.raw, HasSubstr("QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1")) << d.raw;
    EXPECT_THAT(d.raw, HasSubstr("; EDNS: version: 0, flags:; udp: 1232")) << d.raw;
    EXPECT_THAT(d.raw, HasSubstr(";WwW.TeSt.")) << d.raw;
  }
  struct Case {
    std::string name;
    // Turns a valid query into the one to be rejected; it runs after the question and id are set,
    // just before packing.
    std::function<void(dns::Message&)> edit;
    uint16_t rcode;
    uint16_t questions;
  };
  const std::vector<Case> cases = {
      {"two questions", [](dns::Message& m) { (void)m.AddQuestion("SeCoNd.TeSt.", 1); },
       dns::rcode::kFormErr, 2},
      {"two answer records",
       [](dns::Message& m) {
         for (int i = 0; i < 2; ++i) {
           (void)m.AddRecord(dns::Section::kAnswer, "x.test.", dns::type::kA, dns::cls::kIN, 60,
                             dns::ARdata({192, 0, 2, 9}));
         }
       },
       dns::rcode::kFormErr, 1},
      {"opcode UPDATE", [](dns::Message& m) { m.header.opcode = dns::opcode::kUpdate; },
       dns::rcode::kNotImp, 1},
      {"opcode NOTIFY", [](dns::Message& m) { m.header.opcode = dns::opcode::kNotify; },
       dns::rcode::kNotImp, 1},
  };
  uint16_t id = 0x6100;
  for (const Case& tc : cases) {
    for (const bool tcp : {false, true}) {
      SCOPED_TRACE(tc.name + (tcp ? " (TCP)" : " (UDP)"));
      dns::Message q;
      ASSERT_TRUE(q.SetQuestion("WwW.TeSt.", dns::type::kA));
      q.header.id = id++;
      tc.edit(q);
      // Kept as bytes, so that the reply's question section can be compared with what was really
      // sent.
      const std::string request = *q.Pack();
      const std::string reply = Exchange(tcp, tcp ? tcp_port_ : udp_port_, request);
      Result<dns::Message> r = dns::Message::Unpack(reply);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->header.id, q.header.id);
      EXPECT_EQ(r->header.rcode, tc.rcode);
      EXPECT_EQ(r->Questions().size(), tc.questions);
      EXPECT_EQ(QuestionBytes(reply), QuestionBytes(request));
      EXPECT_TRUE(r->Answers().empty());
      EXPECT_TRUE(r->Authority().empty());
    }
  }
}

// RFC 6891 section 6.1.1: one OPT record at most, else FORMERR; section 6.1.3: a version above
// ours gets BADVERS (extended rcode 1 in the OPT record, 0 in the header) with version 0.
TEST_F(PipelineTest, TwoOptRecordsGetFormerrAndLaterEdnsVersionsBadvers) {
  Wire({One()});
  struct Case {
    std::string name;
    std::function<void(dns::Message&)> edit;
    uint16_t rcode;
    std::string log_rcode;
  };
  const std::vector<Case> cases = {
      {"two OPT records",
       [](dns::Message& m) {
         // The first OPT record comes from SetEdns0, the second is added by hand. Both have DO
         // set, so the expected DO bit is the same whichever one the server reads.
         m.SetEdns0(1232, true);
         (void)m.AddRecord(dns::Section::kAdditional, ".", dns::type::kOPT, 4096, 0x8000, "");
       },
       dns::rcode::kFormErr, "FORMERR"},
      {"EDNS version 1",
       [](dns::Message& m) {
         m.SetEdns0(1232, true);
         // The TTL field of an OPT record holds the extended rcode, the version and the flags.
         // This sets the version byte to 1, and the OR keeps the DO bit that SetEdns0 put in the
         // low half.
         m.OptRecord()->ttl |= 0x00010000;
       },
       dns::rcode::kBadVers, "BADVERS"},
      {"EDNS version 255 without DO",
       [](dns::Message& m) {
         m.SetEdns0(4096, false);
         m.OptRecord()->ttl |= 0x00ff0000;
       },
       dns::rcode::kBadVers, "BADVERS"},
  };
  uint16_t id = 0x6200;
  for (const Case& tc : cases) {
    for (const bool tcp : {false, true}) {
      SCOPED_TRACE(tc.name + (tcp ? " (TCP)" : " (UDP)"));
      dns::Message q;
      ASSERT_TRUE(q.SetQuestion("www.test.", dns::type::kA));
      q.header.id = id++;
      tc.edit(q);
      const std::string reply = Exchange(tcp, tcp ? tcp_port_ : udp_port_, *q.Pack());
      Result<dns::Message> r = dns::Message::Unpack(reply);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->header.rcode, tc.rcode);
      // The header has room for the low four bits of the code; the rest travels in the OPT record.
      // BADVERS is 16, so the header shows 0 and the extended part is 16 >> 4 = 1. FORMERR is 1
      // and gives 1 and 0.
      EXPECT_EQ(static_cast<uint8_t>(reply[3]) & 0x0f, tc.rcode & 0x0f);
      EXPECT_TRUE(r->Answers().empty());
      ASSERT_EQ(r->Additional().size(), 1u);
      const std::optional<dns::Edns> e = r->Edns0();
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->version, 0);
      EXPECT_EQ(e->extended_rcode, tc.rcode >> 4);
      EXPECT_EQ(e->do_bit, q.Edns0()->do_bit);
      EXPECT_EQ(Log().back().rcode, tc.log_rcode);
      EXPECT_EQ(Log().back().cache, "ERROR");
    }
  }
  // Without +noednsnegotiation dig would answer BADVERS by asking again with the version the
  // server offers, and the rejection would not be seen.
  const DigAnswer d = Dig(udp_port_, {"www.test.", "A", "+edns=1", "+noednsnegotiation"});
  EXPECT_EQ(d.status, "BADVERS") << d.raw;
  EXPECT_THAT(d.raw, HasSubstr("; EDNS: version: 0,")) << d.raw;
  EXPECT_EQ(server_->GetMetrics().cache_misses, 0u);
}

TEST_F(PipelineTest, ClientSubnetAndCookieBypassTheCache) {
  Wire({One()});
  // Two rounds, because a stored answer would show only in the second one, as a hit.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Dig(udp_port_, {"www.test.", "A", "+subnet=192.0.2.0/24"}).answers.size(), 1u);
    EXPECT_EQ(Ask("kdig", udp_port_, {"www.test.", "A", "+cookie"}).answers.size(), 1u);
  }
  const Metrics m = server_->GetMetrics();
  EXPECT_EQ(m.completed, 4u);
  // Not even a miss is counted: these queries do not consult the cache. An answer to them may be
  // meant for one client network or one client, so it must not be given to others.
  EXPECT_EQ(m.cache_hits + m.cache_misses + m.stale_hits, 0u);
  EXPECT_EQ(cache_->Len(), 0u);
}

TEST_F(PipelineTest, StaleAnswerWithOneRefresh) {
  // Stale answers are switched on in both places, the settings the server reads and the cache that
  // Wire builds.
  settings_.serve_stale = true;
  Wire({One()}, {}, 0, true);
  ASSERT_EQ(Dig(udp_port_, {"www.test.", "A"}).answers.size(), 1u);
  clock_.Advance(120s);  // past the clamped 60 s
  // A stale hit answers at once with TTL 30 and starts one refresh.
  DigAnswer first = Dig(udp_port_, {"www.test.", "A"});
  ASSERT_EQ(first.answers.size(), 1u) << first.raw;
  EXPECT_EQ(first.answers[0].ttl, 30u);
  EXPECT_EQ(server_->GetMetrics().stale_hits, 1u);
  // The refresh stores a fresh copy; poll for it (it runs in its own task).
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // Polls every 10 ms of real time, for 10 s at most. The limit cannot use clock_, which does not
  // move by itself.
  cache::Lookup l;
  do {
    // Must be exactly the key the server builds for this query. With any other, the loop would not
    // find the refreshed entry and would run out its time.
    l = cache_->Get(cache::Key("www.test.", dns::type::kA, dns::cls::kIN, false, "auto|f0"));
  } while (l.state != cache::State::kFresh && std::chrono::steady_clock::now() < limit &&
           (std::this_thread::sleep_for(10ms), true));
  EXPECT_EQ(l.state, cache::State::kFresh);
  EXPECT_EQ(cache_->Snapshot().refreshes, 1u);
  DigAnswer fresh = Dig(udp_port_, {"www.test.", "A"});
  ASSERT_EQ(fresh.answers.size(), 1u);
  // The refreshed copy was stored at the present time of clock_: 300 clamped to 60, with no age
  // yet.
  EXPECT_EQ(fresh.answers[0].ttl, 60u);
}

TEST_F(PipelineTest, AllUpstreamsStoppedGiveServfailWithThePoolsError) {
  Wire({One(), Two()});
  // Stopped only after Wire, which needs their addresses. The pool still lists both, so the query
  // has upstreams to try and each of them fails.
  one_.reset();
  two_.reset();
  DigAnswer r = Dig(udp_port_, {"www.test.", "A"});
  EXPECT_EQ(r.status, "SERVFAIL") << r.raw;
  const logstore::Entry e = Log().back();
  EXPECT_EQ(e.cache, "ERROR");
  EXPECT_EQ(e.rcode, "SERVFAIL");
  // The refusals ended it, not the query time-out ("upstream zaman aşımı").
  EXPECT_THAT(e.detail, StartsWith("tüm upstream sunucuları başarısız: UDP (127.0.0.1): "));
}

TEST_F(PipelineTest, QueriesPastTheWorkerLimitAreDropped) {
  // The upstream holds its answer until the second query has been refused, under time-outs
  // that no loaded machine reaches.
  settings_.query_timeout_ms = 60'000;
  // The upstream waits on this context before it replies, so calling answer_now is what releases
  // the first query.
  auto [answering, answer_now] = WithCancel(Context::Background());
  testutil::FakeUpstream slow(
      "127.0.0.1", 0, false, [hold = answering](const testutil::FakeRequest& r) {
        return testutil::FakeReply{testutil::FakeUpstream::Answer(r.wire), 0ms, hold};
      });
  // A limit of one worker, so a single unanswered query is enough to fill the server.
  Wire({{"s", "yavaş", "udp", slow.Address(), {}, true}}, {}, 1);
  // The async policy is required: a deferred call would not start until get(), and the wait below
  // would see no request. The longer +time keeps dig from giving up while its answer is held.
  auto held = std::async(std::launch::async, [&] {
    return Dig(udp_port_, {"a.test.", "A", "+time=60"});
  });
  // Once the request has reached the upstream, the first query is sure to hold the only worker.
  // Sending the second one earlier could let it take that place.
  ASSERT_TRUE(slow.WaitForRequests(1, 30s));
  // Waits the 300 ms acquire time-out from Wire for a worker and is then refused, well within
  // dig's 6 s.
  DigAnswer refused = Dig(udp_port_, {"b.test.", "A"});
  // Comes after the refusal, so that the worker stays taken until then, and before held.get(),
  // which waits for the first answer.
  answer_now();
  EXPECT_EQ(refused.status, "SERVFAIL");
  EXPECT_EQ(held.get().status, "NOERROR");
  const Metrics m = server_->GetMetrics();
  EXPECT_EQ(m.dropped, 1u);
  bool found = false;
  for (const logstore::Entry& e : Log()) {
    // Searched for instead of indexed, so the test does not depend on which query is logged first.
    // The server column is a dash, as no upstream was asked.
    found |= e.detail == "sunucu yoğun (worker limiti aşıldı)" && e.server == "—";
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace movra::dnsserver
