#include "tray/tray.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"

namespace movra::tray {
namespace {

constexpr std::string_view kAutoTooltip =
    "Sistem DNS'ini 127.0.0.1 adresine yönlendir veya geri yükle";
// Counted in code points and including the ellipsis that marks a cut.
constexpr size_t kMaxErrorRunes = 96;

// A one-shot signal that contexts can wait on.
class signal {
 public:
  signal() { std::tie(ctx_, raise_) = WithCancel(Context::Background()); }
  // done_ is raised twice in an ordinary run, so repeated calls must be harmless.
  void Raise() const { raise_(); }
  const Context& Ctx() const { return ctx_; }
  bool Raised() const { return ctx_.Done(); }

 private:
  Context ctx_ = Context::Background();
  CancelFunc raise_;
};

// Lets one thread wait for any of several sources (click queues, signals) or a time.
class waker {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  // Read this before looking at the sources: a notification that comes after the look then changes
  // the number, and WaitUntil returns at once instead of missing it.
  uint64_t Generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  // Returns once something was notified after seen was read, or at until.
  void WaitUntil(uint64_t seen, Clock::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return generation_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

// Short-lived threads that Wait joins, including those started while it waits.
class taskGroup {
 public:
  // Tasks themselves call this to start actions, also while Wait is running.
  void Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // Finished threads are joined here so that many clicks do not pile them up.
    tasks_.remove_if([](const task& t) { return t.finished->load(); });
    // Shared by the thread and its list entry. It is set as the last step, so joining a finished
    // thread under the lock takes hardly any time.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(task{std::jthread([fn = std::move(fn), finished] {
                            fn();
                            finished->store(true);
                          }),
                          finished});
  }
  void Wait() {
    for (;;) {
      std::list<task> batch;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) {
          return;
        }
        batch.swap(tasks_);
      }
      // Joined without the lock, because a task in this batch may still call Go; the next round
      // picks up what it added.
      batch.clear();  // joins
    }
  }

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::list<task> tasks_;
};

class trayRun {
 public:
  trayRun(const Context& ctx, const Callbacks& callbacks, platform::TrayFacility& facility,
          const Timings& timings)
      : ctx_(ctx), cb_(callbacks), facility_(facility), timings_(timings) {}

  void Run() {
    DoneRegistration on_ctx = ctx_.OnDone([this] { waker_.Notify(); });
    DoneRegistration on_done = done_.Ctx().OnDone([this] { waker_.Notify(); });
    std::jthread quitter([this] { quitAfterContext(); });
    std::jthread watcher([this] { warnWhenSlow(); });

    facility_.Run(
        [this] {
          ready_.Raise();
          onReady();
        },
        [this] {
          if (cb_.on_session_end) {
            cb_.on_session_end();
          }
          done_.Raise();
        },
        [this] {
          // Off the message loop: the quit waits for the stop it asks for.
          if (cb_.logger) {
            cb_.logger->Print("Kapatma isteği alındı; MovraDNS kapanıyor");
          }
          tasks_.Go([this] { quit(); });
        });
    done_.Raise();  // in case the facility returned without its exit operation

    quitter.join();
    watcher.join();
    tasks_.Wait();
    // The items outlive this run; their clicks must not reach it any more.
    for (platform::TrayItem* item : {open_, auto_, restore_, flush_, quit_}) {
      if (item != nullptr) {
        item->Clicks().SetNotify(nullptr);
      }
    }
  }

 private:
  // Waits for done or the context's end; after the latter, gives the icon a moment to become
  // ready (so it is removed properly), then quits it.
  void quitAfterContext() {
    auto [either, stop] = WithCancel(ctx_);
    // Cancelling the child context from done_ lets a single wait cover both events.
    DoneRegistration reg = done_.Ctx().OnDone(stop);
    either.Wait();
    reg.Reset();
    stop();
    // The loop has already ended by itself, so there is nothing left to quit.
    if (done_.Raised()) {
      return;
    }
    ready_.Ctx().WaitFor(timings_.quit_grace);
    facility_.Quit();
  }

