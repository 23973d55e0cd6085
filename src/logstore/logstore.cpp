/*
 * Keeps the latest queries in a fixed ring guarded by one mutex. Both ways of adding take the next
 * number, then fill the first free slot or, when the ring is full, the oldest one. As numbers are
 * consecutive, readers find their starting point by subtraction instead of a search.
 */
#include "logstore/logstore.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace movra::logstore {

void to_json(nlohmann::ordered_json& j, const Entry& e) {
  j = nlohmann::ordered_json{
      {"seq", e.seq},       {"time", FormatRFC3339(e.time)},
      {"domain", e.domain}, {"qtype", e.qtype},
      {"server", e.server}, {"duration_ms", e.duration_ms},
      {"cache", e.cache},   {"rcode", e.rcode},
  };
  if (!e.rule.empty()) {
    j["rule"] = e.rule;
  }
  if (!e.detail.empty()) {
    j["detail"] = e.detail;
  }
}

// A negative capacity becomes 0, which later code tests before taking a remainder by the ring
// size.
Store::Store(int64_t capacity, NowFunc now)
    : buf_(static_cast<size_t>(std::max<int64_t>(capacity, 0))),
      now_(now ? std::move(now) : NowFunc(Now)) {}

Entry Store::Add(Entry e) {
  std::lock_guard lock(mu_);
  e.seq = ++seq_;
  if (IsZero(e.time)) {
    e.time = now_();
  }
  const size_t max = buf_.size();
  if (max == 0) {
    return e;
  }
  // Copy assignment keeps the slot's buffers, so a warm ring rarely allocates.
  if (count_ < max) {
    // With 3 slots, start_ 0 and count_ 2, the free slot is 2.
    buf_[(start_ + count_) % max] = e;
    ++count_;
  } else {
    buf_[start_] = e;
    start_ = (start_ + 1) % max;
  }
  return e;
}

uint64_t Store::AddFields(const Fields& f) {
  std::lock_guard lock(mu_);
  const uint64_t seq = ++seq_;
  const size_t max = buf_.size();
  if (max == 0) {
    return seq;
  }
  Entry* slot = nullptr;
  if (count_ < max) {
    slot = &buf_[(start_ + count_) % max];
    ++count_;
  } else {
    slot = &buf_[start_];
    start_ = (start_ + 1) % max;
  }
  Entry& e = *slot;
  e.seq = seq;
  // A reused slot still holds its former entry, so each field must be assigned, empty ones too.
  e.time = IsZero(f.time) ? now_() : f.time;
  e.domain.assign(f.domain);
  e.qtype.assign(f.qtype);
  e.server.assign(f.server);
  e.duration_ms = f.duration_ms;
  e.cache.assign(f.cache);
  e.rcode.assign(f.rcode);
  e.rule.assign(f.rule);
  e.detail.assign(f.detail);
  return seq;
}

std::vector<Entry> Store::Since(uint64_t seq) const {
  std::lock_guard lock(mu_);
  // The held entries carry the consecutive numbers seq_ - count_ + 1 .. seq_.
  const uint64_t newer = seq >= seq_ ? 0 : std::min<uint64_t>(seq_ - seq, count_);
  std::vector<Entry> out;
  out.reserve(newer);
  for (size_t i = count_ - newer; i < count_; ++i) {
    out.push_back(buf_[(start_ + i) % buf_.size()]);
  }
  return out;
}

uint64_t Store::Clear() {
  std::lock_guard lock(mu_);
  // The old entries stay in their slots, out of reach, and their string buffers are reused.
  start_ = 0;
  count_ = 0;
  return seq_;
}

uint64_t Store::LastSeq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

size_t Store::Len() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace movra::logstore
