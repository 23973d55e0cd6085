#include "cache/cache.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/unicode.h"
#include "dns/types.h"

namespace movra::cache {

namespace {

constexpr int64_t kDefaultMaxEntries = 5000;
constexpr Duration kDefaultMaxTTL = std::chrono::hours(1);
constexpr Duration kDefaultStaleTTL = std::chrono::hours(12);
// RFC 2181 section 8: a TTL with the top bit set is to be read as 0.
constexpr uint32_t kMaxValidTTL = 0x7fffffff;

uint32_t Seconds(Duration d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(s, 0, std::numeric_limits<uint32_t>::max()));
}

uint32_t ValidTTL(uint32_t ttl) { return ttl > kMaxValidTTL ? 0 : ttl; }

void AppendNumber(std::string& out, uint16_t n) {
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// The record sections whose TTLs the cache rewrites.
constexpr dns::Section kRecordSections[] = {dns::Section::kAnswer, dns::Section::kAuthority,
                                            dns::Section::kAdditional};

template <typename F>
void ForEachTimedRecord(dns::Message& m, F&& fn) {
  for (const dns::Section s : kRecordSections) {
    for (dns::Record& r : m.Records(s)) {
      if (r.type != dns::type::kOPT) {
        fn(r);
      }
    }
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Stats& s) {
  j = nlohmann::ordered_json{
      {"entries", s.entries},
      {"max_entries", s.max_entries},
      {"hits", s.hits},
      {"misses", s.misses},
      {"stale_hits", s.stale_hits},
      {"sets", s.sets},
      {"negative_sets", s.negative_sets},
      {"evictions", s.evictions},
      {"refreshes", s.refreshes},
      {"pruned", s.pruned},
  };
}

std::string Key(std::string_view name, uint16_t qtype, uint16_t qclass, bool do_bit,
                std::string_view route) {
  std::string out;
  if (name.empty()) {
    out = ".";
  } else if (std::any_of(name.begin(), name.end(),
                         [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out = unicode::ToLower(name);
  } else {
    out.reserve(name.size() + route.size() + 20);
    for (const char c : name) {
      out.push_back(static_cast<char>(dns::FoldCase(static_cast<uint8_t>(c))));
    }
  }
  out.push_back('|');
  AppendNumber(out, qtype);
  out.push_back('|');
  AppendNumber(out, qclass);
  out.append(do_bit ? "|true|" : "|false|");
  out.append(route);
  return out;
}

Cache::Limits Cache::Normalise(int64_t max_entries, Duration min_ttl, Duration max_ttl,
                               bool serve_stale, Duration stale_ttl, int64_t default_max_entries) {
  Limits l{max_entries, min_ttl, max_ttl, serve_stale, stale_ttl};
  if (l.max_entries <= 0) {
    l.max_entries = default_max_entries;
  }
  if (l.min_ttl < Duration::zero()) {
    l.min_ttl = Duration::zero();
  }
  if (l.max_ttl <= Duration::zero()) {
    l.max_ttl = kDefaultMaxTTL;
  }
  if (l.min_ttl > l.max_ttl) {
    l.min_ttl = l.max_ttl;
  }
  if (l.stale_ttl <= Duration::zero()) {
    l.stale_ttl = kDefaultStaleTTL;
  }
  return l;
}

Cache::Cache(int64_t max_entries, Duration min_ttl, Duration max_ttl, bool serve_stale,
             Duration stale_ttl, NowFunc now)
    : limits_(Normalise(max_entries, min_ttl, max_ttl, serve_stale, stale_ttl, kDefaultMaxEntries)),
      now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })) {}

Cache::~Cache() = default;

Lookup Cache::Get(std::string_view key) {
  std::shared_ptr<const Stored> stored;
  State state = State::kMiss;
  uint64_t age = 0;
  List dead;  // freed after the lock is released
  // Read the clock (a slow call on some machines) before taking the lock; an entry stored
  // between the two reads has an age of 0.
  const Clock::time_point now = now_();
  {
    std::lock_guard lock(mu_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
      ++stats_.misses;
      return {};
    }
    const List::iterator it = found->second;
    if (now < it->expires_at) {
      ++stats_.hits;
      state = State::kFresh;
      const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - it->stored_at);
      age = since.count() > 0 ? static_cast<uint64_t>(since.count()) : 0;
    } else if (limits_.serve_stale && now < it->stale_until) {
      ++stats_.stale_hits;
      state = State::kStale;
    } else {
      removeLocked(it, dead);
      ++stats_.misses;
      return {};
    }
    lru_.splice(lru_.begin(), lru_, it);
    stored = it->stored;
  }
  // The stored answer never changes once published, so the copy needs no lock.
  Lookup out{stored->msg, state, stored->server};
  if (state == State::kFresh) {
    ForEachTimedRecord(out.msg, [age](dns::Record& r) {
      r.ttl = r.ttl > age ? static_cast<uint32_t>(r.ttl - age) : 1;
    });
  } else {
    ForEachTimedRecord(out.msg, [](dns::Record& r) { r.ttl = kStaleAnswerTTL; });
  }
  return out;
}

std::optional<uint64_t> Cache::BeginRefresh(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  entry& e = *found->second;
  const Clock::time_point now = now_();
  if (e.refreshing || !limits_.serve_stale || now < e.expires_at || now >= e.stale_until) {
    return std::nullopt;
  }
  e.refreshing = true;
  ++stats_.refreshes;
  return gen_;
}

void Cache::EndRefresh(std::string_view key, uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != gen_) {
    return;
  }
  if (const auto found = entries_.find(key); found != entries_.end()) {
    found->second->refreshing = false;
  }
}

