// The index must give exactly the rule a walk over the compiled rules in evaluation order finds,
// one anchored regular-expression match per enabled rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "router/internal.h"
#include "router/router.h"

namespace movra::router {
namespace {

// The reference: the rules in evaluation order, each with the expression CompilePattern gives.
class LinearWalk {
 public:
  explicit LinearWalk(const std::vector<config::Rule>& rules) {
    Result<std::vector<compiledRule>> compiled = compileRules(rules);
    EXPECT_TRUE(compiled.has_value());
    for (compiledRule& c : *compiled) {
      // Every rule gets an expression here, including the exact and "*." ones, for which
      // compileRules makes none. regexes_ and rules_ stay parallel, one entry per rule.
      Result<CompiledPattern> p = CompilePattern(c.rule.pattern);
      EXPECT_TRUE(p.has_value());
      regexes_.push_back(p->regex);
      rules_.push_back(std::move(c.rule));
    }
  }

  std::optional<config::Rule> Match(std::string_view text) const {
    // Engine::Match folds short ASCII names in its own stack buffer instead, so the comparison
    // also checks that the two normalisations agree.
    const std::string name = normalizeQueryName(text);
    if (name.empty()) {
      return std::nullopt;
    }
    // compileRules has already sorted the list, so the first enabled hit is the answer.
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (rules_[i].enabled && RE2::FullMatch(name, *regexes_[i])) {
        return rules_[i];
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<config::Rule> rules_;
  std::vector<std::shared_ptr<const re2::RE2>> regexes_;
};

// Rule lists and query names drawn from a small vocabulary, so that names hit rules of every
// kind, often several at once.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::vector<config::Rule> Rules(size_t n) {
    std::vector<config::Rule> rules;
    for (size_t i = 0; i < n; ++i) {
      std::string pattern;
      // Random text may be refused as a pattern, and one bad pattern would fail the whole list, so
      // it is drawn again until it normalises.
      do {
        pattern = Decorate(PatternText());
      } while (!NormalizePattern(pattern).has_value());
      // Just 16 priorities make ties common in long lists, which tests the stable order, and about
      // one rule in five is disabled. The numbered ID tells rules with equal patterns apart.
      rules.push_back({"r" + std::to_string(i), pattern, "auto", "", "",
                       static_cast<int64_t>(Pick(16)), Pick(5) != 0});
      // Patterns of disabled rules are kept too, so names also aim at rules that must not answer.
      normal_patterns_.push_back(*NormalizePattern(pattern));
    }
    return rules;
  }

  std::string QueryName() {
    std::string name;
    // About half the names are built from a pattern, three in ten are plain and two in ten are
    // damaged. Rules has to run first, or the first group falls back to plain names.
    const size_t kind = Pick(10);
    if (kind < 5 && !normal_patterns_.empty()) {
      name = Instance(normal_patterns_[Pick(normal_patterns_.size())]);
    } else if (kind < 8) {
      name = Name(true);
    } else {
      name = Noise(Name(true));
    }
    return Decorate(name);
  }

 private:
  // n must be at least 1, as n - 1 would wrap for 0.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <typename T>
  const T& OneOf(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }

  std::string Label(bool idn) {
    static const std::vector<std::string> ascii = {"a",   "b",   "ex",      "example", "com",
                                                   "net", "ads", "x-y",     "_srv",    "0",
                                                   "ad",  "s",   "xn--nda", "tracker"};
    static const std::vector<std::string> unicode = {"ö", "Ö", "bücher"};
    return idn && Pick(8) == 0 ? OneOf(unicode) : OneOf(ascii);
  }

  std::string Name(bool idn) {
    std::string name = Label(idn);
    for (size_t n = Pick(3); n > 0; --n) {
      name += "." + Label(idn);
    }
    return name;
  }

  // Stars inside ASCII text, anywhere (several may share a label).
  std::string Starred(std::string text) {
    // One or two stars go in at any point, both ends included, so they can also end up side by
    // side.
    for (size_t n = 1 + Pick(2); n > 0; --n) {
      text.insert(Pick(text.size() + 1), "*");
    }
    return text;
  }

  std::string PatternText() {
    switch (Pick(7)) {
      case 0:
      case 1:
        return Name(true);
      case 2:
        return "*." + Name(true);
      case 3:
        return "*" + Name(false);
      case 4:
        return Name(false) + (Pick(2) == 0 ? ".*" : "*");
      case 5:
        return (Pick(2) == 0 ? "*." : "") + Starred(Name(false));
      default:
        // Except for the last, these hold no literal once a leading "*." is gone, so no gram can
        // lead to them.
        return OneOf(std::vector<std::string>{"*", "*.*", "**", "*.**", "*.*.com"});
    }
  }

