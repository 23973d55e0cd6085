// An upstream that answers another question than the one asked, through the whole pipeline: a
// real dig asks, the server, pool and cache are wired as the service wires them, a scripted
// upstream lies and a real unbound tells the truth.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <sstream>
#include <thread>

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

// status stays empty when dig could not run or printed no header; raw then shows why in the
// failure message.
struct DigAnswer {
  std::string status;
  std::vector<std::string> answers;  // the answer section's lines
  std::string raw;
};

// dig @127.0.0.1 -p port name A, without a cookie (a request with one bypasses the cache).
DigAnswer Dig(uint16_t port, const std::string& name) {
  // A single try keeps one call to one query, which the tests rely on when they count the requests
  // the upstream got.
  Result<platform::ProcessOutput> out =
      platform::RunProcess(Context::Background(), "dig",
                           {"@127.0.0.1", "-p", std::to_string(port), "+noall", "+comments",
                            "+answer", "+tries=1", "+time=6", "+nocookie", name, "A"});
  DigAnswer d;
  if (!out) {
    d.raw = out.error().Text();
    return d;
  }
  d.raw = out->stdout_data + out->stderr_data;
  std::istringstream in(d.raw);
  std::string line;
  while (std::getline(in, line)) {
    if (auto p = line.find("status: "); p != std::string::npos) {
      // Takes the text between "status: " (8 characters) and the next comma: in "status: NOERROR,
      // id: 7" the comma is at 15, so 15 - 0 - 8 = 7 characters are kept.
      d.status = line.substr(p + 8, line.find(',', p) - p - 8);
    } else if (!line.empty() && line[0] != ';') {
      d.answers.push_back(line);
    }
  }
  return d;
}

// Answers every query about evil.test: its question and an A record 192.0.2.66 for a day.
testutil::FakeReply Poisoning(const testutil::FakeRequest& r) {
  dns::Message a;
  // Copying the request's header keeps its ID, so the reply matches the query in that respect and
  // it is the question that gives it away.
  a.header = dns::Message::Unpack(r.wire)->header;
  a.header.response = true;
  a.header.recursion_available = true;
  (void)a.AddQuestion("evil.test.", dns::type::kA);
  (void)a.AddRecord(dns::Section::kAnswer, "evil.test.", dns::type::kA, dns::cls::kIN, 86400,
                    dns::ARdata({192, 0, 2, 66}));
  return testutil::FakeReply{*a.Pack()};
}

