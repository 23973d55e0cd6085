// The response cache: a bounded least-recently-used store of whole DNS answers keyed by
// question, route and options. TTLs are clamped into a configured range, negative answers live
// as long as their SOA allows, expired answers can be served stale while one background refresh
// runs, and a generation number makes a flush win over answers still in flight.
//
// Threading: every operation is safe from any thread. One mutex guards all state and is held
// only for dictionary and list work; the stored answers are immutable and shared with readers,
// so the copy a hit returns (and the copy Set keeps) is made outside the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "dns/message.h"

namespace movra::cache {

using Duration = std::chrono::nanoseconds;
// The cache's clock; tests pass their own.
using NowFunc = std::function<Clock::time_point()>;

// The TTL of every record of a stale answer.
inline constexpr uint32_t kStaleAnswerTTL = 30;

// Totals since construction; Flush does not reset them.
struct Stats {
  int64_t entries = 0;      // filled by Snapshot
  int64_t max_entries = 0;  // filled by Snapshot
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t stale_hits = 0;
  uint64_t sets = 0;
  uint64_t negative_sets = 0;  // of sets
  uint64_t evictions = 0;
  uint64_t refreshes = 0;
  uint64_t pruned = 0;
  friend bool operator==(const Stats&, const Stats&) = default;
};
// {"entries", "max_entries", "hits", "misses", "stale_hits", "sets", "negative_sets",
// "evictions", "refreshes", "pruned"}, in that order.
void to_json(nlohmann::ordered_json& j, const Stats& s);

enum class State { kMiss, kFresh, kStale };

// What Get found. msg is the caller's own copy (id 0), meaningful unless state is kMiss.
struct Lookup {
  dns::Message msg;
  State state = State::kMiss;
  std::string server;  // the label of the upstream server that gave the answer
};

// "name|type|class|do|route": the name in lower case ("." when empty; a trailing dot stays),
// type and class in decimal, DO as "true"/"false". Example: "example.com.|1|1|false|auto|f0".
std::string Key(std::string_view name, uint16_t qtype, uint16_t qclass, bool do_bit,
                std::string_view route);

class Cache {
 public:
  // New. max_entries <= 0 becomes 5000, min_ttl < 0 becomes 0, max_ttl <= 0 one hour, a min_ttl
  // above max_ttl becomes max_ttl, stale_ttl <= 0 twelve hours, no clock the steady clock.
  Cache(int64_t max_entries, Duration min_ttl, Duration max_ttl, bool serve_stale,
        Duration stale_ttl, NowFunc now = {});
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache();

  // A fresh hit has every TTL (OPT excepted) lowered by the whole seconds since it was stored,
  // never below 1; a stale hit (serve-stale on, within the stale span) has them all at 30. A
  // dead entry is removed and counts as a miss.
  Lookup Get(std::string_view key);

  // Lets one caller refresh a stale entry: granted (with the current generation) only when the
  // entry exists, is stale, serve-stale is on and no refresh holds it already.
  std::optional<uint64_t> BeginRefresh(std::string_view key);
  // Releases the refresh of key when generation is still current.
  void EndRefresh(std::string_view key, uint64_t generation);

  // Stores a copy of msg (id 0, TTLs clamped) under key. Refused for an absent message, one
  // without the response flag, truncated, or with an rcode other than NOERROR and NXDOMAIN; when
  // generation is no longer current (a flush happened since the caller read it); and when the
  // answer yields no usable TTL (a negative answer without SOA, a TTL of 0).
  bool Set(std::string_view key, const dns::Message* msg, std::string_view server,
           uint64_t generation);

  // New limits with New's normalisation, except that max_entries <= 0 becomes 1; entries over
  // the capacity are evicted least recently used first. Stored entries keep their times.
  void Configure(int64_t max_entries, Duration min_ttl, Duration max_ttl, bool serve_stale,
                 Duration stale_ttl);

  // Drops every entry and moves to the next generation.
  void Flush();
  uint64_t Generation() const;
  // Removes the dead entries (stale span over, or expired with serve-stale off).
  size_t Prune();
  size_t Len() const;
  Stats Snapshot() const;
  // The server label stored with key, without counting or touching its place.
  std::optional<std::string> LookupServer(std::string_view key) const;

 private:
  // An answer as stored: immutable once published, shared with the readers copying it.
  struct Stored {
    dns::Message msg;  // id 0, TTLs clamped
    std::string server;
  };
  struct entry {
    std::string key;
    std::shared_ptr<const Stored> stored;
    Clock::time_point stored_at, expires_at, stale_until;
    bool negative = false;
    bool refreshing = false;
  };
  struct Limits {
    int64_t max_entries = 0;
    Duration min_ttl{0};
    Duration max_ttl{0};
    bool serve_stale = false;
    Duration stale_ttl{0};
  };
  using List = std::list<entry>;

  static Limits Normalise(int64_t max_entries, Duration min_ttl, Duration max_ttl, bool serve_stale,
                          Duration stale_ttl, int64_t default_max_entries);
  // Clamps the TTLs of msg; the entry TTL when usable.
  struct Prepared {
    uint32_t ttl = 0;
    bool negative = false;
  };
  std::optional<Prepared> prepareLocked(dns::Message& msg) const;
  // Both move the removed entries to dead, for the caller to free after unlocking.
  void removeLocked(List::iterator it, List& dead);
  void evictLocked(List& dead);

  mutable std::mutex mu_;
  // Keys are views of the key held by the list node.
  std::unordered_map<std::string_view, List::iterator> entries_;
  List lru_;  // most recently used first
  Limits limits_;
  NowFunc now_;
  uint64_t gen_ = 0;
  Stats stats_;
};

}  // namespace movra::cache
