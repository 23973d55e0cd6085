#include "upstream/doh_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/format.h"
#include "platform/platform.h"
#include "testutil/fake_upstream.h"
#include "testutil/https_server.h"
#include "testutil/tcp_peers.h"
#include "upstream/tls_test_env.h"

namespace movra::upstream {
namespace {

namespace asio = boost::asio;
using testing::ExchangeOnce;
using testing::ExpectWwwAnswer;
using ::testing::HasSubstr;
using testing::Make;
using testing::Query;
using ::testing::StartsWith;
using testutil::HttpReply;
using testutil::HttpRequest;
using testutil::HttpsServer;

uint16_t IdOf(std::string_view wire) {
  return static_cast<uint16_t>((static_cast<uint8_t>(wire[0]) << 8) |
                               static_cast<uint8_t>(wire[1]));
}

// An answer to request (a query without records) of exactly size bytes: one TXT record whose
// strings fill the rest.
std::string AnswerOfSize(std::string_view request, size_t size) {
  std::string w(request);
  w[2] = static_cast<char>(w[2] | 0x80);  // QR
  w[6] = 0;
  w[7] = 1;  // one answer
  const size_t rdlen = size - w.size() - 12;
  const char rr[] = {'\xc0', '\x0c', 0, 16, 0, 1, 0, 0, 0, 60};
  w.append(rr, sizeof rr);
  w.push_back(static_cast<char>(rdlen >> 8));
  w.push_back(static_cast<char>(rdlen & 0xff));
  size_t left = rdlen;
  while (left > 0) {
    const size_t n = std::min<size_t>(left, 256) - 1;
    w.push_back(static_cast<char>(n));
    w.append(n, 't');
    left -= n + 1;
  }
  return w;
}

TEST(ParseDoHURLTest, HostAndPort) {
  struct Case {
    std::string url;
    std::string host;  // empty: fails with error
    std::string port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://dns.test/dns-query", "dns.test", "443", ""},
      {"HTTPS://dns.test:8443/q?x=1", "dns.test", "8443", ""},
      {"https://[2001:db8::1]/dns-query", "2001:db8::1", "443", ""},
      {"https://127.0.0.1:4443/dns-query", "127.0.0.1", "4443", ""},
      {"https://dns.test:/dns-query", "dns.test", "443", ""},
      {"http://dns.test/dns-query", "", "", "DoH adresi https://host/yol biçiminde olmalı"},
      {"dns.test/dns-query", "", "", "DoH adresi https://host/yol biçiminde olmalı"},
      {"https:///dns-query", "", "", "DoH adresi https://host/yol biçiminde olmalı"},
      {"https://dns.test:0/", "", "", R"(geçersiz DoH portu "0")"},
      {"https://dns.test:65536/", "", "", R"(geçersiz DoH portu "65536")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    Result<DoHAddress> a = parseDoHURL(tc.url);
    if (tc.host.empty()) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Text(), tc.error);
    } else {
      ASSERT_TRUE(a.has_value()) << a.error().Text();
      EXPECT_EQ(a->host, tc.host);
      EXPECT_EQ(a->port, tc.port);
    }
  }
  Result<DoHAddress> bad = parseDoHURL("https://dns test/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), StartsWith("DoH adresi: "));
}

TEST(DoHClientTest, Construction) {
  struct Case {
    std::string address;
    std::vector<std::string> bootstrap;
    std::string error;  // empty: built
  };
  const std::vector<Case> cases = {
      {"https://dns.test/dns-query", {}, R"(DoH "Test": "dns.test" için bootstrap IP gerekli)"},
      {"https://dns.test/dns-query", {"x"}, R"(DoH "Test": geçersiz bootstrap IP: "x")"},
      {"ftp://dns.test/", {"127.0.0.1"}, "DoH adresi https://host/yol biçiminde olmalı"},
      {"https://dns.test/dns-query", {"127.0.0.1", " [::1] "}, ""},
      {"https://[::1]/dns-query", {}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    Result<ClientPtr> c = Make("doh", tc.address, tc.bootstrap, nullptr);
    if (tc.error.empty()) {
      ASSERT_TRUE(c.has_value()) << c.error().Text();
      EXPECT_NE(dynamic_cast<IdleConnectionCloser*>(c->get()), nullptr);
    } else {
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().Text(), tc.error);
    }
  }
}

// A loopback port that nothing listens on (at the time of asking).
uint16_t ClosedPort() {
  testutil::SilentServer s;
  return s.port();
}

TEST(DoHClientTest, EveryTargetRefusingIsOneConnectionError) {
  const uint16_t port = ClosedPort();
  Result<ClientPtr> c =
      Make("doh", Sprintf("https://dns.test:%d/dns-query", port), {"127.0.0.1", "::1"}, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  Result<dns::Message> a = ExchangeOnce(**c, Context::Background(), Query("www.test.", 1));
  ASSERT_FALSE(a.has_value());
  EXPECT_THAT(a.error().Text(),
              StartsWith(Sprintf("DoH isteği (dns.test): DoH TCP bağlantısı (127.0.0.1:%d, "
                                 "[::1]:%d): ",
                                 port, port)));
}

TEST(DoHClientTest, HandshakeThatCannotFinishEndsWithTheContext) {
  testutil::SilentServer silent;
  Result<ClientPtr> c =
      Make("doh", Sprintf("https://127.0.0.1:%d/dns-query", silent.port()), {}, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // Long enough that the handshake has begun before it passes, even on a loaded machine.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  Result<dns::Message> a = ExchangeOnce(**c, ctx, Query("www.test.", dns::type::kA));
  cancel();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "DoH isteği (127.0.0.1): context deadline exceeded");
  EXPECT_TRUE(a.error().Is(ErrDeadlineExceeded()));
  // The server's thread counts the connection when it accepts it, before the bytes it reads.
  EXPECT_TRUE(silent.WaitForBytes(1, std::chrono::seconds(30)));
  EXPECT_EQ(silent.Connections(), 1u);  // connected through the handed-over socket
}

TEST(DoHClientTest, EndedContextSendsNothing) {
  testutil::SilentServer silent;
  Result<ClientPtr> c =
      Make("doh", Sprintf("https://127.0.0.1:%d/dns-query", silent.port()), {}, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<dns::Message> a = ExchangeOnce(**c, ctx, Query("www.test.", dns::type::kA));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "DoH isteği (127.0.0.1): context canceled");
  EXPECT_EQ(silent.Connections(), 0u);
}

// Against unbound: HTTP/2 only, so every answer here came over HTTP/2.
class DoHUnboundTest : public testing::TlsUnboundTest {
 protected:
  std::string Url(std::string_view host, uint16_t port = 0) const {
    return Sprintf("https://%s:%d/dns-query", host, port != 0 ? port : unbound_->https_port());
  }
  ClientPtr MustDoH(std::string url, std::vector<std::string> bootstrap = {}) {
    Result<ClientPtr> c = Make("doh", std::move(url), std::move(bootstrap), &certs_->ca_pem);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.value_or(nullptr);
  }
};

TEST_F(DoHUnboundTest, AnswersByHostNameThroughBootstrapAndByAddress) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> servers = {
      {Url("dns.test"), {"127.0.0.1"}},
      {Url("dns.test"), {"::1"}},
      {Url("127.0.0.1"), {}},
      {Url("[::1]"), {}},
  };
  const double before = Stat("num.query.https");
  for (const auto& [url, bootstrap] : servers) {
    SCOPED_TRACE(url);
    ClientPtr c = MustDoH(url, bootstrap);
    ASSERT_NE(c, nullptr);
    Result<dns::Message> a =
        ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA, 999));
    ExpectWwwAnswer(a);
    EXPECT_EQ(a->header.id, 999);
  }
  EXPECT_EQ(Stat("num.query.https") - before, static_cast<double>(servers.size()));
}

