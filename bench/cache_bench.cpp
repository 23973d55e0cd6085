// Micro-benchmarks of the response cache and the query log on the query path: a cache hit
// (lookup, copy, TTL rewrite), storing an answer, building a key, and adding a log entry. The
// single-threaded runs also report heap allocations per operation ("allocs"); the threaded
// runs show what the cache's one lock costs when every worker hits it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "base/thread_scratch.h"
#include "cache/cache.h"
#include "dns/message.h"
#include "logstore/logstore.h"

namespace movra {
namespace {

using dns::Message;
using dns::Section;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cache_bench: %s\n", what);
    std::abort();
  }
}

void ReportAllocations(benchmark::State& state, uint64_t start) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(bench::AllocationCount() - start), benchmark::Counter::kAvgIterations);
}

// An upstream answer to www.example.com A through a CDN: a CNAME, four addresses, EDNS with DO.
Message TypicalAnswer() {
  Message m;
  m.header.id = 0x1234;
  m.header.response = true;
  m.header.recursion_desired = true;
  m.header.recursion_available = true;
  Require(m.AddQuestion("www.example.com", dns::type::kA).has_value(), "cannot add the question");
  auto target = dns::NameRdata("www.example.com.cdn.example.net");
  Require(target.has_value(), "cannot build the CNAME");
  Require(m.AddRecord(Section::kAnswer, "www.example.com", dns::type::kCNAME, dns::cls::kIN, 300,
                      *target)
              .has_value(),
          "cannot add the CNAME");
  for (uint8_t i = 0; i < 4; ++i) {
    Require(m.AddRecord(Section::kAnswer, "www.example.com.cdn.example.net", dns::type::kA,
                        dns::cls::kIN, 60, dns::ARdata({93, 184, 215, static_cast<uint8_t>(i)}))
                .has_value(),
            "cannot add an address");
  }
  m.SetEdns0(1232, true);
  return m;
}

std::string KeyOf(int i) {
  return cache::Key("www" + std::to_string(i) + ".example.com.", dns::type::kA, dns::cls::kIN, true,
                    "auto|f0");
}

// A cache as the service runs it (5000 entries, full), shared by every benchmark thread.
cache::Cache& FullCache() {
  static cache::Cache* c = [] {
    auto* made = new cache::Cache(5000, std::chrono::seconds(0), std::chrono::hours(1), true,
                                  std::chrono::hours(12));
    const Message answer = TypicalAnswer();
    for (int i = 0; i < 5000; ++i) {
      Require(made->Set(KeyOf(i), &answer, "Cloudflare", made->Generation()), "cannot store");
    }
    return made;
  }();
  return *c;
}

// Each thread hits its own key, or every thread the same one (a popular name).
void BM_GetHit(benchmark::State& state) {
  cache::Cache& c = FullCache();
  const bool same_key = state.range(0) != 0;
  const std::string key = KeyOf(same_key ? 7 : state.thread_index());
  Require(c.Get(key).state == cache::State::kFresh, "no hit");
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    cache::Lookup hit = c.Get(key);
    benchmark::DoNotOptimize(hit);
  }
  if (state.threads() == 1) {
    ReportAllocations(state, start);
  }
}
BENCHMARK(BM_GetHit)->ArgName("same_key")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

void BM_GetMiss(benchmark::State& state) {
  cache::Cache& c = FullCache();
  const std::string key = KeyOf(999999);
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    cache::Lookup miss = c.Get(key);
    benchmark::DoNotOptimize(miss);
  }
  ReportAllocations(state, start);
}
BENCHMARK(BM_GetMiss);

// Storing the answer to a query that missed: replacing an entry (the same key again) and
// adding one to a full cache, which evicts the least recently used.
void BM_Set(benchmark::State& state) {
  const ThreadScratch scratch;  // as on a network thread: the packing buffers are kept
  const bool new_keys = state.range(0) != 0;
  cache::Cache c(5000, std::chrono::seconds(0), std::chrono::hours(1), true,
                 std::chrono::hours(12));
  const Message answer = TypicalAnswer();
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) {
    keys.push_back(KeyOf(i));
  }
  for (int i = 0; i < 5000; ++i) {
    Require(c.Set(keys[i], &answer, "Cloudflare", 0), "cannot store");
  }
  size_t next = 0;
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    const std::string& key = new_keys ? keys[next++ % keys.size()] : keys[0];
    benchmark::DoNotOptimize(c.Set(key, &answer, "Cloudflare", 0));
  }
  ReportAllocations(state, start);
}
BENCHMARK(BM_Set)->ArgName("new_keys")->Arg(0)->Arg(1);

void BM_Key(benchmark::State& state) {
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    std::string key =
        cache::Key("WWW.Example.com.", dns::type::kA, dns::cls::kIN, true, "srv_0a1b2c3d4e5f|f1");
    benchmark::DoNotOptimize(key);
  }
  ReportAllocations(state, start);
}
BENCHMARK(BM_Key);

logstore::Entry TypicalEntry() {
  logstore::Entry e;
  e.domain = "www.example.com";
  e.qtype = "AAAA";
  e.server = "Cloudflare DoH";
  e.duration_ms = 12.345;
  e.cache = "MISS";
  e.rcode = "NOERROR";
  return e;
}

// Adding to a warm ring of 2000. The entry travels in and back out by move, so "allocs" counts
// only the store's own. The pipeline stamps the arrival time itself; with_clock leaves it to
// the store's clock.
void BM_LogAdd(benchmark::State& state) {
  static logstore::Store* store = new logstore::Store(2000);
  const bool with_clock = state.range(0) != 0;
  logstore::Entry e = TypicalEntry();
  e.time = Now();
  for (int i = 0; i < 2000; ++i) {
    store->Add(e);
  }
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    if (with_clock) {
      e.time = ZeroTime();
    }
    e = store->Add(std::move(e));
  }
  if (state.threads() == 1) {
    ReportAllocations(state, start);
  }
}
BENCHMARK(BM_LogAdd)->ArgName("with_clock")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

// The control panel's first poll: a copy of the whole ring.
void BM_LogSinceAll(benchmark::State& state) {
  logstore::Store store(2000);
  for (int i = 0; i < 2000; ++i) {
    store.Add(TypicalEntry());
  }
  for ([[maybe_unused]] auto _ : state) {
    auto all = store.Since(0);
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2000));
}
BENCHMARK(BM_LogSinceAll);

}  // namespace
}  // namespace movra

BENCHMARK_MAIN();
