// The response cache: a bounded least-recently-used store of whole DNS answers keyed by
// question, route and options. TTLs are clamped into a configured range, negative answers live
// as long as their SOA allows, expired answers can be served stale while one background refresh
// runs, and a generation number makes a flush win over answers still in flight.
//
// Memory: an entry is one block holding its list and index links, its key and its answer
// packed (no OPT record, the question name in lower case: the EDNS and the letter case of an
// answer are its asker's, not the first asker's), with the label of its server as a number;
// Get unpacks a private copy.
//
// Threading: every operation is safe from any thread. One mutex guards all state and is held
// for dictionary and list work and to copy an answer's bytes; packing and unpacking happen
// outside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
// Key into out (its capacity reused), with route followed by route_suffix.
void KeyTo(std::string& out, std::string_view name, uint16_t qtype, uint16_t qclass, bool do_bit,
           std::string_view route, std::string_view route_suffix);

class Cache {
 public:
  // New. max_entries <= 0 becomes 5000, min_ttl < 0 becomes 0, max_ttl <= 0 one hour, a min_ttl
  // above max_ttl becomes max_ttl, stale_ttl <= 0 twelve hours, no clock the steady clock.
  Cache(int64_t max_entries, Duration min_ttl, Duration max_ttl, bool serve_stale,
        Duration stale_ttl, NowFunc now = {});
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache();

  // A fresh hit has every TTL lowered by the whole seconds since it was stored, never below 1;
  // a stale hit (serve-stale on, within the stale span) has them all at 30. A dead entry is
  // removed and counts as a miss. Answers come without an OPT record and with the question
  // name in lower case; given qname (the asker's question name in wire form), the answer's
  // question name is that, letter case included, before the records are read, so that names
  // compressed against it take the asker's case too; an entry whose question is another name
  // then counts as a miss (and stays).
  Lookup Get(std::string_view key, std::string_view qname = {});

  // A fresh entry in wire form, for an answer of at most limit bytes: the bytes Get's message
  // would pack to (id 0, TTLs aged alike, qname as in Get) go to wire, its server label to
  // server; the rcode is returned. Counted and moved to the front as a fresh hit of Get. When
  // the entry is missing, not fresh, for another question name, or its answer has no wire form
  // within limit, nothing is counted or touched.
  std::optional<uint16_t> GetFreshWire(std::string_view key, size_t limit, std::string& wire,
                                       std::string& server, std::string_view qname = {});

  // Lets one caller refresh a stale entry: granted (with the current generation) only when the
  // entry exists, is stale, serve-stale is on and no refresh holds it already.
  std::optional<uint64_t> BeginRefresh(std::string_view key);
  // Releases the refresh of key when generation is still current.
  void EndRefresh(std::string_view key, uint64_t generation);

  // Stores a copy of msg (id 0, TTLs clamped, without OPT records, the question name in lower
  // case: each answer gets the asker's) under key. Refused for an absent message, one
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
  // One allocation per entry: the links, times and labels, then the key and the answer packed
  // (id 0, TTLs clamped).
  struct Node;
  struct Limits {
    int64_t max_entries = 0;
    Duration min_ttl{0};
    Duration max_ttl{0};
    bool serve_stale = false;
    Duration stale_ttl{0};
  };
  // Removed nodes, freed when it goes (after the lock is released).
  class Dead {
   public:
    Dead() = default;
    Dead(const Dead&) = delete;
    Dead& operator=(const Dead&) = delete;
    ~Dead();
    void Add(Node* n);
    size_t size() const { return size_; }

   private:
    Node* first_ = nullptr;
    size_t size_ = 0;
  };

  static Limits Normalise(int64_t max_entries, Duration min_ttl, Duration max_ttl, bool serve_stale,
                          Duration stale_ttl, int64_t default_max_entries);
  // The entry TTL of msg when usable, and what each record's TTL becomes: clamped, the SOA of
  // a negative answer (timed record number soa_at, OPT records not counted) the entry TTL.
  struct Prepared {
    uint32_t ttl = 0;
    bool negative = false;
    uint32_t min = 0;
    uint32_t max = 0;
    size_t soa_at = SIZE_MAX;
    uint32_t Clamp(uint32_t t) const;
  };
  std::optional<Prepared> prepareLocked(const dns::Message& msg) const;
  Node* findLocked(std::string_view key) const;
  // Adds n to the index and at the front of the list.
  void linkLocked(Node* n);
  void touchLocked(Node* n);
  // Both hand the removed nodes to dead.
  void removeLocked(Node* n, Dead& dead);
  void evictLocked(Dead& dead);

  mutable std::mutex mu_;
  // Chained through the nodes; a power of two of them, at least half as many as the nodes.
  std::vector<Node*> buckets_;
  size_t count_ = 0;
  Node* head_ = nullptr;  // most recently used
  Node* tail_ = nullptr;
  // The server labels met so far, each once.
  std::vector<std::string> servers_;
  std::unordered_map<std::string, uint32_t> server_ids_;
  Limits limits_;
  NowFunc now_;
  uint64_t gen_ = 0;
  Stats stats_;
};

}  // namespace movra::cache
