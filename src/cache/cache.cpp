#include "cache/cache.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/thread_scratch.h"
#include "base/unicode.h"
#include "dns/types.h"

namespace movra::cache {

namespace {

// Used at construction only; Configure replaces a size of zero or less with 1.
constexpr int64_t kDefaultMaxEntries = 5000;
constexpr Duration kDefaultMaxTTL = std::chrono::hours(1);
constexpr Duration kDefaultStaleTTL = std::chrono::hours(12);
// RFC 2181 section 8: a TTL with the top bit set is to be read as 0.
constexpr uint32_t kMaxValidTTL = 0x7fffffff;

// Drops fractions, so 1.9 s gives 1; negative spans give 0 and very long ones the largest
// uint32_t.
uint32_t Seconds(Duration d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(s, 0, std::numeric_limits<uint32_t>::max()));
}

uint32_t ValidTTL(uint32_t ttl) { return ttl > kMaxValidTTL ? 0 : ttl; }

// The longest value, 65535, has five digits, so the buffer cannot run out and the error code needs
// no check.
void AppendNumber(std::string& out, uint16_t n) {
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// The record sections whose TTLs the cache rewrites.
constexpr dns::Section kRecordSections[] = {dns::Section::kAnswer, dns::Section::kAuthority,
                                            dns::Section::kAdditional};

// An OPT record uses its TTL field for the extended rcode and flags, so rewriting it would corrupt
// EDNS data. Set relies on this visiting records in the same order as ForEachWireTTL.
template <typename M, typename F>
void ForEachTimedRecord(M& m, F&& fn) {
  for (const dns::Section s : kRecordSections) {
    for (auto& r : m.Records(s)) {
      if (r.type != dns::type::kOPT) {
        fn(r);
      }
    }
  }
}

// The bytes pass through uint8_t because char may be signed, and a byte such as 0xC0 would
// otherwise set all the higher bits. The caller makes sure that at + 1 is inside b.
uint16_t Read16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}

uint32_t Read32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Read16(b, at)) << 16 | Read16(b, at + 2);
}

void Write32(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v >> 24);
  b[at + 1] = static_cast<char>(v >> 16);
  b[at + 2] = static_cast<char>(v >> 8);
  b[at + 3] = static_cast<char>(v);
}

// The end of the (possibly compressed) name at `at`, or npos.
size_t SkipName(std::string_view b, size_t at) {
  while (at < b.size()) {
    const auto len = static_cast<uint8_t>(b[at]);
    // A compression pointer takes two bytes and always ends the name. It is not followed, so a
    // pointer loop cannot trap the walk.
    if ((len & 0xc0) == 0xc0) {
      return at + 2 <= b.size() ? at + 2 : std::string_view::npos;
    }
    if (len == 0) {
      return at + 1;
    }
    // Steps over the length byte and the label: "www" moves 4 bytes. A label running past the end
    // leaves the loop and yields npos.
    at += 1 + len;
  }
  return std::string_view::npos;
}

// Calls fn with the offset of the TTL of each record other than OPT in packed wire form, in
// order; false when the bytes do not hold the records the header announces.
template <typename F>
bool ForEachWireTTL(std::string_view wire, F&& fn) {
  // The section counts read below lie in the header, at offsets 4 to 11.
  if (wire.size() < dns::kHeaderSize) {
    return false;
  }
  size_t at = dns::kHeaderSize;
  for (uint16_t i = Read16(wire, 4); i > 0; --i) {
    at = SkipName(wire, at);
    // Each question has a 2-byte type and a 2-byte class after its name.
    if (at == std::string_view::npos || at + 4 > wire.size()) {
      return false;
    }
    at += 4;
  }
  // Added as size_t, since three 16-bit counts can reach 196605.
  const size_t records =
      size_t{Read16(wire, 6)} + size_t{Read16(wire, 8)} + size_t{Read16(wire, 10)};
  for (size_t i = 0; i < records; ++i) {
    at = SkipName(wire, at);
    // The fixed part after the name is 10 bytes: type at 0, class at 2, TTL at 4 and data length
    // at 8.
    if (at == std::string_view::npos || at + 10 > wire.size()) {
      return false;
    }
    if (Read16(wire, at) != dns::type::kOPT) {
      // Runs before the record's data is checked, so fn may already have been called when the
      // result is false; a caller must then discard what it gathered.
      fn(at + 4);
    }
    at += 10 + size_t{Read16(wire, at + 8)};
    if (at > wire.size()) {
      return false;
    }
  }
  return true;
}

