/*
 * Tests the DoH client from URL parsing and construction up to whole exchanges with servers on
 * loopback. An exchange test points a client at a server it controls, sends queries through
 * ExchangeOnce or a spawned Exchange, and checks the answer or the error text, often with the
 * number of connections the server saw. The peers include unbound for real HTTP/2, HttpsServer for
 * scripted HTTP/1.1 replies, and two servers derived here from TlsTestServer, which send raw
 * HTTP/1.1 bytes or answer through nghttp2. Those two run on their own thread, so state their
 * handlers share with the test is atomic or guarded by a mutex.
 */
#include "upstream/doh_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/platform.h"
#include "testutil/fake_upstream.h"
#include "testutil/https_server.h"
#include "testutil/tcp_peers.h"
#include "upstream/io.h"
#include "upstream/tls_test_env.h"

namespace movra::upstream {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testing::ExchangeOnce;
using testing::ExpectWwwAnswer;
using ::testing::HasSubstr;
using testing::Make;
using testing::Query;
using ::testing::StartsWith;
using testutil::HttpReply;
using testutil::HttpRequest;
using testutil::HttpsServer;

// Reads the DNS id, the first two bytes of a message in network order: 0x01 0x41 gives 256 + 65 =
// 321. wire must hold at least two bytes. The casts to uint8_t keep a byte above 0x7f from being
// sign-extended into the other half.
uint16_t IdOf(std::string_view wire) {
  return static_cast<uint16_t>((static_cast<uint8_t>(wire[0]) << 8) |
                               static_cast<uint8_t>(wire[1]));
}

// An answer to request (a query without records) of exactly size bytes: one TXT record whose
// strings fill the rest.
std::string AnswerOfSize(std::string_view request, size_t size) {
  // The copy keeps the id and the question, so the client can match the answer to its query; only
  // the flags and the answer count change in it.
  std::string w(request);
  w[2] = static_cast<char>(w[2] | 0x80);  // QR
  w[6] = 0;
  w[7] = 1;  // one answer
  const size_t rdlen = size - w.size() - 12;
  // 0xc0 0x0c is a compression pointer to offset 12, where the question's name begins right after
  // the header. Then come type 16 (TXT), class 1 (IN) and a TTL of 60 seconds.
  const char rr[] = {'\xc0', '\x0c', 0, 16, 0, 1, 0, 0, 0, 60};
  w.append(rr, sizeof rr);
  w.push_back(static_cast<char>(rdlen >> 8));
  w.push_back(static_cast<char>(rdlen & 0xff));
  size_t left = rdlen;
  // left counts the length bytes as well as the text. A full string takes 256 bytes, one for the
  // length and 255 of text, the most one length byte can express. With 65497 bytes that makes 255
  // full strings and a last one of 216 characters, so the record ends exactly at size.
  while (left > 0) {
    const size_t n = std::min<size_t>(left, 256) - 1;
    w.push_back(static_cast<char>(n));
    w.append(n, 't');
    left -= n + 1;
  }
  return w;
}

// Covers what the parser normalizes (scheme in any case, brackets taken off an IPv6 host, port 443
// when the port is absent or empty after the colon) and what it refuses. Ports 0 and 65536 lie
// just outside the valid range on either side.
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
  // A space in the host fails with another message than a wrong scheme. Only its prefix is
  // compared, so the detail after it may vary.
  Result<DoHAddress> bad = parseDoHURL("https://dns test/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), StartsWith("DoH adresi: "));
}

// Construction alone, without any traffic. A host name needs at least one bootstrap address while
// a literal address needs none, and a bootstrap entry may carry spaces and brackets, as " [::1] "
// does.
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
      // Callers find the optional interface by casting, so a client that stopped deriving from
      // IdleConnectionCloser would still compile and answer queries; this check catches it.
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
  // The port is copied out before s is destroyed at the end of the scope.
  return s.port();
}

// With two bootstrap addresses that both refuse, the caller gets a single error naming both
// targets in the order they were configured, the IPv6 one in brackets. The reason after the colon
// is left out of the comparison.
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

// The peer accepts the TCP connection but never answers the TLS hello, so nothing but the
// context's deadline can end the exchange.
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
  // The text alone is not enough: the cause must still be recognizable through the prefix the
  // client adds, so that callers can tell a timeout from other failures.
  EXPECT_TRUE(a.error().Is(ErrDeadlineExceeded()));
  // The server's thread counts the connection when it accepts it, before the bytes it reads.
  EXPECT_TRUE(silent.WaitForBytes(1, std::chrono::seconds(30)));
  EXPECT_EQ(silent.Connections(), 1u);  // connected through the handed-over socket
}

