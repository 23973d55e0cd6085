#include "app/service.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <exception>
#include <system_error>
#include <utility>

#include "app/service_log.h"
#include "autostart/autostart.h"
#include "base/format.h"
#include "base/thread_scratch.h"
#include "base/timefmt.h"
#include "cache/cache.h"
#include "config/validate.h"
#include "dnsserver/server.h"
#include "elevate/elevate.h"
#include "logstore/logstore.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "router/router.h"
#include "upstream/pool.h"
#include "winnet/manager.h"
#include "winnet/resolved.h"

namespace movra::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kQueryLogEntries = 2000;
constexpr int64_t kMaxWorkers = 512;
constexpr auto kAcquireTimeout = 750ms;
constexpr int64_t kFailureThreshold = 3;
constexpr double kSmoothing = 0.3;
constexpr auto kMinHealthInterval = 3s;
constexpr auto kPruneEvery = 60s;
constexpr auto kListenerStopWait = 5s;

// Threads running the listeners, the query pipeline and the upstream transports; each UDP
// listener has as many readers. MOVRA_NET_THREADS (1 to 64) overrides the choice, for
// measurements.
unsigned DataPlaneThreads() {
  // The whole value has to be a number in range: "8" is taken, while "8x", "0" and "65" fall
  // through to the default.
  if (std::optional<std::string> v = platform::Getenv("MOVRA_NET_THREADS")) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc() && end == v->data() + v->size() && n >= 1 && n <= 64) {
      return n;
    }
  }
  // hardware_concurrency() may return 0 when the count is unknown, which becomes 2; 3 stays 3 and
  // 16 becomes 4.
  return std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
}

// The local time as YYYYMMDD-HHMMSS.
std::string BackupStamp() {
  const platform::LocalTime t = platform::ToLocalTime(Now());
  return Sprintf("%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string BaseName(const std::string& p) { return path::FromFs(path::ToFs(p).filename()); }

}  // namespace

// The data plane: one io_context per network thread, each run by that thread only (the DNS
// server relies on this). The first runs everything but the further UDP readers, which each
// have one of the others with the queries they take: a thread never waits on a scheduler shared
// with the others, nor wakes them to hand over work.
struct Service::dataPlane {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  asio::io_context io;
  // Held by pointer because an io_context cannot be moved and its thread keeps a reference to it
  // while this vector grows.
  std::vector<std::unique_ptr<asio::io_context>> readers;
  std::vector<Guard> work;
  std::vector<std::thread> threads;

  // Each context's reactor, and with it the descriptors it needs, is made here before any
  // thread starts: running out of descriptors or threads is then a start failure with its
  // reason, not an exception on a network thread.
  static Result<std::unique_ptr<dataPlane>> New(unsigned n) {
    std::unique_ptr<dataPlane> plane(new dataPlane());
    try {
      for (unsigned i = 1; i < n; ++i) {
        plane->readers.push_back(std::make_unique<asio::io_context>(1));
      }
      { const asio::steady_timer reactor(plane->io); }
      for (const auto& r : plane->readers) {
        const asio::steady_timer reactor(*r);
      }
      plane->work.push_back(asio::make_work_guard(plane->io));
      for (const auto& r : plane->readers) {
        plane->work.push_back(asio::make_work_guard(*r));
      }
      plane->run(plane->io);
      for (const auto& r : plane->readers) {
        plane->run(*r);
      }
    } catch (const std::exception& e) {
      plane->Stop();
      return Fail(Errorf("DNS ağ altyapısı hazırlanamadı: %s", exceptionText(e)));
    }
    return plane;
  }
  dataPlane(const dataPlane&) = delete;
  dataPlane& operator=(const dataPlane&) = delete;
  ~dataPlane() { Stop(); }

  std::vector<asio::any_io_executor> ReaderExecutors() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& r : readers) {
      out.emplace_back(r->get_executor());
    }
    return out;
  }

  // Lets the threads finish once no work is left, and waits for them.
  void Stop() {
    // Without its guard a context still runs what is pending, so a socket left open with a read
    // waiting would keep join() blocked. Must not be called from one of these threads, which would
    // then join itself.
    work.clear();
    for (std::thread& t : threads) {
      if (t.joinable()) {
        t.join();
      }
    }
    threads.clear();
  }

 private:
  dataPlane() = default;

  // The system's reason without the library's decoration ("epoll: ... [system:24]").
  static std::string exceptionText(const std::exception& e) {
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
      return se->code().message();
    }
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
      return se->code().message();
    }
    return e.what();
  }

  void run(asio::io_context& ctx) {
    threads.emplace_back([&ctx] {
      // The query path's per-thread buffers and caches, freed before the thread ends.
      const ThreadScratch scratch;
      // A handler that throws is a fault of its own; the others keep being served.
      for (;;) {
        try {
          ctx.run();
          return;
        } catch (...) {  // NOLINT(bugprone-empty-catch)
        }
      }
    });
  }
};