// Rounded up, so that an entry is never dropped early; the longest span a setting allows is a
// week, far below the 49 days that fit.
uint32_t StaleMillis(Duration d) {
  // With ceil, 1.2 ms becomes 2.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX));
}

// Node::Make and findLocked both cut this to 32 bits; they must keep using the same function or
// lookups would miss.
size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Whether the one question of a stored answer has the name qname (wire form), letter case
// aside; an empty qname asks for nothing.
bool SameQuestionName(std::string_view wire, std::string_view qname) {
  if (qname.empty()) {
    return true;
  }
  if (Read16(wire, 4) != 1 || wire.size() - dns::kHeaderSize < qname.size()) {
    return false;
  }
  for (size_t i = 0; i < qname.size(); ++i) {
    if (dns::FoldCase(static_cast<uint8_t>(wire[dns::kHeaderSize + i])) !=
        dns::FoldCase(static_cast<uint8_t>(qname[i]))) {
      return false;
    }
  }
  return true;
}

// The stored question name in lower case (the first name of the message, never compressed).
void FoldQuestionName(std::string& wire) {
  if (Read16(wire, 4) == 0) {
    return;
  }
  for (size_t at = dns::kHeaderSize; at < wire.size() && wire[at] != 0;) {
    const size_t len = static_cast<uint8_t>(wire[at]);
    for (size_t i = at + 1; i <= at + len && i < wire.size(); ++i) {
      wire[i] = static_cast<char>(dns::FoldCase(static_cast<uint8_t>(wire[i])));
    }
    at += 1 + len;
  }
}

// Set's packing, kept by the network thread between answers.
struct setBuffers {
  std::string wire;
  std::vector<uint16_t> ttl_at;
};

}  // namespace

// One allocation holds the struct, then the key, then the wire bytes. Nodes must therefore come
// from Make and be released with Free, and bytes() has meaning only for a node built that way.
struct Cache::Node {
  Node* prev = nullptr;   // towards the most recently used
  Node* next = nullptr;   // towards the least recently used; in Dead, the next dead one
  Node* chain = nullptr;  // the next node of its bucket
  // Expiry as whole seconds and the stale span as milliseconds after stored_at: 16 bytes less
  // per entry than three time points.
  Clock::time_point stored_at;
  uint32_t ttl = 0;       // seconds
  uint32_t stale_ms = 0;  // after expiry
  uint32_t hash = 0;      // the key's, cut to 32 bits: enough for buckets and a quick compare
  uint32_t server = 0;    // in servers_
  // Set turns away keys and messages above 0xffff bytes, so the 16-bit sizes lose nothing.
  uint16_t key_size = 0;
  uint16_t wire_size = 0;
  uint16_t rcode = 0;
  bool negative = false;
  // Set by BeginRefresh and cleared by EndRefresh; a replacement node made by Set starts with
  // false again.
  bool refreshing = false;

  // The first moment at which the entry is no longer fresh: readers test now < expires_at().
  Clock::time_point expires_at() const { return stored_at + std::chrono::seconds(ttl); }
  // With a TTL of 60 s and a stale span of 12 hours, this is 43260 s after stored_at.
  Clock::time_point stale_until() const {
    return expires_at() + std::chrono::milliseconds(stale_ms);
  }
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view key() const { return {bytes(), key_size}; }
  std::string_view wire() const { return {bytes() + key_size, wire_size}; }

  // A node with room for key and wire after it, copied in.
  static Node* Make(std::string_view key, std::string_view wire) {
    void* block = ::operator new(sizeof(Node) + key.size() + wire.size());
    Node* n = new (block) Node;
    n->key_size = static_cast<uint16_t>(key.size());
    n->wire_size = static_cast<uint16_t>(wire.size());
    std::copy(key.begin(), key.end(), n->bytes());
    std::copy(wire.begin(), wire.end(), n->bytes() + key.size());
    n->hash = static_cast<uint32_t>(HashKey(key));
    return n;
  }
  static void Free(Node* n) {
    // The node was built by placement new in raw storage, so the destructor and the release are
    // separate steps.
    n->~Node();
    ::operator delete(n);
  }
};

Cache::Dead::~Dead() {
  while (first_ != nullptr) {
    Node* n = first_;
    // The link has to be read before Free destroys the node that holds it.
    first_ = n->next;
    Node::Free(n);
  }
}