// The context is cancelled before the exchange starts. The client must notice that before it
// connects, which the count of 0 connections shows.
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
  // Port 0 stands for unbound's own HTTPS port; another value sends the client through something
  // in between, such as a relay. An IPv6 host must come with its brackets, since it goes into the
  // URL as given.
  std::string Url(std::string_view host, uint16_t port = 0) const {
    return Sprintf("https://%s:%d/dns-query", host, port != 0 ? port : unbound_->https_port());
  }
  // Trusts the test CA. A failed construction is recorded without ending the test, and the caller
  // gets null, so check the result before using it where the failure is plausible.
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
  // The statistic is compared as a difference, so queries counted before this point do not matter.
  // Each of the four servers in the list must add exactly one HTTPS query.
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

// Trust is checked when the connection is made and not at construction: each client is built
// without error and only its exchange fails. The third case has the right authority, so there the
// name alone decides.
TEST_F(DoHUnboundTest, CertificateThatDoesNotMatchFails) {
  struct Case {
    std::string name;
    std::string host;
    // Null selects the system's roots, which do not include the test authority.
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
  // The relay stands between the client and unbound to count TCP connections, which unbound's
  // query statistics do not show.
  testutil::TcpRelay relay(unbound_->https_port());
  ClientPtr c = MustDoH(Url("dns.test", relay.port()), {"127.0.0.1"});
  const double before = Stat("num.query.https");
  asio::io_context io;
  const dns::Message q = Query("www.test.", dns::type::kA);
  std::vector<std::future<Result<dns::Message>>> results;
  for (int i = 0; i < 50; ++i) {
    // Each exchange gets its own strand: its own steps never overlap, while different exchanges
    // can run at the same moment on the four threads below. That puts the connection shared inside
    // the client under real parallel use.
    results.push_back(asio::co_spawn(asio::make_strand(io), c->Exchange(Context::Background(), q),
                                     asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The threads start after all 50 exchanges are queued, so run has work from the start and
    // returns once the last exchange is finished.
    threads.emplace_back([&io] { io.run(); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (std::future<Result<dns::Message>>& r : results) {
    ExpectWwwAnswer(r.get());
  }
  // No query warmed the connection up, so queries that start while the first connection is still
  // being made must wait for it. Opening one each would show up here as more than 1.
  EXPECT_EQ(relay.Connections(), 1u);
  EXPECT_EQ(Stat("num.query.https") - before, 50.0);
}

// Points every proxy variable at a loopback port where no proxy is expected. A client that
// honoured one of them would fail to connect instead of answering.
TEST_F(DoHUnboundTest, ProxyVariablesAreIgnored) {
  const std::vector<std::string> names = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const std::string& n : names) {
    ASSERT_TRUE(platform::Setenv(n, "http://127.0.0.1:1"));
  }
  // Built after the variables are set, so the test covers a client that reads them at construction
  // as well as one that reads them for each request.
  ClientPtr c = MustDoH(Url("dns.test"), {"127.0.0.1"});
  Result<dns::Message> a = ExchangeOnce(*c, Context::Background(), Query("www.test.", 1));
  for (const std::string& n : names) {
    (void)platform::Unsetenv(n);
  }
  // Checked only after the variables are removed, so that a failure here does not leave them set
  // for later tests in the same process.
  ExpectWwwAnswer(a);
}

// Against a scripted HTTP/1.1 server with the test certificate.
class DoHScriptedTest : public ::testing::Test {
 protected:
  // Without certificates the test is skipped here and its body does not run, so the bodies may use
  // certs_ without checking for null. The pointer refers into the shared environment and is not
  // owned.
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
  // Uses the name dns.test with a bootstrap address, so the certificate is checked against the
  // name while the connection goes to 127.0.0.1.
  ClientPtr MustDoH(const HttpsServer& server) {
    Result<ClientPtr> c = Make("doh", Sprintf("https://dns.test:%d/dns-query", server.port()),
                               {"127.0.0.1"}, &certs_->ca_pem);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.value_or(nullptr);
  }
  const testutil::TestCertificates* certs_ = nullptr;
};

// Gives each case a fresh server and client, so a connection dropped by one case cannot affect
// another. The sizes sit on both sides of the limits: 11 bytes is one short of a DNS header, and
// 65535 is the largest answer accepted.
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
         // The error quotes the start of the body only: 160 of the 500 characters, then an
         // ellipsis.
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
         // The body has 200000 bytes but the error reports 65536. The count stops one byte past
         // the largest accepted size, so the client does not have to hold the rest.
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
         // The query's id is 700, or 0x02bc. Adding 1 to the low byte gives 0x02bd, or 701,
         // without a carry into the high byte.
         std::string w = testutil::FakeUpstream::Answer(r.body);
         w[1] = static_cast<char>(w[1] + 1);
         return HttpReply{200, w};
       },
       "DoH: yanıt kimliği uyuşmuyor (istek 700, yanıt 701)"},
      {"not DNS",
       [](const HttpRequest&) {
         // 40 bytes pass the length check, and the id they carry (0xffff) also differs from 700.
         // The expected parse error shows that a message which cannot be parsed is reported as
         // such before ids are compared.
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
      // The query asked for an A record; a TXT record can only come from AnswerOfSize, so the
      // largest answer was received and parsed whole.
      EXPECT_EQ(a->Answers()[0].type, dns::type::kTXT);
    } else {
      ASSERT_FALSE(a.has_value());
      // Compares the prefix because the parse error goes on with a detail the table leaves open.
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
  // Replies are chosen by the order in which requests arrive, not by their content, so the steps
  // line up only while the client sends exactly one request per query. The modulo keeps the index
  // in range if more should come.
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
      // Each step has its own id, 800 to 805, so an answer left over from an earlier exchange
      // could not pass for this one.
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
    // Packs the same query on its own, to compare the body the server received byte for byte.
    Result<std::string> wire = q.Pack();
    ASSERT_TRUE(wire.has_value());
    sent.push_back(*wire);
  }
  const std::vector<HttpRequest> reqs = server->Requests();
  // Fatal on a mismatch, because the loop and the checks after it index both lists.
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
  // Three queries in sequence on one connection: each reply was read to its end, which HTTP/1.1
  // requires before the next request can use the connection.
  EXPECT_EQ(server->Connections(), 1u);

  // Closing the idle connections makes the next query connect anew.
  // The host name still goes through the bootstrap address.
  dynamic_cast<IdleConnectionCloser&>(*c).CloseIdleConnections();
  // The second connection proves that the idle one was really closed, and the answer proves that
  // the client stays usable afterwards.
  ExpectWwwAnswer(ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA, 324)));
  EXPECT_EQ(server->Connections(), 2u);
}

// HTTP/1.1 carries one request per connection: past the bound on connections, requests wait for
// one to come free.
TEST_F(DoHScriptedTest, Http1RequestsBeyondTheConnectionBoundWait) {
  std::unique_ptr<HttpsServer> server = Serve([](const HttpRequest& r) {
    // The 300 ms delay keeps connections busy long enough for the 24 requests to overlap. With
    // instant replies a few connections could serve them all and the bound would never be reached.
    return HttpReply{200, testutil::FakeUpstream::Answer(r.body), "application/dns-message",
                     std::chrono::milliseconds(300)};
  });
  ClientPtr c = MustDoH(*server);
  const dns::Message q = Query("www.test.", dns::type::kA);
  asio::io_context io;
  std::vector<std::future<Result<dns::Message>>> results;
  for (int i = 0; i < 24; ++i) {
    results.push_back(asio::co_spawn(io, c->Exchange(Context::Background(), q), asio::use_future));
  }
  io.run();
  for (std::future<Result<dns::Message>>& r : results) {
    ExpectWwwAnswer(r.get());
  }
  // At most 16 connections for 24 requests, so at least 8 requests had to use a connection that
  // served another first. The lower check makes sure that the requests did not simply run one
  // after another.
  EXPECT_LE(server->Connections(), 16u);
  EXPECT_GT(server->Connections(), 1u);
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
    // The exchange below blocks the test thread, so the cancelling has to come from another one.
    // The lambda takes its own copy of the cancel function.
    std::thread canceller([&, c = cancel] {
      // Waits until the server has the request, so that the cancellation meets an exchange waiting
      // for its reply and not one still connecting.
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
    // Both ways of ending produce the same prefix and differ only in the context's error, which
    // must be recognizable by identity as well as by text.
    const Error& want = tc.cancel ? ErrCanceled() : ErrDeadlineExceeded();
    EXPECT_TRUE(a.error().Is(want)) << a.error().Text();
    EXPECT_EQ(a.error().Text(), "DoH isteği (dns.test): " + want.Text());
  }
}

// A TLS server on 127.0.0.1 with the test certificate, on a thread of its own: Serve runs for
// each connection. A subclass calls Begin once it is set up and Stop first in its destructor.
class TlsTestServer {
 public:
  // Loads the chain and the key with the throwing overloads, so a bad certificate fails at
  // construction and not as an unexplained handshake error later.
  explicit TlsTestServer(const testutil::TestCertificates& certs) {
    tls_.use_certificate_chain(asio::buffer(certs.cert_pem));
    tls_.use_private_key(asio::buffer(certs.key_pem), ssl::context::pem);
  }
  virtual ~TlsTestServer() = default;
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const { return port_; }
  size_t Connections() const { return connections_.load(); }

 protected:
  // index: the connection's number, from 1.
  virtual asio::awaitable<void> Serve(tcp::socket s, size_t index) = 0;

  // Not called from this class's constructor: Accept leads to the virtual Serve, which uses
  // members of the subclass, and those exist only once its own constructor has initialized them.
  // The port already listens before this, so an early client waits in the backlog.
  void Begin() {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // A subclass must call this before its members go, because a running Serve still uses them.
  // Connections left open do not delay it: stop makes run return and leaves the suspended
  // coroutines to be destroyed with io_. Calling it again does nothing more, as the thread is no
  // longer joinable.
  void Stop() {
    io_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Declared before the acceptor, which is built on it, and therefore destroyed after it.
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_server};

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kAwaitTuple);
      if (ec) {
        co_return;
      }
      // Each connection runs as a coroutine of its own, so the loop accepts the next one at once.
      // The count goes up before the TLS handshake, so a connection whose handshake fails is
      // counted too.
      asio::co_spawn(io_, Serve(std::move(s), ++connections_), asio::detached);
    }
  }

  // Port 0 lets the system pick a free port. port_ reads it back and must stay declared after
  // acceptor_, since members are initialized in the order of their declaration.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  const uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<size_t> connections_{0};
  std::thread thread_;
};

