// The DoH client's own work per query against a real unbound serving DNS over HTTPS (HTTP/2) on
// loopback: one query at a time, and 64 in flight on one connection. "allocs" counts every heap
// allocation of the process (nghttp2 and OpenSSL included) per query; unbound runs in a
// process of its own, so neither its time nor its allocations are counted.
//
// With --fixed=seq:N or --fixed=conc:N the program sends N queries once, outside the benchmark
// library, between callgrind's zero and dump requests:
//   valgrind --tool=callgrind --collect-atstart=no doh_bench --fixed=conc:5000
// (the TLS set-up and the warm-up are outside the measured part either way).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "dns/message.h"
#include "dns/types.h"
#include "testutil/test_certs.h"
#include "testutil/unbound.h"
#include "upstream/client.h"

// valgrind comes with the benchmark tools only; without it the markers do nothing.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

// Every allocation of the process goes through malloc, calloc or realloc (operator new included);
// glibc's own entry points do the work.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define MOVRA_COUNT_MALLOC 1
namespace {
std::atomic<uint64_t> g_mallocs{0};
}  // namespace
extern "C" {
void* __libc_malloc(size_t n);            // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(size_t n, size_t m);  // NOLINT(bugprone-reserved-identifier)
void* __libc_realloc(void* p, size_t n);  // NOLINT(bugprone-reserved-identifier)
void* malloc(size_t n) {  // NOLINT(readability-inconsistent-declaration-parameter-name)
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace movra {
namespace {

namespace asio = boost::asio;

uint64_t Mallocs() {
#ifdef MOVRA_COUNT_MALLOC
  return g_mallocs.load(std::memory_order_relaxed);
#else
  return 0;
#endif
}

// User and system time of this process (all its threads, not unbound's).
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void Require(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "doh_bench: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

// A fresh folder under the system's temporary folder, removed with the object.
struct ScratchDir {
  ScratchDir() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() /
          ("movra-doh-bench-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directory(dir);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path() const { return dir.string(); }
  std::filesystem::path dir;
};

// The unbound, its certificates and one client for the whole program.
struct Env {
  static Env& Get() {
    static Env env;
    return env;
  }
  Env() {
    Require(testutil::CanMakeTestCertificates(), "the openssl command does not run here");
    Require(testutil::Unbound::Available(), "unbound does not run here");
    Result<testutil::TestCertificates> c = testutil::MakeTestCertificates(dir.path());
    Require(c.has_value(), c ? "" : c.error().Text());
    certs = std::move(*c);
    Result<std::unique_ptr<testutil::Unbound>> u = testutil::Unbound::StartWith(
        dir.path(), testutil::UnboundOptions{{}, certs.cert_file, certs.key_file, false});
    Require(u.has_value(), u ? "" : u.error().Text());
    unbound = std::move(*u);
    // By host name through a bootstrap address, like most configured servers; with
    // MOVRA_DOH_BENCH_BY_ADDRESS set, by the address itself.
    const bool by_address =
        std::getenv("MOVRA_DOH_BENCH_BY_ADDRESS") != nullptr;  // NOLINT(concurrency-mt-unsafe)
    config::ServerConfig s{
        "id",
        "Bench",
        "doh",
        Sprintf("https://%s:%d/dns-query", by_address ? "127.0.0.1" : "dns.test",
                unbound->https_port()),
        by_address ? std::vector<std::string>{} : std::vector<std::string>{"127.0.0.1"},
        true};
    auto roots =
        std::make_shared<const upstream::TrustedRoots>(upstream::TrustedRoots{certs.ca_pem});
    Result<upstream::ClientPtr> cl = upstream::NewClientWithOptions(roots, s);
    Require(cl.has_value(), cl ? "" : cl.error().Text());
    client = std::move(*cl);
    Require(query.SetQuestion("www.test.", dns::type::kA).has_value(), "query");
    query.header.id = 4242;
  }

  ScratchDir dir;
  testutil::TestCertificates certs;
  std::unique_ptr<testutil::Unbound> unbound;
  upstream::ClientPtr client;
  dns::Message query;
  // Cancellable, like the pool's: every exchange registers with it.
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());
};

// count queries, at most `flight` of them at once, each lane sending its share one after another.
void Send(Env& env, int count, int flight) {
  asio::io_context io(1);
  int failed = 0;
  for (int lane = 0; lane < flight; ++lane) {
    const int share = count / flight + (lane < count % flight ? 1 : 0);
    asio::co_spawn(
        io,
        [&env, &failed, share]() -> asio::awaitable<void> {
          for (int i = 0; i < share; ++i) {
            Result<dns::Message> a = co_await env.client->Exchange(env.ctx.first, env.query);
            if (!a || a->Answers().size() != 1) {
              ++failed;
            }
          }
        },
        asio::detached);
  }
  io.run();
  Require(failed == 0, "some queries failed");
}

void Run(benchmark::State& state, int flight) {
  Env& env = Env::Get();
  Send(env, flight * 4, flight);  // a warm connection
  const uint64_t start = Mallocs();
  int64_t queries = 0;
  while (state.KeepRunning()) {
    Send(env, flight * 16, flight);
    queries += static_cast<int64_t>(flight) * 16;
  }
  state.SetItemsProcessed(queries);
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(Mallocs() - start) /
                                                static_cast<double>(std::max<int64_t>(queries, 1)));
}

void BM_DoHSequential(benchmark::State& state) { Run(state, 1); }
BENCHMARK(BM_DoHSequential)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DoHConcurrent64(benchmark::State& state) { Run(state, 64); }
BENCHMARK(BM_DoHConcurrent64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --fixed=seq:N or --fixed=conc:N; 0 when absent, -1 when malformed.
int Fixed(int argc, char** argv, int* flight) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (!a.starts_with("--fixed=")) {
      continue;
    }
    a.remove_prefix(8);
    const size_t colon = a.find(':');
    if (colon == std::string_view::npos) {
      return -1;
    }
    *flight = a.substr(0, colon) == "seq" ? 1 : 64;
    int n = 0;
    const std::string_view digits = a.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && end == digits.data() + digits.size() ? n : -1;
  }
  return 0;
}

}  // namespace
}  // namespace movra

int main(int argc, char** argv) {
  int flight = 1;
  const int fixed = movra::Fixed(argc, argv, &flight);
  if (fixed != 0) {
    movra::Require(fixed > 0, "--fixed=seq:N or --fixed=conc:N");
    movra::Env& env = movra::Env::Get();
    movra::Send(env, flight * 4, flight);
    const uint64_t start = movra::Mallocs();
    const double cpu_start = movra::CpuSeconds();
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    movra::Send(env, fixed, flight);
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("measured");
    const double cpu = movra::CpuSeconds() - cpu_start;
    std::printf("%d queries, %d in flight: %.1f allocations and %.1f µs of CPU per query\n", fixed,
                flight, static_cast<double>(movra::Mallocs() - start) / fixed, cpu * 1e6 / fixed);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
