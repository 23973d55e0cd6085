/*
 * Checks the query log's numbering, its overwriting of old entries, polling, default times and
 * JSON form. Most tests add entries built by one helper and compare the sequence numbers that come
 * back from Since, so a lost, repeated or misordered entry shows up as a wrong list. The fixture's
 * store holds 2000 entries and runs on a fixed clock, which makes filled-in times exact. The last
 * test runs several writers against a polling reader on a much smaller ring, so that entries can
 * be overwritten between polls.
 */
#include "logstore/logstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace movra::logstore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Text that doesn't parse is recorded as a test failure and gives the zero time, which a store
// would then replace with its clock.
WallTime At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value());
  return t.value_or(ZeroTime());
}

const WallTime kClockTime = At("2026-03-01T10:00:00.25Z");

// Leaves seq and time at zero and rule and detail empty, so Add has to supply the first two.
Entry Query(std::string domain) {
  Entry e;
  e.domain = std::move(domain);
  e.qtype = "A";
  e.server = "Cloudflare";
  e.duration_ms = 1.5;
  e.cache = "MISS";
  e.rcode = "NOERROR";
  return e;
}

std::vector<uint64_t> Seqs(const std::vector<Entry>& entries) {
  std::vector<uint64_t> out;
  for (const Entry& e : entries) {
    out.push_back(e.seq);
  }
  return out;
}

// Both ends are included: Range(2, 4) is 2, 3, 4.
std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> out;
  for (uint64_t s = first; s <= last; ++s) {
    out.push_back(s);
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  Store store_{2000, [] { return kClockTime; }};
};

TEST_F(StoreTest, FullRingOverwritesTheOldest) {
  // One more than the capacity, so exactly the first entry is overwritten and numbers 2 to 2001
  // remain.
  for (int i = 1; i <= 2001; ++i) {
    const Entry added = store_.Add(Query("q" + std::to_string(i) + ".example"));
    ASSERT_EQ(added.seq, static_cast<uint64_t>(i));
  }
  EXPECT_EQ(store_.Len(), 2000u);
  EXPECT_EQ(store_.Capacity(), 2000u);
  const std::vector<Entry> all = store_.Since(0);
  EXPECT_EQ(Seqs(all), Range(2, 2001));
  EXPECT_EQ(all.front().domain, "q2.example");
  EXPECT_EQ(all.back().domain, "q2001.example");
}

// Entries added from their fields read back as the same entries added whole, in one numbering,
// also once the ring wraps and a slot that held a longer entry is reused.
TEST_F(StoreTest, AddedFieldsReadBackLikeAddedEntries) {
  // Gets the same seven entries as store_. With 3 slots it wraps twice, while store_ stays far
  // from full.
  Store small(3, [] { return kClockTime; });
  // The views point into e, which has to stay alive until AddFields has copied them.
  const auto fields = [](const Entry& e) {
    return Store::Fields{.time = e.time,
                         .domain = e.domain,
                         .qtype = e.qtype,
                         .server = e.server,
                         .duration_ms = e.duration_ms,
                         .cache = e.cache,
                         .rcode = e.rcode,
                         .rule = e.rule,
                         .detail = e.detail};
  };
  std::vector<Entry> want;
  for (int i = 1; i <= 7; ++i) {
    // Odd entries have 3 letters and even ones 40. In the small ring entry 5 reuses the slot of
    // entry 2, so a short name follows a long one, and entry 4 reuses the slot of entry 1, the
    // other way round.
    Entry e = Query(std::string(i % 2 == 0 ? 40 : 3, static_cast<char>('a' + i)) + ".example");
    // Entry 6 takes over this slot through AddFields with an empty rule, and entry 7 takes over
    // the slot of entry 4 through Add with an empty detail, so text left behind by either path
    // would be noticed.
    e.rule = i == 3 ? "*.example" : "";
    e.detail = i == 4 ? "upstream zaman aşımı" : "";
    if (i == 5) {
      e.time = At("2026-03-01T09:59:59.5Z");
    }
    // Alternating between the two calls shows that they draw from one counter.
    if (i % 2 == 0) {
      e.seq = store_.AddFields(fields(e));
      ASSERT_EQ(small.AddFields(fields(e)), e.seq);
    } else {
      e.seq = store_.Add(e).seq;
      ASSERT_EQ(small.Add(e).seq, e.seq);
    }
    ASSERT_EQ(e.seq, static_cast<uint64_t>(i));
    // The store fills in the time of its own copy only, so the expected entry needs it set here.
    if (IsZero(e.time)) {
      e.time = kClockTime;
    }
    want.push_back(e);
  }
  EXPECT_EQ(store_.Since(0), want);
  // Entries 5, 6 and 7 are the ones still held.
  EXPECT_EQ(small.Since(0), std::vector<Entry>(want.end() - 3, want.end()));
}