// A TLS server on 127.0.0.1 that answers each HTTP/1.1 request with raw bytes from the test,
// byte by byte when asked, for the framings the client must take apart itself: chunked bodies,
// bodies ended by closing, interim responses, status lines of every kind.
class RawHttp1Server final : public TlsTestServer {
 public:
  struct Reply {
    std::string bytes;
    bool close = false;    // then close the connection
    bool dribble = false;  // one byte per write
  };
  using Handler = std::function<Reply(const std::string& wire)>;

  RawHttp1Server(const testutil::TestCertificates& certs, Handler h)
      : TlsTestServer(certs), handler_(std::move(h)) {
    // Last, once handler_ is in place: from here on the server's thread may call it.
    Begin();
  }
  ~RawHttp1Server() override { Stop(); }
  RawHttp1Server(const RawHttp1Server&) = delete;
  RawHttp1Server& operator=(const RawHttp1Server&) = delete;

 private:
  asio::awaitable<void> Serve(tcp::socket s, size_t /*index*/) override {
    // Turns off the delay that gathers small writes, so the single bytes of a dribbled reply are
    // not held back to be joined.
    s.set_option(tcp::no_delay(true));
    ssl::stream<tcp::socket> conn(std::move(s), tls_);
    auto [ec] = co_await conn.async_handshake(ssl::stream_base::server, kAwaitTuple);
    // Kept across requests, because a read may take in bytes that belong to the next request.
    boost::beast::flat_buffer buf;
    while (!ec) {
      http::request<http::string_body> req;
      std::tie(ec, std::ignore) = co_await http::async_read(conn, buf, req, kAwaitTuple);
      if (ec) {
        break;
      }
      const Reply reply = handler_(req.body());
      // The step is the whole reply or one byte. For an empty reply the step would be 0, but then
      // the loop does not run at all.
      const size_t step = reply.dribble ? 1 : reply.bytes.size();
      for (size_t i = 0; i < reply.bytes.size() && !ec; i += step) {
        std::tie(ec, std::ignore) = co_await asio::async_write(
            conn, asio::buffer(reply.bytes.data() + i, step), kAwaitTuple);
      }
      // Leaving the loop ends the coroutine, and destroying the stream closes the socket. No TLS
      // shutdown is sent first, so the client sees the connection simply end.
      if (reply.close) {
        break;
      }
    }
  }

