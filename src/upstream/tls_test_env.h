// What the tests of the encrypted transports share: throwaway certificates made once per test
// program, a real unbound serving DNS over TLS and HTTPS with them, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "dns/message.h"
#include "dns/types.h"
#include "platform/path.h"
#include "testutil/test_certs.h"
#include "testutil/unbound.h"
#include "upstream/client.h"
#include "upstream/test_run.h"

namespace movra::upstream::testing {

inline dns::Message Query(std::string_view name, uint16_t type, uint16_t id = 0) {
  dns::Message q;
  EXPECT_TRUE(q.SetQuestion(name, type));
  q.header.id = id;
  return q;
}

inline Result<dns::Message> ExchangeOnce(Client& c, const Context& ctx, const dns::Message& q) {
  boost::asio::io_context io;
  return RunOn(io, c.Exchange(ctx, q));
}

inline Result<ClientPtr> Make(std::string protocol, std::string address,
                              std::vector<std::string> bootstrap, const std::string* roots_pem) {
  config::ServerConfig s{
      "id", "Test", std::move(protocol), std::move(address), std::move(bootstrap), true};
  std::shared_ptr<const TrustedRoots> roots;
  if (roots_pem != nullptr) {
    roots = std::make_shared<const TrustedRoots>(TrustedRoots{*roots_pem});
  }
  return NewClientWithOptions(roots, s);
}

// The answer to www.test A: 192.0.2.1.
inline void ExpectWwwAnswer(const Result<dns::Message>& a) {
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_EQ(a->Answers().size(), 1u);
  EXPECT_EQ(dns::ParseA(a->Rdata(a->Answers()[0])), (std::array<uint8_t, 4>{192, 0, 2, 1}));
}

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix) {
    std::error_code ec;
    std::random_device rd;
    path_ = path::FromFs(std::filesystem::temp_directory_path(ec) /
                         (std::string(prefix) + std::to_string(rd()) + std::to_string(rd())));
    std::filesystem::create_directory(path::ToFs(path_), ec);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path::ToFs(path_), ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Certificates for the whole test program, made on first use; null (with Why) where they
// cannot be made.
struct CertEnv {
  static const CertEnv& Get() {
    static const CertEnv env;
    return env;
  }
  CertEnv() {
    if (!testutil::CanMakeTestCertificates()) {
      why = "the openssl command does not run on this platform";
      return;
    }
    Result<testutil::TestCertificates> c = testutil::MakeTestCertificates(dir.path());
    if (!c) {
      why = c.error().Text();
      return;
    }
    certs = std::move(*c);
  }
  ScratchDir dir{"movra-certs-"};
  std::optional<testutil::TestCertificates> certs;
  std::string why;
};

// One unbound with DNS over TLS and HTTPS for a test suite, and the certificates.
class TlsUnboundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const CertEnv& env = CertEnv::Get();
    certs_ = env.certs ? &*env.certs : nullptr;
    if (certs_ == nullptr || !testutil::Unbound::Available()) {
      return;
    }
    dir_ = new ScratchDir("movra-unbound-");
    Result<std::unique_ptr<testutil::Unbound>> u = testutil::Unbound::StartWith(
        dir_->path(), testutil::UnboundOptions{{}, certs_->cert_file, certs_->key_file, true});
    if (!u) {
      start_error_ = u.error().Text();
      return;
    }
    unbound_ = std::move(*u).release();
  }
  static void TearDownTestSuite() {
    delete unbound_;
    unbound_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (certs_ == nullptr) {
      GTEST_SKIP() << "no test certificates: " << CertEnv::Get().why;
    }
    if (!testutil::Unbound::Available()) {
      GTEST_SKIP() << "unbound does not run on this platform";
    }
    ASSERT_NE(unbound_, nullptr) << start_error_;
  }

  // A counter of unbound's statistics ("num.query.tls").
  static double Stat(const std::string& name) {
    Result<std::map<std::string, double>> s = unbound_->Stats();
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    if (!s) {
      return -1;
    }
    auto it = s->find(name);
    return it == s->end() ? 0 : it->second;
  }

  static inline const testutil::TestCertificates* certs_ = nullptr;
  static inline testutil::Unbound* unbound_ = nullptr;
  static inline ScratchDir* dir_ = nullptr;
  static inline std::string start_error_;
};

}  // namespace movra::upstream::testing
