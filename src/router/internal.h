// Parts of the rule engine shared by its own files, tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "router/router.h"

namespace movra::router {

// How a normalised pattern matches, which decides how the index finds it.
enum class patternKind {
  kExact,     // no "*": the name itself
  kBelow,     // "*." and no other "*": the rest and any name ending in "." + the rest
  kWildcard,  // any other "*": only its regular expression tells
};
patternKind kindOf(std::string_view pattern);

// The regular expression of a normalised pattern.
Result<std::shared_ptr<const re2::RE2>> compileRegex(std::string_view pattern);

struct compiledRule {
  config::Rule rule;  // pattern normalised
  // Only for kWildcard patterns: the others are matched by their text, exactly as their
  // expression would (which cannot fail to compile: it is a quoted literal).
  std::shared_ptr<const re2::RE2> regex;
};

// The rules sorted stably by priority, normalised and checked; the first bad rule fails all.
Result<std::vector<compiledRule>> compileRules(const std::vector<config::Rule>& rules);

// White space trimmed, lower-cased, one final "." removed.
std::string normalizeQueryName(std::string_view text);

// Names to the first enabled rule (position) whose pattern is the name and the first whose
// pattern is "*." and the name: open addressing over one array of slots and one of key bytes,
// so that a lookup in a large table touches about two cache lines.
class nameTable {
 public:
  static constexpr uint32_t kNone = static_cast<uint32_t>(-1);
  struct entry {
    uint32_t exact = kNone;
    uint32_t below = kNone;
  };

  // The entry of key (not empty), added when new.
  entry& Add(std::string_view key);
  // The entry of key, or nullptr.
  const entry* Find(std::string_view key) const;
  bool empty() const { return count_ == 0; }

 private:
  struct slot {
    uint64_t hash = 0;
    uint32_t offset = 0;
    uint32_t length = 0;  // 0: free
    entry value;
  };
  void Grow();

  std::vector<slot> slots_;  // a power of two in size, at most half full
  std::string keys_;
  size_t count_ = 0;
};

// The compiled rules with a lookup that costs about the same for ten rules or a hundred
// thousand: names from a hash table, "*." rules by the name's suffixes, other wildcards by a
// short literal each of them requires, every such candidate confirmed by its expression. The
// answer is always the rule a walk in evaluation order would find.
class ruleIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  explicit ruleIndex(std::vector<compiledRule> rules);

  const std::vector<compiledRule>& rules() const { return rules_; }
  // The position of the first enabled rule matching name (already normalised), or npos.
  size_t Find(std::string_view name) const;

 private:
  // A wildcard rule with the literal parts every name it matches has, which turn most
  // candidates away before their expression runs.
  struct wildcardRule {
    uint32_t position;
    std::string head;                // the name starts with it
    std::string tail;                // the name ends with it
    std::vector<std::string> inner;  // the name contains each
    bool Possible(std::string_view name) const;
  };

  void addWildcard(uint32_t position);
  // Lowers best to the first candidate (positions in wildcards_) matching name, if earlier.
  void confirm(const std::vector<uint32_t>& candidates, std::string_view name,
               uint32_t& best) const;

  std::vector<compiledRule> rules_;
  nameTable names_;
  bool has_below_ = false;
  std::vector<wildcardRule> wildcards_;  // in evaluation order
  // Wildcard rules made of stars alone ("*", "*.*").
  std::vector<uint32_t> match_all_;
  // The others by one literal of 1 to 4 bytes that every name they match contains (packed
  // with its length into a number), each list in evaluation order.
  std::unordered_map<uint64_t, std::vector<uint32_t>> grams_;
  unsigned gram_lengths_ = 0;  // bit n set: some key is n bytes long
};

}  // namespace movra::router
