#include "app/state.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/net.h"

namespace movra::app {
namespace {

using Json = nlohmann::ordered_json;

// A number the way the page's other writers print it: an integral value without a fraction
// ("0", "12"), any other in its shortest form ("0.75").
Json Number(double v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53: every integer below is exact
  // The range test comes before the cast because converting a double that does not fit into
  // int64_t is undefined. So 12.0 is written as 12 and 11.5 stays a double; infinities and NaN
  // also pass through as doubles, which the library prints as null.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < kExact) {
    return static_cast<int64_t>(v);
  }
  return v;
}

// Adds nothing for an empty value, so a reader of the document has to take a missing member as
// empty.
void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) {
    j[key] = v;
  }
}

void PutFlag(Json& j, const char* key, bool v) {
  if (v) {
    j[key] = true;
  }
}

// An unset optional and a zero time are treated alike: neither writes a member.
void PutTime(Json& j, const char* key, const std::optional<WallTime>& t) {
  if (t && !IsZero(*t)) {
    j[key] = FormatRFC3339(*t);
  }
}

void PutList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) {
    j[key] = v;
  }
}

// Folds a zero time into nullopt, so that a view has one form for "no time" and equality between
// views does not depend on which form came in.
std::optional<WallTime> Present(const std::optional<WallTime>& t) {
  return t && !IsZero(*t) ? t : std::nullopt;
}

}  // namespace

void to_json(Json& j, const DataDirAttemptView& v) {
  j = Json::object();
  j["label"] = v.label;
  PutText(j, "error", v.error);
  PutFlag(j, "selected", v.selected);
  PutFlag(j, "temporary", v.temporary);
}

void to_json(Json& j, const RuntimeView& v) {
  j = Json::object();
  j["version"] = v.version;
  j["ui_url"] = v.ui_url;
  j["data_dir"] = v.data_dir;
  PutText(j, "data_dir_primary", v.data_dir_primary);
  j["data_dir_fallback"] = v.data_dir_fallback;
  j["data_dir_temporary"] = v.data_dir_temporary;
  PutText(j, "data_dir_reason", v.data_dir_reason);
  if (!v.data_dir_attempts.empty()) {
    j["data_dir_attempts"] = v.data_dir_attempts;
  }
  j["config_path"] = v.config_path;
  PutText(j, "config_error", v.config_error);
  j["log_path"] = v.log_path;
  j["state_path"] = v.state_path;
  j["endpoints"] = v.endpoints.empty() ? Json(nullptr) : Json(v.endpoints);
  j["effective_dns_addr"] = v.effective_dns_addr;
  j["effective_dns_port"] = v.effective_dns_port;
  j["fallback_used"] = v.fallback_used;
  PutText(j, "fallback_owner", v.fallback_owner);
  PutText(j, "fallback_reason", v.fallback_reason);
  j["ipv6_bound"] = v.ipv6_bound;
  j["api_port"] = v.api_port;
  j["is_admin"] = v.is_admin;
  j["network_pending"] = v.network_pending;
  PutText(j, "exe_path", v.exe_path);
  PutText(j, "install_dir", v.install_dir);
  PutText(j, "installed_exe", v.installed_exe);
  PutText(j, "install_shortcut", v.install_shortcut);
  j["installed"] = v.installed;
  j["running_installed"] = v.running_installed;
}

void to_json(Json& j, const BestView& v) {
  j = Json::object();
  j["available"] = v.available;
  PutText(j, "server_id", v.server_id);
  PutText(j, "name", v.name);
  // Passed through Number, since a plain double would be printed as 12.0 instead of 12.
  j["rtt_ms"] = Number(v.rtt_ms);
  j["has_rtt"] = v.has_rtt;
}

void to_json(Json& j, const ServerView& v) {
  j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["protocol"] = v.protocol;
  j["address"] = v.address;
  PutList(j, "bootstrap", v.bootstrap);
  j["enabled"] = v.enabled;
  j["rtt_ms"] = Number(v.rtt_ms);
  j["has_rtt"] = v.has_rtt;
  j["last_rtt_ms"] = Number(v.last_rtt_ms);
  j["health"] = v.health;
  j["role"] = v.role;
  j["success_rate"] = Number(v.success_rate);
  j["successes"] = v.successes;
  j["failures"] = v.failures;
  j["consecutive_failures"] = v.consecutive_failures;
  j["probe_count"] = v.probe_count;
  PutTime(j, "last_checked_at", v.last_checked_at);
  PutText(j, "last_error", v.last_error);
}