// Counts the background loops still running.
struct Service::waitGroup {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void Add(int n) {
    std::lock_guard lock(mu);
    running += n;
  }
  void Done() {
    {
      std::lock_guard lock(mu);
      --running;
    }
    cv.notify_all();
  }
  // True when none is left; false when ctx ended first.
  bool Wait(const Context& ctx) {
    // The empty lock in the callback closes a gap: without it the notification could fall between
    // the waiter's test of ctx and its going to sleep, and be lost.
    DoneRegistration reg = ctx.OnDone([this] {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0 || ctx.Done(); });
    return running == 0;
  }
};

struct Service::checkTask {
  std::thread thread;
  // Set as the thread's last step, so joining a task that shows true hardly blocks. The thread
  // holds a pointer to it, so the task has to live until the join.
  std::atomic<bool> done{false};
};

Status systemStartupController::Disable() { return autostart::Disable(); }

Status systemStartupController::Enable(std::string_view exe_path,
                                       const std::vector<std::string>& args) {
  return autostart::Enable(exe_path, args);
}

std::chrono::seconds healthInterval(const config::Settings& settings) {
  // An interval of 1 second becomes 3, one of 30 stays 30; zero and negative values also become 3.
  return std::max(std::chrono::seconds(settings.rtt_interval_sec),
                  std::chrono::seconds(kMinHealthInterval));
}

Service::Service() : wg_(std::make_unique<waitGroup>()) {}

Status Service::saveConfigLocked(const config::Config& next) {
  Status st = config::Save(cfg_path_, next);
  if (st) {
    config_kept_.clear();  // the file holds what memory holds again
  }
  return st;
}

