// Compiling the rule list and answering which rule applies to a query name.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "router/internal.h"
#include "router/router.h"

namespace movra::router {

namespace {

size_t ThreadStripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed);
  return stripe;
}

}  // namespace

// Readers never wait. Each announces itself on a counter of its own stripe (threads spread
// over the stripes, so that readers rarely share a cache line) before it reads current, and
// withdraws when done. There are two sets of counters: readers use the set version names, and
// a writer that replaced current flips version, then waits until the old set drains. Those
// still on the set in use from before the previous flip (they read version, then stalled) are
// waited out first.
struct Engine::state {
  static constexpr size_t kStripes = 16;
  struct alignas(64) counter {
    std::atomic<int64_t> readers{0};
  };

  // The rules in force for as long as it lives.
  class reader {
   public:
    explicit reader(state& s)
        : readers_(&s.counters[s.version.load() & 1][ThreadStripe() % kStripes].readers) {
      readers_->fetch_add(1);
      index_ = s.current.load();
    }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;
    ~reader() { readers_->fetch_sub(1, std::memory_order_release); }

    const ruleIndex* index() const { return index_; }

   private:
    std::atomic<int64_t>* readers_;
    const ruleIndex* index_;
  };

  void WaitForReaders(unsigned set) {
    for (counter& c : counters[set]) {
      // Sequentially consistent, like the reader's count and load: a reader that read the
      // replaced rules counted itself before this writer stored the new ones.
      while (c.readers.load() != 0) {
        std::this_thread::yield();
      }
    }
  }

  std::atomic<const ruleIndex*> current{nullptr};
  std::atomic<unsigned> version{0};
  std::array<std::array<counter, kStripes>, 2> counters;

  std::mutex write_mu;
  std::unique_ptr<const ruleIndex> owned;  // what current points to
};

Result<std::vector<compiledRule>> compileRules(const std::vector<config::Rule>& rules) {
  std::vector<config::Rule> sorted = rules;
  std::stable_sort(sorted.begin(), sorted.end(), [](const config::Rule& a, const config::Rule& b) {
    return a.priority < b.priority;
  });
  std::vector<compiledRule> out;
  out.reserve(sorted.size());
  for (config::Rule& rule : sorted) {
    compiledRule c;
    Result<std::string> pattern = NormalizePattern(rule.pattern);
    if (pattern.has_value() && kindOf(*pattern) == patternKind::kWildcard) {
      Result<std::shared_ptr<const re2::RE2>> regex = compileRegex(*pattern);
      if (!regex.has_value()) {
        pattern = Fail(regex.error());
      } else {
        c.regex = std::move(*regex);
      }
    }
    if (!pattern.has_value()) {
      return Fail(
          Errorf("kural %q (öncelik %d): %w", rule.pattern, rule.priority, pattern.error()));
    }
    rule.pattern = std::move(*pattern);
    const std::string& action = rule.action.str();
    if (action != "auto" && action != "server" && action != "block") {
      return Fail(Sprintf("kural %q: geçersiz hedef %q", rule.pattern, action));
    }
    if (action == "block") {
      if (rule.block_mode.empty()) {
        rule.block_mode = "nxdomain";
      }
      if (rule.block_mode != "nxdomain" && rule.block_mode != "empty") {
        return Fail(Sprintf("kural %q: geçersiz blok modu %q", rule.pattern, rule.block_mode));
      }
    } else {
      rule.block_mode.clear();
    }
    if (action == "server" && unicode::TrimSpace(rule.server_id).empty()) {
      return Fail(Sprintf("kural %q: sunucu hedefi seçilmedi", rule.pattern));
    }
    if (action == "auto") {
      rule.server_id.clear();
    }
    c.rule = std::move(rule);
    out.push_back(std::move(c));
  }
  return out;
}

std::string normalizeQueryName(std::string_view text) {
  std::string name = unicode::ToLower(unicode::TrimSpace(text));
  if (name.ends_with('.')) {
    name.pop_back();
  }
  return name;
}

Engine::Engine() : state_(std::make_unique<state>()) {}
Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> Engine::New(const std::vector<config::Rule>& rules) {
  auto engine = std::make_unique<Engine>();
  if (Status s = engine->SetRules(rules); !s.has_value()) {
    return Fail(s.error());
  }
  return engine;
}

Status Engine::SetRules(const std::vector<config::Rule>& rules) {
  Result<std::vector<compiledRule>> compiled = compileRules(rules);
  if (!compiled.has_value()) {
    return Fail(compiled.error());
  }
  auto next = std::make_unique<const ruleIndex>(std::move(*compiled));
  std::unique_ptr<const ruleIndex> old;
  {
    const std::lock_guard lock(state_->write_mu);
    state_->current.store(next.get());
    old = std::exchange(state_->owned, std::move(next));
    const unsigned in_use = state_->version.load() & 1;
    state_->WaitForReaders(in_use ^ 1);
    state_->version.store(in_use ^ 1);
    state_->WaitForReaders(in_use);
  }
  return Ok();  // old is freed here, on the caller's thread
}

std::optional<config::Rule> Engine::Match(std::string_view name) const {
  // Query names are ASCII and short: normalised on the stack, so that a miss allocates nothing.
  char buffer[256];
  std::string other;
  std::string_view normal = unicode::TrimSpace(name);
  const bool ascii = std::all_of(normal.begin(), normal.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && normal.size() <= sizeof buffer) {
    std::transform(normal.begin(), normal.end(), buffer,
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    normal = std::string_view(buffer, normal.size());
    if (normal.ends_with('.')) {
      normal.remove_suffix(1);
    }
  } else {
    other = normalizeQueryName(name);
    normal = other;
  }
  if (normal.empty()) {
    return std::nullopt;
  }
  const state::reader guard(*state_);
  if (guard.index() == nullptr) {
    return std::nullopt;
  }
  const size_t found = guard.index()->Find(normal);
  if (found == ruleIndex::npos) {
    return std::nullopt;
  }
  return guard.index()->rules()[found].rule;
}

size_t Engine::Count() const {
  const state::reader guard(*state_);
  return guard.index() == nullptr ? 0 : guard.index()->rules().size();
}

}  // namespace movra::router