TEST_F(StoreTest, SinceReturnsOnlyNewerEntries) {
  for (int i = 0; i < 2005; ++i) {
    store_.Add(Query("a.example"));
  }
  struct Case {
    uint64_t since;
    std::vector<uint64_t> want;
  };
  // After 2005 adds the ring holds 6 to 2005, so asking after 5 or after 3 gives the same list.
  // 9999 lies beyond the last number and must give nothing rather than wrap around in the unsigned
  // subtraction.
  const Case cases[] = {
      {2005, {}},          {2004, {2005}},      {2000, Range(2001, 2005)},
      {5, Range(6, 2005)}, {3, Range(6, 2005)},  // 4 and 5 are overwritten
      {9999, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Seqs(store_.Since(c.since)), c.want) << c.since;
  }
}

TEST_F(StoreTest, ClearKeepsTheNumbering) {
  store_.Add(Query("a.example"));
  store_.Add(Query("b.example"));
  // Clear returns the last number given, from which a poller can carry on: the next entry is 3,
  // and Since(2) finds it.
  EXPECT_EQ(store_.Clear(), 2u);
  EXPECT_EQ(store_.Len(), 0u);
  EXPECT_EQ(store_.LastSeq(), 2u);
  EXPECT_THAT(store_.Since(0), IsEmpty());

  EXPECT_EQ(store_.Add(Query("c.example")).seq, 3u);
  EXPECT_THAT(Seqs(store_.Since(0)), ElementsAre(3));
  EXPECT_THAT(Seqs(store_.Since(2)), ElementsAre(3));
}

TEST_F(StoreTest, FillsInOnlyAMissingTime) {
  const Entry stamped = store_.Add(Query("a.example"));
  EXPECT_EQ(stamped.time, kClockTime);

  Entry timed = Query("b.example");
  timed.time = At("2025-12-31T23:59:59.123456789Z");
  EXPECT_EQ(store_.Add(timed).time, timed.time);

  const std::vector<Entry> held = store_.Since(0);
  ASSERT_EQ(held.size(), 2u);
  // What Add returned equals what is held, including the number and the time it filled in.
  EXPECT_EQ(held[0], stamped);
  EXPECT_EQ(held[1].time, timed.time);
}

TEST(StoreCapacityTest, EmptyRingOnlyNumbers) {
  // A negative capacity behaves like 0: numbers are still given out, but nothing is kept.
  for (const int64_t capacity : {0, -1}) {
    Store store(capacity);
    EXPECT_EQ(store.Add(Query("a.example")).seq, 1u);
    EXPECT_EQ(store.Add(Query("a.example")).seq, 2u);
    EXPECT_EQ(store.Len(), 0u);
    EXPECT_EQ(store.Capacity(), 0u);
    EXPECT_THAT(store.Since(0), IsEmpty());
  }
}

