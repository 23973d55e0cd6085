#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace movra {
namespace {

std::string Nested(int levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(CheckJSONDepthTest, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char* what;
    std::string text;
    int max_depth;
    bool ok;
  };
  const Case cases[] = {
      {"empty text", "", 1, true},
      {"scalar at depth 0", "42", 0, true},
      {"array at the bound", "[[1]]", 2, true},
      {"array past the bound", "[[[1]]]", 2, false},
      {"objects count like arrays", R"({"a":{"b":{}}})", 2, false},
      {"siblings do not add up", "[[],[],[[]]]", 3, true},
      {"brackets in a string", R"(["[[[[{{{{"])", 1, true},
      {"escaped quote keeps the string open", R"(["\"[[[["])", 1, true},
      {"escaped backslash ends before the quote", R"(["\\", [[1]]])", 2, false},
      {"unterminated string hides the rest", R"([" [[[[)", 1, true},
      {"closers first never go below zero", "]]]][[", 2, true},
      {"default bound accepts 64", Nested(64), kMaxJSONDepth, true},
      {"default bound refuses 65", Nested(65), kMaxJSONDepth, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckJSONDepth(c.text, c.max_depth).has_value(), c.ok);
  }
}

TEST(CheckJSONDepthTest, NamesTheBoundAndTheByteThatWentTooDeep) {
  const Status st = CheckJSONDepth(R"({"a": [[[)", 3);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "JSON nesting deeper than 3 levels at byte 9");
  EXPECT_TRUE(st.error().Is(ErrJSONTooDeep()));
}

TEST(CheckJSONDepthTest, RefusesAHugeNestingQuickly) {
  // The document that once crashed the process: 90,000 arrays, 180 KB.
  const Status st = CheckJSONDepth(Nested(90000));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "JSON nesting deeper than 64 levels at byte 65");
}

int ParsedDepth(const nlohmann::json& v) {
  int deepest = 0;
  if (v.is_structured()) {
    for (const auto& child : v) {
      deepest = std::max(deepest, ParsedDepth(child));
    }
    return deepest + 1;
  }
  return 0;
}

// Differential: for every text the JSON library accepts, the bound passes exactly when the value
// it builds nests no deeper than the bound.
TEST(CheckJSONDepthTest, AgreesWithTheParserOnEveryTextItAccepts) {
  std::mt19937 rng(20261218);
  const std::string alphabet = R"([]{}"\,:1 a)";
  int accepted = 0;
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    const size_t len = 1 + rng() % 14;
    for (size_t i = 0; i < len; ++i) {
      text.push_back(alphabet[rng() % alphabet.size()]);
    }
    const nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) {
      continue;
    }
    ++accepted;
    const int depth = ParsedDepth(v);
    for (int bound = 0; bound <= 4; ++bound) {
      SCOPED_TRACE(text + " bound " + std::to_string(bound));
      ASSERT_EQ(CheckJSONDepth(text, bound).has_value(), depth <= bound);
    }
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace movra