Result<std::unique_ptr<Service>> Service::New(Options options) {
  const std::string requested = options.data_dir.empty() ? DefaultDataDir() : options.data_dir;
  Result<datadir::Resolution> res = datadir::Resolve(requested);
  if (!res) {
    return Fail(res.error());
  }
  std::unique_ptr<Service> s(new Service());
  s->labels_ = std::make_shared<const privacy::Redactor>(privacy::NewEnvironmentRedactor());
  std::tie(s->logger_, s->close_log_) = newServiceLogger(res->dir, options.logger);
  const auto fail = [&s](Error err) {
    s->close_log_();
    s->close_log_ = nullptr;
    return Fail(std::move(err));
  };
  if (res->fallback) {
    s->logf("Veri dizini yedek konumu kullanılıyor: %s", res->reason);
  }

  const std::string cfg_path = config::ConfigPath(res->dir);
  // Nothing saves yet (one instance per data directory), so a temporary file left here is one
  // that a save ended by a crash or a kill never renamed.
  if (const std::vector<std::string> stale = config::RemoveStaleTemps(res->dir); !stale.empty()) {
    s->logf("Yarım kalan kayıtlardan %d geçici yapılandırma dosyası silindi", stale.size());
  }
  config::LoadResult loaded = config::Load(cfg_path);
  config::Config cfg;
  std::vector<std::string> warnings;
  // Set when the file could be neither loaded nor set aside: it is never written over until the
  // user saves a change, so the servers and rules it may still hold are not lost.
  std::string config_kept;
  if (loaded.error) {
    Result<std::string> backup = config::SetAside(cfg_path, BackupStamp(), options.hooks.set_aside);
    if (backup) {
      s->logf("Yapılandırma dosyası bozuk (%v); yedek dosyası oluşturuldu: %s", *loaded.error,
              BaseName(*backup));
    } else {
      s->logf("Yapılandırma dosyası bozuk (%v); yedeklenemedi", *loaded.error);
      s->logf(
          "Yapılandırma dosyasına dokunulmadı (%v); bu oturum varsayılan ayarlarla çalışıyor ve "
          "dosya ilk değişiklik kaydedilene kadar yazılmayacak",
          backup.error());
      config_kept = Sprintf(
          "Yapılandırma dosyası yüklenemedi ve yedeklenemedi (%v). Dosyaya dokunulmadı; MovraDNS "
          "bu oturumda varsayılan ayarlarla çalışıyor. İlk değişikliğinizi kaydettiğinizde "
          "dosyanın üzerine yazılacak.",
          *loaded.error);
    }
    cfg = config::Defaults();
  } else {
    cfg = std::move(loaded.config);
    warnings = std::move(loaded.warnings);
  }
  for (std::string& w : router::SanitizeRules(cfg)) {
    warnings.push_back(std::move(w));
  }
  for (const std::string& w : warnings) {
    s->logf("Yapılandırma uyarısı: %s", w);
  }
  // Writes back the repairs, and creates the file on the first run; a kept file stays as it is.
  if (config_kept.empty()) {
    if (Status st = config::Save(cfg_path, cfg); !st) {
      s->logf("Yapılandırma kaydedilemedi: %v", st.error());
    }
  }

  // The command line's overrides hold for this run only; the configuration keeps its own.
  config::Network net = cfg.network;
  if (!options.listen_addr.empty()) {
    net.listen_addr = options.listen_addr;
  }
  if (!options.fallback_addr.empty()) {
    net.fallback_addr = options.fallback_addr;
  }
  if (options.api_port > 0) {
    net.api_port = options.api_port;
  }
  if (options.disable_ipv6) {
    net.listen_ipv6 = false;
  }
  Result<config::Network> effective =
      config::NormalizeNetwork(net.listen_addr, net.fallback_addr, net.listen_ipv6, net.api_port);
  if (!effective) {
    return fail(Errorf("ağ ayarları geçersiz: %w", effective.error()));
  }

  const config::Settings& st = cfg.settings;
  auto logs = std::make_shared<logstore::Store>(kQueryLogEntries);
  auto response_cache = std::make_shared<cache::Cache>(
      st.cache_size, std::chrono::seconds(st.min_ttl_sec), std::chrono::seconds(st.max_ttl_sec),
      st.serve_stale, std::chrono::seconds(st.stale_ttl_sec));
  Result<std::unique_ptr<router::Engine>> engine = router::Engine::New(cfg.rules);
  if (!engine) {
    return fail(Errorf("kural motoru: %w", engine.error()));
  }
  auto pool = std::make_shared<upstream::Pool>(
      upstream::PoolOptions{.hedge_delay = std::chrono::milliseconds(st.hedge_ms),
                            .query_timeout = std::chrono::milliseconds(st.query_timeout_ms),
                            .probe_name = std::string(upstream::kDefaultProbeName),
                            .probe_timeout = {},
                            .failure_threshold = kFailureThreshold,
                            .alpha = kSmoothing,
                            .factory = {},
                            .logger = s->logger_});
  if (Status set = pool->SetServers(cfg.servers); !set) {
    pool->Close();
    return fail(Errorf("upstream havuzu: %w", set.error()));
  }

  ServiceHooks& hooks = options.hooks;
  s->runner_ = hooks.runner ? hooks.runner : std::make_shared<winnet::execRunner>();
  s->adapters_ =
      hooks.adapters
          ? hooks.adapters
          : std::shared_ptr<winnet::AdapterSource>(winnet::SystemAdapterSource(*s->runner_));
  s->win_net_ = std::make_unique<winnet::Manager>(config::StatePath(res->dir), *s->adapters_,
                                                  *s->runner_, s->logger_);

  s->exe_path_ = options.exe_path;
  if (s->exe_path_.empty()) {
    s->exe_path_ = platform::ExecutablePath().value_or("");
  }
  s->install_paths_ = hooks.install_paths ? *hooks.install_paths : install::DefaultPaths();
  s->is_admin_ = hooks.elevated ? *hooks.elevated : platform::IsElevated();
  s->startup_ = hooks.startup ? hooks.startup : std::make_shared<systemStartupController>();
  s->relaunch_ = hooks.relaunch ? hooks.relaunch : [](std::string_view exe, std::string_view dir) {
    return elevate::Relaunch(exe, dir);
  };
  s->health_wait_ = hooks.health_wait;
  s->window_system_ = hooks.window_system ? *hooks.window_system : systemWindowSystem();
  s->start_detached_ = hooks.start_detached ? hooks.start_detached : Starter(startDetached);

  options.data_dir = res->dir;
  s->opts_ = std::move(options);
  s->data_dir_ = res->dir;
  s->cfg_path_ = cfg_path;
  s->config_kept_ = std::move(config_kept);
  s->data_dir_fallback_ = res->fallback;
  s->data_dir_temporary_ = res->temporary;
  s->data_dir_reason_ = res->reason;
  s->data_dir_requested_ = res->requested;
  s->data_dir_requested_label_ = res->requested_label;
  s->data_dir_attempts_ = res->attempts;
  s->logs_ = std::move(logs);
  s->cache_ = std::move(response_cache);
  s->router_ = std::shared_ptr<router::Engine>(std::move(*engine));
  s->pool_ = std::move(pool);
  s->effective_net_ = *effective;
  s->network_at_startup_ = cfg.network;
  s->api_port_ = effective->api_port;
  s->storeSettings(cfg.settings);
  s->cfg_ = std::move(cfg);

  const unsigned net_threads = DataPlaneThreads();
  Result<std::unique_ptr<dataPlane>> plane = dataPlane::New(net_threads);
  if (!plane) {
    s->pool_->Close();
    return fail(plane.error());
  }
  s->plane_ = std::move(*plane);
  Service* self = s.get();
  s->dns_server_ = std::make_unique<dnsserver::Server>(
      dnsserver::Options{.primary_addr = effective->listen_addr,
                         .fallback_addr = effective->fallback_addr,
                         .listen_ipv6 = effective->listen_ipv6,
                         .max_workers = kMaxWorkers,
                         .acquire_timeout = kAcquireTimeout,
                         .pool = s->pool_,
                         .cache = s->cache_,
                         .router = s->router_,
                         .logs = s->logs_,
                         .get_settings = [self] { return self->currentSettings(); },
                         .settings_snapshot = [self] { return self->settingsSnapshot(); },
                         .settings_version = &s->settings_version_,
                         .logger = s->logger_,
                         .port_owner = {},
                         .enforce_elevation = true,
                         .elevated = s->is_admin_,
                         .executor = s->plane_->io.get_executor(),
                         .udp_readers = static_cast<int>(net_threads),
                         .reader_executors = s->plane_->ReaderExecutors(),
                         .single_threaded_executors = true});

  s->logf("MovraDNS %s başlatılıyor (yönetici: %v)", kVersion, s->is_admin_);
  return s;
}

