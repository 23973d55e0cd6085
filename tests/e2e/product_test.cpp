// The whole product as a user runs it: the real executable with a real unbound upstream, the
// control panel driven with curl and queries asked with dig.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "platform/process.h"
#include "subprocess.h"
#include "testutil/temp_dir.h"
#include "testutil/test_certs.h"
#include "testutil/unbound.h"

namespace movra::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kExe = MOVRADNS_EXE;

struct Output {
  bool ok = false;
  std::string text;
};

// Failure is folded into the same struct: when the run reports an error, text holds the error
// message instead of standard output, so a caller can print text in either case and look at ok to
// tell them apart.
Output Command(const std::string& program, const std::vector<std::string>& args) {
  auto out = platform::RunProcess(Context::Background(), program, args);
  if (!out) {
    return {false, out.error().Text()};
  }
  return {true, out->stdout_data};
}

// Each test gets a fresh folder, its own unbound and three ports. A test starts the executable
// with Args, waits with WaitReady, and must fetch Token before it can call Api, since each run's
// page supplies the token that the API calls send.
class ProductTest : public testutil::TempDirTest {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests may use
  // upstream_ without checking it. The ports are probed last and are not held, as the executable
  // has to bind them itself.
  void SetUp() override {
    TempDirTest::SetUp();
    if (!testutil::Unbound::Available()) {
      GTEST_SKIP() << "unbound is not installed";
    }
    std::filesystem::create_directory(In("unbound"));
    auto u = testutil::Unbound::Start(In("unbound"));
    ASSERT_TRUE(u) << u.error().Text();
    upstream_ = std::move(*u);
    dns_port_ = FreePort();
    fallback_port_ = FreePort();
    api_port_ = FreePort();
  }

  // The order matters to one caller: index 2 is the data folder, which the encrypted test
  // overwrites for each round. Put new flags after it.
  std::vector<std::string> Args(int run_seconds) const {
    return {"--no-tray",
            "--data-dir",
            In("data"),
            "--listen",
            "127.0.0.1:" + std::to_string(dns_port_),
            "--fallback-listen",
            "127.0.0.1:" + std::to_string(fallback_port_),
            "--api-port",
            std::to_string(api_port_),
            "--run-seconds",
            std::to_string(run_seconds)};
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(api_port_); }

