// What the control panel can ask of the application service. The service implements Backend;
// the HTTP server only parses requests and shapes answers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cache/cache.h"
#include "config/config.h"
#include "logstore/logstore.h"

namespace movra::api {

// The control panel's settings change: these fields replace the current settings (the
// automatic system DNS and start-with-Windows switches are kept). A network, when given, is
// saved for the next start.
struct SettingsUpdate {
  bool filter_aaaa = false;
  int64_t rtt_interval_sec = 0;
  int64_t cache_size = 0;
  int64_t min_ttl_sec = 0;
  int64_t max_ttl_sec = 0;
  bool serve_stale = false;
  int64_t stale_ttl_sec = 0;
  int64_t hedge_ms = 0;
  int64_t query_timeout_ms = 0;
  std::optional<config::Network> network;
  friend bool operator==(const SettingsUpdate&, const SettingsUpdate&) = default;
};

// Threading: the server calls every operation from its worker threads, several at once; the
// implementation does its own locking. Errors carry user-facing texts, shown as they are.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual Result<config::Rule> AddRule(config::Rule rule) = 0;
  virtual Result<config::ServerConfig> AddServer(config::ServerConfig server) = 0;
  // ctx ends when the client goes away or the server shuts down.
  virtual Status CheckAll(const Context& ctx) = 0;
  // The last log sequence number.
  virtual uint64_t ClearLogs() = 0;
  virtual Status DeleteRule(const std::string& id) = 0;
  virtual Status DeleteServer(const std::string& id) = 0;
  virtual cache::Stats FlushCache() = 0;
  virtual Status Install() = 0;
  virtual uint64_t LastLogSeq() = 0;
  // The entries numbered above after, oldest first.
  virtual std::vector<logstore::Entry> Logs(uint64_t after) = 0;
  // step: -1 moves the rule up, +1 down.
  virtual Status MoveRule(const std::string& id, int step) = 0;
  virtual Status OpenUIWindow() = 0;
  virtual Status RequestElevation() = 0;
  virtual Status RestoreDNS() = 0;
  virtual Status SetAutoDNS(bool on) = 0;
  virtual Status SetStartWithWindows(bool on) = 0;
  // The state document, written to the page as it is. Its "servers" and "rules" lists hold
  // objects with "id" and "enabled".
  virtual nlohmann::ordered_json State() = 0;
  virtual Result<config::Rule> UpdateRule(const std::string& id, config::Rule rule) = 0;
  virtual Result<config::ServerConfig> UpdateServer(const std::string& id,
                                                    config::ServerConfig server) = 0;
  virtual Status UpdateSettings(const SettingsUpdate& update) = 0;
  // Removes the program from the machine; the process quits shortly after a success.
  virtual Status Uninstall() = 0;
};

}  // namespace movra::api
