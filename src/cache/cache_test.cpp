/*
 * Exercises the response cache through its public calls, with a clock that moves only when a test
 * moves it. Answers are built record by record, stored under the cache's current generation, and
 * read back after the clock has been advanced to either side of an expiry. Get is not a neutral
 * probe: it counts, moves the entry to the front and removes a dead one, so tests about order or
 * counters use LookupServer, Len and Snapshot instead. The last test gives up exact timing and
 * runs readers, writers and the clock in parallel, checking only what must hold in any
 * interleaving.
 */
#include "cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace movra::cache {
namespace {

using dns::Section;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::Each;
using ::testing::ElementsAre;

// A clock that stands still between calls to Advance, so a test can stop one nanosecond short of a
// limit and then step onto it. The count is atomic because the concurrent test advances it in one
// thread while others read it through the cache.
class FakeClock {
 public:
  Clock::time_point Now() const { return Clock::time_point(nanoseconds(nanos_.load())); }
  void Advance(Duration d) { nanos_ += d.count(); }
  // The returned function holds a pointer to this clock, not a copy: later calls to Advance reach
  // caches already built, and the clock must outlive them.
  NowFunc Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> nanos_{hours(1000).count()};
};

// ASSERT_TRUE compiles only in a function returning void, which the Answer constructor and its
// chained builders are not. A failure leaves Check alone; the caller carries on with the message
// as it is. The error text is read only on failure.
void Check(const Status& st) { ASSERT_TRUE(st.has_value()) << st.error().Text(); }

// Unwraps a result inside an expression. A failure is recorded and an empty T is returned, so the
// test goes on and may fail again further down; T must be default constructible.
template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.has_value() ? std::move(*r) : T{};
}

// An upstream answer to www.example.com. A, built record by record.
class Answer {
 public:
  // Every answer starts as a valid response to the same A question. The ID is not zero, so a hit
  // with ID 0 shows that the cache dropped it, and the two recursion flags show that the rest of
  // the header is kept.
  explicit Answer(uint16_t rcode = dns::rcode::kNoError) {
    m_.header.id = 0x4242;
    m_.header.response = true;
    m_.header.recursion_desired = true;
    m_.header.recursion_available = true;
    m_.header.rcode = rcode;
    Check(m_.AddQuestion("www.example.com.", dns::type::kA));
  }
  // The last octet of 192.0.2.x marks the record, which lets the concurrent test recognise whose
  // answer it got. The builders return a reference to this object, so a chain on a temporary must
  // be copied into a variable or used up within the same statement.
  Answer& A(uint32_t ttl, uint8_t last = 1, Section s = Section::kAnswer,
            std::string_view name = "www.example.com.") {
    Check(m_.AddRecord(s, name, dns::type::kA, dns::cls::kIN, ttl, dns::ARdata({192, 0, 2, last})));
    return *this;
  }
  Answer& Cname(uint32_t ttl) {
    Check(m_.AddRecord(Section::kAnswer, "www.example.com.", dns::type::kCNAME, dns::cls::kIN, ttl,
                       Must(dns::NameRdata("cdn.example.net."))));
    return *this;
  }
  Answer& Ns(uint32_t ttl) {
    Check(m_.AddRecord(Section::kAuthority, "example.com.", dns::type::kNS, dns::cls::kIN, ttl,
                       Must(dns::NameRdata("ns.example.com."))));
    return *this;
  }
  // Takes both numbers that bound a negative answer's life: the record's own TTL and the minimum
  // field in its data. The smaller one counts, before the cache's limits apply.
  Answer& Soa(uint32_t ttl, uint32_t minimum) {
    Check(m_.AddRecord(Section::kAuthority, "example.com.", dns::type::kSOA, dns::cls::kIN, ttl,
                       Must(dns::SOARdata("ns.example.com.", "admin.example.com.", 1, 7200, 3600,
                                          1209600, minimum))));
    return *this;
  }
  // Adds the OPT record that the cache is expected to leave out of what it stores.
  Answer& Edns() {
    m_.SetEdns0(1232, true);
    return *this;
  }
  Answer& Truncated() {
    m_.header.truncated = true;
    return *this;
  }
  Answer& Query() {
    m_.header.response = false;
    return *this;
  }
  // A reference into this object: passing the msg() of a temporary to Store, or its address to
  // Set, works because the temporary lives to the end of the full expression.
  const dns::Message& msg() const { return m_; }

 private:
  dns::Message m_;
};

// OPT is skipped because its TTL field carries extended flags, not a lifetime, so it must not show
// up in the expected lists.
std::vector<uint32_t> Ttls(const dns::Message& m, Section s) {
  std::vector<uint32_t> out;
  for (const dns::Record& r : m.Records(s)) {
    if (r.type != dns::type::kOPT) {
      out.push_back(r.ttl);
    }
  }
  return out;
}

