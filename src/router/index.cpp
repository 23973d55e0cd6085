// The rule index: the first enabled matching rule without a walk over every rule.
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/internal.h"

namespace movra::router {
namespace {

// No real position reaches this value, so std::min and the comparisons with best need no separate
// case for "nothing found yet".
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr size_t kMaxGram = 4;

// A literal of 1 to 4 bytes as one number: its length, then its bytes.
uint64_t GramKey(std::string_view gram) {
  // Starting from the length keeps literals with leading zero bytes apart from shorter ones. "ad"
  // gives 0x026164, and four bytes still fit easily. Without the unsigned cast a byte such as 0xff
  // would sign-extend over the bytes already shifted in.
  uint64_t key = gram.size();
  for (const char c : gram) {
    key = (key << 8) | static_cast<unsigned char>(c);
  }
  return key;
}

// The literal runs between the stars of a wildcard pattern, empty ones included, without the
// leading "*." (a name matched through it ends with the rest).
std::vector<std::string_view> Runs(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t star = rest.find('*', start);
    // After the last star, star is npos and the huge count makes substr take the remainder.
    // "ads*.*" yields "ads", "." and "", so there is one run more than there are stars, and
    // front() and back() exist. The views point into the caller's pattern.
    out.push_back(rest.substr(start, star - start));
    if (star == std::string_view::npos) {
      return out;
    }
    start = star + 1;
  }
}

}  // namespace

nameTable::entry& nameTable::Add(std::string_view key) {
  // At most half the slots are used, so probing always meets a free one and ends. With 16 slots
  // the ninth key triggers growth. A returned reference is good only until the next Add, which may
  // move the slots.
  if ((count_ + 1) * 2 > slots_.size()) {
    Grow();
  }
  const uint64_t hash = std::hash<std::string_view>{}(key);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    slot& s = slots_[i];
    // Length 0 marks a free slot, so keys must not be empty.
    if (s.length == 0) {
      s.hash = hash;
      s.offset = static_cast<uint32_t>(keys_.size());
      s.length = static_cast<uint32_t>(key.size());
      keys_.append(key);
      ++count_;
      return s.value;
    }
    if (s.hash == hash && std::string_view(keys_).substr(s.offset, s.length) == key) {
      return s.value;
    }
  }
}

const nameTable::entry* nameTable::Find(std::string_view key) const {
  // Without slots, the mask below would wrap around. An empty key is asked for when a name still
  // ends in a dot.
  if (count_ == 0 || key.empty()) {
    return nullptr;
  }
  const uint64_t hash = std::hash<std::string_view>{}(key);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    if (s.length == 0) {
      return nullptr;
    }
    if (s.hash == hash && s.length == key.size() &&
        std::string_view(keys_).substr(s.offset, s.length) == key) {
      return &s.value;
    }
  }
}

void nameTable::Grow() {
  std::vector<slot> old = std::move(slots_);
  // The size starts at 16 and doubles, which keeps it a power of two, as masking the hash
  // requires. Stored hashes and offsets are reused, so keys_ is not touched.
  slots_.assign(std::max<size_t>(16, old.size() * 2), slot{});
  const size_t mask = slots_.size() - 1;
  for (const slot& s : old) {
    if (s.length == 0) {
      continue;
    }
    size_t i = s.hash & mask;
    while (slots_[i].length != 0) {
      i = (i + 1) & mask;
    }
    slots_[i] = s;
  }
}

ruleIndex::ruleIndex(std::vector<compiledRule> rules) : rules_(std::move(rules)) {
  for (size_t i = 0; i < rules_.size(); ++i) {
    const compiledRule& c = rules_[i];
    if (!c.rule.enabled) {
      continue;
    }
    // The position in evaluation order is the rule's rank. Skipped disabled rules still use one
    // up, so it remains an index into rules_.
    const auto position = static_cast<uint32_t>(i);
    const std::string_view pattern = c.rule.pattern;
    switch (kindOf(pattern)) {
      case patternKind::kExact: {
        nameTable::entry& e = names_.Add(pattern);
        e.exact = std::min(e.exact, position);
        break;
      }
      case patternKind::kBelow: {
        // "*.example.com" shares the entry of the exact name example.com, in a field of its own.
        // With duplicates the minimum keeps the earliest rule.
        nameTable::entry& e = names_.Add(pattern.substr(2));
        e.below = std::min(e.below, position);
        has_below_ = true;
        break;
      }
      case patternKind::kWildcard:
        addWildcard(position);
        break;
    }
  }
}

