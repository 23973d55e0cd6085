// The state snapshot: copies taken under the service lock, everything else outside it.
#include <mutex>
#include <utility>

#include "app/service.h"
#include "app/state.h"
#include "cache/cache.h"
#include "dnsserver/server.h"
#include "upstream/pool.h"
#include "winnet/manager.h"

namespace movra::app {

app::State Service::State() {
  StateInputs in;
  {
    std::lock_guard lock(mu_);
    in.version = std::string(kVersion);
    in.config = config::Clone(cfg_);
    in.config_path = cfg_path_;
    in.config_kept = config_kept_;
    in.data_dir.dir = data_dir_;
    in.data_dir.requested_label = data_dir_requested_label_;
    in.data_dir.fallback = data_dir_fallback_;
    in.data_dir.temporary = data_dir_temporary_;
    in.data_dir.reason = data_dir_reason_;
    if (data_dir_fallback_) {
      in.data_dir.attempts = data_dir_attempts_;
    }
    in.runtime = dns_server_->Runtime();
    in.metrics = dns_server_->GetMetrics();
    if (Result<winnet::State> dns = win_net_->Status(); dns) {
      in.dns_state = std::move(*dns);
    } else {
      in.dns_state_error = dns.error();
    }
    in.state_path = win_net_->StatePath();
    in.ui_url = ui_url_;
    in.api_port = api_port_;
    in.is_admin = is_admin_;
    in.auto_err = auto_err_;
    in.start_err = start_err_;
    in.initialized = initialized_;
    in.network_at_startup = network_at_startup_;
    in.exe_path = exe_path_;
    in.install_paths = install_paths_;
    in.labels = labels_;
  }
  // The pool and the cache lock themselves.
  in.installed = install::IsInstalled(in.install_paths);
  in.cache = cache_->Snapshot();
  in.pool = pool_->Snapshot();
  in.best = pool_->Best();
  return BuildState(in);
}

}  // namespace movra::app