TEST_F(DoHUnboundTest, FirstBootstrapRefusingConnectsThroughTheSecond) {
  // unbound listens on 127.0.0.1 and ::1 only: 127.0.0.2 refuses.
  ClientPtr c = MustDoH(Url("dns.test"), {"127.0.0.2", "127.0.0.1"});
  ExpectWwwAnswer(ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA)));
}

TEST_F(DoHUnboundTest, CertificateThatDoesNotMatchFails) {
  struct Case {
    std::string name;
    std::string host;
    const std::string* roots;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another authority", "dns.test", &certs_->other_ca_pem,
       "unable to get local issuer certificate"},
      {"system roots", "dns.test", nullptr, "unable to get local issuer certificate"},
      {"another host name", "other.test", &certs_->ca_pem, "'other.test'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<ClientPtr> c = Make("doh", Url(tc.host), {"127.0.0.1"}, tc.roots);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    Result<dns::Message> a =
        ExchangeOnce(**c, Context::Background(), Query("www.test.", dns::type::kA));
    ASSERT_FALSE(a.has_value());
    EXPECT_THAT(a.error().Text(), StartsWith("DoH isteği (" + tc.host + "): SSL"));
    EXPECT_THAT(a.error().Text(), HasSubstr(tc.reason));
  }
}

