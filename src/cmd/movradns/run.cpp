#include "cmd/movradns/run.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "activation/activation.h"
#include "api/server.h"
#include "app/service.h"
#include "app/service_backend.h"
#include "app/service_log.h"
#include "app/state.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "cmd/movradns/flags.h"
#include "elevate/elevate.h"
#include "logging/logging.h"
#include "platform/folder_removal.h"
#include "platform/named_mutex.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/rlimit.h"
#include "privacy/privacy.h"
#include "singleinstance/singleinstance.h"
#include "tray/tray.h"
#include "winmsg/winmsg.h"

namespace movra::cmd {
namespace {

struct Options {
  std::string listen;
  std::string fallback_listen;
  int64_t api_port = 0;
  std::string data_dir;
  bool no_tray = false;
  bool minimized = false;
  bool no_ipv6 = false;
  int64_t run_seconds = 0;
  Duration wait_for_lock{0};
  bool version = false;
  bool uninstall = false;
  bool remove_data = false;
};

void Register(FlagSet& fs, Options& o) {
  fs.String("listen", &o.listen,
            "birincil DNS dinleme adresi (örn. 127.0.0.1:53); yalnızca bu çalıştırma için");
  fs.String("fallback-listen", &o.fallback_listen,
            "yedek DNS dinleme adresi (örn. 127.0.0.1:5353); yalnızca bu çalıştırma için");
  fs.Int("api-port", &o.api_port,
         "kontrol paneli portu (varsayılan 19850); yalnızca bu çalıştırma için");
  fs.String("data-dir", &o.data_dir,
            "yapılandırma, günlük ve durum dosyaları dizini (varsayılan "
            "%LOCALAPPDATA%\\MovraDNS; MOVRADNS_DATA_DIR ortam değişkeni de kullanılabilir)");
  fs.Bool("no-tray", &o.no_tray,
          "sistem tepsisi ve otomatik pencere olmadan başlat (başlık/otomasyon)");
  fs.Bool("minimized", &o.minimized, "pencereyi açmadan sistem tepsisinde başlat");
  fs.Bool("no-ipv6", &o.no_ipv6, "IPv6 ([::1]) dinleyicisini bu çalıştırmada kapat");
  fs.Int("run-seconds", &o.run_seconds,
         "belirtilen saniye sonra düzgün şekilde kapan (test/otomasyon; 0 = kapalı)");
  fs.Duration("wait-for-lock", &o.wait_for_lock,
              "tek örnek kilidi için en fazla bu süre bekle (UAC ile yeniden başlatma)");
  fs.Bool("version", &o.version, "sürümü yazdır ve çık");
  fs.Bool("uninstall", &o.uninstall,
          "MovraDNS'i kaldır: sistem DNS'ini geri yükle, başlangıç görevini, Başlat Menüsü "
          "kısayolunu ve program klasörünü sil (veri dizini korunur)");
  fs.Bool("remove-data", &o.remove_data, "--uninstall ile birlikte veri dizinini de sil");
}

// Unset and blank variables both come back empty, which lets ChooseDataDir fall through to the
// next source.
std::string TrimmedEnv(std::string_view name) {
  auto v = platform::Getenv(name);
  return v ? std::string(unicode::TrimSpace(*v)) : std::string();
}

// The option wins over the environment variable, which wins over the built-in default. The path is
// made absolute because instanceKey hashes it, and a relative spelling would give the same folder
// another key.
Result<std::string> ChooseDataDir(const Options& o) {
  std::string dir(unicode::TrimSpace(o.data_dir));
  if (dir.empty()) {
    dir = TrimmedEnv("MOVRADNS_DATA_DIR");
  }
  if (dir.empty()) {
    dir = app::DefaultDataDir();
  }
  return path::Abs(dir);
}

constexpr std::string_view kStartFailed = "MovraDNS başlatılamadı";
// Descriptors a start must leave free: the panel's listener, event loop and workers, a few
// connections and upstream sockets.
constexpr uint64_t kMinSpareDescriptors = 32;
constexpr std::string_view kRelaunchFailed = "MovraDNS - Yönetici olarak yeniden başlatılamadı";

// Offers an elevated relaunch; true when one was started and this process should end.
bool OfferElevation(const Options& o, const std::string& data_dir) {
  // Refusing, or failing to relaunch, returns false and the run goes on with limited rights.
  if (!winmsg::WarnConfirm(
          "MovraDNS - Yönetici izni gerekli",
          "MovraDNS sistem DNS ayarlarını değiştirmek ve 53 portunu kullanmak için yönetici "
          "izni gerektirir.\n\nYönetici olarak yeniden başlatılsın mı?\n\nEvet: UAC onayından "
          "sonra yönetici olarak açılır.\nHayır: Sınırlı modda devam eder; sistem DNS "
          "yönlendirmesi kullanılamaz.")) {
    return false;
  }
  auto exe = platform::ExecutablePath();
  if (!exe) {
    winmsg::Warning(kRelaunchFailed, "Uygulama yolu belirlenemedi. Sınırlı modda devam ediliyor.");
    return false;
  }
  // The folder is passed already resolved. The tray and minimized switches need no repeating,
  // since run offers this only when both are off.
  const auto st = elevate::RelaunchArgs(
      *exe, data_dir,
      relaunchExtraArgs(o.listen, o.fallback_listen, o.api_port, o.no_ipv6, o.run_seconds));
  if (st) {
    return true;
  }
  winmsg::Warning(kRelaunchFailed,
                  privacy::MaskText(st.error().Text()) + "\n\nSınırlı modda devam ediliyor.");
  return false;
}

Status ShutdownWithin(app::Service& svc, std::chrono::seconds limit) {
  // Built on the background context, not the main one: the main context is often already cancelled
  // when the stop begins, and a child of it would leave the service no time.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto st = svc.Shutdown(ctx);
  cancel();
  return st;
}

constexpr std::string_view kUninstallFailed = "MovraDNS kaldırılamadı";

// Removes the data folder after an uninstall, but only one of the program's own name: a folder
// given with --data-dir may hold anything.
std::string RemoveDataFolder(const std::string& dir) {
  const std::string clean = path::Clean(dir);
  const size_t cut = clean.find_last_of(path::NativeStyle() == path::Style::kWindows ? "\\/" : "/");
  const std::string masked = privacy::MaskText(clean);
  if (!unicode::EqualFold(cut == std::string::npos ? clean : clean.substr(cut + 1), "MovraDNS")) {
    return Sprintf("Veri dizini MovraDNS klasörü olmadığı için silinmedi: %s", masked);
  }
  if (Status st = platform::RemoveAll(clean); !st) {
    return Sprintf("Veri dizini silinemedi: %s", privacy::MaskText(st.error().Text()));
  }
  return Sprintf("Veri dizini silindi: %s", masked);
}

// --uninstall with the instance lock held: elevates first when needed (the program folder and
// the machine's entry need it), then removes the program through the service's own steps.
int RunUninstall(const Options& o, const std::string& data_dir, bool dialogs, const RunIO& io) {
  if (!platform::IsElevated()) {
    if (!dialogs) {
      return reportStartFailure(kUninstallFailed,
                                Error("MovraDNS'i kaldırmak için yönetici olarak çalıştırın"),
                                dialogs, io);
    }
    auto exe = platform::ExecutablePath();
    if (!exe) {
      return reportStartFailure(
          kUninstallFailed, Errorf("uygulama yolu belirlenemedi: %w", exe.error()), dialogs, io);
    }
    std::vector<std::string> extra{"--uninstall"};
    if (o.remove_data) {
      extra.emplace_back("--remove-data");
    }
    if (Status st = elevate::RelaunchArgs(*exe, data_dir, extra); !st) {
      return reportStartFailure(kUninstallFailed, st.error(), dialogs, io);
    }
    return 0;
  }
  if (dialogs &&
      !winmsg::WarnConfirm(
          "MovraDNS - Kaldır",
          std::string("MovraDNS bu bilgisayardan kaldırılsın mı?\n\nSistem DNS ayarları geri "
                      "yüklenir; başlangıç görevi, Başlat Menüsü kısayolu ve program klasörü "
                      "silinir.") +
              (o.remove_data ? "\nVeri dizini de silinir." : "\nVeri dizini korunur."))) {
    io.err("MovraDNS: kaldırma iptal edildi\n");
    return 1;
  }
  auto built = app::Service::New(app::Options{.data_dir = data_dir});
  if (!built) {
    return reportStartFailure(kUninstallFailed, built.error(), dialogs, io);
  }
  const Status st = (*built)->Uninstall();
  (void)ShutdownWithin(**built, std::chrono::seconds(60));
  built->reset();  // closes the log before the data folder may go
  if (!st) {
    // The error says how far the removal went.
    return reportStartFailure("MovraDNS kaldırma sorunu", st.error(), dialogs, io);
  }
  const std::string note =
      "MovraDNS kaldırıldı. " +
      (o.remove_data ? RemoveDataFolder(data_dir)
                     : Sprintf("Veri dizini korundu: %s", privacy::MaskText(data_dir)));
  io.out(note + "\n");
  if (dialogs) {
    winmsg::Info("MovraDNS kaldırıldı", note);
  }
  return 0;
}

// Takes the data folder's instance lock; while another process holds it, tries again every
// 200 ms until wait has passed.
Result<singleinstance::AcquireResult> AcquireInstanceLock(const std::string& key, Duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto got = singleinstance::Acquire("Local\\MovraDNS-" + key);
    // Errors and a free lock return at once, and a zero or negative wait makes this a single try.
    // Past the deadline the last result is returned with already_exists still set, so the caller
    // must check for both failure and a held lock.
    if (!got || !got->already_exists || wait <= Duration::zero() ||
        std::chrono::steady_clock::now() >= deadline) {
      return got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

constexpr std::string_view kAlreadyRunning =
    "MovraDNS bu veri dizini için zaten çalışıyor. Kontrol panelini açmak için sistem "
    "tepsisindeki MovraDNS simgesine tıklayın.";

// Another process serves this data folder: ask it to show its window, or say so.
void HandOver(const activation::Manager& hints, const std::string& key, bool dialogs,
              bool minimized, const RunIO& io) {
  // A minimized start wants no window, so the running instance is left alone and nothing is
  // printed.
  if (minimized) {
    return;
  }
  if (!dialogs) {
    io.err(std::string(kAlreadyRunning) + "\n");
    return;
  }
  if (auto st = hints.Activate(key); !st) {
    winmsg::Info("MovraDNS zaten çalışıyor",
                 privacy::MaskText(std::string(kAlreadyRunning) + "\n\n" + st.error().Text()));
  }
}

// The tray's callbacks, bound to this run's service; quit pulls the main quit switch.
tray::Callbacks TrayCallbacks(app::Service& svc, const logging::LoggerPtr& log,
                              const CancelFunc& quit) {
  // The callbacks refer to svc, so the service must outlive tray::Run; the logger is copied into
  // them.
  tray::Callbacks cb;
  cb.open_window = [&svc] { return svc.OpenUIWindow(); };
  cb.toggle_dns = [&svc, log] {
    const app::State st = svc.State();
    // Counts as on when DNS redirection is either wanted or in effect. With desired false and
    // active true, the click therefore turns it off instead of requesting it again.
    if (auto r = svc.SetAutoDNS(!(st.auto_dns.desired || st.auto_dns.active)); !r) {
      log->Printf("Tepsi menüsü DNS değişikliği başarısız: %v", r.error());
    }
  };
  cb.restore_dns = [&svc, log] {
    if (auto r = svc.SetAutoDNS(false); !r) {
      log->Printf("Tepsi menüsü DNS geri yükleme başarısız: %v", r.error());
    }
  };
  cb.flush_cache = [&svc] { (void)svc.FlushCache(); };
  cb.quit = quit;
  // The end of a session goes directly to the service's emergency restore and does not wait for
  // the stop sequence.
  cb.on_session_end = [&svc] { svc.EmergencyRestoreDNS(); };
  cb.status = [&svc] {
    const app::State st = svc.State();
    return tray::Status{.auto_desired = st.auto_dns.desired,
                        .auto_active = st.auto_dns.active,
                        .auto_compatible = st.auto_dns.compatible,
                        .auto_reason = st.auto_dns.reason,
                        .auto_error = st.auto_dns.error,
                        .dns_addr = st.runtime.effective_dns_addr};
  };
  cb.logger = log;
  return cb;
}

// Calls fn when it leaves scope.
template <typename F>
class Finally {
 public:
  explicit Finally(F fn) : fn_(std::move(fn)) {}
  // A copy would call fn a second time from its own destructor.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() { fn_(); }

 private:
  F fn_;
};

}  // namespace

RunIO RunIO::Std() {
  return RunIO{
      [](std::string_view s) {
        // Written by length, since a string_view need not end in a null. The flush matters because
        // the watchdog may end the process with _Exit, which need not flush buffers.
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
      },
      [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
      },
  };
}

std::string instanceKey(std::string_view abs_dir) {
  // Case and path form are evened out before hashing, as one differing byte would change the whole
  // digest. The first 10 of its 32 bytes give 20 hex characters. The key names both the mutex and
  // the activation hint, so two processes on one folder must derive it identically.
  const auto digest = Sha256(unicode::ToLower(path::Clean(abs_dir)));
  return HexLower(std::span(digest).first(10));
}

// The lock is dropped while body runs, so other threads can still ask whether it has begun. The
// body must not call Run on the same gate: it would wait for itself.
int StopGate::Run(const std::function<int()>& body) {
  {
    std::unique_lock lock(mu_);
    if (begun_) {
      cv_.wait(lock, [this] { return done_; });
      return code_;
    }
    begun_ = true;
  }
  // Wakes WaitBegun callers; the second notify below wakes those waiting for the result. Both
  // kinds share one condition variable, hence notify_all.
  cv_.notify_all();
  const int code = body();
  {
    std::lock_guard lock(mu_);
    code_ = code;
    done_ = true;
  }
  cv_.notify_all();
  return code;
}

bool StopGate::Begun() const {
  std::lock_guard lock(mu_);
  return begun_;
}

bool StopGate::WaitBegun(Clock::duration timeout, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Returns the predicate's value, so a body that has already begun yields true even if stop was
  // requested too.
  return cv_.wait_for(lock, std::move(stop), timeout, [this] { return begun_; });
}

void trayWatchdog(const Context& ctx, StopGate& gate, Clock::duration grace,
                  const logging::LoggerPtr& log, const std::function<void()>& force,
                  const std::stop_token& stop) {
  {
    // Joins two events into one wait: the child context ends with ctx, and the callback ends it
    // when stop is requested. If stop was requested earlier, the callback runs during its
    // construction and the wait returns at once.
    auto [either, end] = WithCancel(ctx);
    const std::stop_callback on_stop(stop, [end] { end(); });
    either.Wait();
    end();
  }
  // WaitBegun returns false both when the grace runs out and when stop arrives. The last check
  // separates them, so only an expired grace leads to force.
  if (stop.stop_requested() || gate.WaitBegun(grace, stop) || stop.stop_requested()) {
    return;
  }
  if (log) {
    log->Print("Sistem tepsisi zamanında kapanmadı; zorunlu kapanış başlatılıyor");
  }
  force();
}

std::vector<std::string> relaunchExtraArgs(std::string_view listen, std::string_view fallback,
                                           int64_t api_port, bool no_ipv6, int64_t run_seconds) {
  // Names and values are separate words, which Parse accepts for valued options even if the value
  // starts with a dash. Port 2000 with IPv6 off gives "--api-port", "2000", "--no-ipv6".
  std::vector<std::string> args;
  if (!listen.empty()) {
    args.insert(args.end(), {"--listen", std::string(listen)});
  }
  if (!fallback.empty()) {
    args.insert(args.end(), {"--fallback-listen", std::string(fallback)});
  }
  if (api_port > 0) {
    args.insert(args.end(), {"--api-port", std::to_string(api_port)});
  }
  if (no_ipv6) {
    args.emplace_back("--no-ipv6");
  }
  if (run_seconds > 0) {
    args.insert(args.end(), {"--run-seconds", std::to_string(run_seconds)});
  }
  return args;
}

int reportStartFailure(std::string_view title, const Error& err, bool dialogs, const RunIO& io) {
  // Masked once, so the error stream and the dialog show the same text. The stream comes first and
  // gets its line even when no dialog is allowed.
  const std::string masked = privacy::MaskText(err.Text());
  io.err(Sprintf("MovraDNS: %s: %s\n", title, masked));
  if (dialogs) {
    winmsg::Error(title, masked);
  }
  return 1;
}

int run(const std::vector<std::string>& args, const RunIO& io) {
  Options opts;
  FlagSet fs("MovraDNS", io.err);
  Register(fs, opts);
  if (auto st = fs.Parse(args); !st) {
    return st.error().Is(ErrHelp()) ? 0 : 2;
  }
  if (!fs.Args().empty()) {
    io.err(Sprintf("MovraDNS: beklenmeyen argüman: %s\n", fs.Args().front()));
    return 2;
  }
  if (opts.version) {
    io.out(Sprintf("MovraDNS %s\n", kVersion));
    return 0;
  }
  if (opts.api_port != 0 && (opts.api_port < 1024 || opts.api_port > 65535)) {
    io.err("MovraDNS: --api-port 1024-65535 aralığında olmalıdır\n");
    return 2;
  }
  if (opts.remove_data && !opts.uninstall) {
    io.err("MovraDNS: --remove-data yalnızca --uninstall ile kullanılır\n");
    return 2;
  }

  const bool dialogs = !opts.no_tray && platform::Getenv("MOVRADNS_NO_DIALOG") != "1";
  auto data_dir = ChooseDataDir(opts);
  if (!data_dir) {
    return reportStartFailure("MovraDNS başlatılamadı",
                              Errorf("veri dizini çözümlenemedi: %w", data_dir.error()), dialogs,
                              io);
  }
  const std::string key = instanceKey(*data_dir);

  auto [main_ctx, cancel_main] = WithCancel(Context::Background());
  std::vector<std::jthread> tasks;
  // Cancel first, then join: every task ends with the main context.
  Finally stop_tasks([&, cancel = cancel_main] {
    cancel();
    tasks.clear();
  });
  const activation::Manager hints = activation::New(platform::RuntimeDir());
  // Held until run returns, whichever way.
  auto instance = AcquireInstanceLock(key, opts.wait_for_lock);
  if (!instance) {
    return reportStartFailure(kStartFailed, instance.error(), dialogs, io);
  }
  if (opts.uninstall) {
    if (instance->already_exists) {
      return reportStartFailure(
          kUninstallFailed,
          Error("MovraDNS bu veri dizini için çalışıyor. Önce kapatın (sistem tepsisindeki "
                "simge → Çıkış) ya da kontrol panelindeki \"MovraDNS'i kaldır\" düğmesini "
                "kullanın."),
          dialogs, io);
    }
    return RunUninstall(opts, *data_dir, dialogs, io);
  }
  if (instance->already_exists) {
    HandOver(hints, key, dialogs, opts.minimized, io);
    return 0;
  }
  const int64_t pid = platform::CurrentProcessId();

  // Subscribed before the start so that an interrupt during it waits for the stop sequence.
  auto signals = std::make_shared<platform::InterruptSubscription>();

  if (dialogs && !opts.minimized && !platform::IsElevated() && OfferElevation(opts, *data_dir)) {
    return 0;
  }
  auto built = app::Service::New(app::Options{.data_dir = *data_dir,
                                              .listen_addr = opts.listen,
                                              .fallback_addr = opts.fallback_listen,
                                              .api_port = opts.api_port,
                                              .disable_ipv6 = opts.no_ipv6});
  if (!built) {
    return reportStartFailure(kStartFailed, built.error(), dialogs, io);
  }
  app::Service& svc = **built;
  const logging::LoggerPtr log = svc.Logger();
  svc.SetQuitRequester(cancel_main);
  if (auto st = svc.Init(main_ctx); !st) {
    (void)ShutdownWithin(svc, std::chrono::seconds(5));
    return reportStartFailure(kStartFailed, st.error(), dialogs, io);
  }
  // A start that took nearly every descriptor would answer DNS yet never its own panel, nor a
  // TCP client or a second upstream: refused as a start failure with the reason.
  if (const std::optional<uint64_t> spare = platform::FreeDescriptors();
      spare && *spare < kMinSpareDescriptors) {
    (void)ShutdownWithin(svc, std::chrono::seconds(5));
    return reportStartFailure(
        kStartFailed,
        Error(
            Sprintf("açık dosya sınırı çok düşük: yalnızca %d tanıtıcı boş kaldı, en az %d gerekli",
                    *spare, kMinSpareDescriptors)),
        dialogs, io);
  }
  auto panel =
      api::Server::New(std::make_shared<app::ServiceBackend>(svc), svc.EffectiveAPIPort(), "", log);
  if (auto st = panel ? (*panel)->Start() : Status(Fail(panel.error())); !st) {
    (void)ShutdownWithin(svc, std::chrono::seconds(5));
    return reportStartFailure("Kontrol paneli başlatılamadı", st.error(), dialogs, io);
  }
  const std::string url = (*panel)->URL();
  svc.SetUIURL(url, (*panel)->Port());
  log->Printf("MovraDNS hazır. Kontrol paneli: %s", url);
  if (auto st = hints.Write(key, url, pid); !st) {
    log->Printf("Arayüz etkinleştirme bilgisi yazılamadı: %v", st.error());
  }
  if (!opts.no_tray) {
    if (auto st = svc.EnsureStartMenuShortcut(); !st) {
      log->Printf("Başlat Menüsü kısayolu hazırlanamadı: %v", st.error());
    }
    // From here the notification area is the program's face: a console window it was started
    // from may close without ending it.
    platform::ReleaseParentConsole();
  }

  // The stop sequence, run once through the gate; dialogs only when the caller permits them.
  StopGate gate;
  const auto stop = [&, cancel = cancel_main](bool permit_dialogs) {
    bool failed = false;
    (void)hints.Remove(key, pid);
    {
      auto [ctx, cancel_panel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
      if (auto st = (*panel)->Shutdown(ctx); !st) {
        log->Printf("Kontrol paneli kapanırken hata: %v", st.error());
        failed = true;
      }
      cancel_panel();
    }
    const auto st = ShutdownWithin(svc, std::chrono::seconds(60));
    cancel();
    if (!st) {
      const std::string masked = privacy::MaskText(st.error().Text());
      io.err(Sprintf("MovraDNS kapanış hatası: %s\n", masked));
      if (permit_dialogs && dialogs) {
        winmsg::Error("MovraDNS kapanırken hata", masked);
      }
      failed = true;
    }
    return failed ? 1 : 0;
  };

  // Declared after the gate and the stop sequence, so it is joined before either goes away.
  std::jthread tray_watchdog;
  try {
    if (opts.run_seconds > 0) {
      tasks.emplace_back([log, ctx = main_ctx, cancel = cancel_main, secs = opts.run_seconds] {
        if (!ctx.WaitFor(std::chrono::seconds(secs))) {
          log->Print("--run-seconds süresi doldu; düzgün kapanış başlatılıyor");
          cancel();
        }
      });
    }
    tasks.emplace_back([signals, ctx = main_ctx, cancel = cancel_main] {
      if (signals->Wait(ctx)) {
        cancel();
      }
    });
    if (!opts.no_tray) {
      tray_watchdog = std::jthread([&, ctx = main_ctx](const std::stop_token& st) {
        trayWatchdog(
            ctx, gate, std::chrono::seconds(8), log,
            [&] { std::_Exit(gate.Run([&] { return stop(false); })); }, st);
      });
    }
  } catch (const std::system_error& e) {
    // Without these threads nothing could stop the run: it ends here instead.
    (void)gate.Run([&] { return stop(false); });
    return reportStartFailure(kStartFailed,
                              Errorf("arka plan görevi başlatılamadı: %s", e.code().message()),
                              dialogs, io);
  }

  if (opts.no_tray) {
    io.out(
        Sprintf("MovraDNS %s çalışıyor. Kontrol paneli: %s\nÇıkmak için Ctrl+C.\n", kVersion, url));
  } else if (!opts.minimized) {
    if (auto st = svc.OpenUIWindow(); !st) {
      log->Printf("Kontrol paneli penceresi otomatik açılamadı: %v", st.error());
    }
  }
  if (opts.no_tray) {
    main_ctx.Wait();
  } else {
    // Returns once the icon is gone: its quit and the main context's end both end it.
    tray::Run(main_ctx, TrayCallbacks(svc, log, cancel_main));
  }
  return gate.Run([&] { return stop(true); });
}

}  // namespace movra::cmd
