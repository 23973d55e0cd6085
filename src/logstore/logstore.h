// The query log: the most recent answered queries, kept in memory for the control panel, which
// polls for the entries newer than the last sequence number it has seen.
//
// Threading: every operation is safe from any thread and holds one mutex throughout. The ring
// is allocated once; Add copies into a slot, reusing that slot's string buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace movra::logstore {

// One answered query.
struct Entry {
  uint64_t seq = 0;            // given by Add, 1 for the first entry ever
  WallTime time = ZeroTime();  // arrival; Add fills in the store's clock when zero
  std::string domain;          // lower case, no trailing dot, "." for the root
  std::string qtype;
  std::string server;  // upstream label, or a fixed word for local answers
  double duration_ms = 0;
  std::string cache;  // "HIT", "STALE", "MISS", "BLOCK", "FILTER", "ERROR"
  std::string rcode;
  std::string rule;    // left out of JSON when empty
  std::string detail;  // left out of JSON when empty
  friend bool operator==(const Entry&, const Entry&) = default;
};
// Members in field order; "time" as RFC 3339 UTC with fractional seconds.
void to_json(nlohmann::ordered_json& j, const Entry& e);

using NowFunc = std::function<WallTime()>;

class Store {
 public:
  // New. A capacity of 0 or less keeps no entries (Add still numbers them). No clock: the
  // system clock.
  explicit Store(int64_t capacity, NowFunc now = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores e, overwriting the oldest entry when full; returns it with its sequence number (and
  // time, when it had none) filled in.
  Entry Add(Entry e);
  // The fields of an entry, for AddFields.
  struct Fields {
    WallTime time = ZeroTime();
    std::string_view domain;
    std::string_view qtype;
    std::string_view server;
    double duration_ms = 0;
    std::string_view cache;
    std::string_view rcode;
    std::string_view rule;
    std::string_view detail;
  };
  // Add without an Entry to build: the fields are copied into the ring's slot, whose buffers
  // it keeps, so a warm ring does not allocate. Returns the entry's sequence number.
  uint64_t AddFields(const Fields& f);
  // Copies of the held entries numbered above seq, oldest first.
  std::vector<Entry> Since(uint64_t seq) const;
  // Drops every entry; numbering continues. Returns the last sequence number given.
  uint64_t Clear();
  uint64_t LastSeq() const;
  size_t Len() const;
  size_t Capacity() const { return buf_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> buf_;  // the ring; its size is the capacity
  size_t start_ = 0;        // the oldest entry
  size_t count_ = 0;
  uint64_t seq_ = 0;
  NowFunc now_;
};

}  // namespace movra::logstore
