/*
 * Supplies the starting values of a configuration, the paths of its files in a data directory and
 * new record ids. Defaults is built from DefaultSettings and DefaultNetwork, the same functions
 * the loader starts a section from, so a member absent from the file gets the value a fresh
 * configuration has. NewID passes the platform's random source and the current time to newIDFrom,
 * which takes both as arguments and so can be tested with fixed ones.
 */
#include "config/config.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "config/internal.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace movra::config {

bool Protocol::Valid() const { return text_ == "doh" || text_ == "dot" || text_ == "udp"; }

bool RuleAction::Valid() const { return text_ == "auto" || text_ == "server" || text_ == "block"; }

Settings DefaultSettings() {
  Settings s;
  s.auto_apply_dns = false;
  s.filter_aaaa = false;
  s.rtt_interval_sec = 15;
  s.cache_size = 5000;
  s.min_ttl_sec = 30;
  s.max_ttl_sec = 3600;
  s.serve_stale = true;
  s.stale_ttl_sec = 43200;
  s.hedge_ms = 300;
  s.query_timeout_ms = 4000;
  s.start_with_windows = false;
  return s;
}

Network DefaultNetwork() {
  Network n;
  n.listen_addr = "127.0.0.1:53";
  n.fallback_addr = "127.0.0.1:5353";
  n.listen_ipv6 = true;
  n.api_port = 19850;
  return n;
}

Config Defaults() {
  Config c;
  c.version = 1;
  c.settings = DefaultSettings();
  c.network = DefaultNetwork();
  return c;
}

Config Clone(const Config& c) { return c; }
ServerConfig Clone(const ServerConfig& s) { return s; }

std::string ConfigPath(std::string_view dir) { return path::Join(dir, "movradns.config.json"); }
std::string StatePath(std::string_view dir) { return path::Join(dir, "movradns.state.json"); }
std::string LogPath(std::string_view dir) { return path::Join(dir, "movradns.log"); }

std::string newIDFrom(std::string_view prefix,
                      const std::function<Status(std::span<uint8_t>)>& random,
                      std::chrono::system_clock::time_point now) {
  std::array<uint8_t, 6> bytes{};
  if (!random(bytes)) {
    // An id is returned even when the random source fails. Its suffix is then the clock in
    // hexadecimal nanoseconds, so its length is not fixed at twelve digits and two ids differ only
    // if the clock moved between them.
    const int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return Sprintf("%s_%x", prefix, nanos);
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string id(prefix);
  id.push_back('_');
  // High nibble first, and a small byte keeps its zero: 0x01 gives "01" and 0xab gives "ab".
  for (const uint8_t b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

std::string NewID(std::string_view prefix) {
  return newIDFrom(prefix, platform::RandomBytes, std::chrono::system_clock::now());
}

}  // namespace movra::config