// Reuses the node's next link, so collecting nodes allocates nothing. A caller walking the list
// must save n->next first.
void Cache::Dead::Add(Node* n) {
  n->next = first_;
  first_ = n;
  ++size_;
}

Cache::Node* Cache::findLocked(std::string_view key) const {
  // There are no buckets before the first insert or just after a Flush, and the mask below would
  // be meaningless.
  if (buckets_.empty()) {
    return nullptr;
  }
  const auto hash = static_cast<uint32_t>(HashKey(key));
  // Bucket counts are powers of two, from 16 up, so the mask acts as a modulo: hash 43 with 16
  // buckets lands in slot 11.
  for (Node* n = buckets_[hash & (buckets_.size() - 1)]; n != nullptr; n = n->chain) {
    // The cheap hash test spares most key comparisons, but different keys can share a hash, so the
    // key decides.
    if (n->hash == hash && n->key() == key) {
      return n;
    }
  }
  return nullptr;
}

// Puts n in its bucket and at the front of the use list. The key must not be present already; Set
// removes the old node first.
void Cache::linkLocked(Node* n) {
  // 16 buckets serve 32 nodes, and the 33rd doubles them. With no buckets yet, the first node
  // triggers the initial 16.
  if (count_ + 1 > 2 * buckets_.size()) {
    // Doubles the buckets and deals the nodes out again. Two nodes a bucket on average: the
    // 32-bit hash in each node keeps the walk short, and the index costs half the memory.
    std::vector<Node*> grown(std::max<size_t>(16, buckets_.size() * 2), nullptr);
    for (Node* b : buckets_) {
      while (b != nullptr) {
        // Saved first, because the chain link is about to point into the new array.
        Node* following = b->chain;
        Node*& slot = grown[b->hash & (grown.size() - 1)];
        b->chain = slot;
        slot = b;
        b = following;
      }
    }
    buckets_.swap(grown);
  }
  Node*& slot = buckets_[n->hash & (buckets_.size() - 1)];
  n->chain = slot;
  slot = n;
  ++count_;
  n->prev = nullptr;
  n->next = head_;
  if (head_ != nullptr) {
    head_->prev = n;
  } else {
    tail_ = n;
  }
  head_ = n;
}

void Cache::touchLocked(Node* n) {
  if (n == head_) {
    return;
  }
  // Since n is not the head, it has a predecessor and head_ is not null.
  n->prev->next = n->next;
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = nullptr;
  n->next = head_;
  head_->prev = n;
  head_ = n;
}

// ordered_json keeps the fields in the order written here.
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
  KeyTo(out, name, qtype, qclass, do_bit, route, {});
  return out;
}

// Builds the key in out, replacing its contents, so a caller can reuse one buffer. "Example.COM"
// with type 1, class 1, no DO bit and route "r" gives "example.com|1|1|false|r". Route and suffix
// are simply joined, so passing them split or whole yields the same key.
void KeyTo(std::string& out, std::string_view name, uint16_t qtype, uint16_t qclass, bool do_bit,
           std::string_view route, std::string_view route_suffix) {
  out.clear();
  if (name.empty()) {
    // The empty name and "." both mean the root and share one key.
    out = ".";
  } else if (std::any_of(name.begin(), name.end(),
                         [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out = unicode::ToLower(name);
  } else {
    // The separators, two five-digit numbers and "false" need at most 19 bytes, so this avoids
    // regrowing.
    out.reserve(name.size() + route.size() + route_suffix.size() + 20);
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
  out.append(route_suffix);
}

// Replaces unusable settings. The maximum TTL is settled before the minimum is cut down to it: a
// minimum of 2 hours with a maximum of 0 ends as 1 hour for both, which keeps min_ttl <= max_ttl.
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

// An empty now falls back to the real clock. BeginRefresh and Prune call the function while
// holding mu_.
Cache::Cache(int64_t max_entries, Duration min_ttl, Duration max_ttl, bool serve_stale,
             Duration stale_ttl, NowFunc now)
    : limits_(Normalise(max_entries, min_ttl, max_ttl, serve_stale, stale_ttl, kDefaultMaxEntries)),
      now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })) {}

// Takes no lock, so no other thread may still be using the cache. Every node is on the use list,
// which makes a walk of the buckets needless.
Cache::~Cache() {
  for (Node* n = head_; n != nullptr;) {
    Node* const following = n->next;
    Node::Free(n);
    n = following;
  }
}

