// The query pipeline wired as the service wires it (pool, cache, rules, query log) in front of a
// real unbound on free loopback ports, for load tests with dnsperf. Prints "PORT <n>" once it
// serves on 127.0.0.1, then runs until its standard input closes; each line read prints the
// heap allocations and queries so far ("ALLOCS <n> QUERIES <n>").
//   pipeline_server [--no-cache] [--threads N] [--readers N]   (readers: as many as threads)
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "alloc_count.h"
#include "dnsserver/server.h"
#include "testutil/unbound.h"

int main(int argc, char** argv) {
  using namespace movra;
  bool use_cache = true;
  int threads = 2;
  int readers = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-cache") == 0) {
      use_cache = false;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::stoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--readers") == 0 && i + 1 < argc) {
      readers = std::stoi(argv[++i]);
    }
  }
  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("movra-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir, ec);
  Result<std::unique_ptr<testutil::Unbound>> unbound = testutil::Unbound::Start(dir.string());
  if (!unbound) {
    std::cerr << unbound.error().Text() << "\n";
    return 1;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> pool_threads;
  for (int i = 0; i < threads; ++i) {
    pool_threads.emplace_back([&io] { io.run(); });
  }
  auto pool = std::make_shared<upstream::Pool>(upstream::PoolOptions{});
  if (!pool->SetServers({{"u", "unbound", "udp", (*unbound)->Address(), {}, true}})) {
    return 1;
  }
  std::shared_ptr<cache::Cache> cache;
  if (use_cache) {
    cache = std::make_shared<cache::Cache>(10000, std::chrono::seconds(0), std::chrono::hours(1),
                                           false, std::chrono::hours(12));
  }
  auto engine = router::Engine::New({{"r", "blocked.test", "block", "", "", 1, true}});
  auto server = std::make_unique<dnsserver::Server>(
      dnsserver::Options{.primary_addr = "127.0.0.1:0",
                         .pool = pool,
                         .cache = cache,
                         .router = std::shared_ptr<router::Engine>(std::move(*engine)),
                         .logs = std::make_shared<logstore::Store>(2000),
                         .executor = io.get_executor(),
                         .udp_readers = readers > 0 ? readers : threads});
  if (Status st = server->Start(Context::Background()); !st) {
    std::cerr << st.error().Text() << "\n";
    return 1;
  }
  std::cout << "PORT " << server->Runtime().effective_port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << "ALLOCS " << bench::AllocationCount() << " QUERIES "
              << server->GetMetrics().queries << std::endl;
  }
  server.reset();
  work.reset();
  for (std::thread& t : pool_threads) {
    t.join();
  }
  unbound->reset();
  std::filesystem::remove_all(dir, ec);
  return 0;
}