Service::~Service() {
  cancel_();
  {
    std::lock_guard lock(quit_mu_);
    quit_closed_ = true;
  }
  quit_cv_.notify_all();
  if (quit_thread_.joinable()) {
    quit_thread_.join();
  }
  std::vector<std::unique_ptr<checkTask>> checks;
  {
    std::lock_guard lock(tasks_mu_);
    // Flag and swap share one lock, so no check can be added after the list is taken and go
    // unjoined. The joins run outside the lock.
    tasks_closed_ = true;
    checks.swap(checks_);
  }
  for (const std::unique_ptr<checkTask>& t : checks) {
    t->thread.join();
  }
  if (health_thread_.joinable()) {
    health_thread_.join();
  }
  if (prune_thread_.joinable()) {
    prune_thread_.join();
  }
  // The server goes before the plane: its open sockets keep work pending on the plane's contexts,
  // and plane_->Stop() waits until none is left.
  if (dns_server_) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kListenerStopWait);
    (void)dns_server_->Stop(ctx);
    cancel();
    dns_server_.reset();
  }
  if (plane_) {
    plane_->Stop();
  }
}

Status Service::Init(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (initialized_) {
    return Fail("servis zaten başlatıldı");
  }
  if (shutting_down_) {
    return Fail("servis kapatılıyor");
  }
  // Only Shutdown (or a failed start) ends the service context, never the caller's.
  std::tie(ctx_, cancel_) = WithCancel(WithoutCancel(ctx));

  const winnet::Manager::RecoverResult recovered = win_net_->Recover(ctx_);
  if (recovered.error) {
    auto_err_ =
        "Önceki oturumdan kalan DNS ayarları tamamen geri yüklenemedi: " + recovered.error->Text();
    logger_->Print(auto_err_);
    if (cfg_.settings.auto_apply_dns) {
      cfg_.settings.auto_apply_dns = false;
      storeSettings(cfg_.settings);
      if (Status st = saveConfigLocked(cfg_); !st) {
        logf("Yapılandırma kaydedilemedi: %v", st.error());
      }
    }
  } else if (recovered.attempted) {
    logf("Önceki oturumdan kalan sistem DNS ayarları geri yüklendi");
  }

  if (Status st = dns_server_->Start(ctx_); !st) {
    cancel_();
    return Fail(Errorf("DNS dinleyicisi başlatılamadı: %w", st.error()));
  }
  if (const dnsserver::RuntimeInfo rt = dns_server_->Runtime(); rt.fallback_used) {
    logf(
        "UYARI: DNS birincil portu kullanılamadığı için yedek adres etkin: %s. Sistem DNS "
        "yönlendirmesi bu modda kullanılamaz.",
        rt.effective_addr);
  }

  {
    std::lock_guard tasks_lock(tasks_mu_);
    task_ctx_ = ctx_;
  }
  wg_->Add(2);
  try {
    health_thread_ = std::thread([this, c = ctx_] { healthLoop(c); });
    prune_thread_ = std::thread([this, c = ctx_] { pruneLoop(c); });
  } catch (const std::system_error& e) {
    // A thread already started ends with the context; the destructor joins it.
    cancel_();
    return Fail(Errorf("arka plan görevleri başlatılamadı: %w", Error(e.what())));
  }
  startCheckTask(ctx_);

  if (cfg_.settings.auto_apply_dns && !recovered.error) {
    if (Status st = applyAutoDNSLocked(true); !st) {
      logf("Otomatik DNS başlangıçta uygulanamadı: %v", st.error());
    }
  }
  // The defaults standing in for a kept file say nothing about the user's start registration.
  if (config_kept_.empty()) {
    syncAutostartLocked();
  }
  initialized_ = true;
  return Ok();
}

