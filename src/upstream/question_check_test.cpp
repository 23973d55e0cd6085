// Answers for another question than the one asked, over every transport: refused as a bad answer of
// that server, the pool moves on, one warning per server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "testutil/fake_upstream.h"
#include "testutil/https_server.h"
#include "testutil/log_lines.h"
#include "upstream/pool.h"
#include "upstream/test_run.h"
#include "upstream/tls_test_env.h"

namespace movra::upstream {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeReply;
using testutil::FakeRequest;
using testutil::FakeUpstream;

struct Question {
  std::string name;
  uint16_t type = dns::type::kA;
  uint16_t klass = dns::cls::kIN;
};

// The answer to request with its question section replaced by questions and one A record,
// 192.0.2.66 for a day, owned by the first of them (or by the asked name when there is none):
// what a poisoning upstream would like to see stored.
std::string AnswerFor(std::string_view request, const std::vector<Question>& questions) {
  Result<dns::Message> q = dns::Message::Unpack(request);
  EXPECT_TRUE(q.has_value());
  if (!q) {
    return {};
  }
  dns::Message a;
  a.header = q->header;
  a.header.response = true;
  a.header.recursion_available = true;
  for (const Question& x : questions) {
    EXPECT_TRUE(a.AddQuestion(x.name, x.type, x.klass));
  }
  const std::string owner =
      questions.empty() ? q->Owner(q->Questions()[0]).ToString() : questions[0].name;
  EXPECT_TRUE(a.AddRecord(dns::Section::kAnswer, owner, dns::type::kA, dns::cls::kIN, 86400,
                          dns::ARdata({192, 0, 2, 66})));
  Result<std::string> wire = a.Pack();
  EXPECT_TRUE(wire.has_value());
  return wire.value_or(std::string());
}

// How one upstream's answers differ from the question asked (www.test. A IN).
struct Wrong {
  std::string name;
  std::vector<Question> questions;
  bool accepted = false;
};
const std::vector<Wrong>& WrongAnswers() {
  static const std::vector<Wrong> cases = {
      {"another name", {{"evil.test."}}},
      {"another type", {{"www.test.", dns::type::kAAAA}}},
      {"another class", {{"www.test.", dns::type::kA, dns::cls::kCH}}},
      {"no question, with records", {}},
      {"two questions", {{"www.test."}, {"evil.test."}}},
      {"letter case only", {{"wWw.TeSt."}}, true},
  };
  return cases;
}

// A scripted upstream answering every query as answer(request wire) says, over one transport.
class Scripted {
 public:
  using Answer = std::function<std::string(std::string_view)>;

  static std::unique_ptr<Scripted> Start(const std::string& transport, const Answer& answer) {
    auto s = std::unique_ptr<Scripted>(new Scripted());
    if (transport == "udp") {
      s->fake_ = std::make_unique<FakeUpstream>(
          "127.0.0.1", 0, false,
          [answer](const FakeRequest& r) { return FakeReply{answer(r.wire)}; });
      s->address_ = s->fake_->Address();
      s->protocol_ = "udp";
    } else if (transport == "tcp fallback") {
      // A truncated answer to the right question over UDP, the scripted one over TCP.
      s->fake_ =
          std::make_unique<FakeUpstream>("127.0.0.1", 0, true, [answer](const FakeRequest& r) {
            return FakeReply{r.tcp ? answer(r.wire) : FakeUpstream::Answer(r.wire, 0, true)};
          });
      s->address_ = s->fake_->Address();
      s->protocol_ = "udp";
    } else if (transport == "dot") {
      const testing::CertEnv& env = testing::CertEnv::Get();
      if (!env.certs) {
        return nullptr;
      }
      s->fake_ = std::make_unique<FakeUpstream>(
          "127.0.0.1", 0, testutil::FakeTls{env.certs->cert_pem, env.certs->key_pem},
          [answer](const FakeRequest& r) { return FakeReply{answer(r.wire)}; });
      s->address_ = s->fake_->Address();  // the certificate names 127.0.0.1
      s->protocol_ = "dot";
    } else {
      const testing::CertEnv& env = testing::CertEnv::Get();
      if (!env.certs) {
        return nullptr;
      }
      s->https_ = std::make_unique<testutil::HttpsServer>(
          env.certs->cert_pem, env.certs->key_pem, [answer](const testutil::HttpRequest& r) {
            return testutil::HttpReply{200, answer(r.body)};
          });
      s->address_ = Sprintf("https://dns.test:%d/dns-query", s->https_->port());
      s->bootstrap_ = {"127.0.0.1"};
      s->protocol_ = "doh";
    }
    return s;
  }

