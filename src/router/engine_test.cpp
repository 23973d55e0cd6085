/*
 * These tests drive the engine from outside: most hand a rule list to Engine::New or SetRules, ask
 * for names and compare the rule that comes back, while two call compileRules and
 * normalizeQueryName directly. R builds a rule with defaults, so a case spells out just the fields
 * it is about. MustNew turns a list into an engine, and MatchedID reduces an answer to the rule's
 * ID. The concurrency test swaps two lists under running readers and depends on both lists giving
 * known answers for the same names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "router/internal.h"
#include "router/router.h"

namespace movra::router {
namespace {

config::Rule R(std::string id, std::string pattern, int64_t priority, bool enabled = true,
               std::string action = "auto", std::string server_id = "",
               std::string block_mode = "") {
  // The braces fill config::Rule by position, and that order is not the parameter order: priority
  // and enabled come last. Two neighbouring strings in the wrong order would still compile.
  return {std::move(id),
          std::move(pattern),
          std::move(action),
          std::move(server_id),
          std::move(block_mode),
          priority,
          enabled};
}

// The ID of the rule a name matches, "" for none.
std::string MatchedID(const Engine& engine, std::string_view name) {
  const std::optional<config::Rule> rule = engine.Match(name);
  return rule.has_value() ? rule->id : "";
}

std::unique_ptr<Engine> MustNew(const std::vector<config::Rule>& rules) {
  Result<std::unique_ptr<Engine>> engine = Engine::New(rules);
  // ASSERT_TRUE needs a function returning void, so a failure is recorded here and an engine
  // without rules is returned, which callers can still dereference.
  EXPECT_TRUE(engine.has_value()) << engine.error().Text();
  return engine.has_value() ? std::move(*engine) : std::make_unique<Engine>();
}

TEST(EngineTest, ZeroEngineHasNoRules) {
  const Engine engine;
  // Until the first SetRules there is no index at all, and Count and Match each have a branch for
  // that.
  EXPECT_EQ(engine.Count(), 0U);
  EXPECT_EQ(engine.Match("example.com"), std::nullopt);
}

TEST(EngineTest, FirstEnabledRuleInPriorityOrderWins) {
  // Stable sorting puts off at 0, exact 1, below 2, ads 3, first-of-equals 4, second-of-equals 5,
  // star-no-dot 6 and late 7. The lowest enabled match wins: ads1.example.net matches 3, 6 and 7,
  // so it gets ads.
  const auto engine = MustNew({
      R("late", "*", 9),
      R("off", "*.example.com", 1, false),
      R("below", "*.example.com", 2),
      R("exact", "www.example.com", 1),
      R("first-of-equals", "*.example.org", 3),
      R("second-of-equals", "*.example.org", 3),
      R("star-no-dot", "*example.net", 4),
      R("ads", "ads*.*", 2),
  });
  // The disabled rule counts too: it stays in the compiled list and is merely left out of the
  // lookups.
  EXPECT_EQ(engine->Count(), 8U);
  struct Case {
    const char* name;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"www.example.com", "exact"},
      {"example.com", "below"},
      {"a.example.com", "below"},
      {"a.b.example.com", "below"},
      {"badexample.com", "late"},
      {"example.org", "first-of-equals"},
      {"badexample.net", "star-no-dot"},
      {"a.example.net", "star-no-dot"},
      {"ads1.example.net", "ads"},
      {"ads1.example.com", "below"},  // both priority 2: the one listed first
      {"unrelated.test", "late"},
      // Names are trimmed, lower-cased and lose one final dot; never IDNA-converted.
      {"WWW.Example.COM.", "exact"},
      {" \twww.example.com\n", "exact"},
      {"www.example.com..", "late"},
      {"ÖRNEK.example.com", "below"},
      // An empty name never matches, not even "*".
      {"", ""},
      {".", ""},
      {"  .  ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchedID(*engine, c.name), c.want) << c.name;
  }
}

TEST(EngineTest, EqualPrioritiesKeepListOrder) {
  const auto engine =
      MustNew({R("b", "*.example.com", 5), R("a", "*.example.com", 5), R("c", "*", 5)});
  EXPECT_EQ(MatchedID(*engine, "x.example.com"), "b");
}

TEST(EngineTest, ReturnsNormalisedCopies) {
  const auto engine = MustNew({
      R("blk", " *.Ads.EXAMPLE. ", 1, true, "block", "srv_1"),
      R("srv", "server.test", 2, true, "server", "srv_1", "empty"),
      R("auto", "auto.test", 3, true, "auto", "srv_1", "nxdomain"),
  });
  // A block rule keeps its server_id, since compileRules clears that field for auto only. An unset
  // block_mode becomes nxdomain for block, while server and auto lose whatever mode they had.
  const config::Rule block{"blk", "*.ads.example", "block", "srv_1", "nxdomain", 1, true};
  const config::Rule server{"srv", "server.test", "server", "srv_1", "", 2, true};
  const config::Rule automatic{"auto", "auto.test", "auto", "", "", 3, true};
  EXPECT_EQ(engine->Match("x.ads.example"), block);
  EXPECT_EQ(engine->Match("server.test"), server);
  EXPECT_EQ(engine->Match("auto.test"), automatic);
}

TEST(CompileRulesTest, FirstBadRuleFailsTheList) {
  struct Case {
    std::vector<config::Rule> rules;
    std::string error;
  };
  // A pattern that fails to normalise is quoted as written (A..b), but later checks quote the
  // normalised form (Ok.Test becomes ok.test), because compileRules has overwritten it by then.
  const std::vector<Case> cases = {
      {{R("1", "ok.test", 1), R("2", "A..b", 3, false)},
       "kural \"A..b\" (öncelik 3): desende boş etiket var"},
      {{R("1", "Ok.Test", 1, true, "Auto")}, "kural \"ok.test\": geçersiz hedef \"Auto\""},
      {{R("1", "ok.test", 1, true, "block", "", "drop")},
       "kural \"ok.test\": geçersiz blok modu \"drop\""},
      {{R("1", "ok.test", 1, true, "server", "  ")}, "kural \"ok.test\": sunucu hedefi seçilmedi"},
      // Sorted first: the priority-1 rule fails before the one listed first.
      {{R("1", "a..b", 2), R("2", "", 1)}, "kural \"\" (öncelik 1): desen boş olamaz"},
  };
  for (const Case& c : cases) {
    const Result<std::vector<compiledRule>> compiled = compileRules(c.rules);
    ASSERT_FALSE(compiled.has_value()) << c.error;
    EXPECT_EQ(compiled.error().Text(), c.error);
  }
}

TEST(EngineTest, FailedSetRulesKeepsTheRulesInForce) {
  Engine engine;
  ASSERT_TRUE(engine.SetRules({R("old", "*.example.com", 1)}).has_value());
  // A disabled rule is compiled like the others: its bad pattern fails the whole list.
  const Status s = engine.SetRules({R("new", "*", 1), R("off", "a..b", 2, false)});
  // SetRules compiles the whole list before it touches the shared state, so a failure leaves
  // nothing half replaced.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "kural \"a..b\" (öncelik 2): desende boş etiket var");
  EXPECT_EQ(MatchedID(engine, "a.example.com"), "old");
  EXPECT_EQ(engine.Count(), 1U);

  EXPECT_FALSE(Engine::New({R("off", "a..b", 2, false)}).has_value());
}

TEST(NormalizeQueryNameTest, TrimsLowersAndDropsOneDot) {
  // White space has to go first, or the line feed would hide the final dot.
  EXPECT_EQ(normalizeQueryName(" \tWWW.Example.COM.\n"), "www.example.com");
  EXPECT_EQ(normalizeQueryName("a.."), "a.");
  EXPECT_EQ(normalizeQueryName("ÖRNEK.Com"), "örnek.com");
  EXPECT_EQ(normalizeQueryName(" . "), "");
}

// Readers must see the old or the new rule list whole while a writer swaps them.
TEST(EngineConcurrencyTest, ReadersSeeOneWholeListWhileRulesChange) {
  const std::vector<config::Rule> a = {R("a1", "*.example.com", 1), R("a2", "*ads*", 2)};
  const std::vector<config::Rule> b = {R("b1", "www.example.com", 1), R("b2", "*ads*", 2),
                                       R("b3", "*.example.com", 3)};
  Engine engine;
  ASSERT_TRUE(engine.SetRules(a).has_value());

  constexpr int kReaders = 4;
  std::latch started(kReaders);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      bool first = true;
      do {
        // Under a the first name is a1's; under b it is b1's and the second is b2's.
        const std::string www = MatchedID(engine, "www.example.com");
        const std::string ads = MatchedID(engine, "ads.example.com");
        const size_t count = engine.Count();
        // The three calls each take their own snapshot, and a swap may fall between them. So each
        // value is checked alone; a1 together with b2 in one round is legitimate.
        if ((www != "a1" && www != "b1") || (ads != "a1" && ads != "b2") ||
            (count != a.size() && count != b.size())) {
          mixed.fetch_add(1);
        }
        // Each reader counts down once, after a full round, so the swaps begin with all four
        // running. Counting a latch below zero is undefined behaviour.
        if (first) {
          started.count_down();
          first = false;
        }
      } while (!done.load());
    });
  }
  started.wait();
  // List a is already in force, so i = 0 installs b and i = 199 installs a again, which is why the
  // last check expects a1.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(engine.SetRules(i % 2 == 0 ? b : a).has_value());
  }
  done.store(true);
  for (std::thread& t : readers) {
    t.join();
  }
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(MatchedID(engine, "www.example.com"), "a1");
}

}  // namespace
}  // namespace movra::router