// The work runs once: a second caller waits for the first and gets the same result. Errors are
// collected rather than returned early, so a failed DNS restore still lets the server, pool and
// loops stop.
Status Service::Shutdown(const Context& ctx) {
  std::call_once(shutdown_once_, [&] {
    std::vector<Error> errs;
    bool was_initialized = false;
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      was_initialized = initialized_;
      shutting_down_ = true;
      if (was_initialized) {
        const Result<winnet::State> state = win_net_->Status();
        // Restored while the listener is still up, so that the system is not left pointing at a
        // stopped server. An active redirection is undone even when the preference is off.
        if (cfg_.settings.auto_apply_dns || (state && state->Active)) {
          // The preference stays on: the next start redirects the system DNS again.
          const winnet::Manager::RestoreResult r = win_net_->Restore(ctx);
          if (r.error) {
            auto_err_ =
                "Kapanışta sistem DNS ayarları tamamen geri yüklenemedi: " + r.error->Text();
            logger_->Print(auto_err_);
            errs.push_back(Errorf("DNS geri yükleme: %w", *r.error));
          } else if (!r.restored.empty()) {
            auto_err_.clear();
            logf("Kapanışta sistem DNS ayarları geri yüklendi: %d bağdaştırıcı", r.restored.size());
          }
        }
      }
      cancel = cancel_;
    }
    // Wakes both loops; has to come before wg_->Wait, which would otherwise hold until ctx ends.
    cancel();

    if (was_initialized) {
      if (Status st = dns_server_->Stop(ctx); !st) {
        errs.push_back(st.error());
      }
    }
    if (pool_) {
      pool_->Close();
    }
    if (was_initialized) {
      // Done() is a loop's last call, so these joins return quickly. After a timeout the threads
      // are left for the destructor to join.
      if (wg_->Wait(ctx)) {
        health_thread_.join();
        prune_thread_.join();
      } else {
        errs.push_back(Errorf("arka plan görevleri zamanında durmadı: %w",
                              ctx.Err().value_or(ErrDeadlineExceeded())));
      }
    }
    if (!errs.empty()) {
      shutdown_err_ = Error::Join(std::move(errs));
    }

    std::function<void()> close_log;
    {
      std::lock_guard lock(mu_);
      // Closed last, so that the steps above can still log; swapped out so that it runs without
      // mu_.
      close_log.swap(close_log_);
    }
    if (close_log) {
      close_log();
    }
  });
  if (shutdown_err_) {
    return Fail(*shutdown_err_);
  }
  return Ok();
}

void Service::SetQuitRequester(std::function<void()> request_quit) {
  std::lock_guard lock(mu_);
  request_quit_ = std::move(request_quit);
}

int64_t Service::EffectiveAPIPort() {
  std::lock_guard lock(mu_);
  return effective_net_.api_port;
}

