// What the DNS server reports about itself: its bound sockets, where it listens, and its
// counters. Kept apart from server.h so that readers of these records need no network runtime.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace movra::dnsserver {

// One bound socket.
struct Endpoint {
  std::string network;  // "udp" or "tcp"
  std::string address;  // host:port, IPv6 in brackets
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
// {"network", "address"}.
void to_json(nlohmann::ordered_json& j, const Endpoint& e);

// Totals since construction; never reset.
struct Metrics {
  uint64_t queries = 0;
  uint64_t completed = 0;
  uint64_t errors = 0;
  uint64_t dropped = 0;
  uint64_t blocked = 0;
  uint64_t filtered = 0;
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
  uint64_t stale_hits = 0;
  friend bool operator==(const Metrics&, const Metrics&) = default;
};
// {"queries", "completed", "errors", "dropped", "blocked", "filtered", "cache_hits",
// "cache_misses", "stale_hits"}, in that order.
void to_json(nlohmann::ordered_json& j, const Metrics& m);

struct RuntimeInfo {
  std::vector<Endpoint> endpoints;
  std::string effective_addr;
  int64_t effective_port = 0;
  bool fallback_used = false;
  std::string fallback_owner;
  std::string fallback_reason;
  bool ipv6_bound = false;
};

}  // namespace movra::dnsserver