Lookup Cache::Get(std::string_view key, std::string_view qname) {
  State state = State::kMiss;
  uint64_t age = 0;
  std::string wire;
  std::string server;
  Dead dead;  // freed after the lock is released
  // Read the clock (a slow call on some machines) before taking the lock; an entry stored
  // between the two reads has an age of 0.
  const Clock::time_point now = now_();
  {
    std::lock_guard lock(mu_);
    Node* const it = findLocked(key);
    if (it == nullptr) {
      ++stats_.misses;
      return {};
    }
    if (now < it->expires_at()) {
      state = State::kFresh;
      const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - it->stored_at);
      age = since.count() > 0 ? static_cast<uint64_t>(since.count()) : 0;
    } else if (limits_.serve_stale && now < it->stale_until()) {
      state = State::kStale;
    } else {
      removeLocked(it, dead);
      ++stats_.misses;
      return {};
    }
    if (!SameQuestionName(it->wire(), qname)) {
      ++stats_.misses;
      return {};
    }
    if (state == State::kFresh) {
      ++stats_.hits;
    } else {
      ++stats_.stale_hits;
    }
    touchLocked(it);
    wire.assign(it->wire());
    server = servers_[it->server];
  }
  std::copy(qname.begin(), qname.end(), wire.begin() + dns::kHeaderSize);
  // The bytes were packed from a message here, so they unpack to the very same one.
  Result<dns::Message> msg = dns::Message::Unpack(wire);
  if (!msg) {
    return {};
  }
  Lookup out{std::move(*msg), state, std::move(server)};
  if (state == State::kFresh) {
    ForEachTimedRecord(out.msg, [age](dns::Record& r) {
      r.ttl = r.ttl > age ? static_cast<uint32_t>(r.ttl - age) : 1;
    });
  } else {
    ForEachTimedRecord(out.msg, [](dns::Record& r) { r.ttl = kStaleAnswerTTL; });
  }
  return out;
}

std::optional<uint16_t> Cache::GetFreshWire(std::string_view key, size_t limit, std::string& wire,
                                            std::string& server, std::string_view qname) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  Node* const it = findLocked(key);
  if (it == nullptr || now >= it->expires_at() || it->wire_size > limit ||
      !SameQuestionName(it->wire(), qname)) {
    return std::nullopt;
  }
  ++stats_.hits;
  touchLocked(it);
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - it->stored_at);
  const uint64_t age = since.count() > 0 ? static_cast<uint64_t>(since.count()) : 0;
  wire.assign(it->wire());
  std::copy(qname.begin(), qname.end(), wire.begin() + dns::kHeaderSize);
  server.assign(servers_[it->server]);
  const uint16_t rcode = it->rcode;
  if (age > 0) {
    ForEachWireTTL(wire, [&wire, age](size_t at) {
      const uint32_t ttl = Read32(wire, at);
      Write32(wire, at, ttl > age ? static_cast<uint32_t>(ttl - age) : 1);
    });
  }
  return rcode;
}

// Lets one caller at a time refresh a stale entry. The number returned belongs in the later Set
// and EndRefresh calls, which compare it with the current generation.
std::optional<uint64_t> Cache::BeginRefresh(std::string_view key) {
  std::lock_guard lock(mu_);
  Node* const found = findLocked(key);
  if (found == nullptr) {
    return std::nullopt;
  }
  Node& e = *found;
  const Clock::time_point now = now_();
  if (e.refreshing || !limits_.serve_stale || now < e.expires_at() || now >= e.stale_until()) {
    return std::nullopt;
  }
  e.refreshing = true;
  ++stats_.refreshes;
  return gen_;
}

void Cache::EndRefresh(std::string_view key, uint64_t generation) {
  std::lock_guard lock(mu_);
  // After a Flush the key may belong to a newer entry with its own refresh under way, whose flag
  // must not be cleared.
  if (generation != gen_) {
    return;
  }
  if (Node* const found = findLocked(key); found != nullptr) {
    found->refreshing = false;
  }
}

