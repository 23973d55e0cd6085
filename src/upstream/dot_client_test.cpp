/*
 * Tests the DoT client built through Make, in two groups. The DoTUnboundTest cases query a running
 * unbound over TLS and check answers, certificate failures and the order of targets. The
 * DoTClientTest cases need no unbound: they use a server that never finishes a handshake, a
 * context that has already ended, or construction alone. Many of them compare error texts, so the
 * wrapping done by the client's layers is part of what is tested.
 */
#include "upstream/dot_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "testutil/tcp_peers.h"
#include "upstream/plumbing.h"
#include "upstream/tls_test_env.h"

namespace movra::upstream {
namespace {

using testing::ExchangeOnce;
using testing::ExpectWwwAnswer;
using ::testing::HasSubstr;
using testing::Make;
using testing::Query;
using ::testing::StartsWith;

class DoTUnboundTest : public testing::TlsUnboundTest {
 protected:
  std::string Port() const { return std::to_string(unbound_->tls_port()); }
  // Builds a client that trusts the test authority. It uses EXPECT because a fatal assertion
  // cannot be used in a function that returns a value; a failed build is recorded and gives
  // nullptr.
  ClientPtr MustDoT(std::string address, std::vector<std::string> bootstrap = {}) {
    Result<ClientPtr> c = Make("dot", std::move(address), std::move(bootstrap), &certs_->ca_pem);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.value_or(nullptr);
  }
};

TEST_F(DoTUnboundTest, AnswersByHostNameThroughBootstrapAndByAddress) {
  // The first two reach a host name through an IPv4 and an IPv6 bootstrap address; the last two
  // are address literals, which need no bootstrap.
  const std::vector<std::pair<std::string, std::vector<std::string>>> servers = {
      {"dns.test:" + Port(), {"127.0.0.1"}},
      {"dns.test:" + Port(), {"::1"}},
      {"127.0.0.1:" + Port(), {}},  // the certificate's IP address entry is checked
      {"[::1]:" + Port(), {}},
  };
  // The counter may already stand above zero, so only its growth is compared.
  const double before = Stat("num.query.tls");
  for (const auto& [address, bootstrap] : servers) {
    SCOPED_TRACE(address);
    ClientPtr c = MustDoT(address, bootstrap);
    ASSERT_NE(c, nullptr);
    Result<dns::Message> a =
        ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA, 4242));
    ExpectWwwAnswer(a);
    // The caller's own id has to come back with the answer.
    EXPECT_EQ(a->header.id, 4242);
  }
  // Four servers, one query each: the counter must grow by exactly 4, which also shows that the
  // queries arrived over TLS.
  EXPECT_EQ(Stat("num.query.tls") - before, static_cast<double>(servers.size()));
}

TEST_F(DoTUnboundTest, LargeAnswerArrivesWhole) {
  ClientPtr c = MustDoT("127.0.0.1:" + Port());
  Result<dns::Message> a =
      ExchangeOnce(*c, Context::Background(), Query("big.test.", dns::type::kTXT));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  // All 8 records must be present, so an answer cut short fails here.
  EXPECT_EQ(a->Answers().size(), 8u);
}

TEST_F(DoTUnboundTest, CertificateThatDoesNotMatchFailsTheHandshake) {
  struct Case {
    std::string name;
    std::string address;
    std::vector<std::string> bootstrap;
    const std::string* roots;
    std::string reason;
  };
  const std::string port = Port();
  // The first two cases fail because no trusted authority issued the certificate. The third trusts
  // the right authority, so only the name is left to fail.
  const std::vector<Case> cases = {
      {"another authority",
       "dns.test:" + port,
       {"127.0.0.1"},
       &certs_->other_ca_pem,
       "unable to get local issuer certificate"},
      {"system roots",
       "dns.test:" + port,
       {"127.0.0.1"},
       nullptr,
       "unable to get local issuer certificate"},
      {"another host name",
       "other.test:" + port,
       {"127.0.0.1"},
       &certs_->ca_pem,
       "hostname mismatch"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<ClientPtr> c = Make("dot", tc.address, tc.bootstrap, tc.roots);
    // Construction succeeds in every case: the mismatch can show only once the server presents its
    // certificate.
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    Result<dns::Message> a =
        ExchangeOnce(**c, Context::Background(), Query("www.test.", dns::type::kA));
    ASSERT_FALSE(a.has_value());
    // The part before the first colon, "dns.test" or "other.test". This works because no address
    // in the table is an IPv6 literal.
    const std::string host = tc.address.substr(0, tc.address.find(':'));
    // The whole text is compared: Exchange adds the host, exchangeOne the stage and target, and
    // HandshakeError the certificate check's reason.
    EXPECT_EQ(a.error().Text(),
              Sprintf("DoT (%s): TLS el sıkışması (127.0.0.1:%s): certificate verify failed: %s",
                      host, port, tc.reason));
  }
}

TEST_F(DoTUnboundTest, TargetsAreTriedInOrder) {
  // Nothing listens on 127.0.0.2: the first target fails, the second answers.
  ClientPtr c = MustDoT("dns.test:" + Port(), {"127.0.0.2", "::1"});
  ExpectWwwAnswer(ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA)));

  // Both unusable: the last target's error, under the host.
  c = MustDoT("dns.test:" + Port(), {"127.0.0.2", "127.0.0.3"});
  Result<dns::Message> a =
      ExchangeOnce(*c, Context::Background(), Query("www.test.", dns::type::kA));
  ASSERT_FALSE(a.has_value());
  // Only the start is compared, since the rest is the system's own text for the failed connection.
  EXPECT_THAT(a.error().Text(),
              StartsWith(Sprintf("DoT (dns.test): TCP bağlantısı (127.0.0.3:%s): ", Port())));
}