  // A name the pattern may match: each star filled, a leading "*." kept or dropped.
  std::string Instance(std::string_view pattern) {
    // A star may stand for nothing or reach across dots, hence the empty fill and those with a dot
    // in them.
    static const std::vector<std::string> fills = {"", "a", "x.", ".y", "ads", "b.c", "ex.ample"};
    std::string out;
    if (pattern.starts_with("*.")) {
      // Dropping the prefix tests that "*.example.com" also covers example.com.
      out = Pick(2) == 0 ? "" : Name(false) + ".";
      pattern.remove_prefix(2);
    }
    for (const char c : pattern) {
      out += c == '*' ? (Pick(2) == 0 ? OneOf(fills) : Label(false)) : std::string(1, c);
    }
    return out;
  }

  std::string Noise(std::string name) {
    // These are the inputs where the index and an expression could part: a line feed, which "."
    // does not match, leading and doubled dots, names that normalise to nothing, and the byte
    // 0xff, which sends Match down its path for non-ASCII names.
    switch (Pick(7)) {
      case 0:
        return name.insert(Pick(name.size() + 1), "\n");
      case 1:
        return "." + name;
      case 2:
        return name.insert(Pick(name.size() + 1), ".");
      case 3:
        return name.insert(Pick(name.size() + 1), "\xff");
      case 4:
        return "";
      case 5:
        return " . ";
      default:
        return name + ".";
    }
  }

  // Upper case, a final dot and surrounding white space, which normalisation removes.
  std::string Decorate(std::string text) {
    // Only ASCII letters change, so multi-byte characters stay intact.
    for (char& c : text) {
      if (c >= 'a' && c <= 'z' && Pick(6) == 0) {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
    if (Pick(5) == 0) {
      text += ".";
    }
    // White space goes outside the dot, so that normalisation must trim before it can drop the
    // dot.
    if (Pick(10) == 0) {
      text = " \t" + text + " ";
    }
    return text;
  }

  std::mt19937 rng_;
  std::vector<std::string> normal_patterns_;
};

TEST(RuleIndexTest, FindsWhatTheLinearWalkFinds) {
  std::map<patternKind, int> hits_by_kind;
  int misses = 0;
  for (const auto& [seed, rule_count] :
       std::vector<std::pair<uint32_t, size_t>>{{1, 1}, {2, 12}, {3, 150}, {4, 1500}, {5, 3000}}) {
    // A failure then reports its seed, so that one round can be repeated.
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator gen(seed);
    // The rules are drawn before any name because QueryName picks from the patterns recorded here.
    // The reference and the engine each compile the same unsorted list.
    const std::vector<config::Rule> rules = gen.Rules(rule_count);
    const LinearWalk reference(rules);
    Result<std::unique_ptr<Engine>> engine = Engine::New(rules);
    ASSERT_TRUE(engine.has_value()) << engine.error().Text();
    for (int i = 0; i < 2000; ++i) {
      const std::string name = gen.QueryName();
      const std::optional<config::Rule> want = reference.Match(name);
      // Whole rules are compared, so the right pattern with the wrong ID fails as well.
      // PrintToString makes line feeds and odd bytes readable.
      ASSERT_EQ((*engine)->Match(name), want) << "name " << testing::PrintToString(name);
      if (want.has_value()) {
        ++hits_by_kind[kindOf(want->pattern)];
      } else {
        ++misses;
      }
    }
  }
  // The generator must have exercised every path of the index.
  EXPECT_GT(hits_by_kind[patternKind::kExact], 0);
  EXPECT_GT(hits_by_kind[patternKind::kBelow], 0);
  EXPECT_GT(hits_by_kind[patternKind::kWildcard], 0);
  EXPECT_GT(misses, 0);
}

// Hand-picked cases where the index and the expressions could disagree.
TEST(RuleIndexTest, AgreesOnBoundaryNames) {
  // The rules cover each way of finding one: a suffix, an exact name, the four-byte gram "ampl",
  // the one-byte gram "x" and a pattern without any literal.
  const std::vector<config::Rule> rules = {
      {"below", "*.example.com", "auto", "", "", 1, true},
      {"exact", "a.test", "auto", "", "", 2, true},
      {"tail", "*ample.org", "auto", "", "", 3, true},
      {"short", "*x*", "auto", "", "", 4, true},
      {"all", "*.*", "auto", "", "", 5, true},
  };
  const LinearWalk reference(rules);
  Result<std::unique_ptr<Engine>> engine = Engine::New(rules);
  ASSERT_TRUE(engine.has_value());
  // Outer line feeds are trimmed, so "a.test\n" is simply a.test, but inner ones stay. In
  // ".example.com" the dot search starts at the second byte and looks up just com, so the "*."
  // rule does not apply, while "..example.com" has a dot before its second one and matches it.
  for (const std::string name :
       {"example.com", ".example.com", "..example.com", "a.example.com", "a\n.example.com",
        "\n.example.com", "a.\nexample.com", "a.test", "a.test\n", "ample.org", "x\nample.org", "x",
        "\nx", "\n", "a.b", "\xff.example.com", "a..b", "example.com.", "*.example.com"}) {
    EXPECT_EQ((*engine)->Match(name), reference.Match(name)) << testing::PrintToString(name);
  }
}

}  // namespace
}  // namespace movra::router
