// The control-panel window, the Start Menu shortcut, installation and removal, the elevated
// restart, the emergency restore of the system DNS, and the pass-through operations of the
// control panel.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/service.h"
#include "base/unicode.h"
#include "cache/cache.h"
#include "logstore/logstore.h"
#include "platform/fs.h"
#include "upstream/pool.h"
#include "winnet/manager.h"

namespace movra::app {

namespace {

using namespace std::chrono_literals;

// Long enough for the control panel to answer the request that asked for the restart.
constexpr auto kQuitAfterRelaunch = 700ms;
constexpr auto kEmergencyRestoreLimit = 4s;

bool Blank(std::string_view s) { return unicode::TrimSpace(s).empty(); }

}  // namespace

Status Service::OpenUIWindow() {
  std::string url;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    url = ui_url_;
    dir = data_dir_;
  }
  if (url.empty()) {
    return Fail("kontrol paneli adresi henüz hazır değil");
  }
  logf("Kontrol paneli penceresi açılıyor: %s", url);
  if (Status st = openAppWindowWith(window_system_, start_detached_, url, dir,
                                    [this](std::string_view line) { logger_->Print(line); });
      !st) {
    logf("Kontrol paneli açılamadı: %v", st.error());
    return st;
  }
  return Ok();
}

Status Service::EnsureStartMenuShortcut() {
  std::string target;
  install::Paths paths;
  {
    std::lock_guard lock(mu_);
    target = exe_path_;
    paths = install_paths_;
  }
  if (install::IsInstalled(paths)) {
    target = paths.exe_path;
  }
  // The installed shortcut already serves.
  if (!Blank(paths.shortcut_path) && platform::Stat(paths.shortcut_path)) {
    return Ok();
  }
  if (!Blank(paths.user_shortcut_path)) {
    return install::EnsureShortcut(paths.user_shortcut_path, target);
  }
  return Fail("kullanıcı Başlat Menüsü kısayol yolu belirlenemedi");
}

Status Service::Install() {
  // Held throughout: the copy takes a while and must not run twice at once; mu_ is held only
  // around the reads and the registration, so other operations are not held up.
  std::lock_guard install_lock(install_mu_);
  std::string exe;
  install::Paths paths;
  {
    std::lock_guard lock(mu_);
    if (!is_admin_) {
      return Fail("Program Files'a kurulum için MovraDNS'i yönetici olarak çalıştırın");
    }
    exe = exe_path_;
    paths = install_paths_;
  }
  if (Status st = install::Install(exe, paths); !st) {
    return st;
  }
  logf("MovraDNS Program Files dizinine kuruldu");

  std::lock_guard lock(mu_);
  if (cfg_.settings.start_with_windows) {
    // The start target is now the installed copy.
    if (Status st = startup_->Enable(startupTargetLocked(), {"--minimized"}); !st) {
      start_err_ = "Kurulum sonrası otomatik başlatma güncellenemedi: " + st.error().Text();
      logger_->Print(start_err_);
    } else {
      start_err_.clear();
    }
  }
  return Ok();
}

Status Service::Uninstall() {
  static_assert(install::kDisplayVersion == kVersion);
  std::lock_guard install_lock(install_mu_);
  std::string exe;
  install::Paths paths;
  {
    std::lock_guard lock(mu_);
    if (!is_admin_) {
      return Fail("MovraDNS'i kaldırmak için yönetici olarak çalıştırın");
    }
    exe = exe_path_;
    paths = install_paths_;
  }
  // Nothing is removed while the machine's DNS could still point at this program.
  if (Status st = RestoreDNS(); !st) {
    std::lock_guard lock(mu_);
    Result<winnet::State> state = win_net_->Status();
    if (!state || state->Active) {
      return Fail(Errorf("kaldırma durduruldu: %w", st.error()));
    }
  }
  // A log-on task left behind only fails to start the missing program: it does not stop the
  // removal, and is reported after it.
  std::optional<Error> start_err;
  {
    std::lock_guard lock(mu_);
    if (Status st = startup_->Disable(); !st) {
      start_err = st.error();
    }
  }
  if (Status st = install::Uninstall(paths, exe); !st) {
    logf("MovraDNS kaldırılırken hata: %v", st.error());
    if (start_err) {
      return Fail(
          Error::Join({st.error(), Errorf("başlangıç kaydı kaldırılamadı: %w", *start_err)}));
    }
    return st;
  }
  if (!start_err) {
    logf("MovraDNS kaldırıldı");
  }
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    quit = request_quit_;
  }
  std::lock_guard lock(quit_mu_);
  // An elevated restart may already have asked to quit.
  if (quit && !quit_closed_ && !quit_thread_.joinable()) {
    quit_thread_ = std::thread([this, quit = std::move(quit)] {
      {
        std::unique_lock wait_lock(quit_mu_);
        if (quit_cv_.wait_for(wait_lock, kQuitAfterRelaunch, [this] { return quit_closed_; })) {
          return;
        }
      }
      quit();
    });
  }
  if (start_err) {
    Error err = Errorf("MovraDNS kaldırıldı, ancak başlangıç kaydı kaldırılamadı: %w", *start_err);
    logger_->Print(err.Text());
    return Fail(std::move(err));
  }
  return Ok();
}