  Handler handler_;
};

// Splits body into chunks of piece bytes, which must not be 0 or the loop would not advance. Sizes
// are in hexadecimal, and each carries an extension the client has to skip. A body of 10 bytes
// with piece 7 gives chunks headed "7;ext=1" and "3;ext=1", then the closing "0" chunk with a
// trailer field.
std::string Chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    const std::string_view part = body.substr(i, piece);
    out += Sprintf("%x;ext=1\r\n", part.size());
    out.append(part);
    out += "\r\n";
  }
  return out + "0\r\nTrailer: x\r\n\r\n";
}

// Two queries on one client: the outcome of each, and whether the connection was kept.
TEST_F(DoHScriptedTest, Http1FramingsOfEveryKind) {
  using Reply = RawHttp1Server::Reply;
  auto sized = [](std::string_view head, const std::string& body) {
    return Sprintf("HTTP/1.1 %s\r\nContent-Length: %d\r\n\r\n", head, body.size()) + body;
  };
  struct Case {
    std::string name;
    std::function<Reply(const std::string& answer)> reply;
    std::string error;  // empty: answered
    // Seen by the server after both queries: 1 means the second query reused the connection, 2
    // that the client had to give it up.
    size_t connections;
  };
  const std::vector<Case> cases = {
      {"content length", [&](const std::string& a) { return Reply{sized("200 OK", a)}; }, "", 1},
      {"content length, byte by byte",
       [&](const std::string& a) {
         return Reply{sized("200 OK", a), false, true};
       },
       "", 1},
      {"chunked",
       [](const std::string& a) {
         return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(a, 7)};
       },
       "", 1},
      {"chunked, byte by byte",
       [](const std::string& a) {
         // The header name in lower case and the coding with a capital must both be recognized, as
         // neither is case-sensitive in HTTP.
         return Reply{"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n" + Chunked(a, 5),
                      false, true};
       },
       "", 1},
      {"interim response first",
       [&](const std::string& a) {
         // The 100 response has no body and must be skipped; taking its status for the final one
         // would turn a good answer into an error.
         return Reply{"HTTP/1.1 100 Continue\r\n\r\n" + sized("200 OK", a)};
       },
       "", 1},
      {"body ended by closing",
       [](const std::string& a) {
         // With neither a length nor chunks, the body runs until the connection closes. The answer
         // is complete, but the second query needs a new connection.
         return Reply{"HTTP/1.1 200 OK\r\n\r\n" + a, true};
       },
       "", 2},
      {"connection: close",
       [&](const std::string& a) {
         return Reply{Sprintf("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n",
                              a.size()) +
                          a,
                      true};
       },
       "", 2},
      {"HTTP/1.0, not kept",
       [](const std::string& a) {
         // The server leaves this connection open, yet 2 connections are expected: HTTP/1.0 does
         // not keep a connection by default, and it is the client that must not reuse it.
         return Reply{Sprintf("HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n", a.size()) + a};
       },
       "", 2},
      {"chunked error without a body",
       [](const std::string&) {
         // The body is the closing chunk alone. With no text to quote, the error falls back to the
         // status and its reason phrase, and the connection is kept because the body was read to
         // its end.
         return Reply{
             "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"};
       },
       "DoH HTTP 503: 503 Service Unavailable", 1},
      {"a reason phrase of its own",
       [&](const std::string&) { return Reply{sized("429 Yavaş", "")}; }, "DoH HTTP 429: 429 Yavaş",
       1},
      {"chunked body too big",
       [](const std::string&) {
         // The announced sizes add up past the limit at the 16th chunk (16 × 4096 = 65536). The
         // remaining chunks are not worth reading, so the connection is given up and the next
         // query opens another.
         return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      Chunked(std::string(70000, 'z'), 4096)};
       },
       "DoH yanıtı çok büyük (65536 bayt)", 2},
      {"body cut short",
       [](const std::string& a) {
         // Promises 1000 bytes, sends only the shorter answer and closes. The client must report
         // the early end instead of parsing what has arrived.
         return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + a, true};
       },
       "DoH yanıtı okunamadı: EOF", 2},
      {"not HTTP", [](const std::string&) { return Reply{"SSH-2.0-OpenSSH_9.2\r\n"}; },
       R"(DoH isteği (dns.test): HTTP/1.1: geçersiz durum satırı "SSH-2.0-OpenSSH_9.2")", 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawHttp1Server server(*certs_, [&](const std::string& wire) {
      return tc.reply(testutil::FakeUpstream::Answer(wire));
    });
    Result<ClientPtr> c = Make("doh", Sprintf("https://dns.test:%d/dns-query", server.port()),
                               {"127.0.0.1"}, &certs_->ca_pem);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    // The second query must have the same outcome as the first, whether it goes out on the kept
    // connection or on a new one.
    for (uint16_t id : {41, 42}) {
      Result<dns::Message> a =
          ExchangeOnce(**c, Context::Background(), Query("www.test.", dns::type::kA, id));
      if (tc.error.empty()) {
        ExpectWwwAnswer(a);
      } else {
        ASSERT_FALSE(a.has_value());
        EXPECT_EQ(a.error().Text(), tc.error);
      }
    }
    EXPECT_EQ(server.Connections(), tc.connections);
  }
}