  void warnWhenSlow() {
    // Not derived from ctx_: only ready or done counts as an end to the start-up, and either
    // suppresses the warning.
    auto [any, stop] = WithCancel(Context::Background());
    DoneRegistration on_ready = ready_.Ctx().OnDone(stop);
    DoneRegistration on_done = done_.Ctx().OnDone(stop);
    const bool ended = any.WaitFor(timings_.ready_warning);
    on_ready.Reset();
    on_done.Reset();
    stop();
    if (!ended && cb_.logger) {
      cb_.logger->Print(
          "Sistem tepsisi 5 saniye içinde başlatılamadı; DNS ve kontrol paneli arka planda "
          "çalışmaya devam ediyor");
    }
  }

  // On the facility's thread, once the icon can be used.
  void onReady() {
    facility_.SetIcon(IconBytes(Icon::kPassive));
    facility_.SetTooltip("MovraDNS");
    if (cb_.logger) {
      cb_.logger->Print("Sistem tepsisi hazır");
    }
    open_ = &facility_.AddMenuItem("Pencereyi Aç", "MovraDNS kontrol panelini aç");
    facility_.AddSeparator();
    auto_ = &facility_.AddCheckboxItem("Otomatik DNS: Pasif", kAutoTooltip, false);
    restore_ = &facility_.AddMenuItem("DNS Ayarlarını Geri Yükle",
                                      "Sistem DNS ayarlarını önceki değerlerine döndür");
    flush_ =
        &facility_.AddMenuItem("Önbelleği Temizle", "DNS önbelleğindeki tüm kayıtları temizle");
    facility_.AddSeparator();
    quit_ = &facility_.AddMenuItem("Çıkış (DNS Geri Yükle)",
                                   "MovraDNS'den çık ve sistem DNS ayarlarını geri yükle");
    {
      std::lock_guard lock(refresh_mu_);
      shown_ = Icon::kPassive;
    }
    // A click made before its hook is set stays in the queue, and the first pass of the tasks
    // finds it.
    for (platform::TrayItem* item : {open_, auto_, restore_, flush_, quit_}) {
      item->Clicks().SetNotify([this] { waker_.Notify(); });
    }
    tasks_.Go([this] { openTask(); });
    tasks_.Go([this] { menuTask(); });
  }

  bool ended() const { return done_.Raised() || ctx_.Done(); }

  // The quit item's action, also taken on a close request from outside.
  void quit() {
    if (cb_.quit) {
      cb_.quit();
    } else {
      facility_.Quit();
    }
  }

  // Apart from menuTask, so that a slow status callback in a refresh does not delay opening the
  // window.
  void openTask() {
    for (;;) {
      const uint64_t seen = waker_.Generation();
      if (ended()) {
        return;
      }
      if (open_->Clicks().TryPop()) {
        if (cb_.open_window) {
          tasks_.Go([this] { (void)cb_.open_window(); });
        }
        continue;
      }
      // No deadline, since this loop has no periodic work.
      waker_.WaitUntil(seen, Clock::time_point::max());
    }
  }

  void menuTask() {
    refresh();
    Clock::time_point next_tick = Clock::now() + timings_.refresh;
    for (;;) {
      const uint64_t seen = waker_.Generation();
      if (ended()) {
        return;
      }
      if (quit_->Clicks().TryPop()) {
        quit();
        return;
      }
      if (flush_->Clicks().TryPop()) {
        if (cb_.flush_cache) {
          tasks_.Go(cb_.flush_cache);
        }
        continue;
      }
      if (restore_->Clicks().TryPop()) {
        if (cb_.restore_dns) {
          tasks_.Go([this] {
            cb_.restore_dns();
            refresh();
          });
        }
        continue;
      }
      if (auto_->Clicks().TryPop()) {
        if (cb_.toggle_dns) {
          tasks_.Go([this] {
            cb_.toggle_dns();
            refresh();
          });
        }
        continue;
      }
      const auto now = Clock::now();
      if (now >= next_tick) {
        refresh();
        next_tick += timings_.refresh;
        if (next_tick <= now) {
          next_tick = now + timings_.refresh;
        }
        continue;
      }
      waker_.WaitUntil(seen, next_tick);
    }
  }