void Service::SetUIURL(std::string url, int64_t port) {
  std::lock_guard lock(mu_);
  ui_url_ = std::move(url);
  if (port > 0) {
    api_port_ = port;
  }
}

config::Settings Service::currentSettings() const {
  std::shared_ptr<const config::Settings> s;
  {
    std::lock_guard lock(settings_mu_);
    s = settings_;
  }
  return s ? *s : config::DefaultSettings();
}

std::shared_ptr<const config::Settings> Service::settingsSnapshot() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

void Service::storeSettings(const config::Settings& settings) {
  // Versions are unique in the process, so that no reader can take one service's for another's.
  static std::atomic<uint64_t> versions{0};
  // Built before the lock and declared ahead of it, so that the replaced settings, which swap puts
  // into next, are released after unlocking.
  auto next = std::make_shared<const config::Settings>(settings);
  std::lock_guard lock(settings_mu_);
  settings_.swap(next);
  // Stored after the pointer: a reader that loads the new version with acquire order also finds
  // these settings or later ones. fetch_add returns the old count, so the first version is 1.
  settings_version_.store(versions.fetch_add(1, std::memory_order_relaxed) + 1,
                          std::memory_order_release);
}

void Service::signalHealthReset() {
  {
    std::lock_guard lock(reset_mu_);
    // The flag outlasts the notification, so a reset that comes while healthLoop is busy checking
    // is still seen; several of them count as one.
    reset_pending_ = true;
  }
  reset_cv_.notify_all();
}

// Checks now and moves the periodic check back by a whole interval, so that the two don't follow
// each other closely. Before Init there is no task_ctx_, and only the reset is recorded.
void Service::triggerHealthCheck() {
  signalHealthReset();
  std::optional<Context> ctx;
  {
    std::lock_guard lock(tasks_mu_);
    ctx = task_ctx_;
  }
  if (ctx) {
    startCheckTask(*ctx);
  }
}

void Service::startCheckTask(const Context& ctx) {
  std::lock_guard lock(tasks_mu_);
  if (tasks_closed_ || ctx.Done()) {
    return;
  }
  std::erase_if(checks_, [](const std::unique_ptr<checkTask>& t) {
    if (!t->done) {
      return false;
    }
    t->thread.join();
    return true;
  });
  ++checks_started_;
  auto task = std::make_unique<checkTask>();
  try {
    task->thread = std::thread([pool = pool_, ctx, done = &task->done] {
      if (!ctx.Done()) {
        (void)pool->CheckAll(ctx);
      }
      done->store(true);
    });
  } catch (const std::system_error& e) {
    // Out of threads: this check is skipped; the health loop asks again later.
    logf("Sağlık denetimi başlatılamadı: %v", e.what());
    return;
  }
  checks_.push_back(std::move(task));
}

void Service::healthLoop(const Context& ctx) {
  DoneRegistration wake = ctx.OnDone([this] {
    { std::lock_guard lock(reset_mu_); }
    reset_cv_.notify_all();
  });
  while (!ctx.Done()) {
    const std::chrono::seconds interval = healthInterval(currentSettings());
    if (health_wait_) {
      health_wait_(interval);
    }
    // With an interval of 30 seconds and a reset after 20, the next check comes at 50 instead of
    // 30. The deadline is set anew after each check, so the time a check takes is added.
    const Clock::time_point deadline = Clock::now() + interval;
    bool reset = false;
    {
      std::unique_lock lock(reset_mu_);
      reset_cv_.wait_until(lock, deadline, [&] { return reset_pending_ || ctx.Done(); });
      if (ctx.Done()) {
        break;
      }
      reset = std::exchange(reset_pending_, false);
    }
    // A reset reads the interval afresh: the next check comes one full new interval later.
    if (!reset) {
      (void)pool_->CheckAll(ctx);
    }
  }
  // The callback uses this object's mutex and condition, so it is unregistered before Done() lets
  // Shutdown go on.
  wake.Reset();
  wg_->Done();
}

void Service::pruneLoop(const Context& ctx) {
  Clock::time_point next = Clock::now() + kPruneEvery;
  while (!ctx.WaitFor(next - Clock::now())) {
    cache_->Prune();
    // What a burst (many connections, a flood of misses) left in the allocator goes back.
    platform::ReleaseFreeMemory();
    next += kPruneEvery;
    if (const Clock::time_point now = Clock::now(); next <= now) {
      next = now + kPruneEvery;  // ticks missed while pruning are dropped
    }
  }
  wg_->Done();
}

}  // namespace movra::app