// An HTTP/2 server (ALPN "h2") on 127.0.0.1 with the test certificate, for what a real DoH server
// does not do on demand: hold a stream, send GOAWAY, close the connection, send oversized bodies.
// Runs on its own thread; the test decides each reply.
class H2Server final : public TlsTestServer {
 public:
  // hold and goaway combine: with hold set the request gets no answer, but the GOAWAY and the
  // closing still take place.
  struct Reply {
    int status = 200;
    std::string body{};
    bool hold = false;         // never answer
    bool goaway = false;       // then GOAWAY
    int32_t goaway_last = -1;  // the last stream it takes; -1: this one
    bool close = false;        // then close the connection
  };
  // conn: the connection's number, from 1; wire: the request's body.
  using Handler = std::function<Reply(size_t conn, const std::string& wire)>;

  H2Server(const testutil::TestCertificates& certs, Handler h)
      : TlsTestServer(certs), handler_(std::move(h)) {
    // Set before Begin, so that it is in force from the first handshake on.
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &H2Server::SelectH2, nullptr);
    Begin();
  }
  ~H2Server() override { Stop(); }
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;
  // Block until n requests (or stream resets from the client) have arrived, or the limit passes.
  bool WaitForRequests(size_t n) const { return WaitFor(requests_, n); }
  bool WaitForResets(size_t n) const { return WaitFor(resets_, n); }

 private:
  // The state of one connection. It lives in Serve's coroutine frame, and nghttp2 hands its
  // address to each callback as the user pointer, so it must not move while the session exists.
  struct Session {
    H2Server* server;
    size_t index;
    nghttp2_session* h2 = nullptr;
    std::map<int32_t, std::string> bodies{};  // requests' and then replies' bodies
    std::map<int32_t, size_t> offsets{};      // of replies being sent
    bool close = false;
  };

  // Walks the client's ALPN list, in which each name follows a byte with its length. For 8
  // "http/1.1" 2 "h2", i goes from 0 to 9, where "h2" is found and out is set to point into the
  // client's own list at offset 10.
  static int SelectH2(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
                      const unsigned char* in, unsigned int inlen, void* /*arg*/) {
    for (unsigned i = 0; i < inlen; i += in[i] + 1u) {
      // The test on i + 2 comes before the two letters are read and keeps a list that ends too
      // soon from being read past its end.
      if (in[i] == 2 && i + 2 < inlen && in[i + 1] == 'h' && in[i + 2] == '2') {
        *out = in + i + 1;
        *outlen = 2;
        return SSL_TLSEXT_ERR_OK;
      }
    }
    // Refuses the handshake when the client does not offer h2, so a connection that gets through
    // here speaks HTTP/2.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  // count must be requests_ or resets_, which mu_ guards; it is passed by reference so that the
  // predicate sees it grow. Events that came before the call count as well. False means that 30
  // seconds passed first.
  bool WaitFor(const size_t& count, size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  }
  // Runs on the server's thread. The count changes under the lock, so a waiting test cannot miss
  // it between checking the predicate and going to sleep.
  void Count(size_t& count) {
    {
      std::lock_guard lock(mu_);
      ++count;
    }
    cv_.notify_all();
  }

  // Alternates between sending all that nghttp2 has queued and feeding it what the client sends.
  // Feeding calls OnData and OnFrame, which only queue replies; the bytes go out on the next turn
  // of the loop.
  asio::awaitable<void> Serve(tcp::socket s, size_t index) override {
    ssl::stream<tcp::socket> conn(std::move(s), tls_);
    auto [ec] = co_await conn.async_handshake(ssl::stream_base::server, kAwaitTuple);
    if (ec) {
      co_return;
    }
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Server::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Server::OnFrame);
    Session st{this, index};
    nghttp2_session_server_new(&st.h2, cb, &st);
    // The session has its own copy of the callbacks, so the table can go now.
    nghttp2_session_callbacks_del(cb);
    // Freed also when the server stops with the connection open, destroying this frame.
    const std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owner(
        st.h2, &nghttp2_session_del);
    // The server's first frame must be SETTINGS. This only queues it; the first turn of the loop
    // sends it.
    nghttp2_submit_settings(st.h2, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::array<uint8_t, 16384> buf{};
    for (;;) {
      std::string out;
      const uint8_t* data = nullptr;
      // Returns the size of the next piece, 0 when nothing is left and a negative value on error.
      // The bytes belong to nghttp2 and hold only until the next call, so they are copied into out
      // and written together.
      while (const ssize_t n = nghttp2_session_mem_send(st.h2, &data)) {
        if (n < 0) {
          break;
        }
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (!out.empty()) {
        auto [wec, wn] = co_await asio::async_write(conn, asio::buffer(out), kAwaitTuple);
        if (wec) {
          break;
        }
      }
      // Tested after the write, so that the answer and a GOAWAY queued along with the closing are
      // sent before the connection ends.
      if (st.close) {
        break;
      }
      auto [rec, n] = co_await conn.async_read_some(asio::buffer(buf), kAwaitTuple);
      if (rec || nghttp2_session_mem_recv(st.h2, buf.data(), n) < 0) {
        break;
      }
    }
  }

  static int OnData(nghttp2_session* /*h2*/, uint8_t /*flags*/, int32_t stream, const uint8_t* data,
                    size_t len, void* user) {
    // A request body may arrive in several pieces, and the pieces of different streams may
    // alternate, so each is appended to the body of its own stream.
    static_cast<Session*>(user)->bodies[stream].append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session* h2, const nghttp2_frame* frame, void* user) {
    auto& st = *static_cast<Session*>(user);
    const int32_t stream = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      st.server->Count(st.server->resets_);
      return 0;
    }
    // A request is complete when a HEADERS or DATA frame carries END_STREAM. Acting on an earlier
    // frame would hand the handler a partial body.
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    Reply reply = st.server->handler_(st.index, st.bodies[stream]);
    // Counted after the handler has run, so a test that WaitForRequests lets through knows that
    // the reply was already decided.
    st.server->Count(st.server->requests_);
    // No answer for a stream that the GOAWAY below will refuse. With goaway_last 0 and stream 1, 0
    // < 1 leaves the request unanswered; with -1 this stream is the last one taken, and it is
    // answered.
    if (!reply.hold && !(reply.goaway && reply.goaway_last >= 0 && reply.goaway_last < stream)) {
      // The request's body is no longer needed, so its entry now holds the reply until ReadReply
      // has sent it.
      st.bodies[stream] = std::move(reply.body);
      st.offsets[stream] = 0;
      const std::string status = std::to_string(reply.status);
      const std::string length = std::to_string(st.bodies[stream].size());
      auto nv = [](std::string_view n, std::string_view v) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                          v.size(), NGHTTP2_NV_FLAG_NONE};
      };
      const nghttp2_nv headers[] = {nv(":status", status), nv("content-length", length),
                                    nv("content-type", "application/dns-message")};
      nghttp2_data_provider body{};
      // No source pointer is set: ReadReply finds the body through the stream number and the
      // session's user pointer.
      body.read_callback = &H2Server::ReadReply;
      nghttp2_submit_response(h2, stream, headers, std::size(headers), &body);
    }
    if (reply.goaway) {
      // Queued after the response to this stream. The number tells the client which streams were
      // handled; it may send those above it again elsewhere.
      nghttp2_submit_goaway(h2, NGHTTP2_FLAG_NONE,
                            reply.goaway_last < 0 ? stream : reply.goaway_last, NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    // Once set it stays set, even if a later request in the same read asks for no closing.
    st.close = st.close || reply.close;
    return 0;
  }

  // Called by nghttp2 whenever it can send more of a reply, with length as the most it takes now.
  // The offset carries over between calls, so a body of 200000 bytes leaves in parts. An empty
  // body ends at the first call: n is 0 and the offset already equals the size.
  static ssize_t ReadReply(nghttp2_session* /*h2*/, int32_t stream, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* /*source*/, void* user) {
    auto& st = *static_cast<Session*>(user);
    const std::string& body = st.bodies[stream];
    size_t& off = st.offsets[stream];
    const size_t n = std::min(length, body.size() - off);
    std::copy_n(body.data() + off, n, buf);
    off += n;
    if (off == body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  Handler handler_;
  // Mutable so that the waiting methods, which are const, can lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t requests_ = 0;
  size_t resets_ = 0;
};

class DoHHttp2Test : public DoHScriptedTest {
 protected:
  // Hides the base fixture's MustDoH, which takes an HttpsServer; the client is set up in the same
  // way.
  ClientPtr MustDoH(const H2Server& server) {
    Result<ClientPtr> c = Make("doh", Sprintf("https://dns.test:%d/dns-query", server.port()),
                               {"127.0.0.1"}, &certs_->ca_pem);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.value_or(nullptr);
  }
};

H2Server::Reply Answer(const std::string& wire) {
  return H2Server::Reply{200, testutil::FakeUpstream::Answer(wire)};
}

// Statuses and bodies as over HTTP/1.1, on one connection that outlives the oversized replies.
TEST_F(DoHHttp2Test, StatusAndBodyHandlingKeepsTheConnection) {
  struct Case {
    std::string name;
    std::function<H2Server::Reply(const std::string&)> reply;
    std::string error;  // empty: answered
  };
  const std::vector<Case> cases = {
      {"503 without a body",
       [](const std::string&) {
         return H2Server::Reply{503, ""};
       },
       "DoH HTTP 503: 503 Service Unavailable"},
      {"far too big",
       [](const std::string&) {
         return H2Server::Reply{200, std::string(200000, 'z')};
       },
       "DoH yanıtı çok büyük (65536 bayt)"},
      {"65536 bytes",
       [](const std::string& w) {
         return H2Server::Reply{200, AnswerOfSize(w, 65536)};
       },
       "DoH yanıtı çok büyük (65536 bayt)"},
      {"65535 bytes",
       [](const std::string& w) {
         return H2Server::Reply{200, AnswerOfSize(w, 65535)};
       },
       ""},
      {"11 bytes",
       [](const std::string&) {
         return H2Server::Reply{200, std::string(11, '\0')};
       },
       "DoH yanıtı çok kısa (11 bayt)"},
  };
  std::atomic<size_t> next{0};
  // Picks the replies by order of arrival, so the table and the queries stay in step only with one
  // request per query.
  H2Server server(*certs_, [&](size_t, const std::string& w) {
    return cases[next.fetch_add(1) % cases.size()].reply(w);
  });
  ClientPtr c = MustDoH(server);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<dns::Message> a =
        ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA, 700));
    if (tc.error.empty()) {
      ASSERT_TRUE(a.has_value()) << a.error().Text();
      ASSERT_EQ(a->Answers().size(), 1u);
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Text(), tc.error);
    }
  }
  // Unlike a chunked HTTP/1.1 body that is too big, an oversized reply here costs its stream and
  // not the connection: all five queries share one.
  EXPECT_EQ(server.Connections(), 1u);
}

