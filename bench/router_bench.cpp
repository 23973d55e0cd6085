// Micro-benchmarks of the rule engine on the query path: Match against lists of 10, 1,000 and
// 100,000 rules shaped like a block list, for names that miss and names that hit, beside the
// plain walk over every rule's expression; and the cost of putting a list in force. Each also
// reports heap allocations per operation ("allocs").
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "config/config.h"
#include "router/internal.h"
#include "router/router.h"

namespace movra::router {
namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "router_bench: %s\n", what);
    std::abort();
  }
}

void ReportAllocations(benchmark::State& state, uint64_t start) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(bench::AllocationCount() - start), benchmark::Counter::kAvgIterations);
}

// A block list: 70 % names, 28 % "*." domains, 2 % (at least one) other wildcards, with
// names that hit each kind.
struct Workload {
  std::vector<config::Rule> rules;
  std::vector<std::string> hits;
  std::vector<std::string> misses;
};

Workload MakeWorkload(size_t n) {
  Workload w;
  const size_t wildcards = std::max<size_t>(1, n / 50);
  const size_t below = n * 28 / 100;
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    std::string pattern;
    std::string hit;
    if (i < wildcards) {
      switch (i % 3) {
        case 0:
          pattern = "*adserv" + k + "*";
          hit = "img.adserv" + k + ".example.net";
          break;
        case 1:
          pattern = "track" + k + "-*.example.org";
          hit = "track" + k + "-eu.example.org";
          break;
        default:
          pattern = "*pixel" + k + ".io";
          hit = "cdn.pixel" + k + ".io";
          break;
      }
    } else if (i < wildcards + below) {
      pattern = "*.metrics" + k + ".net";
      hit = "a.b.metrics" + k + ".net";
    } else {
      pattern = "ads-" + k + ".tracker" + std::to_string(i % 97) + ".com";
      hit = pattern;
    }
    w.rules.push_back({"rule_" + k, pattern, "block", "", "", static_cast<int64_t>(i + 1), true});
    w.hits.push_back(hit);
  }
  for (size_t j = 0; j < 4096; ++j) {
    const std::string k = std::to_string(j);
    w.misses.push_back(j % 2 == 0 ? "www.site" + k + ".org" : "cdn" + k + ".images.example.com");
  }
  // Hits spread over the whole list, in an order unrelated to it.
  std::vector<std::string> spread;
  for (size_t j = 0; j < 4096; ++j) {
    spread.push_back(w.hits[(j * 2654435761U) % w.hits.size()]);
  }
  w.hits = std::move(spread);
  return w;
}

struct Fixture {
  Workload work;
  std::unique_ptr<Engine> engine;
};

// Built once per size and shared by every thread of a benchmark.
const Fixture& FixtureFor(size_t n) {
  static std::mutex mu;
  static std::map<size_t, std::unique_ptr<Fixture>> fixtures;
  const std::lock_guard lock(mu);
  std::unique_ptr<Fixture>& f = fixtures[n];
  if (f == nullptr) {
    f = std::make_unique<Fixture>();
    f->work = MakeWorkload(n);
    Result<std::unique_ptr<Engine>> engine = Engine::New(f->work.rules);
    Require(engine.has_value(), "cannot compile the rules");
    f->engine = std::move(*engine);
    for (const std::string& name : f->work.hits) {
      Require(f->engine->Match(name).has_value(), "a hit name does not match");
    }
    for (const std::string& name : f->work.misses) {
      Require(!f->engine->Match(name).has_value(), "a miss name matches");
    }
  }
  return *f;
}

template <bool kHit>
void BM_Match(benchmark::State& state) {
  const Fixture& f = FixtureFor(static_cast<size_t>(state.range(0)));
  const std::vector<std::string>& names = kHit ? f.work.hits : f.work.misses;
  size_t i = static_cast<size_t>(state.thread_index()) * 977;
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    auto rule = f.engine->Match(names[i++ & 4095]);
    benchmark::DoNotOptimize(rule);
  }
  if (state.thread_index() == 0) {
    ReportAllocations(state, start);
  }
}
BENCHMARK(BM_Match<false>)->Name("BM_MatchMiss")->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Match<true>)->Name("BM_MatchHit")->Arg(10)->Arg(1000)->Arg(100000);
// Several query threads on one engine: reading the rules in force takes no lock.
BENCHMARK(BM_Match<false>)->Name("BM_MatchMiss")->Arg(100000)->Threads(4)->UseRealTime();

// The walk the index replaces: one anchored expression per enabled rule, in order.
void BM_LinearWalkMiss(benchmark::State& state) {
  const Workload w = MakeWorkload(static_cast<size_t>(state.range(0)));
  Result<std::vector<compiledRule>> compiled = compileRules(w.rules);
  Require(compiled.has_value(), "cannot compile the rules");
  std::vector<std::shared_ptr<const re2::RE2>> regexes;
  for (const compiledRule& c : *compiled) {
    Result<CompiledPattern> p = CompilePattern(c.rule.pattern);
    Require(p.has_value(), "cannot compile a pattern");
    regexes.push_back(p->regex);
  }
  size_t i = 0;
  for ([[maybe_unused]] auto _ : state) {
    const std::string name = normalizeQueryName(w.misses[i++ & 4095]);
    bool found = false;
    for (const auto& re : regexes) {
      if (RE2::FullMatch(name, *re)) {
        found = true;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LinearWalkMiss)->Arg(10)->Arg(1000);

// Compiling and indexing a whole list, as a configuration change does.
void BM_SetRules(benchmark::State& state) {
  const Workload w = MakeWorkload(static_cast<size_t>(state.range(0)));
  Engine engine;
  for ([[maybe_unused]] auto _ : state) {
    Require(engine.SetRules(w.rules).has_value(), "cannot compile the rules");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.rules.size()));
}
BENCHMARK(BM_SetRules)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace movra::router

BENCHMARK_MAIN();