bool Cache::Set(std::string_view key, const dns::Message* msg, std::string_view server,
                uint64_t generation) {
  if (msg == nullptr || !msg->header.response || msg->header.truncated ||
      (msg->header.rcode != dns::rcode::kNoError && msg->header.rcode != dns::rcode::kNXDomain)) {
    return false;
  }
  // The packing and the entry's block depend on nothing the lock guards; make them (in this
  // thread's buffers) outside. The TTLs are written into the block once clamped.
  setBuffers fallback;
  setBuffers& buffers = ThreadScratch::Or(fallback);
  std::string& wire = buffers.wire;
  std::vector<uint16_t>& ttl_at = buffers.ttl_at;
  ttl_at.clear();
  if (!msg->PackWithoutOpt(wire) || wire.size() > 0xffff || key.size() > 0xffff ||
      !ForEachWireTTL(wire,
                      [&ttl_at](size_t at) { ttl_at.push_back(static_cast<uint16_t>(at)); })) {
    return false;  // an answer that cannot be packed could not be sent either
  }
  wire[0] = 0;  // entries are kept without an ID
  wire[1] = 0;
  FoldQuestionName(wire);
  // Freed unless it joins the cache.
  std::unique_ptr<Node, void (*)(Node*)> node(Node::Make(key, wire), &Node::Free);
  const Clock::time_point now = now_();

  Dead dead;  // freed after the lock is released
  std::lock_guard lock(mu_);
  if (generation != gen_ || limits_.max_entries <= 0) {
    return false;
  }
  const std::optional<Prepared> prepared = prepareLocked(*msg);
  if (!prepared) {
    return false;
  }
  {
    char* const bytes = node->bytes();
    size_t i = 0;
    ForEachTimedRecord(*msg, [&](const dns::Record& r) {
      const uint32_t ttl = i == prepared->soa_at ? prepared->ttl : prepared->Clamp(r.ttl);
      const size_t at = key.size() + ttl_at[i++];
      bytes[at] = static_cast<char>(ttl >> 24);
      bytes[at + 1] = static_cast<char>(ttl >> 16);
      bytes[at + 2] = static_cast<char>(ttl >> 8);
      bytes[at + 3] = static_cast<char>(ttl);
    });
  }
  uint32_t server_id = 0;
  if (const auto known = server_ids_.find(std::string(server)); known != server_ids_.end()) {
    server_id = known->second;
  } else {
    server_id = static_cast<uint32_t>(servers_.size());
    servers_.emplace_back(server);
    server_ids_.emplace(server, server_id);
  }
  Node& e = *node;
  e.rcode = msg->header.rcode;
  e.server = server_id;
  e.stored_at = now;
  e.ttl = prepared->ttl;
  e.stale_ms = StaleMillis(limits_.stale_ttl);
  e.negative = prepared->negative;
  // A new answer for a key takes the old one's place, at the front.
  if (Node* const old = findLocked(key); old != nullptr) {
    removeLocked(old, dead);
  }
  linkLocked(node.release());
  ++stats_.sets;
  if (prepared->negative) {
    ++stats_.negative_sets;
  }
  evictLocked(dead);
  return true;
}

void Cache::Configure(int64_t max_entries, Duration min_ttl, Duration max_ttl, bool serve_stale,
                      Duration stale_ttl) {
  Dead dead;
  std::lock_guard lock(mu_);
  // Stored entries keep the TTL and stale span they were given, while serve_stale applies to them
  // at once because lookups read it from limits_.
  limits_ = Normalise(max_entries, min_ttl, max_ttl, serve_stale, stale_ttl, 1);
  evictLocked(dead);
}

void Cache::Flush() {
  Dead dead;
  // Receives the bucket array by swap, so that it too is freed after the lock is released.
  std::vector<Node*> old_buckets;
  std::lock_guard lock(mu_);
  for (Node* n = head_; n != nullptr;) {
    // Must be read before Add reuses the next link; Prune does the same.
    Node* const following = n->next;
    dead.Add(n);
    n = following;
  }
  head_ = tail_ = nullptr;
  count_ = 0;
  buckets_.swap(old_buckets);
  ++gen_;
}

// To be read before sending the query whose answer will go to Set, so that a Flush in between is
// noticed.
uint64_t Cache::Generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

size_t Cache::Prune() {
  Dead dead;
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  for (Node* it = head_; it != nullptr;) {
    Node* const following = it->next;
    // With stale serving off, expiry alone is enough to drop an entry.
    if (now >= it->stale_until() || (!limits_.serve_stale && now >= it->expires_at())) {
      removeLocked(it, dead);
    }
    it = following;
  }
  stats_.pruned += dead.size();
  return dead.size();
}

size_t Cache::Len() const {
  std::lock_guard lock(mu_);
  return count_;
}