bool ruleIndex::wildcardRule::Possible(std::string_view name) const {
  // The size test stops head and tail from overlapping: "ab*ba" must not accept "aba". This is a
  // filter only. Inner runs are looked for anywhere, in no order, so the expression still has to
  // decide.
  if (name.size() < head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) {
    return false;
  }
  return std::all_of(inner.begin(), inner.end(), [&](const std::string& run) {
    return name.find(run) != std::string_view::npos;
  });
}

void ruleIndex::addWildcard(uint32_t position) {
  std::string_view rest = rules_[position].rule.pattern;
  const bool below = rest.starts_with("*.");
  if (below) {
    rest.remove_prefix(2);
  }
  const std::vector<std::string_view> runs = Runs(rest);
  // After "*." the name may have labels before the first run, so that run cannot be a head and
  // counts as an inner one. "ads*.com" has head "ads" and tail ".com"; "*.ads*" has neither, just
  // the inner run "ads".
  wildcardRule w{position, std::string(below ? "" : runs.front()), std::string(runs.back()), {}};
  for (size_t i = below ? 0 : 1; i + 1 < runs.size(); ++i) {
    if (!runs[i].empty()) {
      w.inner.emplace_back(runs[i]);
    }
  }
  const auto id = static_cast<uint32_t>(wildcards_.size());
  wildcards_.push_back(std::move(w));
  // The longest grams available, and of those the one fewest rules use so far: short shared
  // literals such as ".com" would make long candidate lists.
  size_t length = 0;
  for (const std::string_view run : runs) {
    length = std::max(length, std::min(run.size(), kMaxGram));
  }
  // Patterns such as "*" or "*.*" leave only empty runs, so there is no gram to file them under.
  if (length == 0) {
    match_all_.push_back(id);
    return;
  }
  uint64_t best_key = 0;
  size_t best_uses = std::numeric_limits<size_t>::max();
  for (const std::string_view run : runs) {
    // A gram no rule uses yet cannot be beaten, so the search stops there.
    for (size_t i = 0; i + length <= run.size() && best_uses > 0; ++i) {
      const uint64_t key = GramKey(run.substr(i, length));
      const auto it = grams_.find(key);
      const size_t uses = it == grams_.end() ? 0 : it->second.size();
      if (uses < best_uses) {
        best_key = key;
        best_uses = uses;
      }
    }
  }
  // One gram is enough, because a matching name contains every literal run.
  grams_[best_key].push_back(id);
  gram_lengths_ |= 1U << length;
}

void ruleIndex::confirm(const std::vector<uint32_t>& candidates, std::string_view name,
                        uint32_t& best) const {
  for (const uint32_t id : candidates) {
    const wildcardRule& w = wildcards_[id];
    // Rules are added in rising position, so each list is sorted: from here on nothing can beat
    // best, and the first hit is the best of its list.
    if (w.position >= best) {
      return;
    }
    if (w.Possible(name) && RE2::FullMatch(name, *rules_[w.position].regex)) {
      best = w.position;
      return;
    }
  }
}

size_t ruleIndex::Find(std::string_view name) const {
  uint32_t best = kNone;
  if (!names_.empty()) {
    if (const nameTable::entry* e = names_.Find(name); e != nullptr) {
      // Both fields count, since "*.example.com" also matches example.com itself.
      best = std::min(e->exact, e->below);
    }
    if (has_below_) {
      // "*.rest" is "^(?:.+\.)?rest$": the part before the dot is not empty and, like any ".",
      // holds no line feed.
      const size_t line_feed = name.find('\n');
      // For a.b.example.com this looks up b.example.com, example.com and com. It cannot stop at
      // the first hit, because a shorter suffix may belong to an earlier rule.
      for (size_t dot = name.find('.', 1); dot != std::string_view::npos && dot < line_feed;
           dot = name.find('.', dot + 1)) {
        if (const nameTable::entry* e = names_.Find(name.substr(dot + 1)); e != nullptr) {
          best = std::min(best, e->below);
        }
      }
    }
  }
  // The first wildcard has the lowest position of them all.
  if (wildcards_.empty() || wildcards_.front().position >= best) {
    return best == kNone ? npos : best;  // no wildcard rule comes earlier
  }
  // A hit here lowers best, so the gram lists are cut short sooner. In ads1.example.net with the
  // rules "ads*.*" at 3, "*example.net" at 6 and "*" at 7, best goes from 7 to 3 through "ads",
  // and the list for "exam" then ends at once.
  confirm(match_all_, name, best);
  for (size_t length = 1; length <= kMaxGram; ++length) {
    if ((gram_lengths_ & (1U << length)) == 0) {
      continue;
    }
    for (size_t i = 0; i + length <= name.size(); ++i) {
      if (const auto it = grams_.find(GramKey(name.substr(i, length))); it != grams_.end()) {
        confirm(it->second, name, best);
      }
    }
  }
  return best == kNone ? npos : best;
}

}  // namespace movra::router