TEST(StoreCapacityTest, SystemClockByDefault) {
  Store store(1);
  const WallTime before = Now();
  // The time must lie between two readings of the system clock taken around the call.
  const WallTime t = store.Add(Query("a.example")).time;
  EXPECT_GE(t, before);
  EXPECT_LE(t, Now());
}

TEST(EntryJsonTest, MembersInOrderEmptyRuleAndDetailLeftOut) {
  Entry e = Query("www.example.com");
  e.seq = 42;
  e.time = At("2026-03-01T10:00:00.120Z");
  e.duration_ms = 12.345;
  struct Case {
    std::string rule, detail, want;
  };
  // Comparing the whole text also pins the member order. The fraction .120 loses its trailing zero
  // and becomes .12.
  const std::string head =
      R"({"seq":42,"time":"2026-03-01T10:00:00.12Z","domain":"www.example.com","qtype":"A",)"
      R"("server":"Cloudflare","duration_ms":12.345,"cache":"MISS","rcode":"NOERROR")";
  const Case cases[] = {
      {"", "", head + "}"},
      {"*.example.com", "", head + R"(,"rule":"*.example.com"})"},
      {"", "upstream yanıt vermedi", head + R"(,"detail":"upstream yanıt vermedi"})"},
      {"ads.example", "engellendi", head + R"(,"rule":"ads.example","detail":"engellendi"})"},
  };
  for (const Case& c : cases) {
    // The same entry serves all cases, so both fields are set each time, even to empty.
    e.rule = c.rule;
    e.detail = c.detail;
    EXPECT_EQ(nlohmann::ordered_json(e).dump(), c.want);
  }
}

TEST(EntryJsonTest, WholeSecondsHaveNoFraction) {
  Entry e;
  e.time = At("2026-03-01T10:00:00Z");
  EXPECT_EQ(nlohmann::ordered_json(e)["time"], "2026-03-01T10:00:00Z");
}

// Many writers and a polling reader, as the pipeline and the control panel use it: every
// number is given once, and each poll returns consecutive numbers after the last one seen.
TEST(StoreConcurrencyTest, WritersAndPollingReader) {
  constexpr int kWriters = 4;
  constexpr int kAdds = 3000;
  constexpr uint64_t kTotal = uint64_t{kWriters} * kAdds;
  Store store(500);
  // Sized before the threads start, and each writer appends only to its own list, so no lock is
  // needed.
  std::vector<std::vector<uint64_t>> given(kWriters);
  std::atomic<int> running{kWriters};
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kAdds; ++i) {
        given[w].push_back(store.Add(Query("w" + std::to_string(w) + ".example")).seq);
      }
      // Comes after the writer's last Add, so a reader that sees 0 knows all entries are in.
      running.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    uint64_t last = 0;
    bool more = true;
    while (more) {
      // Must be read before Since. The other way round, entries added between the poll and the
      // check could be missed by the last poll.
      more = running.load() > 0;  // one last poll after the writers end
      const std::vector<Entry> got = store.Since(last);
      for (size_t i = 0; i < got.size(); ++i) {
        // Numbers may be skipped between polls, when the writers overwrite entries not yet read,
        // but not within one poll.
        ASSERT_GT(got[i].seq, last);
        if (i > 0) {
          ASSERT_EQ(got[i].seq, got[i - 1].seq + 1);
        }
      }
      if (!got.empty()) {
        last = got.back().seq;
      }
    }
    EXPECT_EQ(last, kTotal);
  });
  // Destroying a jthread joins it, so the lists below are read only after all threads have ended.
  threads.clear();

  std::vector<uint64_t> all;
  for (const auto& g : given) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  // A number given twice or left out would break this match with 1 to 12000.
  EXPECT_EQ(all, Range(1, kTotal));
  EXPECT_EQ(store.LastSeq(), kTotal);
  EXPECT_EQ(store.Len(), 500u);
}

}  // namespace
}  // namespace movra::logstore