// Requests in flight next to one that is cancelled are answered on the same connection.
TEST_F(DoHHttp2Test, CancelledStreamLeavesItsNeighboursAnswered) {
  // The id of the query the server leaves unanswered. The other queries must use different ids.
  constexpr uint16_t kHeld = 1;
  H2Server server(*certs_, [](size_t, const std::string& w) {
    return IdOf(w) == kHeld ? H2Server::Reply{.hold = true} : Answer(w);
  });
  ClientPtr c = MustDoH(server);
  // A warm connection first, so that all of them share it.
  ExpectWwwAnswer(ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA, 2)));

  // The queries outlive the exchanges, which refer to them.
  const dns::Message held_query = Query("www.test.", dns::type::kA, kHeld);
  std::vector<dns::Message> queries;
  // The vector is filled completely before the exchanges below take references to its elements;
  // adding to it later could move them.
  for (uint16_t id = 10; id < 15; ++id) {
    queries.push_back(Query("www.test.", dns::type::kA, id));
  }
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto held = asio::co_spawn(io, c->Exchange(ctx, held_query), asio::use_future);
  std::vector<std::future<Result<dns::Message>>> others;
  for (const dns::Message& q : queries) {
    others.push_back(asio::co_spawn(io, c->Exchange(Context::Background(), q), asio::use_future));
  }
  std::thread runner([&io] { io.run(); });
  // Seven requests: the warming one, the held one and the five others. The cancellation then hits
  // a stream the server already has, with its neighbours sharing the connection.
  EXPECT_TRUE(server.WaitForRequests(7));
  cancel();
  Result<dns::Message> a = held.get();
  for (auto& f : others) {
    ExpectWwwAnswer(f.get());
  }
  // Joined before the fatal check below, which would leave the function; destroying a thread that
  // is still joinable ends the process.
  runner.join();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "DoH isteği (dns.test): context canceled");
  // The client must tell the server to drop the cancelled stream with RST_STREAM, not just stop
  // listening to it.
  EXPECT_TRUE(server.WaitForResets(1));
  ExpectWwwAnswer(ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA, 3)));
  EXPECT_EQ(server.Connections(), 1u);
}