bool Cache::Set(std::string_view key, const dns::Message* msg, std::string_view server,
                uint64_t generation) {
  if (msg == nullptr || !msg->header.response || msg->header.truncated ||
      (msg->header.rcode != dns::rcode::kNoError && msg->header.rcode != dns::rcode::kNXDomain)) {
    return false;
  }
  // The copy depends on nothing the lock guards; make it (and its allocations) outside.
  auto stored = std::make_shared<Stored>(Stored{*msg, std::string(server)});
  stored->msg.header.id = 0;
  const Clock::time_point now = now_();

  std::shared_ptr<const Stored> replaced;  // freed after the lock is released
  List dead;
  std::lock_guard lock(mu_);
  if (generation != gen_ || limits_.max_entries <= 0) {
    return false;
  }
  const std::optional<Prepared> prepared = prepareLocked(stored->msg);
  if (!prepared) {
    return false;
  }
  const Clock::time_point expires = now + std::chrono::seconds(prepared->ttl);
  const Clock::time_point stale_until = expires + limits_.stale_ttl;
  if (const auto found = entries_.find(key); found != entries_.end()) {
    entry& e = *found->second;
    replaced = std::exchange(e.stored, std::move(stored));
    e.stored_at = now;
    e.expires_at = expires;
    e.stale_until = stale_until;
    e.negative = prepared->negative;
    e.refreshing = false;
    lru_.splice(lru_.begin(), lru_, found->second);
  } else {
    lru_.push_front(entry{std::string(key), std::move(stored), now, expires, stale_until,
                          prepared->negative, false});
    entries_.emplace(lru_.front().key, lru_.begin());
  }
  ++stats_.sets;
  if (prepared->negative) {
    ++stats_.negative_sets;
  }
  evictLocked(dead);
  return true;
}

void Cache::Configure(int64_t max_entries, Duration min_ttl, Duration max_ttl, bool serve_stale,
                      Duration stale_ttl) {
  List dead;
  std::lock_guard lock(mu_);
  limits_ = Normalise(max_entries, min_ttl, max_ttl, serve_stale, stale_ttl, 1);
  evictLocked(dead);
}

void Cache::Flush() {
  decltype(entries_) old_entries;
  List old_lru;
  std::lock_guard lock(mu_);
  entries_.swap(old_entries);
  lru_.swap(old_lru);
  ++gen_;
}

uint64_t Cache::Generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

size_t Cache::Prune() {
  List dead;
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  for (auto it = lru_.begin(); it != lru_.end();) {
    const auto next = std::next(it);
    if (now >= it->stale_until || (!limits_.serve_stale && now >= it->expires_at)) {
      removeLocked(it, dead);
    }
    it = next;
  }
  stats_.pruned += dead.size();
  return dead.size();
}

size_t Cache::Len() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

Stats Cache::Snapshot() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.entries = static_cast<int64_t>(lru_.size());
  s.max_entries = limits_.max_entries;
  return s;
}

std::optional<std::string> Cache::LookupServer(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return found->second->stored->server;
}

std::optional<Cache::Prepared> Cache::prepareLocked(dns::Message& msg) const {
  const uint32_t max = Seconds(limits_.max_ttl);
  const uint32_t min = std::min(Seconds(limits_.min_ttl), max);
  const auto clamp = [min, max](uint32_t ttl) { return std::clamp(ValidTTL(ttl), min, max); };

  const bool negative = msg.header.rcode == dns::rcode::kNXDomain || msg.Answers().empty();
  bool answer_seen = false;
  uint32_t answer_ttl = std::numeric_limits<uint32_t>::max();
  for (dns::Record& r : msg.Records(dns::Section::kAnswer)) {
    if (r.type != dns::type::kOPT) {
      r.ttl = clamp(r.ttl);
      answer_seen = true;
      answer_ttl = std::min(answer_ttl, r.ttl);
    }
  }
  for (const dns::Section s : {dns::Section::kAuthority, dns::Section::kAdditional}) {
    for (dns::Record& r : msg.Records(s)) {
      if (r.type != dns::type::kOPT) {
        r.ttl = clamp(r.ttl);
      }
    }
  }
  if (!negative) {
    if (answer_seen && answer_ttl > 0) {
      return Prepared{answer_ttl, false};
    }
    return std::nullopt;
  }

  const auto authority = msg.Records(dns::Section::kAuthority);
  const auto soa = std::find_if(authority.begin(), authority.end(),
                                [](const dns::Record& r) { return r.type == dns::type::kSOA; });
  if (soa == authority.end()) {
    return std::nullopt;
  }
  const std::optional<dns::SoaData> data = dns::ParseSOA(msg.Rdata(*soa));
  if (!data) {
    return std::nullopt;
  }
  // The minimum field serves as a TTL (RFC 2308), so the same top-bit rule applies.
  uint32_t ttl = clamp(std::min(soa->ttl, ValidTTL(data->minimum)));
  if (answer_seen && answer_ttl < ttl) {
    ttl = answer_ttl;
  }
  if (ttl == 0) {
    return std::nullopt;
  }
  soa->ttl = ttl;
  return Prepared{ttl, true};
}

void Cache::removeLocked(List::iterator it, List& dead) {
  entries_.erase(std::string_view(it->key));
  dead.splice(dead.end(), lru_, it);
}

void Cache::evictLocked(List& dead) {
  while (lru_.size() > static_cast<size_t>(limits_.max_entries)) {
    removeLocked(std::prev(lru_.end()), dead);
    ++stats_.evictions;
  }
}

}  // namespace movra::cache
