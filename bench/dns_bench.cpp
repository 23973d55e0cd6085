// Micro-benchmarks of the DNS message facility on the query path: unpacking an upstream
// answer, packing it for the client, the copy-and-retime of a cache hit, and truncation for
// UDP. Each also reports heap allocations per operation ("allocs").
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alloc_count.h"
#include "dns/message.h"

namespace movra::dns {
namespace {

// A benchmark of a broken operation measures nothing: stop the whole run.
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dns_bench: %s\n", what);
    std::abort();
  }
}

void Add(Message& m, Section s, const std::string& name, uint16_t type, uint32_t ttl,
         const Result<std::string>& rdata) {
  Require(rdata.has_value() && m.AddRecord(s, name, type, cls::kIN, ttl, *rdata).has_value(),
          "cannot build a record");
}

// www.example.com A as a recursive resolver answers it through a CDN: a CNAME and five
// addresses, EDNS with DO and a client + server cookie.
Message TypicalAnswer() {
  Message m;
  m.header.id = 0x1234;
  m.header.response = true;
  m.header.recursion_desired = true;
  m.header.recursion_available = true;
  Require(m.AddQuestion("www.example.com", type::kA).has_value(), "cannot add the question");
  Add(m, Section::kAnswer, "www.example.com", type::kCNAME, 300,
      NameRdata("www.example.com.cdn.example.net"));
  for (uint8_t i = 0; i < 5; ++i) {
    Add(m, Section::kAnswer, "www.example.com.cdn.example.net", type::kA, 60,
        ARdata({93, 184, 215, static_cast<uint8_t>(14 + i)}));
  }
  m.SetEdns0(1232, true);
  m.AddEdnsOption(edns::kCookie, std::string(24, '\x5a'));
  return m;
}

// 40 addresses of one name: 512 bytes hold about 28 of them, 1232 all.
Message ManyAddresses() {
  Message m;
  m.header.response = true;
  Require(m.AddQuestion("pool.example.com", type::kA).has_value(), "cannot add the question");
  for (uint8_t i = 0; i < 40; ++i) {
    Add(m, Section::kAnswer, "pool.example.com", type::kA, 60, ARdata({10, 0, 0, i}));
  }
  m.SetEdns0(1232, false);
  return m;
}

// 40 TXT records of about 80 bytes each: both limits drop records.
Message ManyTexts() {
  Message m;
  m.header.response = true;
  Require(m.AddQuestion("txt.example.com", type::kTXT).has_value(), "cannot add the question");
  for (int i = 0; i < 40; ++i) {
    const std::string s = "record " + std::to_string(i) + " " + std::string(64, 'x');
    const std::string_view strings[] = {s};
    Add(m, Section::kAnswer, "txt.example.com", type::kTXT, 60, TXTRdata(strings));
  }
  m.SetEdns0(1232, false);
  return m;
}

std::string Packed(const Message& m) {
  auto wire = m.Pack();
  Require(wire.has_value(), "cannot pack");
  return *wire;
}

size_t RecordCount(const Message& m) {
  return m.Answers().size() + m.Authority().size() + m.Additional().size();
}

// Reports allocations per iteration since start.
void ReportAllocations(benchmark::State& state, uint64_t start) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(bench::AllocationCount() - start), benchmark::Counter::kAvgIterations);
}

void BM_Unpack(benchmark::State& state) {
  const std::string wire = Packed(TypicalAnswer());
  Require(Message::Unpack(wire).has_value(), "cannot unpack");
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    auto m = Message::Unpack(wire);
    benchmark::DoNotOptimize(m);
  }
  ReportAllocations(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RecordCount(TypicalAnswer())));
}
BENCHMARK(BM_Unpack);

// Packing into a buffer kept from the previous message, as a listener does.
void BM_PackTo(benchmark::State& state) {
  const Message m = TypicalAnswer();
  std::string out;
  Require(m.PackTo(out).has_value(), "cannot pack");
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    auto st = m.PackTo(out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  ReportAllocations(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RecordCount(m)));
}
BENCHMARK(BM_PackTo);

void BM_Pack(benchmark::State& state) {
  const Message m = TypicalAnswer();
  const size_t size = Packed(m).size();
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    auto wire = m.Pack();
    benchmark::DoNotOptimize(wire);
  }
  ReportAllocations(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RecordCount(m)));
}
BENCHMARK(BM_Pack);

// A cache hit: copy the stored answer, give every record its remaining TTL, set the client's
// id.
Message Retimed(const Message& stored, uint32_t ttl, uint16_t id) {
  Message copy = stored;
  for (const Section s : {Section::kAnswer, Section::kAuthority, Section::kAdditional}) {
    for (Record& r : copy.Records(s)) {
      if (r.type != type::kOPT) {
        r.ttl = ttl;
      }
    }
  }
  copy.header.id = id;
  return copy;
}

void BM_CacheHitCopy(benchmark::State& state) {
  const Message stored = TypicalAnswer();
  uint16_t id = 0;
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    Message copy = Retimed(stored, 42, ++id);
    benchmark::DoNotOptimize(copy);
  }
  ReportAllocations(state, start);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RecordCount(stored)));
}
BENCHMARK(BM_CacheHitCopy);

// The whole cache-hit answer: copy, retime, pack into a kept buffer.
void BM_CacheHitCopyAndPack(benchmark::State& state) {
  const Message stored = TypicalAnswer();
  std::string out;
  uint16_t id = 0;
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    const Message copy = Retimed(stored, 42, ++id);
    auto st = copy.PackTo(out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  ReportAllocations(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RecordCount(stored)));
}
BENCHMARK(BM_CacheHitCopyAndPack);

// Truncate changes the message, so each iteration first restores it by copy assignment (which
// reuses the buffers); BM_RestoreOnly measures that restore alone.
template <Message (*Make)()>
void BM_Truncate(benchmark::State& state) {
  const Message original = Make();
  const auto limit = static_cast<size_t>(state.range(0));
  const size_t size = Packed(original).size();
  {
    Message check = original;
    Require(check.Truncate(limit).has_value() && Packed(check).size() <= limit,
            "truncation does not fit the limit");
  }
  Message m;
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    m = original;
    auto st = m.Truncate(limit);
    benchmark::DoNotOptimize(st);
  }
  ReportAllocations(state, start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RecordCount(original)));
}
BENCHMARK(BM_Truncate<ManyAddresses>)->Name("BM_Truncate/40xA")->Arg(512)->Arg(1232);
BENCHMARK(BM_Truncate<ManyTexts>)->Name("BM_Truncate/40xTXT")->Arg(512)->Arg(1232);

template <Message (*Make)()>
void BM_RestoreOnly(benchmark::State& state) {
  const Message original = Make();
  Message m;
  const uint64_t start = bench::AllocationCount();
  for ([[maybe_unused]] auto _ : state) {
    m = original;
    benchmark::DoNotOptimize(m);
  }
  ReportAllocations(state, start);
}
BENCHMARK(BM_RestoreOnly<ManyAddresses>)->Name("BM_RestoreOnly/40xA");
BENCHMARK(BM_RestoreOnly<ManyTexts>)->Name("BM_RestoreOnly/40xTXT");

}  // namespace
}  // namespace movra::dns

BENCHMARK_MAIN();