Status Service::RequestElevation() {
  std::string exe;
  std::string dir;
  std::function<void()> quit;
  std::function<Status(std::string_view, std::string_view)> relaunch;
  {
    std::lock_guard lock(mu_);
    if (is_admin_) {
      return Fail("MovraDNS zaten yönetici olarak çalışıyor");
    }
    if (!request_quit_) {
      return Fail("yeniden başlatma kancası hazır değil");
    }
    if (elevating_) {
      return Fail("yönetici olarak yeniden başlatma zaten başlatıldı");
    }
    elevating_ = true;
    exe = exe_path_;
    // The elevated copy resolves the directory the user asked for.
    dir = data_dir_requested_.empty() ? data_dir_ : data_dir_requested_;
    quit = request_quit_;
    relaunch = relaunch_;
  }
  const auto refused = [this](Error err) {
    std::lock_guard lock(mu_);
    elevating_ = false;
    return Fail(std::move(err));
  };
  if (!relaunch) {
    return refused(Error("yükseltme başlatıcısı hazır değil"));
  }
  // Outside the lock: the consent prompt may wait for the user.
  if (Status st = relaunch(exe, dir); !st) {
    return refused(st.error());
  }
  logf("Yönetici olarak yeniden başlatma başlatıldı");
  // elevating_ stays set, so this runs at most once; an uninstall may have asked to quit first.
  std::lock_guard lock(quit_mu_);
  if (!quit_closed_ && !quit_thread_.joinable()) {
    quit_thread_ = std::thread([this, quit = std::move(quit)] {
      {
        std::unique_lock wait_lock(quit_mu_);
        if (quit_cv_.wait_for(wait_lock, kQuitAfterRelaunch, [this] { return quit_closed_; })) {
          return;
        }
      }
      quit();
    });
  }
  return Ok();
}

void Service::EmergencyRestoreDNS() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kEmergencyRestoreLimit);
  std::lock_guard lock(mu_);
  if (!initialized_) {
    cancel();
    return;
  }
  Result<winnet::State> state = win_net_->Status();
  if (!state) {
    logf("Acil DNS geri yükleme durumu okunamadı: %v", state.error());
  } else if (state->Active || cfg_.settings.auto_apply_dns) {
    // The preference stays: the next start redirects again.
    const winnet::Manager::RestoreResult r = win_net_->Restore(ctx);
    if (r.error) {
      logf("Acil DNS geri yükleme tamamlanamadı: %v", *r.error);
    } else if (!r.restored.empty()) {
      logf("Acil DNS geri yükleme tamamlandı: %d bağdaştırıcı", r.restored.size());
    }
  }
  cancel();
}

cache::Stats Service::FlushCache() {
  cache_->Flush();
  logf("DNS önbelleği temizlendi");
  return cache_->Snapshot();
}

Status Service::CheckAll(const Context& ctx) { return pool_->CheckAll(ctx); }

uint64_t Service::ClearLogs() { return logs_->Clear(); }

uint64_t Service::LastLogSeq() { return logs_->LastSeq(); }

std::vector<logstore::Entry> Service::Logs(uint64_t after) { return logs_->Since(after); }

}  // namespace movra::app