void to_json(Json& j, const AutoDNSView& v) {
  j = Json::object();
  j["desired"] = v.desired;
  j["active"] = v.active;
  j["compatible"] = v.compatible;
  PutText(j, "reason", v.reason);
  PutText(j, "error", v.error);
  PutTime(j, "applied_at", v.applied_at);
  PutTime(j, "restored_at", v.restored_at);
  PutList(j, "applied_servers", v.applied_servers);
  PutList(j, "adapter_names", v.adapter_names);
}

void to_json(Json& j, const StartupView& v) {
  j = Json::object();
  j["configured"] = v.configured;
  j["method"] = v.method;
  PutText(j, "target", v.target);
  PutText(j, "error", v.error);
  j["can_manage"] = v.can_manage;
}

// Each assignment of a view calls the overload for its type, so the nested documents follow the
// rules above.
void to_json(Json& j, const State& s) {
  j = Json::object();
  j["runtime"] = s.runtime;
  j["best"] = s.best;
  j["servers"] = s.servers.empty() ? Json::array() : Json(s.servers);
  j["rules"] = s.rules.empty() ? Json::array() : Json(s.rules);
  j["settings"] = s.settings;
  j["network"] = s.network;
  j["auto_dns"] = s.auto_dns;
  j["startup"] = s.startup;
  j["cache"] = s.cache;
  j["metrics"] = s.metrics;
  j["initialized"] = s.initialized;
}

Compatibility autoDNSCompatibility(bool is_admin, bool data_dir_fallback, int enabled_servers,
                                   const dnsserver::RuntimeInfo& runtime) {
  // Comes first because its advice is to restart with the normal directory; elevation or servers
  // would not help while the fallback is in use.
  if (data_dir_fallback) {
    return {false,
            "Yedek veri dizini etkin olduğu için sistem DNS yönlendirmesi kullanılamaz. Normal "
            "veri dizini erişilebilir olduğunda yeniden başlatın"};
  }
  if (!is_admin) {
    return {false, "Sistem DNS'ini değiştirmek için MovraDNS'i yönetici olarak çalıştırın"};
  }
  if (enabled_servers <= 0) {
    return {false, "Sistem DNS yönlendirmesi için önce en az bir etkin upstream sunucu ekleyin"};
  }
  Result<net::HostPort> hp = net::SplitHostPort(runtime.effective_addr);
  if (runtime.effective_addr.empty() || !hp) {
    return {false, "DNS dinleyicisi henüz hazır değil"};
  }
  if (!runtime.fallback_used && hp->host == "127.0.0.1" && hp->port == "53") {
    return {true, ""};
  }
  return {false,
          "Sistem DNS yönlendirmesi yalnızca 127.0.0.1:53 üzerinde kullanılabilir; etkin adres: " +
              runtime.effective_addr};
}

int countEnabledServers(const std::vector<config::ServerConfig>& servers) {
  int n = 0;
  for (const config::ServerConfig& s : servers) {
    if (s.enabled) {
      ++n;
    }
  }
  return n;
}

std::string serverRole(const upstream::ServerSnapshot& server,
                       const std::optional<upstream::ServerSnapshot>& best) {
  if (!server.config.enabled) {
    return "disabled";
  }
  // Checked before the best server, because the best and the pool list are separate inputs that
  // may disagree: a server that is down is "offline" even if it is named best.
  if (server.status.health != upstream::kHealthy) {
    return "offline";
  }
  // Compared by id, since the two snapshots are separate copies whose counters can differ.
  if (best && best->config.id == server.config.id) {
    return "active";
  }
  return "standby";
}