// The values come in message order, answer, authority, additional, which is the order the
// ElementsAre lists rely on. Questions have no TTL and are left out.
std::vector<uint32_t> AllTtls(const dns::Message& m) {
  std::vector<uint32_t> out;
  for (const Section s : {Section::kAnswer, Section::kAuthority, Section::kAdditional}) {
    const auto t = Ttls(m, s);
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

const std::string kKey = Key("www.example.com.", dns::type::kA, dns::cls::kIN, false, "auto|f0");

// Under these defaults a TTL from 1 to 3600 is stored unchanged, and an expired entry is dead at
// once. Tests name the members they change in declaration order, and NormalisesLimits fills them
// by position, so the order of the members matters.
struct Limits {
  int64_t max_entries = 100;
  Duration min_ttl = seconds(0);
  Duration max_ttl = hours(1);
  bool serve_stale = false;
  Duration stale_ttl = hours(1);
};

// The clock belongs to the fixture and each cache to a test body, so the caches go first and never
// call a clock that is gone. Loops that build a new cache per case go on from the time the last
// case reached, which is harmless as only differences count.
class CacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<Cache> Make(const Limits& l = {}) {
    return std::make_unique<Cache>(l.max_entries, l.min_ttl, l.max_ttl, l.serve_stale, l.stale_ttl,
                                   clock_.Func());
  }
  // Reads the generation right before storing, so with a single thread a refusal is due to the
  // answer itself and never to a flush.
  bool Store(Cache& c, const dns::Message& m, const std::string& key = kKey,
             std::string_view server = "Cloudflare") {
    return c.Set(key, &m, server, c.Generation());
  }

  FakeClock clock_;
};

// The rows cover both ways of lowering a name: byte by byte for ASCII, and through the Unicode
// function as soon as one byte is 0x80 or above. An empty name becomes ".", but a missing trailing
// dot is not added, so "a.com" and "a.com." are different keys. An empty route still leaves its
// separator.
TEST(KeyTest, Format) {
  struct Case {
    std::string_view name;
    uint16_t qtype, qclass;
    bool do_bit;
    std::string_view route, want;
  };
  const Case cases[] = {
      {"Example.COM.", 1, 1, false, "auto|f0", "example.com.|1|1|false|auto|f0"},
      {"", 2, 1, true, "srv_0a1b2c3d4e5f|f1", ".|2|1|true|srv_0a1b2c3d4e5f|f1"},
      {"WWW.Example.com", 28, 3, false, "auto|f0", "www.example.com|28|3|false|auto|f0"},
      {"ÖRNEK.Com.", 65535, 255, true, "", "örnek.com.|65535|255|true|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Key(c.name, c.qtype, c.qclass, c.do_bit, c.route), c.want) << c.name;
  }
}

TEST_F(CacheTest, ClampsTtlsWhenStoring) {
  struct Case {
    uint32_t ttl;
    Duration min_ttl, max_ttl;
    std::optional<uint32_t> stored;  // nothing: refused
  };
  // For 0x80000000 the value is read as 0 and then raised to the minimum of 10. 0xffffffff is read
  // as 0 too, but with a minimum of 0 it stays 0, which is no usable TTL. A maximum of 1500 ms is
  // cut to 1 s, so 100 becomes 1.
  const Case cases[] = {
      {5, seconds(30), hours(1), 30},
      {86400, seconds(0), hours(1), 3600},
      {300, seconds(0), hours(1), 300},
      {0x80000000, seconds(10), hours(1), 10},  // top bit set reads as 0
      {0xffffffff, seconds(0), hours(1), std::nullopt},
      {0x7fffffff, seconds(0), hours(1), 3600},
      {0, seconds(0), hours(1), std::nullopt},
      {100, seconds(0), milliseconds(1500), 1},  // spans count in whole seconds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    auto cache = Make({.min_ttl = c.min_ttl, .max_ttl = c.max_ttl});
    const Answer a = Answer().A(c.ttl).Edns();
    EXPECT_EQ(Store(*cache, a.msg()), c.stored.has_value());
    if (!c.stored) {
      EXPECT_EQ(cache->Len(), 0u);
      continue;
    }
    const Lookup hit = cache->Get(kKey);
    ASSERT_EQ(hit.state, State::kFresh);
    EXPECT_THAT(AllTtls(hit.msg), ElementsAre(*c.stored));
    EXPECT_EQ(hit.server, "Cloudflare");

    // Expiry is exclusive: an entry with TTL 30 is fresh until one nanosecond before 30 s and a
    // miss at exactly 30 s.
    clock_.Advance(seconds(*c.stored) - nanoseconds(1));
    EXPECT_EQ(cache->Get(kKey).state, State::kFresh);
    clock_.Advance(nanoseconds(1));
    EXPECT_EQ(cache->Get(kKey).state, State::kMiss);
  }
}

TEST_F(CacheTest, FreshHitsAgeByWholeSeconds) {
  auto cache = Make({.min_ttl = seconds(30)});
  // Clamped to 30, 30 and 300 (answer), 30 (additional); the entry lives 30 s.
  const Answer a =
      Answer().Cname(30).A(3).Ns(300).A(5, 9, Section::kAdditional, "ns.example.com.").Edns();
  ASSERT_TRUE(Store(*cache, a.msg()));

  // Ages are cut to whole seconds: 10.9 s counts as 10, so 30 becomes 20 and 300 becomes 290.
  clock_.Advance(milliseconds(10900));
  const Lookup hit = cache->Get(kKey);
  ASSERT_EQ(hit.state, State::kFresh);
  EXPECT_THAT(Ttls(hit.msg, Section::kAnswer), ElementsAre(20, 20));
  EXPECT_THAT(Ttls(hit.msg, Section::kAuthority), ElementsAre(290));
  EXPECT_THAT(Ttls(hit.msg, Section::kAdditional), ElementsAre(20));
  EXPECT_EQ(hit.msg.OptRecord(), nullptr);  // each asker gets an OPT record of its own
  EXPECT_EQ(hit.msg.header.id, 0);

  // Now 29.9 s old, which counts as 29: the entry is still fresh and its 30 s records show 1.
  clock_.Advance(seconds(19));
  EXPECT_THAT(Ttls(cache->Get(kKey).msg, Section::kAnswer), ElementsAre(1, 1));
}

TEST_F(CacheTest, RecordsOutlivedByTheEntryShowOne) {
  auto cache = Make();
  // Only the answer section sets the life of a positive entry, so it lives 60 s although the
  // additional record has a TTL of 5. At age 10 that record is past its own time and is served
  // with 1 rather than 0 or a wrapped number.
  ASSERT_TRUE(Store(*cache, Answer().A(60).A(5, 9, Section::kAdditional, "ns.example.com.").msg()));
  clock_.Advance(seconds(10));
  const Lookup hit = cache->Get(kKey);
  EXPECT_THAT(Ttls(hit.msg, Section::kAnswer), ElementsAre(50));
  EXPECT_THAT(Ttls(hit.msg, Section::kAdditional), ElementsAre(1));
}

// The wire form of a fresh hit is what Get's message packs to, TTLs aged alike (the negative
// answer's SOA clamped), counted as Get counts it.
TEST_F(CacheTest, FreshWireIsGetsAnswerPacked) {
  // The minimum of 30 raises the A record's 3, so the first entry lives 30 s. The negative one
  // lives 60 s: the SOA's 7200 is cut to 3600, and its minimum field of 60 is smaller still.
  auto cache = Make({.min_ttl = seconds(30), .serve_stale = true});
  const std::string negative_key =
      Key("nope.example.com.", dns::type::kA, dns::cls::kIN, true, "auto|f0");
  ASSERT_TRUE(Store(*cache, Answer()
                                .Cname(30)
                                .A(3)
                                .Ns(300)
                                .A(40, 9, Section::kAdditional, "ns.example.com.")
                                .Edns()
                                .msg()));
  ASSERT_TRUE(
      Store(*cache, Answer(dns::rcode::kNXDomain).Soa(7200, 60).msg(), negative_key, "Quad9"));
  std::string wire;
  std::string server;
  // The steps add up, giving ages of 0, 10 and 29 s. The first takes the path that leaves the TTL
  // bytes untouched, and the last is still within the 30 s entry.
  for (const int step : {0, 10, 19}) {
    SCOPED_TRACE(step);
    clock_.Advance(seconds(step));
    for (const std::string& key : {kKey, negative_key}) {
      const Stats before = cache->Snapshot();
      const std::optional<uint16_t> rc = cache->GetFreshWire(key, 512, wire, server);
      ASSERT_TRUE(rc.has_value());
      const Stats after = cache->Snapshot();
      EXPECT_EQ(after.hits, before.hits + 1);
      const Lookup hit = cache->Get(key);
      ASSERT_EQ(hit.state, State::kFresh);
      // Comparing bytes covers the header, the name compression and the patched TTLs together. The
      // clock stands still between the two calls, so both see the same age.
      EXPECT_EQ(wire, Must(hit.msg.Pack()));
      EXPECT_EQ(server, hit.server);
      EXPECT_EQ(*rc, hit.msg.header.rcode);
    }
  }
  // Too large for the client, stale, or missing: nothing counted, nothing touched.
  const Stats before = cache->Snapshot();
  // Twenty bytes cannot hold even the question: 12 for the header, 17 for the name and 4 for type
  // and class make 33.
  EXPECT_FALSE(cache->GetFreshWire(kKey, 20, wire, server).has_value());
  EXPECT_FALSE(cache->GetFreshWire("other", 512, wire, server).has_value());
  // At 69 s the first entry is past its 30 s but well inside its stale hour, so the wire form is
  // refused while Get still serves it.
  clock_.Advance(seconds(40));
  EXPECT_FALSE(cache->GetFreshWire(kKey, 512, wire, server).has_value());
  // A refusal here does not count as a miss, so a caller that then falls back to Get has its
  // lookup counted once.
  EXPECT_EQ(cache->Snapshot(), before);
  EXPECT_EQ(cache->Get(kKey).state, State::kStale);
}

// An answer is kept without the first asker's OPT record and letter case: each hit carries
// the question name of its own asker, also where the records' names were compressed against it.
TEST_F(CacheTest, HitsCarryTheAskersQuestionNameAndNoOpt) {
  auto cache = Make({.serve_stale = true});
  // Built by hand because Answer always asks in lower case.
  dns::Message first;
  first.header.response = true;
  Check(first.AddQuestion("WWW.Example.COM.", dns::type::kA));
  Check(first.AddRecord(Section::kAnswer, "WWW.Example.COM.", dns::type::kA, dns::cls::kIN, 60,
                        dns::ARdata({192, 0, 2, 1})));
  first.SetEdns0(4096, true);
  first.AddEdnsOption(15, std::string("\0\x12", 2));  // an extended error of the upstream
  ASSERT_TRUE(Store(*cache, first));
  // The wire form that qname must have; its length bytes are compared along with the letters.
  const std::string asker = Must(dns::ParseName("wWw.eXaMpLe.cOm."));
  // Reads the owner names of the question and answer sections, so a record whose name points back
  // at the question shows whether it followed the change of case.
  const auto names = [](const dns::Message& m) {
    std::vector<std::string> out;
    for (const Section s : {Section::kQuestion, Section::kAnswer}) {
      for (const dns::Record& r : m.Records(s)) {
        out.push_back(m.Owner(r).ToString());
      }
    }
    return out;
  };

  const Lookup plain = cache->Get(kKey);
  ASSERT_EQ(plain.state, State::kFresh);
  EXPECT_THAT(names(plain.msg), ElementsAre("www.example.com.", "www.example.com."));
  EXPECT_EQ(plain.msg.OptRecord(), nullptr);
  EXPECT_EQ(plain.msg.Additional().size(), 0u);

  const Lookup hit = cache->Get(kKey, asker);
  ASSERT_EQ(hit.state, State::kFresh);
  EXPECT_THAT(names(hit.msg), ElementsAre("wWw.eXaMpLe.cOm.", "wWw.eXaMpLe.cOm."));
  EXPECT_EQ(hit.msg.OptRecord(), nullptr);
  std::string wire;
  std::string server;
  ASSERT_TRUE(cache->GetFreshWire(kKey, 512, wire, server, asker).has_value());
  EXPECT_EQ(wire, Must(hit.msg.Pack()));

  // An entry of the key whose question is another name is no answer for this one.
  const std::string other = Must(dns::ParseName("www.example.org."));
  const Stats before = cache->Snapshot();
  EXPECT_FALSE(cache->GetFreshWire(kKey, 512, wire, server, other).has_value());
  EXPECT_EQ(cache->Snapshot(), before);
  // Unlike the wire lookup, Get counts this as a miss, yet it leaves the entry in place for askers
  // of the right name.
  EXPECT_EQ(cache->Get(kKey, other).state, State::kMiss);
  EXPECT_EQ(cache->Snapshot().misses, before.misses + 1);
  EXPECT_EQ(cache->Snapshot().hits, before.hits);
  EXPECT_EQ(cache->Len(), 1u);

  // Exactly the TTL of 60, the first moment at which the entry is stale; the asker's case must be
  // restored on this path too.
  clock_.Advance(seconds(60));
  const Lookup stale = cache->Get(kKey, asker);
  ASSERT_EQ(stale.state, State::kStale);
  EXPECT_THAT(names(stale.msg), ElementsAre("wWw.eXaMpLe.cOm.", "wWw.eXaMpLe.cOm."));
  EXPECT_EQ(stale.msg.OptRecord(), nullptr);
}

TEST_F(CacheTest, NegativeAnswersLiveAsTheirSoaAllows) {
  struct Case {
    std::string_view name;
    Answer answer;
    Duration min_ttl;
    std::optional<uint32_t> lifetime;  // nothing: refused
  };
  // With TTL 300 and minimum 60 the entry lives min(300, 60) = 60 s, raised to 120 by a minimum
  // TTL of 120. A CNAME of 20 in the answer shortens it to 20, while an NS of 10 beside the SOA
  // does not count. Without an SOA a configured minimum does not help, and a minimum field of 0,
  // or with the top bit set, leaves no lifetime.
  const Case cases[] = {
      {"NODATA, SOA minimum 60", Answer().Soa(300, 60), seconds(0), 60},
      {"NODATA at min TTL 60", Answer().Soa(300, 60), seconds(60), 60},
      {"NODATA raised to min TTL", Answer().Soa(300, 60), seconds(120), 120},
      {"NXDOMAIN, SOA TTL smaller", Answer(dns::rcode::kNXDomain).Soa(30, 3600), seconds(0), 30},
      {"NXDOMAIN after a CNAME", Answer(dns::rcode::kNXDomain).Cname(20).Soa(300, 60), seconds(0),
       20},
      {"NODATA behind an NS", Answer().Ns(10).Soa(300, 60), seconds(0), 60},
      {"NODATA without SOA", Answer().Ns(300), seconds(0), std::nullopt},
      {"NXDOMAIN without SOA", Answer(dns::rcode::kNXDomain), seconds(30), std::nullopt},
      {"SOA minimum 0", Answer().Soa(300, 0), seconds(0), std::nullopt},
      {"SOA minimum with the top bit", Answer().Soa(300, 0x80000000), seconds(0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = Make({.min_ttl = c.min_ttl});
    EXPECT_EQ(Store(*cache, c.answer.msg()), c.lifetime.has_value());
    if (!c.lifetime) {
      EXPECT_EQ(cache->Len(), 0u);
      continue;
    }
    EXPECT_EQ(cache->Snapshot().negative_sets, 1u);
    const Lookup hit = cache->Get(kKey);
    ASSERT_EQ(hit.state, State::kFresh);
    EXPECT_EQ(hit.msg.header.rcode, c.answer.msg().header.rcode);
    const auto authority = hit.msg.Authority();
    const auto soa = std::find_if(authority.begin(), authority.end(),
                                  [](const dns::Record& r) { return r.type == dns::type::kSOA; });
    ASSERT_NE(soa, authority.end());
    // The SOA is served with the life of the entry, not its own TTL: 300 with a minimum of 60
    // shows 60. In the NS row the SOA is the second authority record, so this also checks that the
    // right record was rewritten.
    EXPECT_EQ(soa->ttl, *c.lifetime);
    clock_.Advance(seconds(*c.lifetime) - nanoseconds(1));
    EXPECT_EQ(cache->Get(kKey).state, State::kFresh);
    clock_.Advance(nanoseconds(1));
    EXPECT_EQ(cache->Get(kKey).state, State::kMiss);
  }
}

TEST_F(CacheTest, RefusesAnswersItMustNotKeep) {
  struct Case {
    std::string_view name;
    std::optional<Answer> answer;
  };
  // Apart from the absent one, each answer has a TTL or SOA that would be good enough to store, so
  // only its rcode or header flag can be the reason for the refusal.
  const Case cases[] = {
      {"absent", std::nullopt},
      {"SERVFAIL", Answer(dns::rcode::kServFail).A(300)},
      {"REFUSED", Answer(dns::rcode::kRefused).A(300)},
      {"FORMERR", Answer(dns::rcode::kFormErr).A(300)},
      {"BADCOOKIE", Answer(dns::rcode::kBadCookie).A(300).Edns()},
      {"truncated", Answer().A(300).Truncated()},
      {"truncated NXDOMAIN", Answer(dns::rcode::kNXDomain).Soa(300, 60).Truncated()},
      {"not a response", Answer().A(300).Query()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = Make();
    // A new cache starts at generation 0, so the generation check cannot be what refuses these.
    EXPECT_FALSE(cache->Set(kKey, c.answer ? &c.answer->msg() : nullptr, "x", 0));
    EXPECT_EQ(cache->Get(kKey).state, State::kMiss);
    EXPECT_EQ(cache->Snapshot().sets, 0u);
  }
}

TEST_F(CacheTest, FlushBetweenLookupAndStoreWins) {
  auto cache = Make();
  const Answer a = Answer().A(300);
  ASSERT_TRUE(Store(*cache, a.msg(), "other"));

  // The order a caller has to follow: read the generation, look up, ask the server, then store
  // with that generation. Reading it only when storing would let an answer fetched before a flush
  // back in.
  const uint64_t gen = cache->Generation();
  EXPECT_EQ(cache->Get(kKey).state, State::kMiss);
  cache->Flush();
  EXPECT_FALSE(cache->Set(kKey, &a.msg(), "late", gen));
  EXPECT_EQ(cache->Get(kKey).state, State::kMiss);
  EXPECT_EQ(cache->Get("other").state, State::kMiss);
  EXPECT_EQ(cache->Len(), 0u);
  EXPECT_EQ(cache->Generation(), gen + 1);
  // Counters survive the flush.
  EXPECT_EQ(cache->Snapshot().sets, 1u);

  // The same answer is accepted once it comes with the generation that followed the flush.
  EXPECT_TRUE(cache->Set(kKey, &a.msg(), "now", cache->Generation()));
  EXPECT_EQ(cache->Get(kKey).server, "now");
}

TEST_F(CacheTest, ExpiredEntryWithoutServeStaleIsRemovedOnLookup) {
  auto cache = Make({.serve_stale = false});
  ASSERT_TRUE(Store(*cache, Answer().A(30).msg()));
  clock_.Advance(seconds(30));
  // BeginRefresh refuses because serve-stale is off, but it neither removes the dead entry nor
  // counts anything; the Get below does both.
  EXPECT_FALSE(cache->BeginRefresh(kKey).has_value());
  EXPECT_EQ(cache->Len(), 1u);
  EXPECT_EQ(cache->Get(kKey).state, State::kMiss);
  EXPECT_EQ(cache->Len(), 0u);
  EXPECT_EQ(cache->Snapshot().misses, 1u);
}

TEST_F(CacheTest, ServesStaleWithinTheStaleSpan) {
  auto cache = Make({.serve_stale = true, .stale_ttl = hours(1)});
  // The smallest answer TTL, 60, is the life of the entry. At 60 s the CNAME would have 240 s left
  // and the NS 540 s, yet a stale hit gives every record the same 30.
  const Answer a = Answer().Cname(300).A(60).Ns(600).Edns();
  ASSERT_TRUE(Store(*cache, a.msg(), kKey, "Quad9"));

  clock_.Advance(seconds(60));
  const Lookup stale = cache->Get(kKey);
  ASSERT_EQ(stale.state, State::kStale);
  EXPECT_THAT(AllTtls(stale.msg), Each(kStaleAnswerTTL));
  EXPECT_EQ(stale.msg.OptRecord(), nullptr);
  EXPECT_EQ(stale.server, "Quad9");

  // The stale span starts at expiry, not at storing, so the entry is served until one nanosecond
  // before 60 s plus one hour.
  clock_.Advance(hours(1) - nanoseconds(1));
  EXPECT_EQ(cache->Get(kKey).state, State::kStale);
  clock_.Advance(nanoseconds(1));
  EXPECT_EQ(cache->Get(kKey).state, State::kMiss);
  EXPECT_EQ(cache->Len(), 0u);
  const Stats s = cache->Snapshot();
  EXPECT_EQ(s.stale_hits, 2u);
  EXPECT_EQ(s.misses, 1u);
}

TEST_F(CacheTest, OneRefreshPerStaleEntryUntilReleased) {
  auto cache = Make({.serve_stale = true});
  ASSERT_TRUE(Store(*cache, Answer().A(30).msg()));
  EXPECT_FALSE(cache->BeginRefresh(kKey).has_value()) << "fresh";
  EXPECT_FALSE(cache->BeginRefresh("absent").has_value());

  clock_.Advance(seconds(30));
  EXPECT_EQ(cache->Get(kKey).state, State::kStale);
  const std::optional<uint64_t> gen = cache->BeginRefresh(kKey);
  ASSERT_EQ(gen, cache->Generation());
  EXPECT_EQ(cache->Get(kKey).state, State::kStale);
  EXPECT_FALSE(cache->BeginRefresh(kKey).has_value()) << "second stale hit";

  // A release with another generation does nothing, so the mark set by the first BeginRefresh
  // stays and the next request is refused.
  cache->EndRefresh(kKey, *gen + 1);  // not the current generation
  EXPECT_FALSE(cache->BeginRefresh(kKey).has_value());
  cache->EndRefresh(kKey, *gen);  // the refresh failed
  EXPECT_TRUE(cache->BeginRefresh(kKey).has_value());

  // A successful refresh stores the answer, which releases the entry.
  EXPECT_TRUE(cache->Set(kKey, &Answer().A(30).msg(), "x", *gen));
  // The replacement is a new node without the refresh mark. Once its own 30 s are over, a refresh
  // is granted without any EndRefresh; this is the third grant counted below.
  clock_.Advance(seconds(30));
  EXPECT_TRUE(cache->BeginRefresh(kKey).has_value());
  EXPECT_EQ(cache->Snapshot().refreshes, 3u);

  // The entry expired at this very moment, so one more hour lands exactly on the end of the stale
  // span, which no longer belongs to it.
  clock_.Advance(hours(1));
  EXPECT_FALSE(cache->BeginRefresh(kKey).has_value()) << "dead";
}

TEST_F(CacheTest, RefreshAcrossAFlushIsDropped) {
  auto cache = Make({.serve_stale = true});
  ASSERT_TRUE(Store(*cache, Answer().A(30).msg()));
  clock_.Advance(seconds(30));
  const std::optional<uint64_t> gen = cache->BeginRefresh(kKey);
  ASSERT_TRUE(gen.has_value());
  cache->Flush();
  // The flush raised the generation after the refresh was granted, so its late answer is refused
  // and the cache stays empty.
  EXPECT_FALSE(cache->Set(kKey, &Answer().A(30).msg(), "x", *gen));
  EXPECT_EQ(cache->Len(), 0u);

  // A new entry under the same key is not released by the old refresh.
  ASSERT_TRUE(Store(*cache, Answer().A(30).msg()));
  clock_.Advance(seconds(30));
  const std::optional<uint64_t> now_gen = cache->BeginRefresh(kKey);
  ASSERT_TRUE(now_gen.has_value());
  // The old refresh carries the generation from before the flush. Were it honoured, a second
  // refresh of the new entry could start while the first is still running.
  cache->EndRefresh(kKey, *gen);
  EXPECT_FALSE(cache->BeginRefresh(kKey).has_value());
}

TEST_F(CacheTest, EvictsLeastRecentlyUsed) {
  auto cache = Make({.max_entries = 2});
  ASSERT_TRUE(Store(*cache, Answer().A(300).msg(), "a"));
  ASSERT_TRUE(Store(*cache, Answer().A(300).msg(), "b"));
  // Moves "a" ahead of "b", so storing "c" pushes out "b" although "a" is older.
  EXPECT_EQ(cache->Get("a").state, State::kFresh);
  ASSERT_TRUE(Store(*cache, Answer().A(300).msg(), "c"));
  EXPECT_EQ(cache->LookupServer("b"), std::nullopt);
  EXPECT_TRUE(cache->LookupServer("a").has_value());
  EXPECT_TRUE(cache->LookupServer("c").has_value());
  // Replacing an entry moves it to the front without evicting.
  ASSERT_TRUE(Store(*cache, Answer().A(300).msg(), "a"));
  // The order before this is "a", "c", so "c" goes. Replacing "a" freed its own place first and
  // did not count as an eviction, which leaves two in all.
  ASSERT_TRUE(Store(*cache, Answer().A(300).msg(), "d"));
  EXPECT_EQ(cache->LookupServer("c"), std::nullopt);
  EXPECT_EQ(cache->Snapshot().evictions, 2u);
}

// Enough entries for the index to grow several times and to share buckets: each key finds its
// own answer, evictions follow use rather than storing order, and a flushed cache fills again.
TEST_F(CacheTest, ManyEntriesKeepTheirAnswersAndOrder) {
  // On the way to 2000 entries the index doubles from 16 buckets to 1024, ending with about two
  // nodes in each. The flush drops the buckets as well, so the second round grows them again from
  // nothing.
  constexpr int kMax = 2000;
  auto cache = Make({.max_entries = kMax});
  const auto key = [](int i) { return "k" + std::to_string(i); };
  // A different TTL for each key, so the TTL read back tells which answer was found. The clock
  // never moves here and the largest value, 3099, is below the one-hour maximum, so they come back
  // unchanged.
  const auto ttl_of = [](int i) { return static_cast<uint32_t>(100 + i); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kMax; ++i) {
      ASSERT_TRUE(Store(*cache, Answer().A(ttl_of(i)).msg(), key(i)));
    }
    // The even keys were used since: the odd ones go first.
    for (int i = 0; i < kMax; i += 2) {
      ASSERT_EQ(cache->Get(key(i)).state, State::kFresh);
    }
    // A new answer for a stored key replaces it without growing the cache.
    ASSERT_TRUE(Store(*cache, Answer().A(7).msg(), key(2)));
    EXPECT_EQ(cache->Len(), static_cast<size_t>(kMax));
    // A thousand new entries need exactly the places of the thousand odd keys, which have gone
    // unused the longest.
    for (int i = kMax; i < kMax + kMax / 2; ++i) {
      ASSERT_TRUE(Store(*cache, Answer().A(ttl_of(i)).msg(), key(i)));
    }
    EXPECT_EQ(cache->Len(), static_cast<size_t>(kMax));
    for (int i = 0; i < kMax + kMax / 2; ++i) {
      const Lookup got = cache->Get(key(i));
      if (i < kMax && i % 2 == 1) {
        EXPECT_EQ(got.state, State::kMiss) << i;
        continue;
      }
      ASSERT_EQ(got.state, State::kFresh) << i;
      EXPECT_THAT(Ttls(got.msg, Section::kAnswer), ElementsAre(i == 2 ? 7 : ttl_of(i))) << i;
    }
    cache->Flush();
    EXPECT_EQ(cache->Len(), 0u);
    EXPECT_EQ(cache->Get(key(0)).state, State::kMiss);
  }
}

TEST_F(CacheTest, ConfigureShrinksLeastRecentlyUsedFirst) {
  auto cache = Make({.max_entries = 10});
  const std::string keys[] = {"k0", "k1", "k2", "k3", "k4"};
  for (const std::string& k : keys) {
    ASSERT_TRUE(Store(*cache, Answer().A(300).msg(), k));
  }
  // Puts the oldest entry at the front, so the order is k0, k4, k3, k2, k1 and shrinking to 2
  // drops the last three.
  EXPECT_EQ(cache->Get("k0").state, State::kFresh);
  clock_.Advance(seconds(100));

  cache->Configure(2, seconds(0), hours(1), false, hours(1));
  EXPECT_EQ(cache->Len(), 2u);
  EXPECT_TRUE(cache->LookupServer("k0").has_value());
  EXPECT_TRUE(cache->LookupServer("k4").has_value());
  EXPECT_EQ(cache->Snapshot().evictions, 3u);
  // Entries keep their times.
  EXPECT_THAT(Ttls(cache->Get("k4").msg, Section::kAnswer), ElementsAre(200));

  // A capacity of 0 becomes 1 here, where the constructor would take 5000. The Get just above
  // moved "k4" ahead of "k0", so "k4" is the one that stays.
  cache->Configure(0, seconds(0), hours(1), false, hours(1));
  EXPECT_EQ(cache->Len(), 1u);
  EXPECT_TRUE(cache->LookupServer("k4").has_value());
  EXPECT_EQ(cache->Snapshot().max_entries, 1);
}

// What the normalised limits do, observed from outside.
struct Observed {
  int64_t max_entries;
  uint32_t ttl_1_served;     // an answer of TTL 1
  uint32_t ttl_huge_served;  // an answer of TTL 2^31 - 1
  Duration stale_span;       // how long an expired entry is served stale
};

TEST_F(CacheTest, NormalisesLimits) {
  struct Case {
    bool configure;
    Limits in;
    Observed want;
  };
  // In the second row a minimum of two hours exceeds the maximum of one and is lowered to it, so
  // even a TTL of 1 is served as 3600. In the last row three hours is lowered to 600 in the same
  // way.
  const Case cases[] = {
      {false, {0, seconds(-5), seconds(0), true, seconds(0)}, {5000, 1, 3600, hours(12)}},
      {false, {-3, hours(2), hours(1), true, seconds(-1)}, {5000, 3600, 3600, hours(12)}},
      {false, {7, seconds(20), seconds(90), true, seconds(45)}, {7, 20, 90, seconds(45)}},
      {true, {0, seconds(-5), seconds(-1), true, seconds(0)}, {1, 1, 3600, hours(12)}},
      {true, {-1, hours(3), seconds(600), true, seconds(10)}, {1, 600, 600, seconds(10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.configure << " " << c.in.max_entries);
    std::unique_ptr<Cache> cache;
    if (c.configure) {
      // Starts from the fixture's own limits, so the values expected below can only have come from
      // Configure.
      cache = Make();
      cache->Configure(c.in.max_entries, c.in.min_ttl, c.in.max_ttl, c.in.serve_stale,
                       c.in.stale_ttl);
    } else {
      cache = Make(c.in);
    }
    EXPECT_EQ(cache->Snapshot().max_entries, c.want.max_entries);

    ASSERT_TRUE(Store(*cache, Answer().A(0x7fffffff).msg()));
    EXPECT_THAT(AllTtls(cache->Get(kKey).msg), ElementsAre(c.want.ttl_huge_served));
    ASSERT_TRUE(Store(*cache, Answer().A(1).msg()));
    EXPECT_THAT(AllTtls(cache->Get(kKey).msg), ElementsAre(c.want.ttl_1_served));

    // The answer with TTL 1 replaced the other under the same key, so its clamped TTL plus the
    // stale span is when the entry dies. For the third row that is 20 + 45 = 65 s.
    clock_.Advance(seconds(c.want.ttl_1_served) + c.want.stale_span - nanoseconds(1));
    EXPECT_EQ(cache->Get(kKey).state, State::kStale);
    clock_.Advance(nanoseconds(1));
    EXPECT_EQ(cache->Get(kKey).state, State::kMiss);
  }
}

TEST_F(CacheTest, PruneRemovesDeadEntries) {
  for (const bool serve_stale : {false, true}) {
    SCOPED_TRACE(serve_stale);
    auto cache = Make({.serve_stale = serve_stale, .stale_ttl = seconds(100)});
    ASSERT_TRUE(Store(*cache, Answer().A(10).msg(), "short"));
    ASSERT_TRUE(Store(*cache, Answer().A(300).msg(), "long"));
    clock_.Advance(seconds(10));
    // At 10 s "short" has just expired. Without serve-stale that makes it dead; with it, the entry
    // lasts until 10 + 100 = 110 s, where the second Prune finds it. Either way one entry is
    // pruned and "long", with 300 s, stays.
    EXPECT_EQ(cache->Prune(), serve_stale ? 0u : 1u);
    clock_.Advance(seconds(100));
    EXPECT_EQ(cache->Prune(), serve_stale ? 1u : 0u);
    EXPECT_EQ(cache->Len(), 1u);
    EXPECT_TRUE(cache->LookupServer("long").has_value());
    EXPECT_EQ(cache->Snapshot().pruned, 1u);
  }
}

TEST_F(CacheTest, HitsAndStoresArePrivateCopies) {
  auto cache = Make();
  Answer a = Answer().A(300);
  dns::Message original = a.msg();
  ASSERT_TRUE(cache->Set(kKey, &original, "x", 0));
  // Changes the caller's message after storing; the hit that was handed out is changed further
  // down as well. Neither may reach the bytes in the cache.
  original.Records(Section::kAnswer)[0].ttl = 5;
  original.ClearSection(Section::kAnswer);

  Lookup first = cache->Get(kKey);
  ASSERT_EQ(first.state, State::kFresh);
  first.msg.Records(Section::kAnswer)[0].ttl = 7;
  first.msg.header.id = 99;
  Check(first.msg.AddRecord(Section::kAnswer, "www.example.com.", dns::type::kA, dns::cls::kIN, 1,
                            dns::ARdata({10, 0, 0, 1})));

  const Lookup second = cache->Get(kKey);
  dns::Message want = a.msg();
  want.header.id = 0;
  // Compares whole messages. The answer has no OPT record and no time has passed, so the ID is the
  // only difference to expect.
  EXPECT_EQ(second.msg, want);
}

TEST_F(CacheTest, LookupServerNeitherCountsNorReorders) {
  auto cache = Make({.max_entries = 2});
  ASSERT_TRUE(Store(*cache, Answer().A(300).msg(), "a", "Google"));
  ASSERT_TRUE(Store(*cache, Answer().A(300).msg(), "b", "Quad9"));
  EXPECT_EQ(cache->LookupServer("a"), "Google");
  EXPECT_EQ(cache->LookupServer("zzz"), std::nullopt);
  // "a" must be the one to go: had LookupServer moved it to the front, "b" would be evicted
  // instead.
  ASSERT_TRUE(Store(*cache, Answer().A(300).msg(), "c"));
  EXPECT_EQ(cache->LookupServer("a"), std::nullopt);
  const Stats s = cache->Snapshot();
  EXPECT_EQ(s.hits + s.misses, 0u);
}

TEST(StatsTest, JsonMembersInOrder) {
  // Filled by position, so a member added to or moved within Stats has to be followed here. The
  // order in the text holds only with ordered_json; plain json sorts its members by name.
  const Stats s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"entries":1,"max_entries":2,"hits":3,"misses":4,"stale_hits":5,"sets":6,)"
            R"("negative_sets":7,"evictions":8,"refreshes":9,"pruned":10})");
}

// Readers, writers and maintenance at once. Every answer names its key in its address, so a
// reader can tell a torn or misfiled answer; counters must add up.
TEST_F(CacheTest, ConcurrentReadersAndWriters) {
  constexpr int kKeys = 96;
  constexpr int kThreads = 4;
  constexpr int kOps = 4000;
  // Fewer places than the 96 keys, so evictions run alongside the flushes, the pruning and the
  // changes of capacity.
  auto cache = Make({.max_entries = 64,
                     .min_ttl = seconds(1),
                     .max_ttl = seconds(60),
                     .serve_stale = true,
                     .stale_ttl = seconds(30)});
  std::vector<std::string> keys;
  std::vector<dns::Message> answers;
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back(
        Key("www.example.com.", dns::type::kA, dns::cls::kIN, false, "auto|f" + std::to_string(i)));
    // The A record's last octet is the number of the key. Its TTL runs from 0 to 39, raised to at
    // least 1, so with the clock moving readers can meet fresh, stale and dead entries.
    answers.push_back(
        Answer().Cname(120).A(static_cast<uint32_t>(i % 40), static_cast<uint8_t>(i)).Edns().msg());
  }
  std::atomic<uint64_t> gets{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {  // writer
      // Fixed seeds give each thread the same operations on each run; only how the threads
      // interleave varies.
      std::mt19937 rng(t);
      for (int op = 0; op < kOps; ++op) {
        const int k = static_cast<int>(rng() % kKeys);
        const uint32_t r = rng() % 100;
        if (r == 0) {
          cache->Flush();
        } else if (r == 1) {
          cache->Configure(rng() % 2 == 0 ? 32 : 64, seconds(1), seconds(60), true, seconds(30));
        } else if (r == 2) {
          cache->Prune();
        } else {
          // The result is not checked, because another writer may flush between reading the
          // generation and storing, and then a refusal is correct.
          cache->Set(keys[k], &answers[k], "w", cache->Generation());
        }
      }
    });
    threads.emplace_back([&, t] {  // reader
      std::mt19937 rng(100 + t);
      for (int op = 0; op < kOps; ++op) {
        const int k = static_cast<int>(rng() % kKeys);
        const Lookup l = cache->Get(keys[k]);
        gets.fetch_add(1);
        if (l.state == State::kMiss) {
          continue;
        }
        ASSERT_EQ(l.msg.Answers().size(), 2u);
        // Record 1 is the address behind the CNAME; its last octet must be the key asked for, or
        // the answer was filed under the wrong one.
        EXPECT_EQ(dns::ParseA(l.msg.Rdata(l.msg.Answers()[1]))->at(3), k);
        EXPECT_EQ(l.server, "w");
        for (const uint32_t ttl : AllTtls(l.msg)) {
          EXPECT_TRUE(ttl >= 1 && ttl <= 120) << ttl;
        }
        if (l.state == State::kStale) {
          // May be refused even right after a stale hit: another reader can hold the refresh, or
          // the entry may have been replaced or removed since.
          if (const auto gen = cache->BeginRefresh(keys[k])) {
            cache->EndRefresh(keys[k], *gen);
          }
        }
        // Holds at any moment, because Set links the new entry and evicts the surplus under one
        // lock, and Configure never asks for more than 64.
        EXPECT_LE(cache->Len(), 64u);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      clock_.Advance(milliseconds(50));
      std::this_thread::yield();
    }
  });
  // Leaves out the last thread, the clock, which runs until stop is set; joining it here would
  // wait for ever.
  for (size_t i = 0; i + 1 < threads.size(); ++i) {
    threads[i].join();
  }
  stop = true;
  threads.back().join();

  const Stats s = cache->Snapshot();
  // Every Get raises exactly one of these three counters, whatever the other threads do meanwhile,
  // so none may be lost or counted twice.
  EXPECT_EQ(s.hits + s.stale_hits + s.misses, gets.load());
  EXPECT_LE(s.entries, s.max_entries);
}

}  // namespace
}  // namespace movra::cache