  config::ServerConfig Config(const std::string& id) const {
    return config::ServerConfig{id, "srv-" + id, protocol_, address_, bootstrap_, true};
  }
  size_t Requests() const { return fake_ ? fake_->Requests().size() : https_->Requests().size(); }

 private:
  Scripted() = default;
  std::unique_ptr<FakeUpstream> fake_;
  std::unique_ptr<testutil::HttpsServer> https_;
  std::string protocol_, address_;
  std::vector<std::string> bootstrap_;
};

// DoT and DoH need the test authority, which the openssl command makes where it runs.
const std::vector<std::string>& Transports() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> t = {"udp", "tcp fallback"};
    if (testing::CertEnv::Get().certs) {
      t.insert(t.end(), {"dot", "doh"});
    }
    return t;
  }();
  return all;
}

// Builds clients that trust the test authority, so that DoH servers can be scripted.
ClientFactory TestFactory() {
  std::shared_ptr<const TrustedRoots> roots;
  if (const testing::CertEnv& env = testing::CertEnv::Get(); env.certs) {
    roots = std::make_shared<const TrustedRoots>(TrustedRoots{env.certs->ca_pem});
  }
  return [roots](const config::ServerConfig& c) { return NewClientWithOptions(roots, c); };
}

dns::Message Www() {
  dns::Message q;
  EXPECT_TRUE(q.SetQuestion("www.test.", dns::type::kA));
  return q;
}

Result<QueryAnswer> RunQuery(Pool& pool) {
  boost::asio::io_context io;
  const dns::Message q = Www();
  return testing::RunOn(io, pool.Query(Context::Background(), &q));
}

Result<QueryAnswer> RunQueryServer(Pool& pool, const std::string& id) {
  boost::asio::io_context io;
  const dns::Message q = Www();
  return testing::RunOn(io, pool.QueryServer(Context::Background(), id, &q));
}

ServerStatus StatusOf(const Pool& pool, const std::string& id) {
  for (const ServerSnapshot& s : pool.Snapshot()) {
    if (s.config.id == id) {
      return s.status;
    }
  }
  ADD_FAILURE() << "no server " << id;
  return {};
}

std::vector<std::string> Warnings(const testutil::LogLines& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines.Get()) {
    if (l.starts_with("UYARI: ")) {
      out.push_back(l);
    }
  }
  return out;
}

// One case of the table below: a server answering as wrong says, then a good one.
void ExpectRefusedAndPassedOver(const std::string& transport, const Wrong& wrong) {
  std::unique_ptr<Scripted> bad = Scripted::Start(
      transport, [&](std::string_view req) { return AnswerFor(req, wrong.questions); });
  if (!bad) {
    GTEST_FAIL() << "no test certificates: " << testing::CertEnv::Get().why;
  }
  std::unique_ptr<Scripted> good =
      Scripted::Start("udp", [](std::string_view req) { return FakeUpstream::Answer(req); });
  auto lines = std::make_shared<testutil::LogLines>();
  // A hedge delay far beyond the test: only a refused answer starts the second server.
  Pool pool(PoolOptions{.hedge_delay = 20s,
                        .query_timeout = 30s,
                        .failure_threshold = 100,
                        .factory = TestFactory(),
                        .logger = testutil::LoggerTo(lines)});
  ASSERT_TRUE(pool.SetServers({bad->Config("bad"), good->Config("good")}));

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Result<QueryAnswer> r = RunQuery(pool);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->answer.Answers().size(), 1u);
    const std::optional<std::array<uint8_t, 4>> addr =
        dns::ParseA(r->answer.Rdata(r->answer.Answers()[0]));
    if (wrong.accepted) {
      EXPECT_EQ(r->server_id, "bad");
      EXPECT_EQ(addr, (std::array<uint8_t, 4>{192, 0, 2, 66}));
      continue;
    }
    EXPECT_EQ(r->server_id, "good");
    EXPECT_EQ(addr, (std::array<uint8_t, 4>{192, 0, 2, 1}));
    ASSERT_EQ(r->answer.Questions().size(), 1u);
    EXPECT_EQ(r->answer.Owner(r->answer.Questions()[0]).ToString(), "www.test.");
  }
  EXPECT_GE(bad->Requests(), 2u);

  // Directly asked, the server fails with the reason; still one warning for it.
  Result<QueryAnswer> direct = RunQueryServer(pool, "bad");
  const ServerStatus st = StatusOf(pool, "bad");
  const std::vector<std::string> warned = Warnings(*lines);
  if (wrong.accepted) {
    EXPECT_TRUE(direct.has_value());
    EXPECT_EQ(st.failures, 0u);
    EXPECT_EQ(st.successes, 3u);
    EXPECT_TRUE(warned.empty());
    return;
  }
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().Is(ErrQuestionMismatch()));
  EXPECT_THAT(direct.error().Text(), HasSubstr("yanıt sorusu uyuşmuyor (istek www.test. A IN, "));
  EXPECT_EQ(st.failures, 3u);  // a bad answer, as a wrong ID is
  EXPECT_EQ(st.successes, 0u);
  EXPECT_THAT(st.last_error, HasSubstr("yanıt sorusu uyuşmuyor"));
  EXPECT_EQ(StatusOf(pool, "good").successes, 2u);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0],
              StartsWith("UYARI: upstream srv-bad sorulmayan bir soruya yanıt verdi, yanıt "
                         "kullanılmadı: "));
  EXPECT_THAT(warned[0], HasSubstr("yanıt sorusu uyuşmuyor (istek www.test. A IN, yanıt "));
}

