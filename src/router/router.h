// Domain rules: the pattern language, the compiled rule engine the query path asks which rule
// applies to a name, and the validators for a rule from the control panel and for the rule
// list of a loaded configuration.
//
// Pattern language (after NormalizePattern): lower-case labels of a-z 0-9 "-" "_" "*" joined by
// "."; "*" is any run of characters, dots included; a leading "*." also matches the rest of the
// pattern itself ("*.example.com" matches example.com and a.b.example.com). Labels with
// non-ASCII letters become their IDNA ASCII form; query names are never converted.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace re2 {
class RE2;
}

namespace movra::router {

// The pattern in its normal form, or the first failing check as a plain Turkish text.
Result<std::string> NormalizePattern(std::string_view text);

struct CompiledPattern {
  std::string pattern;                    // normalised
  std::shared_ptr<const re2::RE2> regex;  // anchored at both ends
};
// NormalizePattern, then the pattern as a regular expression ("*" is ".*"; a leading "*." is
// "^(?:.+\.)?"). Names are matched as bytes: "*" spans any bytes except a line feed.
Result<CompiledPattern> CompilePattern(std::string_view text);

// The compiled rules in evaluation order (priority ascending, equal priorities in list order).
// Match never waits: it reads an immutable snapshot that SetRules replaces whole, so a query
// sees the old or the new rules, never a mix. Safe for any number of threads; SetRules calls
// are serialised.
class Engine {
 public:
  Engine();  // no rules
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  static Result<std::unique_ptr<Engine>> New(const std::vector<config::Rule>& rules);

  // Compiles the rules, then puts them in force; on error the rules in force stay. Then waits
  // until no Match still reads the replaced rules, so that they are freed here, never on the
  // query path.
  Status SetRules(const std::vector<config::Rule>& rules);

  // A copy of the first enabled rule (normalised pattern) whose pattern matches the whole
  // name (white space trimmed, lower-cased, one final dot removed); nothing for an empty name.
  std::optional<config::Rule> Match(std::string_view name) const;

  // The number of rules, disabled ones included.
  size_t Count() const;

 private:
  struct state;  // the rules in force and the bookkeeping of their readers
  std::unique_ptr<state> state_;
};

// One rule from the control panel, normalised: trimmed ID, normalised pattern, action and
// block mode; the server must be one of servers (enabled or not). Priority and Enabled are
// kept.
Result<config::Rule> ValidateRule(const config::Rule& rule,
                                  const std::vector<config::ServerConfig>& servers);

// Repairs the rule list of a loaded configuration in place: blank or repeated IDs are given
// fresh ones, invalid rules are dropped with a warning, the rest are ordered by priority
// (0 or less last) and renumbered 1, 2, 3, ... Returns the warnings.
std::vector<std::string> SanitizeRules(config::Config& config);

}  // namespace movra::router