// Without unbound: peers that never finish a handshake, and construction.

TEST(DoTClientTest, HandshakeThatCannotFinishFailsAtTheDeadline) {
  testutil::SilentServer silent;
  // Null roots will do, because no certificate ever arrives to be checked.
  Result<ClientPtr> c = Make("dot", "127.0.0.1:" + std::to_string(silent.port()), {}, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // Long enough that the handshake has begun before it passes, even on a loaded machine.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  Result<dns::Message> a = ExchangeOnce(**c, ctx, Query("www.test.", dns::type::kA));
  cancel();
  ASSERT_FALSE(a.has_value());
  // The aborted handshake has to be reported as a time-out and not as the socket's "operation
  // aborted" text.
  EXPECT_EQ(
      a.error().Text(),
      Sprintf("DoT (127.0.0.1): TLS el sıkışması (127.0.0.1:%d): i/o timeout", silent.port()));
  // The cause must still be recognisable through both layers of wrapping.
  EXPECT_TRUE(a.error().Is(ErrTimeout()));
  // The server's thread counts the connection when it accepts it, before the bytes it reads.
  EXPECT_TRUE(silent.WaitForBytes(1, std::chrono::seconds(30)));
  EXPECT_EQ(silent.Connections(), 1u);
}

TEST(DoTClientTest, CancellationEndsAHandshakeAtOnce) {
  testutil::SilentServer silent;
  Result<ClientPtr> c = Make("dot", "127.0.0.1:" + std::to_string(silent.port()), {}, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread keeps its own copy of the cancel function and calls it while the main thread is
  // blocked in ExchangeOnce.
  std::thread canceller([&silent, c = cancel] {
    // The client's first handshake message has arrived: the handshake is under way.
    EXPECT_TRUE(silent.WaitForBytes(1, std::chrono::seconds(30)));
    c();
  });
  Result<dns::Message> a = ExchangeOnce(**c, ctx, Query("www.test.", dns::type::kA));
  // Joined before the first fatal assertion, which would return from the test and destroy a thread
  // that is still joinable, ending the process.
  canceller.join();
  ASSERT_FALSE(a.has_value());
  // Not the fall-back deadline, which would end it with a time-out.
  EXPECT_TRUE(a.error().Is(ErrCanceled())) << a.error().Text();
  // The stage shows that the cancellation struck during the handshake and not before the
  // connection.
  EXPECT_THAT(a.error().Text(), HasSubstr("TLS el sıkışması"));
}

TEST(DoTClientTest, EndedContextIsReturnedUnwrapped) {
  // Nothing needs to listen on port 1, since the context is checked before the first target is
  // tried.
  Result<ClientPtr> c = Make("dot", "127.0.0.1:1", {}, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<dns::Message> a = ExchangeOnce(**c, ctx, Query("www.test.", dns::type::kA));
  ASSERT_FALSE(a.has_value());
  // Equality, not Is: any added prefix would make this fail.
  EXPECT_EQ(a.error(), ErrCanceled());
}

TEST(DoTClientTest, Construction) {
  const std::string no_pem = "not a certificate";
  struct Case {
    std::string address;
    std::vector<std::string> bootstrap;
    const std::string* roots;
    std::string error;  // empty: built
  };
  // A host name without a bootstrap address, a bootstrap entry that is no IP address, and roots
  // without a certificate are refused. The last two are accepted: a bootstrap address may stand in
  // brackets, and an address literal needs no bootstrap.
  const std::vector<Case> cases = {
      {"dns.test", {}, nullptr, R"(DoT "Test": "dns.test" için bootstrap IP gerekli)"},
      {"dns.test", {"dns.example"}, nullptr, R"(DoT "Test": geçersiz bootstrap IP: "dns.example")"},
      {"127.0.0.1",
       {},
       &no_pem,
       R"(DoT "Test": güvenilen kök sertifikalar yüklenemedi: PEM sertifikası bulunamadı)"},
      {"dns.test", {"127.0.0.1", "[::1]"}, nullptr, ""},
      {"[2001:db8::1]:8853", {}, nullptr, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    Result<ClientPtr> c = Make("dot", tc.address, tc.bootstrap, tc.roots);
    if (tc.error.empty()) {
      EXPECT_TRUE(c.has_value()) << c.error().Text();
    } else {
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().Text(), tc.error);
    }
  }
}

TEST(DoTClientTest, DefaultPortIs853) {
  // Whatever answers on 127.0.0.1:853 (normally nothing), the target names the port.
  Result<ClientPtr> c = Make("dot", "127.0.0.1", {}, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // Bounds the test if something accepts the connection on that port but never answers.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  Result<dns::Message> a = ExchangeOnce(**c, ctx, Query("www.test.", dns::type::kA));
  cancel();
  ASSERT_FALSE(a.has_value());
  EXPECT_THAT(a.error().Text(), HasSubstr("(127.0.0.1:853)"));
}

}  // namespace
}  // namespace movra::upstream
