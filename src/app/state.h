// The state snapshot: one self-contained record of everything the control panel shows, built
// from copies the service takes under its lock, and its JSON document. Building depends only on
// the data given, so it never fails and never touches the system.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "cache/cache.h"
#include "config/config.h"
#include "datadir/datadir.h"
#include "dnsserver/runtime.h"
#include "install/install.h"
#include "privacy/privacy.h"
#include "upstream/pool.h"
#include "winnet/manager.h"

namespace movra::app {

// ---- The views. Members are written in declaration order; an optional time that is absent,
// and the members the JSON functions name as omitted when empty, are left out.

struct DataDirAttemptView {
  std::string label;
  std::string error;       // omitted when empty
  bool selected = false;   // omitted when false
  bool temporary = false;  // omitted when false
  friend bool operator==(const DataDirAttemptView&, const DataDirAttemptView&) = default;
};

struct RuntimeView {
  std::string version;
  std::string ui_url;
  std::string data_dir;
  std::string data_dir_primary;  // omitted when empty
  bool data_dir_fallback = false;
  bool data_dir_temporary = false;
  std::string data_dir_reason;                        // omitted when empty
  std::vector<DataDirAttemptView> data_dir_attempts;  // omitted when empty
  std::string config_path;
  std::string config_error;  // omitted when empty: the file was kept and defaults are in use
  std::string log_path;
  std::string state_path;
  std::vector<dnsserver::Endpoint> endpoints;  // null when empty
  std::string effective_dns_addr;
  int64_t effective_dns_port = 0;
  bool fallback_used = false;
  std::string fallback_owner;   // omitted when empty
  std::string fallback_reason;  // omitted when empty
  bool ipv6_bound = false;
  int64_t api_port = 0;
  bool is_admin = false;
  bool network_pending = false;
  std::string exe_path;          // omitted when empty
  std::string install_dir;       // omitted when empty
  std::string installed_exe;     // omitted when empty
  std::string install_shortcut;  // omitted when empty
  bool installed = false;
  bool running_installed = false;
  friend bool operator==(const RuntimeView&, const RuntimeView&) = default;
};

struct BestView {
  bool available = false;
  std::string server_id;  // omitted when empty
  std::string name;       // omitted when empty
  double rtt_ms = 0;
  bool has_rtt = false;
  friend bool operator==(const BestView&, const BestView&) = default;
};

struct ServerView {
  std::string id;
  std::string name;
  std::string protocol;
  std::string address;
  std::vector<std::string> bootstrap;  // omitted when empty
  bool enabled = false;
  double rtt_ms = 0;
  bool has_rtt = false;
  double last_rtt_ms = 0;
  std::string health;
  std::string role;  // "active", "standby", "disabled" or "offline"
  double success_rate = 0;
  uint64_t successes = 0;
  uint64_t failures = 0;
  int64_t consecutive_failures = 0;
  uint64_t probe_count = 0;
  std::optional<WallTime> last_checked_at;  // absent: never checked
  std::string last_error;                   // omitted when empty
  friend bool operator==(const ServerView&, const ServerView&) = default;
};

struct AutoDNSView {
  bool desired = false;
  bool active = false;
  bool compatible = false;
  std::string reason;  // omitted when empty
  std::string error;   // omitted when empty
  std::optional<WallTime> applied_at;
  std::optional<WallTime> restored_at;
  std::vector<std::string> applied_servers;  // omitted when empty
  std::vector<std::string> adapter_names;    // omitted when empty
  friend bool operator==(const AutoDNSView&, const AutoDNSView&) = default;
};

struct StartupView {
  bool configured = false;
  std::string method;  // "task" or "none"
  std::string target;  // omitted when empty
  std::string error;   // omitted when empty
  bool can_manage = false;
  friend bool operator==(const StartupView&, const StartupView&) = default;
};

struct State {
  RuntimeView runtime;
  BestView best;
  std::vector<ServerView> servers;  // [] when empty
  std::vector<config::Rule> rules;  // [] when empty
  config::Settings settings;
  config::Network network;
  AutoDNSView auto_dns;
  StartupView startup;
  cache::Stats cache;
  dnsserver::Metrics metrics;
  bool initialized = false;
  friend bool operator==(const State&, const State&) = default;
};

void to_json(nlohmann::ordered_json& j, const DataDirAttemptView& v);
void to_json(nlohmann::ordered_json& j, const RuntimeView& v);
void to_json(nlohmann::ordered_json& j, const BestView& v);
void to_json(nlohmann::ordered_json& j, const ServerView& v);
void to_json(nlohmann::ordered_json& j, const AutoDNSView& v);
void to_json(nlohmann::ordered_json& j, const StartupView& v);
void to_json(nlohmann::ordered_json& j, const State& s);

// ---- Building the snapshot.

// Where the data directory ended up and why (the service's copy of the resolution).
struct DataDirFacts {
  std::string dir;              // the directory in use
  std::string requested_label;  // label of the directory asked for
  bool fallback = false;
  bool temporary = false;
  std::string reason;
  std::vector<datadir::Attempt> attempts;  // shown only with fallback
};

// The copies the service takes (the first group under its lock, the second from components
// that lock themselves).
struct StateInputs {
  std::string version;
  config::Config config;  // a clone of the configuration in force
  std::string config_path;
  std::string config_kept;  // why the file on disk is not what is in use; empty normally
  DataDirFacts data_dir;
  dnsserver::RuntimeInfo runtime;
  dnsserver::Metrics metrics;
  winnet::State dns_state;               // the system DNS state as read
  std::optional<Error> dns_state_error;  // why it could not be read
  std::string state_path;                // the system DNS state file
  std::string ui_url;
  int64_t api_port = 0;
  bool is_admin = false;
  std::string auto_err;
  std::string start_err;
  bool initialized = false;
  config::Network network_at_startup;
  std::string exe_path;
  install::Paths install_paths;
  bool installed = false;  // install::IsInstalled of install_paths
  // The path masking; null masks nothing (empty paths still read "—").
  std::shared_ptr<const privacy::Redactor> labels;

  cache::Stats cache;
  std::vector<upstream::ServerSnapshot> pool;  // the pool's Snapshot, in its order
  std::optional<upstream::ServerSnapshot> best;
};

State BuildState(const StateInputs& in);

// ---- Pieces shared with the service's automatic-DNS operations.

struct Compatibility {
  bool compatible = false;
  std::string reason;  // empty when compatible
};

// Whether the system DNS may be pointed at the listener; the first failing test decides.
Compatibility autoDNSCompatibility(bool is_admin, bool data_dir_fallback, int enabled_servers,
                                   const dnsserver::RuntimeInfo& runtime);

int countEnabledServers(const std::vector<config::ServerConfig>& servers);

// "disabled", "active" (healthy and the pool's best), "standby" (healthy otherwise) or
// "offline".
std::string serverRole(const upstream::ServerSnapshot& server,
                       const std::optional<upstream::ServerSnapshot>& best);

}  // namespace movra::app