  // Waits until the control panel answers its health route.
  bool WaitReady() const {
    // 600 rounds with a pause of 50 ms give at least 30 seconds, and the time curl takes comes on
    // top. With -f an HTTP error prints no body, so a panel that is only half up counts as not
    // ready.
    for (int i = 0; i < 600; ++i) {
      if (Command("curl", {"-sf", Base() + "/api/health"}).text.find("\"ok\"") !=
          std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The token the page carries.
  std::string Token() const {
    // The match results point into the page text, so it is kept in a named variable until the
    // group has been copied out. A page without the tag gives an empty string, which the callers
    // catch by checking for 64 characters.
    const std::string page = Command("curl", {"-sf", Base() + "/"}).text;
    std::smatch m;
    const std::regex meta(R"re(<meta name="movra-token" content="([0-9a-f]{64})")re");
    return std::regex_search(page, m, meta) ? m[1].str() : "";
  }
  // Without curl's -f, an error reply still arrives as text. That lets a failed expectation print
  // what the server said, but it also means that ok alone does not prove the call succeeded.
  Output Api(const std::string& method, const std::string& route, const std::string& token,
             const std::string& body) const {
    return Command("curl", {"-s", "-X", method, "-H", "X-Movra-Token: " + token, "-H",
                            "Content-Type: application/json", "--data", body, Base() + route});
  }
  std::string DigShort(const std::string& name) const {
    return Command("dig", {"@127.0.0.1", "-p", std::to_string(dns_port_), "+short", "+tries=1",
                           "+time=5", "+nocookie", name, "A"})
        .text;
  }

  // As a member it outlives the Process objects local to a test, so the executable has ended
  // before its upstream goes away.
  std::unique_ptr<testutil::Unbound> upstream_;
  uint16_t dns_port_ = 0;
  uint16_t fallback_port_ = 0;
  uint16_t api_port_ = 0;
  const std::map<std::string, std::optional<std::string>> env_ = {{"MOVRADNS_NO_DIALOG", "1"}};
};

TEST_F(ProductTest, ServesQueriesThroughAServerAddedOverTheApi) {
  // If an assertion below returns early, the destructor kills and reaps the child, so no run leaks
  // into the next test.
  Process p(kExe, Args(20), env_);
  ASSERT_TRUE(WaitReady());
  const std::string token = Token();
  ASSERT_EQ(token.size(), 64U);

  // Without an upstream the query fails; with one added over the API it is answered.
  EXPECT_EQ(DigShort("www.test."), "");
  const Output added =
      Api("POST", "/api/servers", token,
          R"({"name":"Yerel","protocol":"udp","address":")" + upstream_->Address() + R"("})");
  ASSERT_TRUE(added.ok) << added.text;
  EXPECT_NE(added.text.find("\"ok\":true"), std::string::npos) << added.text;
  EXPECT_EQ(DigShort("www.test."), "192.0.2.1\n");

  // Read before SIGTERM is sent: the new server has to be on disk while the program still runs,
  // not just after an orderly stop.
  std::ifstream cfg(In("data/movradns.config.json"));
  std::stringstream saved;
  saved << cfg.rdbuf();
  EXPECT_NE(saved.str().find(upstream_->Address()), std::string::npos) << saved.str();

  // A process that died from the signal itself would leave the code at -1, so 0 shows that the
  // program handled SIGTERM and returned normally.
  p.Signal(SIGTERM);
  const Exit e = p.Wait(60s);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_NE(
      e.out.find("MovraDNS 1.0.0 çalışıyor. Kontrol paneli: " + Base() + "\nÇıkmak için Ctrl+C.\n"),
      std::string::npos)
      << e.out;
  // Nothing was redirected, so nothing was put back.
  EXPECT_FALSE(std::filesystem::exists(In("data/movradns.state.json")));
}

// Encrypted upstreams through the real executable: a server named by host name, reached only
// through its bootstrap address, its certificate checked against the system's trusted roots
// (the test authority here, through OpenSSL's SSL_CERT_FILE).
TEST_F(ProductTest, ServesQueriesOverEncryptedUpstreams) {
  if (!testutil::CanMakeTestCertificates()) {
    GTEST_SKIP() << "openssl is not installed";
  }
  std::filesystem::create_directory(In("certs"));
  Result<testutil::TestCertificates> certs = testutil::MakeTestCertificates(In("certs"));
  ASSERT_TRUE(certs) << certs.error().Text();
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the executable opens it.
  std::ofstream(In("certs/roots.pem")) << certs->ca_pem;
  std::filesystem::create_directory(In("tls-unbound"));
  auto tls = testutil::Unbound::StartWith(
      In("tls-unbound"), testutil::UnboundOptions{{}, certs->cert_file, certs->key_file, true});
  ASSERT_TRUE(tls) << tls.error().Text();
  auto env = env_;
  env["SSL_CERT_FILE"] = In("certs/roots.pem");

  const struct {
    std::string protocol;
    std::string address;
    std::string counter;  // unbound's count of queries over that transport
  } cases[] = {
      {"doh", "https://dns.test:" + std::to_string((*tls)->https_port()) + "/dns-query",
       "num.query.https"},
      {"dot", "dns.test:" + std::to_string((*tls)->tls_port()), "num.query.tls"},
  };
  // Both rounds use the same ports, which works because Wait at the end of a round returns only
  // after that process is gone.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.protocol);
    std::vector<std::string> args = Args(30);
    // A folder for each protocol keeps the server saved by the DoH round out of the DoT round,
    // where it could answer the query instead.
    args[2] = In("data-" + tc.protocol);
    Process p(kExe, args, env);
    ASSERT_TRUE(WaitReady());
    const std::string token = Token();
    const Output added =
        Api("POST", "/api/servers", token,
            R"({"name":"Şifreli","protocol":")" + tc.protocol + R"(","address":")" + tc.address +
                R"(","bootstrap":["127.0.0.1"]})");
    ASSERT_TRUE(added.ok) << added.text;
    EXPECT_NE(added.text.find("\"ok\":true"), std::string::npos) << added.text;
    // The counters are read on both sides of the query because the right answer alone would not
    // show which transport carried it. At least one more is required rather than exactly one, so
    // further queries by the program do no harm.
    const auto before = (*tls)->Stats();
    ASSERT_TRUE(before) << before.error().Text();
    EXPECT_EQ(DigShort("www.test."), "192.0.2.1\n");
    const auto after = (*tls)->Stats();
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_GE(after->at(tc.counter) - before->at(tc.counter), 1.0);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(60s).code, 0);
  }
}

TEST_F(ProductTest, StartFailuresEndWithOne) {
  // The address is not loopback, so the program must refuse it and end by itself. Had it kept
  // running, the 60 s limit would kill it and the code would be -1, not 1.
  const Exit e = RunProcess(kExe, {"--no-tray", "--data-dir", In("data"), "--listen", "0.0.0.0:53"},
                            env_, 60s);
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.err.find("MovraDNS: MovraDNS başlatılamadı: ağ ayarları geçersiz: dinleme adresi: "
                       "yalnızca loopback adresine bağlanabilir (127.0.0.1 veya [::1])"),
            std::string::npos)
      << e.err;
}

}  // namespace
}  // namespace movra::e2e
