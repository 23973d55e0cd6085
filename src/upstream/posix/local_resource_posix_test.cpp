// Exchanges that fail because this process has no descriptor left, over every transport: the
// query fails, and the upstream's health is left as it was. POSIX only: the descriptors are
// used up with dup(), under a soft limit lowered for the test when it is very high.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <vector>

#include "base/format.h"
#include "testutil/log_lines.h"
#include "upstream/pool.h"
#include "upstream/test_run.h"
#include "upstream/tls_test_env.h"

namespace movra::upstream {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Takes every free descriptor of the process until it goes.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) == 0 && saved_.rlim_cur > kMostTaken) {
      rlimit lowered = saved_;
      lowered.rlim_cur = kMostTaken;
      lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) {
      return;
    }
    fds_.push_back(base);
    for (;;) {
      const int fd = fcntl(base, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~DescriptorsTaken() {
    for (const int fd : fds_) {
      close(fd);
    }
    if (lowered_) {
      setrlimit(RLIMIT_NOFILE, &saved_);
    }
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
  bool exhausted() const { return exhausted_; }

 private:
  static constexpr rlim_t kMostTaken = 65536;
  rlimit saved_{};
  bool lowered_ = false;
  bool exhausted_ = false;
  std::vector<int> fds_;
};

// UBSan's vptr check probes memory through a pipe of its own, so with no descriptor left it
// reports every virtual call as bad: these run in the optimised build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "the sanitizers need descriptors of their own"
#else
#define SKIP_WHEN_SANITIZED() (void)0
#endif

class LocalResourceTest : public testing::TlsUnboundTest {};

TEST_F(LocalResourceTest, NoDescriptorLeftFailsTheQueryButNotTheUpstream) {
  SKIP_WHEN_SANITIZED();
  struct Case {
    std::string protocol;
    std::string address;
  };
  const Case cases[] = {
      {"udp", unbound_->Address()},
      {"dot", Sprintf("127.0.0.1:%d", unbound_->tls_port())},
      {"doh", Sprintf("https://127.0.0.1:%d/dns-query", unbound_->https_port())},
  };
  const auto roots = std::make_shared<const TrustedRoots>(TrustedRoots{certs_->ca_pem});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto lines = std::make_shared<testutil::LogLines>();
    // One failure would be enough to mark the server down.
    Pool pool(PoolOptions{
        .query_timeout = 10s,
        .failure_threshold = 1,
        .factory =
            [&roots](const config::ServerConfig& s) { return NewClientWithOptions(roots, s); },
        .logger = testutil::LoggerTo(lines)});
    ASSERT_TRUE(pool.SetServers({{"s", "yerel", c.protocol, c.address, {}, true}}));
    const dns::Message q = testing::Query("www.test.", dns::type::kA);
    // The I/O context has its own descriptors before the others are taken.
    asio::io_context io;
    asio::ip::udp::socket ready(io);
    Result<QueryAnswer> r = Fail("not run");
    {
      DescriptorsTaken taken;
      ASSERT_TRUE(taken.exhausted());
      r = testing::RunOn(io, pool.Query(Context::Background(), &q));
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrLocalResource())) << r.error().Text();
    EXPECT_THAT(r.error().Text(), HasSubstr("Too many open files"));
    const ServerStatus st = pool.Snapshot().at(0).status;
    EXPECT_EQ(st, ServerStatus{}) << st.health << ": " << st.last_error;  // nothing counted
    EXPECT_TRUE(lines->Get().empty());

    r = testing::RunOn(io, pool.Query(Context::Background(), &q));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(pool.Snapshot().at(0).status.successes, 1u);
  }
}

TEST_F(LocalResourceTest, HealthCheckWithoutADescriptorLeavesTheUpstreamAlone) {
  SKIP_WHEN_SANITIZED();
  auto lines = std::make_shared<testutil::LogLines>();
  Pool pool(PoolOptions{.failure_threshold = 1, .logger = testutil::LoggerTo(lines)});
  ASSERT_TRUE(pool.SetServers({{"s", "yerel", "udp", unbound_->Address(), {}, true}}));
  {
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.exhausted());
    // Its own I/O context and the probe's socket find no descriptor.
    EXPECT_NO_THROW((void)pool.CheckAll(Context::Background()));
  }
  EXPECT_EQ(pool.Snapshot().at(0).status, ServerStatus{});
  EXPECT_TRUE(lines->Get().empty());

  // With descriptors again, the same check does record its probe.
  ASSERT_TRUE(pool.CheckAll(Context::Background()));
  EXPECT_NE(pool.Snapshot().at(0).status, ServerStatus{});
}

}  // namespace
}  // namespace movra::upstream
