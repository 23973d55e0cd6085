// Windows: with the system's trust, server certificates are judged by the Windows chain engine.
// The test authority is added to the user's ROOT store for the test program's run, and a
// TLS server on loopback presents certificates made here with OpenSSL.
#include <windows.h>
// After windows.h.
#include <wincrypt.h>
// After wincrypt.h, whose X509_NAME macro OpenSSL's headers take back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "upstream/tls_test_env.h"

namespace movra::upstream {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using ::testing::HasSubstr;
using testing::Make;
using ::testing::StartsWith;

// A key pair and its certificate, as PEM.
struct Issued {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string CertPEM() const {
    return ToPEM([this](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  }
  std::string KeyPEM() const {
    return ToPEM([this](BIO* b) {
      PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  std::string DER() const {
    unsigned char* p = nullptr;
    const int n = i2d_X509(cert.get(), &p);
    std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(p);
    return der;
  }
  template <typename F>
  static std::string ToPEM(F write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(b);
    return pem;
  }
};

constexpr long kWeek = 7 * 86400;

// How a certificate is made.
struct CertPlan {
  std::string cn;
  const Issued* issuer;  // null: signed with its own key
  std::string names;     // subjectAltName of a server certificate; empty for an authority
  long valid_until;      // seconds from now
};

Issued Issue(const CertPlan& plan) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  X509_set_version(c, 2);
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -2 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), plan.valid_until);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(plan.cn.c_str()), -1, -1, 0);
  const Issued* issuer = plan.issuer;
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(c, out.key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer->cert.get() : c, c, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> exts = {{NID_subject_key_identifier, "hash"}};
  if (issuer != nullptr) {
    exts.emplace_back(NID_authority_key_identifier, "keyid");
  }
  if (plan.names.empty()) {
    exts.insert(exts.end(), {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  } else {
    exts.insert(exts.end(), {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, plan.names}});
  }
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    EXPECT_NE(e, nullptr) << value;
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(c, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

// A DNS-over-TLS server on a loopback address presenting cert: it answers every query with the
// query itself marked as a response (no records), enough for the client to accept it.
class EchoTlsServer {
 public:
  // sent: the intermediates the server sends after its certificate.
  explicit EchoTlsServer(const Issued& cert, const char* address = "127.0.0.1",
                         const Issued* sent = nullptr)
      : tls_(ssl::context::tls_server) {
    const std::string chain = cert.CertPEM() + (sent != nullptr ? sent->CertPEM() : "");
    tls_.use_certificate_chain(asio::buffer(chain));
    tls_.use_private_key(asio::buffer(cert.KeyPEM()), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address(address), 0});
    acceptor_.listen();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoTlsServer() {
    io_.stop();
    thread_.join();
  }
  EchoTlsServer(const EchoTlsServer&) = delete;
  EchoTlsServer& operator=(const EchoTlsServer&) = delete;
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket s) {
    ssl::stream<tcp::socket> stream(std::move(s), tls_);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    while (!ec) {
      std::array<uint8_t, 2> len{};
      co_await asio::async_read(stream, asio::buffer(len),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
      std::vector<uint8_t> msg((len[0] << 8) | len[1]);
      co_await asio::async_read(stream, asio::buffer(msg),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec || msg.size() < 12) {
        break;
      }
      msg[2] |= 0x80;  // QR
      std::array<asio::const_buffer, 2> out{asio::buffer(len), asio::buffer(msg)};
      co_await asio::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::io_context io_{1};
  ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// The test authority in the current user's ROOT store while the object lives. Each change is
// committed: the chain engine opens the store afresh.
class TrustedRoot {
 public:
  explicit TrustedRoot(const Issued& ca) : der_(ca.DER()) {
    Change([this](HCERTSTORE root) {
      return CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, Bytes(), Size(),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
    });
  }
  ~TrustedRoot() {
    Change([this](HCERTSTORE root) {
      PCCERT_CONTEXT ours = CertCreateCertificateContext(X509_ASN_ENCODING, Bytes(), Size());
      PCCERT_CONTEXT found =
          CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ours, nullptr);
      CertFreeCertificateContext(ours);
      return found != nullptr && CertDeleteCertificateFromStore(found) != FALSE;
    });
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

 private:
  const BYTE* Bytes() const { return reinterpret_cast<const BYTE*>(der_.data()); }
  DWORD Size() const { return static_cast<DWORD>(der_.size()); }
  template <typename F>
  void Change(F change) {
    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(change(root));
    EXPECT_TRUE(CertControlStore(root, 0, CERT_STORE_CTRL_COMMIT, nullptr));
    CertCloseStore(root, 0);
  }

  std::string der_;
};

// Certificates for the whole suite: our root, an intermediate it signed, server certificates
// for dns.test and 127.0.0.1, and a root Windows does not know.
class WindowsChainEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string names = "DNS:dns.test,IP:127.0.0.1";
    ca_ = new Issued(Issue({"MovraDNS Test Root", nullptr, "", kWeek}));
    intermediate_ = new Issued(Issue({"MovraDNS Test Intermediate", ca_, "", kWeek}));
    other_ca_ = new Issued(Issue({"MovraDNS Unknown Root", nullptr, "", kWeek}));
    leaf_ = new Issued(Issue({"dns.test", ca_, names, kWeek}));
    via_intermediate_ = new Issued(Issue({"dns.test", intermediate_, names, kWeek}));
    expired_ = new Issued(Issue({"dns.test", ca_, names, -86400}));
    stranger_ = new Issued(Issue({"dns.test", other_ca_, names, kWeek}));
  }
  static void TearDownTestSuite() {
    for (Issued* i :
         {stranger_, expired_, via_intermediate_, leaf_, other_ca_, intermediate_, ca_}) {
      delete i;
    }
  }

  static inline Issued* ca_ = nullptr;
  static inline Issued* intermediate_ = nullptr;
  static inline Issued* other_ca_ = nullptr;
  static inline Issued* leaf_ = nullptr;
  static inline Issued* via_intermediate_ = nullptr;
  static inline Issued* expired_ = nullptr;
  static inline Issued* stranger_ = nullptr;
};

TEST_F(WindowsChainEngineTest, DoTTrustsAServerWhoseRootWindowsTrustsAtTheTimeOfTheHandshake) {
  EchoTlsServer direct(*leaf_);
  EchoTlsServer chained(*via_intermediate_, "127.0.0.1", intermediate_);
  struct Case {
    std::string name;
    std::string host;
    const EchoTlsServer* server;
  };
  const std::vector<Case> cases = {
      {"by name", "dns.test", &direct},
      {"by address", "127.0.0.1", &direct},
      {"through the intermediate the server sent", "dns.test", &chained},
  };
  // The clients exist before Windows trusts the root, as when Windows fetches a root on its
  // first use: the verdict is the store's at the handshake.
  std::vector<ClientPtr> clients;
  for (const Case& tc : cases) {
    const bool ip = tc.host == "127.0.0.1";
    Result<ClientPtr> c =
        Make("dot", tc.host + ":" + tc.server->Port(),
             ip ? std::vector<std::string>{} : std::vector<std::string>{"127.0.0.1"}, nullptr);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    clients.push_back(std::move(*c));
  }
  TrustedRoot trusted(*ca_);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Result<dns::Message> a = testing::ExchangeOnce(*clients[i], Context::Background(),
                                                   testing::Query("www.test.", dns::type::kA));
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_TRUE(a->header.response);
  }
}

TEST_F(WindowsChainEngineTest, DoTAndDoHRefuseWhatWindowsDoesNotTrustInTheirUsualWords) {
  TrustedRoot trusted(*ca_);
  EchoTlsServer ours(*leaf_);
  EchoTlsServer theirs(*stranger_);
  EchoTlsServer stale(*expired_);
  EchoTlsServer incomplete(*via_intermediate_);  // without its intermediate
  EchoTlsServer elsewhere(*leaf_, "127.0.0.2");  // the certificate names 127.0.0.1
  struct Case {
    std::string name;
    std::string host;
    const EchoTlsServer* server;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an unknown authority", "dns.test", &theirs, "unable to get local issuer certificate"},
      {"another host name", "other.test", &ours, "hostname mismatch"},
      {"an expired certificate", "dns.test", &stale, "certificate has expired"},
      {"a missing intermediate", "dns.test", &incomplete, "unable to get local issuer certificate"},
      {"another address", "127.0.0.2", &elsewhere, "IP address mismatch"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string port = tc.server->Port();
    const bool ip = tc.host == "127.0.0.2";
    const std::vector<std::string> bootstrap =
        ip ? std::vector<std::string>{} : std::vector<std::string>{"127.0.0.1"};
    Result<ClientPtr> dot = Make("dot", tc.host + ":" + port, bootstrap, nullptr);
    ASSERT_TRUE(dot.has_value()) << dot.error().Text();
    Result<dns::Message> a = testing::ExchangeOnce(**dot, Context::Background(),
                                                   testing::Query("www.test.", dns::type::kA));
    ASSERT_FALSE(a.has_value());
    EXPECT_THAT(a.error().Text(), HasSubstr("certificate verify failed: " + tc.reason));

    Result<ClientPtr> doh =
        Make("doh", Sprintf("https://%s:%s/dns-query", tc.host, port), bootstrap, nullptr);
    ASSERT_TRUE(doh.has_value()) << doh.error().Text();
    a = testing::ExchangeOnce(**doh, Context::Background(),
                              testing::Query("www.test.", dns::type::kA));
    ASSERT_FALSE(a.has_value());
    EXPECT_THAT(a.error().Text(),
                StartsWith("DoH isteği (" + tc.host + "): SSL certificate problem: " + tc.reason));
  }
}

}  // namespace
}  // namespace movra::upstream
