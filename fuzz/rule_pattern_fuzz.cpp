// Any text as rule patterns and a query name (one per line, the name last): normalising never
// crashes; a pattern that normalises is in its normal form already the second time and compiles;
// the rule engine over the valid patterns answers a name the same way twice, and with the rule
// a walk in evaluation order over the patterns' own expressions finds.
#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "fuzz_support.h"
#include "router/internal.h"
#include "router/router.h"

namespace {

using movra::fuzz::Check;
namespace router = movra::router;

constexpr size_t kMaxPatterns = 8;

bool PatternByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*';
}

// The normal form's shape: labels of pattern bytes, 1 to 63 long, joined by single dots.
bool NormalShape(std::string_view p) {
  if (p.empty() || p.size() > 253) {
    return false;
  }
  size_t label = 0;
  for (const char c : p) {
    if (c == '.') {
      if (label == 0) {
        return false;
      }
      label = 0;
      continue;
    }
    if (!PatternByte(c) || ++label > 63) {
      return false;
    }
  }
  return label != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = input.find('\n', start);
    lines.push_back(input.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos || lines.size() > kMaxPatterns) {
      break;
    }
    start = nl + 1;
  }
  const std::string_view name = lines.back();
  lines.pop_back();

  std::vector<movra::config::Rule> rules;
  std::vector<std::shared_ptr<const re2::RE2>> regexes;  // by rule, in list order
  for (const std::string_view text : lines) {
    movra::Result<std::string> normal = router::NormalizePattern(text);
    movra::Result<router::CompiledPattern> compiled = router::CompilePattern(text);
    Check(normal.has_value() == compiled.has_value());
    if (!normal) {
      Check(!normal.error().Text().empty());
      continue;
    }
    Check(NormalShape(*normal));
    movra::Result<std::string> again = router::NormalizePattern(*normal);
    Check(again.has_value() && *again == *normal);
    Check(compiled->pattern == *normal && compiled->regex && compiled->regex->ok());
    const size_t i = rules.size();
    movra::config::Rule r;
    r.id = "r" + std::to_string(i);
    r.pattern = std::string(text);
    r.action = "block";
    r.priority = static_cast<int64_t>(i % 3);  // equal priorities keep list order
    r.enabled = i % 4 != 3;
    rules.push_back(std::move(r));
    regexes.push_back(compiled->regex);
  }

  movra::Result<std::unique_ptr<router::Engine>> engine = router::Engine::New(rules);
  Check(engine.has_value());
  const std::optional<movra::config::Rule> first = (*engine)->Match(name);
  const std::optional<movra::config::Rule> second = (*engine)->Match(name);
  Check(first == second);

  // The reference: evaluation order by hand, every pattern through its expression.
  std::vector<size_t> order(rules.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&rules](size_t a, size_t b) { return rules[a].priority < rules[b].priority; });
  const std::string normal_name = router::normalizeQueryName(name);
  std::optional<size_t> want;
  if (!normal_name.empty()) {
    for (const size_t i : order) {
      if (rules[i].enabled && re2::RE2::FullMatch(normal_name, *regexes[i])) {
        want = i;
        break;
      }
    }
  }
  Check(first.has_value() == want.has_value());
  if (first) {
    Check(first->id == rules[*want].id);
    Check(router::NormalizePattern(rules[*want].pattern).value() == first->pattern);
  }
  return 0;
}