  // Serialised, so the remembered icon and the item stay consistent when a tick and an action
  // refresh at once.
  void refresh() {
    if (!cb_.status) {
      return;
    }
    // Held across the status call as well, so an older status cannot overwrite a newer one.
    std::lock_guard lock(refresh_mu_);
    const Status st = cb_.status();

    const bool on = st.auto_desired || st.auto_active;
    if (on) {
      auto_->SetTitle("Otomatik DNS: Aktif");
      auto_->Check();
    } else {
      auto_->SetTitle(st.auto_compatible ? "Otomatik DNS: Pasif" : "Otomatik DNS: Kullanılamıyor");
      auto_->Uncheck();
    }
    // An item that is on can always be switched off.
    if (st.auto_compatible || on) {
      auto_->Enable();
      auto_->SetTooltip(kAutoTooltip);
    } else {
      auto_->Disable();
      auto_->SetTooltip(st.auto_reason.empty()
                            ? "Otomatik DNS için yönetici izni ve etkin bir sunucu gerekir"
                            : st.auto_reason);
    }

    // An error outranks everything, and a redirect that is wanted but not in place is a warning
    // too. Active without desired still shows as active.
    Icon icon = Icon::kPassive;
    if (!st.auto_error.empty() || (st.auto_desired && !st.auto_active)) {
      icon = Icon::kWarning;
    } else if (st.auto_active) {
      icon = Icon::kActive;
    }
    if (icon != shown_) {
      facility_.SetIcon(IconBytes(icon));
      shown_ = icon;
    }

    if (!st.auto_error.empty()) {
      std::string text(st.auto_error);
      // 96 code points are shown whole; 97 are cut to 95 plus the ellipsis, 96 again.
      if (unicode::RuneCount(text) > kMaxErrorRunes) {
        text = std::string(unicode::FirstRunes(text, kMaxErrorRunes - 1)) + "…";
      }
      facility_.SetTooltip("MovraDNS — Sistem DNS hatası: " + text);
    } else if (st.auto_active) {
      facility_.SetTooltip("MovraDNS — Sistem DNS 127.0.0.1 üzerinden yönlendiriliyor");
    } else {
      facility_.SetTooltip(Sprintf("MovraDNS — Yerel DNS: %s",
                                   st.dns_addr.empty() ? std::string("127.0.0.1") : st.dns_addr));
    }
  }

  const Context ctx_;
  const Callbacks cb_;
  platform::TrayFacility& facility_;
  const Timings timings_;
  signal ready_;
  signal done_;
  waker waker_;
  taskGroup tasks_;

  // Set by onReady before the tasks that read them start.
  platform::TrayItem* open_ = nullptr;
  platform::TrayItem* auto_ = nullptr;
  platform::TrayItem* restore_ = nullptr;
  platform::TrayItem* flush_ = nullptr;
  platform::TrayItem* quit_ = nullptr;

  // Guards shown_, the icon last given to the facility, which refresh compares so that it sets an
  // icon only on a change.
  std::mutex refresh_mu_;
  Icon shown_ = Icon::kPassive;
};

}  // namespace

void Run(const Context& ctx, const Callbacks& callbacks, platform::TrayFacility& facility,
         const Timings& timings) {
  trayRun(ctx, callbacks, facility, timings).Run();
}

void Run(const Context& ctx, const Callbacks& callbacks) {
  const auto facility = platform::NewTrayFacility();
  if (!facility->Available()) {
    // Nothing to show and nothing to wait for: no start-up warning, no quit grace.
    ctx.Wait();
    return;
  }
  // The facility is owned here and must outlive the run, which keeps a reference to it.
  Run(ctx, callbacks, *facility);
}

}  // namespace movra::tray
