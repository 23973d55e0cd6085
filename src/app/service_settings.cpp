// Resolver settings, the automatic redirection of the system DNS to the local listener, and the
// start-with-Windows registration.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/backend.h"
#include "app/service.h"
#include "app/service_internal.h"
#include "app/state.h"
#include "base/format.h"
#include "cache/cache.h"
#include "config/validate.h"
#include "dnsserver/server.h"
#include "upstream/pool.h"
#include "winnet/manager.h"

namespace movra::app {

namespace {

// Where the system DNS is pointed.
constexpr const char* kLoopbackDNS = "127.0.0.1";

// The start registration's arguments.
std::vector<std::string> StartArgs() { return {"--minimized"}; }

using internal::JoinComma;
using internal::saveError;

// Turkish for "turned on" and "turned off"; each word ends a log sentence, as in "AAAA filtresi
// açıldı".
const char* OnOff(bool on) { return on ? "açıldı" : "kapatıldı"; }

}  // namespace

Status Service::UpdateSettings(const api::SettingsUpdate& update) {
  bool filter_changed = false;
  bool interval_changed = false;
  bool network_changed = false;
  bool filter_on = false;
  {
    std::lock_guard lock(mu_);
    const config::Settings old = cfg_.settings;
    config::Settings wanted = old;
    wanted.filter_aaaa = update.filter_aaaa;
    wanted.rtt_interval_sec = update.rtt_interval_sec;
    wanted.cache_size = update.cache_size;
    wanted.min_ttl_sec = update.min_ttl_sec;
    wanted.max_ttl_sec = update.max_ttl_sec;
    wanted.serve_stale = update.serve_stale;
    wanted.stale_ttl_sec = update.stale_ttl_sec;
    wanted.hedge_ms = update.hedge_ms;
    wanted.query_timeout_ms = update.query_timeout_ms;
    Result<config::Settings> settings = config::NormalizeSettings(wanted);
    if (!settings) {
      return Fail(settings.error());
    }
    config::Config next = config::Clone(cfg_);
    next.settings = *settings;
    if (update.network) {
      const config::Network& n = *update.network;
      Result<config::Network> net =
          config::NormalizeNetwork(n.listen_addr, n.fallback_addr, n.listen_ipv6, n.api_port);
      if (!net) {
        return Fail(net.error());
      }
      network_changed = *net != cfg_.network;
      next.network = *net;
    }
    filter_changed = settings->filter_aaaa != old.filter_aaaa;
    interval_changed = settings->rtt_interval_sec != old.rtt_interval_sec;
    filter_on = settings->filter_aaaa;

    // Answers cached with or without AAAA records are no longer valid.
    applyRuntimeSettings(*settings);
    if (filter_changed) {
      cache_->Flush();
    }
    if (Status st = saveConfigLocked(next); !st) {
      applyRuntimeSettings(old);
      if (filter_changed) {
        cache_->Flush();
      }
      return Fail(saveError(st.error()));
    }
    cfg_ = std::move(next);
  }
  if (interval_changed) {
    signalHealthReset();
  }
  if (filter_changed) {
    logf("AAAA filtresi %s; önbellek temizlendi", OnOff(filter_on));
  }
  if (network_changed) {
    logf("Ağ ayarları kaydedildi; değişiklikler sonraki başlatmada etkin olacak");
  }
  return Ok();
}

// Serves both the change and its rollback in UpdateSettings, so the pool, the cache and the stored
// settings move together in both directions.
void Service::applyRuntimeSettings(const config::Settings& settings) {
  pool_->SetTiming(std::chrono::milliseconds(settings.hedge_ms),
                   std::chrono::milliseconds(settings.query_timeout_ms));
  cache_->Configure(settings.cache_size, std::chrono::seconds(settings.min_ttl_sec),
                    std::chrono::seconds(settings.max_ttl_sec), settings.serve_stale,
                    std::chrono::seconds(settings.stale_ttl_sec));
  storeSettings(settings);
}

Status Service::applyAutoDNSLocked(bool on) {
  // Before Init this is the background context.
  const Context ctx = ctx_;
  return on ? enableAutoDNSLocked(ctx) : disableAutoDNSLocked(ctx);
}

Status Service::enableAutoDNSLocked(const Context& ctx) {
  const Compatibility compat = autoDNSCompatibility(
      is_admin_, data_dir_fallback_, countEnabledServers(cfg_.servers), dns_server_->Runtime());
  if (!compat.compatible) {
    auto_err_ = compat.reason;
    clearAutoDesiredLocked();
    return Fail(auto_err_);
  }
  Result<winnet::State> state = win_net_->Status();
  if (!state) {
    auto_err_ = "Ağ durum dosyası okunamadı: " + state.error().Text();
    clearAutoDesiredLocked();
    return Fail(auto_err_);
  }
  // A redirection nobody asked for is what an earlier, interrupted one left behind.
  if (state->Active && !cfg_.settings.auto_apply_dns) {
    if (winnet::Manager::RestoreResult r = win_net_->Restore(ctx); r.error) {
      auto_err_ = "Önceki yarım kalan DNS durumu temizlenemedi: " + r.error->Text();
      logger_->Print(auto_err_);
      return Fail(auto_err_);
    }
  }
  if (Result<winnet::State> applied = win_net_->Apply(ctx, {kLoopbackDNS}); !applied) {
    auto_err_ = "Sistem DNS'i yönlendirilemedi: " + applied.error().Text();
    logger_->Print(auto_err_);
    clearAutoDesiredLocked();
    return Fail(auto_err_);
  }

  cfg_.settings.auto_apply_dns = true;
  storeSettings(cfg_.settings);
  Status saved = saveConfigLocked(cfg_);
  if (saved) {
    auto_err_.clear();
    logf("Sistem DNS'i 127.0.0.1 adresine yönlendirildi");
    return Ok();
  }
  // A redirection the next start would not know to put back is undone at once.
  std::string text =
      "Sistem DNS ayarı uygulandı ancak yapılandırma kaydedilemedi: " + saved.error().Text();
  if (winnet::Manager::RestoreResult r = win_net_->Restore(ctx); r.error) {
    text += "; geri alma da başarısız: " + r.error->Text();
  }
  cfg_.settings.auto_apply_dns = false;
  storeSettings(cfg_.settings);
  auto_err_ = text;
  return Fail(std::move(text));
}

Status Service::disableAutoDNSLocked(const Context& ctx) {
  const winnet::Manager::RestoreResult r = win_net_->Restore(ctx);
  const bool was_on = cfg_.settings.auto_apply_dns;
  cfg_.settings.auto_apply_dns = false;
  storeSettings(cfg_.settings);
  std::optional<Error> save_err;
  if (was_on) {
    if (Status st = saveConfigLocked(cfg_); !st) {
      save_err = st.error();
    }
  }
  if (r.error) {
    auto_err_ = "Sistem DNS ayarları geri yüklenemedi: " + r.error->Text();
    if (save_err) {
      auto_err_ += "; ayar kaydedilemedi: " + save_err->Text();
    }
    logger_->Print(auto_err_);
    return Fail(auto_err_);
  }
  auto_err_.clear();
  if (!r.restored.empty()) {
    logf("Sistem DNS ayarları geri yüklendi: %s", JoinComma(r.restored));
  }
  if (!r.missing.empty()) {
    logf("Artık mevcut olmayan bağdaştırıcılar atlandı: %s", JoinComma(r.missing));
  }
  if (save_err) {
    auto_err_ =
        "Sistem DNS ayarları geri yüklendi ancak yapılandırma kaydedilemedi: " + save_err->Text();
    return Fail(auto_err_);
  }
  return Ok();
}

void Service::clearAutoDesiredLocked() {
  if (!cfg_.settings.auto_apply_dns) {
    return;
  }
  cfg_.settings.auto_apply_dns = false;
  storeSettings(cfg_.settings);
  if (Status st = saveConfigLocked(cfg_); !st) {
    logf("Otomatik DNS tercihi kapatılırken yapılandırma kaydedilemedi: %v", st.error());
  }
}

// A failed start registration does not fail the call: the redirection stands, and the problem is
// kept in start_err_ and logged.
Status Service::SetAutoDNS(bool on) {
  std::lock_guard lock(mu_);
  if (Status st = applyAutoDNSLocked(on); !st) {
    return st;
  }
  if (on) {
    ensureStartupForAutoDNSLocked();
  }
  return Ok();
}

Status Service::RestoreDNS() { return SetAutoDNS(false); }

// The redirection is undone at every exit; starting with Windows applies it again at log-on.
void Service::ensureStartupForAutoDNSLocked() {
  if (!is_admin_ || cfg_.settings.start_with_windows || exe_path_.empty()) {
    return;
  }
  if (Status st = startup_->Enable(startupTargetLocked(), StartArgs()); !st) {
    start_err_ = st.error().Text();
    logf("Otomatik DNS'in yeniden açılışta uygulanması için başlangıç görevi oluşturulamadı: %v",
         st.error());
    return;
  }
  config::Config next = config::Clone(cfg_);
  next.settings.start_with_windows = true;
  if (Status st = saveConfigLocked(next); !st) {
    (void)startup_->Disable();
    start_err_ = saveError(st.error()).Text();
    logf("Otomatik DNS için başlangıç görevi kaydedilemedi: %v", st.error());
    return;
  }
  cfg_ = std::move(next);
  storeSettings(cfg_.settings);
  start_err_.clear();
  logf("Sistem DNS'inin her açılışta uygulanması için Windows başlangıç görevi etkinleştirildi");
}

// Every start rewrites the registration with the current target, or removes a stale one.
void Service::syncAutostartLocked() {
  if (exe_path_.empty()) {
    return;
  }
  if (cfg_.settings.start_with_windows) {
    if (Status st = startup_->Enable(startupTargetLocked(), StartArgs()); !st) {
      start_err_ = st.error().Text();
      logf("Başlangıçta otomatik başlatma uygulanamadı: %v", st.error());
      return;
    }
  } else if (Status st = startup_->Disable(); !st) {
    logf("Başlangıç kaydı temizlenemedi: %v", st.error());
  }
  // Reached after a failed removal as well: that is only logged, while a failed registration
  // returned above with its text kept.
  start_err_.clear();
}

Status Service::SetStartWithWindows(bool on) {
  std::lock_guard lock(mu_);
  if (exe_path_.empty()) {
    return Fail("çalıştırılabilir dosya yolu belirlenemedi");
  }
  const bool previous = cfg_.settings.start_with_windows;
  const std::string target = startupTargetLocked();
  if (Status st = on ? startup_->Enable(target, StartArgs()) : startup_->Disable(); !st) {
    start_err_ = st.error().Text();
    return Fail(Errorf("başlangıç ayarı uygulanamadı: %w", st.error()));
  }
  config::Config next = config::Clone(cfg_);
  next.settings.start_with_windows = on;
  if (Status st = saveConfigLocked(next); !st) {
    if (on) {
      (void)startup_->Disable();
    } else if (previous) {
      (void)startup_->Enable(target, StartArgs());
    }
    Error err = saveError(st.error());
    start_err_ = err.Text();
    return Fail(std::move(err));
  }
  cfg_ = std::move(next);
  storeSettings(cfg_.settings);
  start_err_.clear();
  logf("Windows başlangıcında otomatik başlatma %s", OnOff(on));
  return Ok();
}

// An installed copy is preferred to the running executable, which may have been started from
// elsewhere.
std::string Service::startupTargetLocked() const {
  return install::IsInstalled(install_paths_) ? install_paths_.exe_path : exe_path_;
}

}  // namespace movra::app
