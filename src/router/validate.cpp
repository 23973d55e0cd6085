// Checking one rule from the control panel and repairing the rule list of a loaded
// configuration.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "router/internal.h"
#include "router/router.h"

namespace movra::router {

// Works on a copy and stops at the first failing check: the pattern, the action, then what that
// action needs. The ID is only trimmed; blank and repeated ones are the business of SanitizeRules.
Result<config::Rule> ValidateRule(const config::Rule& rule,
                                  const std::vector<config::ServerConfig>& servers) {
  Result<std::string> pattern = NormalizePattern(rule.pattern);
  if (!pattern.has_value()) {
    return Fail(pattern.error());
  }
  config::Rule out = rule;
  out.id = std::string(unicode::TrimSpace(rule.id));
  out.pattern = std::move(*pattern);
  const std::string action = unicode::ToLower(unicode::TrimSpace(rule.action.str()));
  if (action != "auto" && action != "server" && action != "block") {
    return Fail(Sprintf("geçersiz kural hedefi %q (auto, server veya block)", action));
  }
  out.action = action;
  out.server_id = std::string(unicode::TrimSpace(rule.server_id));
  out.block_mode = unicode::ToLower(unicode::TrimSpace(rule.block_mode));
  // Only the field the chosen action uses is checked. The others are cleared, so a leftover server
  // ID on a block rule neither fails the rule nor stays in it.
  if (action == "block") {
    if (out.block_mode.empty()) {
      out.block_mode = "nxdomain";
    }
    if (out.block_mode != "nxdomain" && out.block_mode != "empty") {
      return Fail(Sprintf("geçersiz blok modu %q (nxdomain veya empty)", out.block_mode));
    }
    out.server_id.clear();
  } else if (action == "server") {
    if (out.server_id.empty()) {
      return Fail("sunucu hedefi için bir sunucu seçmelisiniz");
    }
    // The rule's ID was trimmed but keeps its case, so "SRV_ON" does not find "srv_on".
    const bool known =
        std::any_of(servers.begin(), servers.end(),
                    [&](const config::ServerConfig& s) { return s.id == out.server_id; });
    if (!known) {
      return Fail(Sprintf("hedef sunucu bulunamadı: %s", out.server_id));
    }
    out.block_mode.clear();
  } else {
    out.server_id.clear();
    out.block_mode.clear();
  }
  // Only patterns with inner stars have an expression that is not a quoted literal.
  if (kindOf(out.pattern) == patternKind::kWildcard) {
    // Compiled only to learn whether it fails; the expression is dropped again. "a*b.com" gets
    // here, "*.b.com" does not.
    if (Result<std::shared_ptr<const re2::RE2>> regex = compileRegex(out.pattern);
        !regex.has_value()) {
      return Fail(regex.error());
    }
  }
  return out;
}

std::vector<std::string> SanitizeRules(config::Config& config) {
  std::vector<std::string> warnings;
  // Trimmed IDs of the rules kept so far. A dropped rule never enters, so a later one may still
  // use its ID.
  std::unordered_set<std::string> ids;
  std::vector<config::Rule> kept;
  for (size_t i = 0; i < config.rules.size(); ++i) {
    config::Rule rule = config.rules[i];
    const std::string id(unicode::TrimSpace(rule.id));
    // Compared in trimmed form because ValidateRule trims too: " dup " and "dup" would otherwise
    // end up as the same ID.
    if (id.empty() || ids.contains(id)) {
      rule.id = config::NewID("rule");
    }
    Result<config::Rule> valid = ValidateRule(rule, config.servers);
    if (!valid.has_value()) {
      // The index is the position in the input list, counted from 0, since config.rules is
      // replaced only at the end.
      warnings.push_back(Sprintf("rules[%d] atlandı: %v", i, valid.error()));
      continue;
    }
    ids.insert(valid->id);
    kept.push_back(std::move(*valid));
  }
  // Priorities of 0 or less come after every positive one, in their input order.
  const auto rank = [](const config::Rule& r) {
    // Priorities 3, -1, 0, 1 rank as (false, 3), (true, 0), (true, 0), (false, 1), which sorts
    // them to 1, 3, -1, 0. The equal ranks rely on the stable sort to keep their order.
    return std::pair<bool, int64_t>(r.priority <= 0, r.priority <= 0 ? 0 : r.priority);
  };
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const config::Rule& a, const config::Rule& b) { return rank(a) < rank(b); });
  for (size_t i = 0; i < kept.size(); ++i) {
    // Every priority is now positive and distinct, so another run keeps this order.
    kept[i].priority = static_cast<int64_t>(i) + 1;
  }
  config.rules = std::move(kept);
  return warnings;
}

}  // namespace movra::router