Stats Cache::Snapshot() const {
  std::lock_guard lock(mu_);
  // The counters are copied; the size and the limit are filled in from the live state.
  Stats s = stats_;
  s.entries = static_cast<int64_t>(count_);
  s.max_entries = limits_.max_entries;
  return s;
}

// A plain peek: it ignores expiry, leaves the use order as it is and counts nothing.
std::optional<std::string> Cache::LookupServer(std::string_view key) const {
  std::lock_guard lock(mu_);
  const Node* const found = findLocked(key);
  if (found == nullptr) {
    return std::nullopt;
  }
  return servers_[found->server];
}

// The top-bit rule comes first, so 0x80000000 turns into 0 and is then raised to min. std::clamp
// requires min <= max, which prepareLocked ensures.
uint32_t Cache::Prepared::Clamp(uint32_t t) const { return std::clamp(ValidTTL(t), min, max); }

// Works out how long msg may be kept, or returns nothing when it must not be stored. A positive
// answer lives as long as its shortest answer TTL; a negative one depends on the SOA.
std::optional<Cache::Prepared> Cache::prepareLocked(const dns::Message& msg) const {
  Prepared p;
  p.max = Seconds(limits_.max_ttl);
  p.min = std::min(Seconds(limits_.min_ttl), p.max);

  // Negative means the name does not exist, or it exists without records of the type asked for.
  const bool negative = msg.header.rcode == dns::rcode::kNXDomain || msg.Answers().empty();
  bool answer_seen = false;
  uint32_t answer_ttl = std::numeric_limits<uint32_t>::max();
  size_t timed_answers = 0;
  for (const dns::Record& r : msg.Records(dns::Section::kAnswer)) {
    if (r.type != dns::type::kOPT) {
      answer_seen = true;
      answer_ttl = std::min(answer_ttl, p.Clamp(r.ttl));
      ++timed_answers;
    }
  }
  if (!negative) {
    // A TTL of 0 after clamping means do not cache; a min_ttl of a second or more rules that out.
    if (answer_seen && answer_ttl > 0) {
      p.ttl = answer_ttl;
      return p;
    }
    return std::nullopt;
  }

  const auto authority = msg.Records(dns::Section::kAuthority);
  const auto soa = std::find_if(authority.begin(), authority.end(),
                                [](const dns::Record& r) { return r.type == dns::type::kSOA; });
  // Without an SOA nothing states how long the absence holds, so the answer is not cached.
  if (soa == authority.end()) {
    return std::nullopt;
  }
  // Its minimum field caps the lifetime: an SOA TTL of 3600 with a minimum of 300 gives 300,
  // before the limits apply.
  const std::optional<dns::SoaData> data = dns::ParseSOA(msg.Rdata(*soa));
  if (!data) {
    return std::nullopt;
  }
  // The minimum field serves as a TTL (RFC 2308), so the same top-bit rule applies.
  uint32_t ttl = p.Clamp(std::min(p.Clamp(soa->ttl), ValidTTL(data->minimum)));
  // A negative answer may still carry answer records, such as a CNAME leading to a missing name;
  // the entry must not outlive them.
  if (answer_seen && answer_ttl < ttl) {
    ttl = answer_ttl;
  }
  if (ttl == 0) {
    return std::nullopt;
  }
  p.ttl = ttl;
  p.negative = true;
  // The SOA carries the entry's TTL.
  p.soa_at = timed_answers +
             static_cast<size_t>(std::count_if(authority.begin(), soa, [](const dns::Record& r) {
               return r.type != dns::type::kOPT;
             }));
  return p;
}

void Cache::removeLocked(Node* n, Dead& dead) {
  // Holding the address of the link treats the first node of a bucket like any other. The loop has
  // no null check, so n must be in the table.
  Node** slot = &buckets_[n->hash & (buckets_.size() - 1)];
  while (*slot != n) {
    slot = &(*slot)->chain;
  }
  *slot = n->chain;
  --count_;
  if (n->prev != nullptr) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  // Comes last, because Add overwrites the next link used above.
  dead.Add(n);
}

void Cache::evictLocked(Dead& dead) {
  // Normalise keeps max_entries at 1 or more, so the cast is sound and tail_ is not null inside
  // the loop.
  while (count_ > static_cast<size_t>(limits_.max_entries)) {
    removeLocked(tail_, dead);
    ++stats_.evictions;
  }
}

}  // namespace movra::cache