TEST_F(DoHUnboundTest, ConcurrentQueriesShareOneHttp2Connection) {
  testutil::TcpRelay relay(unbound_->https_port());
  ClientPtr c = MustDoH(Url("dns.test", relay.port()), {"127.0.0.1"});
  const double before = Stat("num.query.https");
  asio::io_context io;
  const dns::Message q = Query("www.test.", dns::type::kA);
  std::vector<std::future<Result<dns::Message>>> results;
  for (int i = 0; i < 50; ++i) {
    results.push_back(asio::co_spawn(asio::make_strand(io), c->Exchange(Context::Background(), q),
                                     asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (std::future<Result<dns::Message>>& r : results) {
    ExpectWwwAnswer(r.get());
  }
  EXPECT_EQ(relay.Connections(), 1u);
  EXPECT_EQ(Stat("num.query.https") - before, 50.0);
}

TEST_F(DoHUnboundTest, ProxyVariablesAreIgnored) {
  const std::vector<std::string> names = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const std::string& n : names) {
    ASSERT_TRUE(platform::Setenv(n, "http://127.0.0.1:1"));
  }
  ClientPtr c = MustDoH(Url("dns.test"), {"127.0.0.1"});
  Result<dns::Message> a = ExchangeOnce(*c, Context::Background(), Query("www.test.", 1));
  for (const std::string& n : names) {
    (void)platform::Unsetenv(n);
  }
  ExpectWwwAnswer(a);
}

// Against a scripted HTTP/1.1 server with the test certificate.
class DoHScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::CertEnv& env = testing::CertEnv::Get();
    if (!env.certs) {
      GTEST_SKIP() << "no test certificates: " << env.why;
    }
    certs_ = &*env.certs;
  }
  std::unique_ptr<HttpsServer> Serve(HttpsServer::Handler h) {
    return std::make_unique<HttpsServer>(certs_->cert_pem, certs_->key_pem, std::move(h));
  }
  ClientPtr MustDoH(const HttpsServer& server) {
    Result<ClientPtr> c = Make("doh", Sprintf("https://dns.test:%d/dns-query", server.port()),
                               {"127.0.0.1"}, &certs_->ca_pem);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.value_or(nullptr);
  }
  const testutil::TestCertificates* certs_ = nullptr;
};

TEST_F(DoHScriptedTest, StatusAndBodyHandling) {
  struct Case {
    std::string name;
    std::function<HttpReply(const HttpRequest&)> reply;
    std::string error;  // empty: answered
  };
  const std::string long_body(500, 'x');
  const std::vector<Case> cases = {
      {"503 without a body",
       [](const HttpRequest&) {
         return HttpReply{503, ""};
       },
       "DoH HTTP 503: 503 Service Unavailable"},
      {"500 with a long body",
       [&](const HttpRequest&) {
         return HttpReply{500, long_body};
       },
       "DoH HTTP 500: " + std::string(160, 'x') + "…"},
      {"404 with white space around",
       [](const HttpRequest&) {
         return HttpReply{404, "\n  bulunamadı \t\n", "text/plain"};
       },
       "DoH HTTP 404: bulunamadı"},
      {"11 bytes",
       [](const HttpRequest&) {
         return HttpReply{200, std::string(11, '\0')};
       },
       "DoH yanıtı çok kısa (11 bayt)"},
      {"65536 bytes",
       [](const HttpRequest& r) {
         return HttpReply{200, AnswerOfSize(r.body, 65536)};
       },
       "DoH yanıtı çok büyük (65536 bayt)"},
      {"far too big",
       [](const HttpRequest&) {
         return HttpReply{200, std::string(200000, 'z')};
       },
       "DoH yanıtı çok büyük (65536 bayt)"},
      {"65535 bytes",
       [](const HttpRequest& r) {
         return HttpReply{200, AnswerOfSize(r.body, 65535)};
       },
       ""},
      {"another id",
       [](const HttpRequest& r) {
         std::string w = testutil::FakeUpstream::Answer(r.body);
         w[1] = static_cast<char>(w[1] + 1);
         return HttpReply{200, w};
       },
       "DoH: yanıt kimliği uyuşmuyor (istek 700, yanıt 701)"},
      {"not DNS",
       [](const HttpRequest&) {
         return HttpReply{200, std::string(40, '\xff')};
       },
       "DoH yanıtı ayrıştırılamadı: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<HttpsServer> server = Serve(tc.reply);
    ClientPtr c = MustDoH(*server);
    Result<dns::Message> a =
        ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA, 700));
    if (tc.error.empty()) {
      ASSERT_TRUE(a.has_value()) << a.error().Text();
      ASSERT_EQ(a->Answers().size(), 1u);
      EXPECT_EQ(a->Answers()[0].type, dns::type::kTXT);
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_THAT(a.error().Text(), StartsWith(tc.error));
    }
  }
}