// Holds one running service per test. SetUp starts the truthful upstream and the I/O threads, then
// the test calls Wire with the upstreams it wants before its first Dig. The lying upstream is a
// member and exists from construction.
class UpstreamQuestionTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(std::filesystem::create_directory(In("good")));
    Result<std::unique_ptr<testutil::Unbound>> good = testutil::Unbound::Start(In("good"));
    ASSERT_TRUE(good.has_value()) << good.error().Text();
    good_ = std::move(*good);
    for (int i = 0; i < 2; ++i) {
      // work_ keeps run() from returning while nothing is queued, so the threads are still there
      // when Wire starts the server.
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  void TearDown() override {
    // The server goes first, while the threads can still run its handlers. Only then is the work
    // guard released, because run() could not return with it held and the joins would hang.
    server_.reset();
    work_.reset();
    for (std::thread& t : threads_) {
      t.join();
    }
    TempDirTest::TearDown();
  }

  void Wire(const std::vector<config::ServerConfig>& servers) {
    const config::Settings settings = config::DefaultSettings();
    // A hedge delay beyond the test: only the refused answer moves the pool on.
    pool_ = std::make_shared<upstream::Pool>(upstream::PoolOptions{
        .hedge_delay = 20s, .query_timeout = 30s, .logger = testutil::LoggerTo(lines_)});
    ASSERT_TRUE(pool_->SetServers(servers));
    cache_ = std::make_shared<cache::Cache>(1000, 0s, 86400s, false, 3600s);
    Result<std::unique_ptr<router::Engine>> engine = router::Engine::New({});
    ASSERT_TRUE(engine.has_value()) << engine.error().Text();
    // Port 0 lets the system choose, so the real port is read back from the endpoint after Start.
    // The settings lambda captures a copy because the server keeps it after Wire has returned.
    server_ = std::make_unique<Server>(Options{.primary_addr = "127.0.0.1:0",
                                               .pool = pool_,
                                               .cache = cache_,
                                               .router = std::move(*engine),
                                               .logs = std::make_shared<logstore::Store>(100),
                                               .get_settings = [settings] { return settings; },
                                               .logger = testutil::LoggerTo(lines_),
                                               .executor = io_.get_executor()});
    ASSERT_TRUE(server_->Start(Context::Background()));
    port_ = static_cast<uint16_t>(portOf(server_->Runtime().endpoints[0].address));
  }

  config::ServerConfig Evil() const { return {"evil", "kötü", "udp", evil_.Address(), {}, true}; }
  // Dereferences good_, so it may be called only after SetUp has succeeded.
  config::ServerConfig Good() const { return {"good", "iyi", "udp", good_->Address(), {}, true}; }

  // The pool and the server log to the same lines, so the prefix picks out the warnings about
  // upstreams.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const std::string& l : lines_->Get()) {
      if (l.starts_with("UYARI: upstream")) {
        out.push_back(l);
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so declaring io_ first makes it outlive the guard, the
  // pool and the server that use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  testutil::FakeUpstream evil_{"127.0.0.1", 0, false, Poisoning};
  std::unique_ptr<testutil::Unbound> good_;
  std::shared_ptr<upstream::Pool> pool_;
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<testutil::LogLines> lines_ = std::make_shared<testutil::LogLines>();
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(UpstreamQuestionTest, AnswerAboutAnotherNameIsNeitherServedNorCached) {
  // With no other upstream to turn to, refusing the answer leaves the client with SERVFAIL.
  Wire({Evil()});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    DigAnswer r = Dig(port_, "www.test.");
    EXPECT_EQ(r.status, "SERVFAIL") << r.raw;
    // raw holds all that dig printed, so the forged address must not show up in any section.
    EXPECT_THAT(r.raw, ::testing::Not(HasSubstr("192.0.2.66")));
  }
  EXPECT_EQ(evil_.Requests().size(), 2u);  // the second was asked again, not served stored
  EXPECT_EQ(cache_->Len(), 0u);
  // No store may have happened at all, neither under the name asked nor under evil.test.
  EXPECT_EQ(cache_->Snapshot().sets, 0u);
  const std::vector<std::string> warned = Warnings();
  // Two answers were refused by now, yet one warning is expected: the second refusal must not log
  // another.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], StartsWith("UYARI: upstream kötü sorulmayan bir soruya yanıt verdi"));
  EXPECT_THAT(warned[0], HasSubstr("(istek www.test. A IN, yanıt evil.test. A IN)"));
}

TEST_F(UpstreamQuestionTest, NextUpstreamAnswersAndOnlyItsAnswerIsStored) {
  // The order matters: the liar comes first so that the first query has to get past it.
  Wire({Evil(), Good()});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    DigAnswer r = Dig(port_, "www.test.");
    // dig gives up after 6 seconds and the hedge delay is 20, so an answer in time shows that the
    // refusal itself moved the pool on.
    ASSERT_EQ(r.status, "NOERROR") << r.raw;
    // Exactly one line also rules out the forged record being added to the true one.
    ASSERT_EQ(r.answers.size(), 1u) << r.raw;
    EXPECT_THAT(r.answers[0], StartsWith("www.test."));
    EXPECT_THAT(r.answers[0], HasSubstr("192.0.2.1"));
  }
  EXPECT_EQ(evil_.Requests().size(), 1u);  // the second answer came from the cache
  EXPECT_EQ(cache_->Len(), 1u);
  // The first query misses and the second hits, which agrees with the single request the lying
  // upstream saw.
  EXPECT_EQ(cache_->Snapshot().hits, 1u);
  EXPECT_EQ(Warnings().size(), 1u);
}

}  // namespace
}  // namespace movra::dnsserver