// A connection the server ends is replaced, and a query it refused goes out again on the new one.
TEST_F(DoHHttp2Test, ConnectionTheServerEndsIsReplaced) {
  struct Case {
    std::string name;
    H2Server::Reply first;  // to the first connection's first request; the rest are answered
  };
  const std::vector<Case> cases = {
      {"GOAWAY after the answer", {.goaway = true}},
      {"closed after the answer", {.close = true}},
      {"GOAWAY refusing the request", {.hold = true, .goaway = true, .goaway_last = 0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<bool> first{true};
    H2Server server(*certs_, [&](size_t conn, const std::string& w) {
      // Only the very first request gets the special reply. If the client sends another on the
      // same connection, it is answered normally, and the connection count below shows that reuse.
      if (conn == 1 && first.exchange(false)) {
        H2Server::Reply r = tc.first;
        // Filled in for each case, but with hold set it is not sent.
        r.body = testutil::FakeUpstream::Answer(w);
        return r;
      }
      return Answer(w);
    });
    ClientPtr c = MustDoH(server);
    for (uint16_t id : {31, 32}) {
      Result<dns::Message> a =
          ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA, id));
      ExpectWwwAnswer(a);
      EXPECT_EQ(a->header.id, id);
    }
    // In the first two cases query 31 is answered on connection 1 and query 32 needs connection 2.
    // In the third, query 31 is refused, goes out again on connection 2 without the caller
    // noticing, and query 32 shares that connection.
    EXPECT_EQ(server.Connections(), 2u);
  }
}

}  // namespace
}  // namespace movra::upstream