// One client through answers of every kind in turn: nothing of one exchange shows in the next.
TEST_F(DoHScriptedTest, OutcomesInTurnOnOneClient) {
  struct Step {
    int status;
    std::string body;   // "answer": the answer to the query
    std::string error;  // empty: answered
  };
  const std::vector<Step> steps = {
      {503, "", "DoH HTTP 503: 503 Service Unavailable"},
      {200, "answer", ""},
      {200, std::string(200000, 'z'), "DoH yanıtı çok büyük (65536 bayt)"},
      {200, "answer", ""},
      {404, "yok", "DoH HTTP 404: yok"},
      {200, "answer", ""},
  };
  std::atomic<size_t> next{0};
  std::unique_ptr<HttpsServer> server = Serve([&](const HttpRequest& r) {
    const Step& st = steps[next.fetch_add(1) % steps.size()];
    return HttpReply{st.status,
                     st.body == "answer" ? testutil::FakeUpstream::Answer(r.body) : st.body};
  });
  ClientPtr c = MustDoH(*server);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    Result<dns::Message> a =
        ExchangeOnce(*c, Context::Background(),
                     Query("www.test.", dns::type::kA, static_cast<uint16_t>(800 + i)));
    if (steps[i].error.empty()) {
      ExpectWwwAnswer(a);
      EXPECT_EQ(a->header.id, 800 + i);
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Text(), steps[i].error);
    }
  }
}

TEST_F(DoHScriptedTest, QueryIsAnRfc8484PostOnOneKeptConnection) {
  std::unique_ptr<HttpsServer> server = Serve([](const HttpRequest& r) {
    return HttpReply{200, testutil::FakeUpstream::Answer(r.body)};
  });
  ClientPtr c = MustDoH(*server);
  // Each query after the first goes out on a handle that served one before.
  std::vector<std::string> sent;
  for (uint16_t id : {321, 322, 323}) {
    const dns::Message q = Query("www.test.", dns::type::kA, id);
    ExpectWwwAnswer(ExchangeOnce(*c, Context::Background(), q));
    Result<std::string> wire = q.Pack();
    ASSERT_TRUE(wire.has_value());
    sent.push_back(*wire);
  }
  const std::vector<HttpRequest> reqs = server->Requests();
  ASSERT_EQ(reqs.size(), sent.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/dns-query");
    EXPECT_EQ(reqs[i].content_type, "application/dns-message");
    EXPECT_EQ(reqs[i].accept, "application/dns-message");
    EXPECT_EQ(reqs[i].user_agent, "MovraDNS/1.0");
    EXPECT_EQ(reqs[i].accept_encoding, "");  // no compression asked for
    EXPECT_EQ(reqs[i].content_length, std::to_string(sent[i].size()));
    EXPECT_EQ(reqs[i].body, sent[i]);  // the id given is kept
  }
  EXPECT_EQ(IdOf(reqs[0].body), 321);
  EXPECT_EQ(server->Connections(), 1u);

  // Closing the idle connections makes the next query connect anew.
  // The host name still goes through the bootstrap address.
  dynamic_cast<IdleConnectionCloser&>(*c).CloseIdleConnections();
  ExpectWwwAnswer(ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA, 324)));
  EXPECT_EQ(server->Connections(), 2u);
}

TEST_F(DoHScriptedTest, ContextEndsAWaitingRequestAtOnce) {
  struct Case {
    std::string name;
    bool cancel;  // else a deadline
  };
  for (const Case& tc : {Case{"cancelled", true}, Case{"deadline", false}}) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<HttpsServer> server = Serve([](const HttpRequest& r) {
      return HttpReply{200, testutil::FakeUpstream::Answer(r.body), "application/dns-message",
                       std::chrono::seconds(30)};
    });
    ClientPtr c = MustDoH(*server);
    // The deadline leaves the request time to reach the server, even on a loaded machine.
    auto [ctx, cancel] = tc.cancel ? WithCancel(Context::Background())
                                   : WithTimeout(Context::Background(), std::chrono::seconds(2));
    std::thread canceller([&, c = cancel] {
      EXPECT_TRUE(server->WaitForRequests(1, std::chrono::seconds(30)));
      if (tc.cancel) {
        c();
      }
    });
    Result<dns::Message> a = ExchangeOnce(*c, ctx, Query("www.test.", dns::type::kA));
    canceller.join();
    cancel();
    // An error, not the answer the server holds back for 30 s.
    ASSERT_FALSE(a.has_value());
    const Error& want = tc.cancel ? ErrCanceled() : ErrDeadlineExceeded();
    EXPECT_TRUE(a.error().Is(want)) << a.error().Text();
    EXPECT_EQ(a.error().Text(), "DoH isteği (dns.test): " + want.Text());
  }
}

}  // namespace
}  // namespace movra::upstream