State BuildState(const StateInputs& in) {
  const privacy::Redactor none;
  const privacy::Redactor& labels = in.labels ? *in.labels : none;
  const auto label = [&labels](std::string_view p) { return labels.PathLabel(p); };
  const config::Config& cfg = in.config;

  State st;
  RuntimeView& rt = st.runtime;
  rt.version = in.version;
  rt.ui_url = in.ui_url;
  rt.data_dir = label(in.data_dir.dir);
  rt.data_dir_primary = in.data_dir.requested_label;
  rt.data_dir_fallback = in.data_dir.fallback;
  rt.data_dir_temporary = in.data_dir.temporary;
  rt.data_dir_reason = in.data_dir.reason;
  if (in.data_dir.fallback) {
    for (const datadir::Attempt& a : in.data_dir.attempts) {
      rt.data_dir_attempts.push_back({a.label, a.error, a.selected, a.temporary});
    }
  }
  rt.config_path = label(in.config_path);
  rt.config_error = labels.Apply(in.config_kept);
  rt.log_path = label(config::LogPath(in.data_dir.dir));
  rt.state_path = label(in.state_path);
  rt.endpoints = in.runtime.endpoints;
  rt.effective_dns_addr = in.runtime.effective_addr;
  rt.effective_dns_port = in.runtime.effective_port;
  rt.fallback_used = in.runtime.fallback_used;
  rt.fallback_owner = in.runtime.fallback_owner;
  rt.fallback_reason = in.runtime.fallback_reason;
  rt.ipv6_bound = in.runtime.ipv6_bound;
  rt.api_port = in.api_port;
  rt.is_admin = in.is_admin;
  rt.network_pending = cfg.network != in.network_at_startup;
  rt.exe_path = label(in.exe_path);
  rt.install_dir = label(in.install_paths.install_dir);
  rt.installed_exe = label(in.install_paths.exe_path);
  rt.install_shortcut = label(in.install_paths.shortcut_path);
  rt.installed = in.installed;
  rt.running_installed = install::SamePath(in.exe_path, in.install_paths.exe_path);

  if (in.best) {
    st.best = BestView{true, in.best->config.id, in.best->config.name, in.best->status.rtt_ms,
                       in.best->status.has_rtt};
  }

  st.servers.reserve(in.pool.size());
  for (const upstream::ServerSnapshot& s : in.pool) {
    ServerView v;
    v.id = s.config.id;
    v.name = s.config.name;
    v.protocol = s.config.protocol.str();
    v.address = s.config.address;
    v.bootstrap = s.config.bootstrap;
    v.enabled = s.config.enabled;
    v.rtt_ms = s.status.rtt_ms;
    v.has_rtt = s.status.has_rtt;
    v.last_rtt_ms = s.status.last_rtt_ms;
    v.health = s.status.health;
    v.role = serverRole(s, in.best);
    const uint64_t total = s.status.successes + s.status.failures;
    v.success_rate =
        total == 0 ? 0 : static_cast<double>(s.status.successes) / static_cast<double>(total);
    v.successes = s.status.successes;
    v.failures = s.status.failures;
    v.consecutive_failures = s.status.consecutive_failures;
    v.probe_count = s.status.probe_count;
    v.last_checked_at = Present(s.status.last_checked_at);
    v.last_error = s.status.last_error;
    st.servers.push_back(std::move(v));
  }

  st.rules = cfg.rules;
  st.settings = cfg.settings;
  st.network = cfg.network;

  AutoDNSView& ad = st.auto_dns;
  ad.desired = cfg.settings.auto_apply_dns;
  ad.active = in.dns_state.Active;
  const Compatibility compat = autoDNSCompatibility(in.is_admin, in.data_dir.fallback,
                                                    countEnabledServers(cfg.servers), in.runtime);
  ad.compatible = compat.compatible;
  ad.reason = compat.reason;
  ad.error = labels.Apply(in.auto_err);
  if (ad.error.empty() && in.dns_state_error) {
    ad.error = labels.Apply("Ağ durum dosyası okunamadı: " + in.dns_state_error->Text());
  }
  ad.applied_at = Present(in.dns_state.AppliedAt);
  ad.restored_at = Present(in.dns_state.RestoredAt);
  ad.applied_servers = in.dns_state.AppliedServers;
  for (const winnet::Adapter& a : in.dns_state.Adapters) {
    ad.adapter_names.push_back(a.Name);
  }

  StartupView& su = st.startup;
  su.configured = cfg.settings.start_with_windows;
  su.method = su.configured ? "task" : "none";
  su.target = label(in.installed ? in.install_paths.exe_path : in.exe_path);
  su.error = labels.Apply(in.start_err);
  su.can_manage = in.is_admin;

  st.cache = in.cache;
  st.metrics = in.metrics;
  st.initialized = in.initialized;
  return st;
}

}  // namespace movra::app