TEST(QuestionCheckTest, AnswerForAnotherQuestionMovesThePoolOnAndIsNeverReturned) {
  for (const std::string& transport : Transports()) {
    for (const Wrong& wrong : WrongAnswers()) {
      SCOPED_TRACE(transport + ": " + wrong.name);
      ExpectRefusedAndPassedOver(transport, wrong);
    }
  }
}

TEST(QuestionCheckTest, EachUpstreamWarnsOnceWhileItsWireSettingsStay) {
  auto evil = [](std::string_view req) { return AnswerFor(req, {{"evil.test."}}); };
  std::unique_ptr<Scripted> one = Scripted::Start("udp", evil);
  std::unique_ptr<Scripted> two = Scripted::Start("udp", evil);
  std::unique_ptr<Scripted> good =
      Scripted::Start("udp", [](std::string_view req) { return FakeUpstream::Answer(req); });
  auto lines = std::make_shared<testutil::LogLines>();
  Pool pool(PoolOptions{.hedge_delay = 20s,
                        .query_timeout = 30s,
                        .probe_name = "www.test.",
                        .failure_threshold = 100,
                        .logger = testutil::LoggerTo(lines)});
  ASSERT_TRUE(pool.SetServers({one->Config("one"), two->Config("two"), good->Config("good")}));
  for (int i = 0; i < 3; ++i) {
    Result<QueryAnswer> r = RunQuery(pool);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->server_id, "good");
  }
  std::vector<std::string> warned = Warnings(*lines);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_THAT(warned[0], StartsWith("UYARI: upstream srv-one "));
  EXPECT_THAT(warned[1], StartsWith("UYARI: upstream srv-two "));

  // Renamed, the same upstream: no new warning, from queries or probes.
  config::ServerConfig renamed = one->Config("one");
  renamed.name = "yeni";
  ASSERT_TRUE(pool.SetServers({renamed, two->Config("two"), good->Config("good")}));
  ASSERT_TRUE(RunQuery(pool).has_value());
  ASSERT_TRUE(pool.CheckAll(Context::Background()));
  EXPECT_EQ(StatusOf(pool, "one").failures, 5u);  // three queries, one more, one probe
  EXPECT_EQ(Warnings(*lines).size(), 2u);

  // Moved to another address: another upstream, which warns afresh; a probe finds it.
  config::ServerConfig moved = two->Config("one");
  moved.name = "taşındı";
  ASSERT_TRUE(pool.SetServers({moved, good->Config("good")}));
  ASSERT_TRUE(pool.CheckAll(Context::Background()));
  warned = Warnings(*lines);
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_THAT(warned[2], StartsWith("UYARI: upstream taşındı "));
  EXPECT_EQ(StatusOf(pool, "one").failures, 1u);
  EXPECT_EQ(StatusOf(pool, "good").failures, 0u);
}

}  // namespace
}  // namespace movra::upstream
