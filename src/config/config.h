// The persistent configuration: its records, their defaults, the file movradns.config.json and
// record identities. Checking and repairing the records: config/validate.h.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace movra::config {

// Text types: they hold whatever the file says; Valid accepts only the known values, exactly.
class Protocol {
 public:
  Protocol() = default;
  Protocol(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Protocol(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  const std::string& str() const { return text_; }
  bool Valid() const;  // "doh", "dot" or "udp"
  friend bool operator==(const Protocol&, const Protocol&) = default;

 private:
  std::string text_;
};

class RuleAction {
 public:
  RuleAction() = default;
  RuleAction(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  RuleAction(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  const std::string& str() const { return text_; }
  bool Valid() const;  // "auto", "server" or "block"
  friend bool operator==(const RuleAction&, const RuleAction&) = default;

 private:
  std::string text_;
};

struct ServerConfig {
  std::string id;
  std::string name;
  Protocol protocol;
  std::string address;
  std::vector<std::string> bootstrap;  // left out of the file when empty
  bool enabled = false;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct Rule {
  std::string id;
  std::string pattern;
  RuleAction action;
  std::string server_id;   // left out of the file when empty
  std::string block_mode;  // left out of the file when empty
  int64_t priority = 0;
  bool enabled = false;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// Zero values here; DefaultSettings holds the defaults.
struct Settings {
  bool auto_apply_dns = false;
  bool filter_aaaa = false;
  int64_t rtt_interval_sec = 0;
  int64_t cache_size = 0;
  int64_t min_ttl_sec = 0;
  int64_t max_ttl_sec = 0;
  bool serve_stale = false;
  int64_t stale_ttl_sec = 0;
  int64_t hedge_ms = 0;
  int64_t query_timeout_ms = 0;
  bool start_with_windows = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Network {
  std::string listen_addr;
  std::string fallback_addr;
  bool listen_ipv6 = false;
  int64_t api_port = 0;
  friend bool operator==(const Network&, const Network&) = default;
};

struct Config {
  int64_t version = 0;
  std::vector<ServerConfig> servers;
  std::vector<Rule> rules;
  Settings settings;
  Network network;
  friend bool operator==(const Config&, const Config&) = default;
};

// The members of each record as the file writes them: in the declared order, the members
// marked "left out of the file when empty" omitted.
void to_json(nlohmann::ordered_json& j, const ServerConfig& s);
void to_json(nlohmann::ordered_json& j, const Rule& r);
void to_json(nlohmann::ordered_json& j, const Settings& s);
void to_json(nlohmann::ordered_json& j, const Network& n);

// Version 1, no servers, no rules, DefaultSettings and DefaultNetwork.
Config Defaults();
Settings DefaultSettings();
Network DefaultNetwork();
// Deep copies (records are values; kept for callers that copy explicitly).
Config Clone(const Config& c);
ServerConfig Clone(const ServerConfig& s);

// dir joined with "movradns.config.json", "movradns.state.json" and "movradns.log".
std::string ConfigPath(std::string_view dir);
std::string StatePath(std::string_view dir);
std::string LogPath(std::string_view dir);

// prefix + "_" + 12 lower-case hex digits from the secure random source ("srv_0a1b2c3d4e5f").
std::string NewID(std::string_view prefix);

struct LoadResult {
  Config config;  // always usable: Defaults when error is set
  std::vector<std::string> warnings;
  std::optional<Error> error;
};
// Reads and repairs the file. A missing file gives the defaults without error; a file that
// cannot be read or decoded gives the defaults and the error.
LoadResult Load(const std::string& path);
// Writes config (version forced to 1) atomically; on error the old file is left as it was.
Status Save(const std::string& path, const Config& config);

// Moves a file that could not be loaded out of the way, to path + ".bozuk-" + stamp, or, when
// that name is taken, to the same name followed by "-2", "-3" and so on: an earlier backup is
// never replaced. rename moves the file (platform::Rename when empty). Returns the name used.
// Names are checked before the move, so only one process may set files aside at a time (the
// single-instance lock sees to that).
using RenameFunc = std::function<Status(const std::string& from, const std::string& to)>;
Result<std::string> SetAside(const std::string& path, std::string_view stamp,
                             const RenameFunc& rename = {});

// Deletes, in dir, the temporary files of saves that never finished (the process ended between
// creating and renaming them): exactly the names Save creates, ".movradns-config-" + decimal
// digits + ".tmp", regular files only. Call it only while no Save can run. Returns the names
// deleted.
std::vector<std::string> RemoveStaleTemps(const std::string& dir);

}  // namespace movra::config
