// The application service: the one object that owns every runtime component (configuration and
// its file, service log, query log, cache, rule engine, upstream pool, DNS server, system DNS
// manager, start-with-Windows controller), starts and stops them, and applies the changes the
// control panel and the tray ask for.
//
// Threads: every operation is blocking code for ordinary threads (never a data-plane thread);
// state-changing operations are serialised by one lock. The DNS server reads the settings through
// an atomically replaced copy and never waits for that lock. The health loop, the prune loop and
// one-off health checks run on threads of their own; none outlives the Service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/window.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "datadir/datadir.h"
#include "install/install.h"
#include "logging/logging.h"
#include "privacy/privacy.h"
#include "winnet/adapters.h"
#include "winnet/runner.h"

// The components, kept out of this header (their headers pull in the network runtime).
namespace movra::api {
struct SettingsUpdate;
}
namespace movra::cache {
class Cache;
struct Stats;
}  // namespace movra::cache
namespace movra::dnsserver {
class Server;
}
namespace movra::logstore {
class Store;
struct Entry;
}  // namespace movra::logstore
namespace movra::router {
class Engine;
}
namespace movra::upstream {
class Pool;
}
namespace movra::winnet {
class Manager;
}

namespace movra::app {

// Shared with the command line and the state snapshot.
inline constexpr std::string_view kVersion = "1.0.0";

struct State;

// Start-with-Windows registration.
class startupController {
 public:
  virtual ~startupController() = default;
  virtual Status Disable() = 0;
  virtual Status Enable(std::string_view exe_path, const std::vector<std::string>& args) = 0;
};

// Forwards to the start-with-Windows component.
class systemStartupController final : public startupController {
 public:
  Status Disable() override;
  Status Enable(std::string_view exe_path, const std::vector<std::string>& args) override;
};

// Replacements for the parts of the service that change the machine or depend on it; every
// empty member means the real one. Tests use them so that no real system command runs.
struct ServiceHooks {
  std::shared_ptr<winnet::Runner> runner{};           // external commands
  std::shared_ptr<winnet::AdapterSource> adapters{};  // adapter discovery
  std::shared_ptr<startupController> startup{};       // start-with-Windows registration
  std::optional<bool> elevated{};                     // the process token's elevation
  std::optional<install::Paths> install_paths{};      // where an installed copy lives
  std::function<Status(std::string_view exe_path, std::string_view data_dir)> relaunch{};
  // Called by the health loop each time it starts waiting, with the interval it waits for.
  std::function<void(std::chrono::nanoseconds interval)> health_wait{};
  // How the control panel's window is opened: the browser search and the default opener, and
  // what starts a program.
  std::optional<WindowSystem> window_system{};
  Starter start_detached{};
  // Moves a configuration file that could not be loaded aside (config::SetAside's rename).
  config::RenameFunc set_aside{};
};

struct Options {
  std::string data_dir{};       // empty: DefaultDataDir()
  std::string listen_addr{};    // primary DNS address for this run; empty: the configured one
  std::string fallback_addr{};  // fallback DNS address for this run; empty: the configured one
  int64_t api_port = 0;         // control-panel port for this run; 0 or less: the configured one
  bool disable_ipv6 = false;    // this run does not listen on IPv6
  logging::LoggerPtr logger{};  // used instead of a log file when given
  std::string exe_path{};       // the running executable; empty: asked from the system
  ServiceHooks hooks{};
};

// The health loop's interval: RTTIntervalSec seconds, never less than 3 seconds.
std::chrono::seconds healthInterval(const config::Settings& settings);

class Service {
 public:
  // Resolves the data directory, opens the log, loads (and repairs) the configuration and builds
  // every component. A damaged configuration file is moved aside, never an error.
  static Result<std::unique_ptr<Service>> New(Options options);
  // Cancels what still runs and waits for the service's threads (Shutdown should come first).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Puts back what a crashed run left redirected, binds the listeners, starts the background
  // loops and a first health check. Runs successfully at most once.
  Status Init(const Context& ctx);
  // Restores the system DNS when redirected, stops everything and closes the log. The body runs
  // once; later calls return its result.
  Status Shutdown(const Context& ctx);

  logging::LoggerPtr Logger() const { return logger_; }
  void SetQuitRequester(std::function<void()> request_quit);
  int64_t EffectiveAPIPort();
  // Stores the control panel's URL and, when port is above 0, the port it bound.
  void SetUIURL(std::string url, int64_t port);

  // Upstream servers and domain rules: validate, copy the configuration, push the change into
  // the live component, save the file, make the copy current. A failed save puts the live
  // component back and reads "yapılandırma kaydedilemedi: …".
  Result<config::ServerConfig> AddServer(const config::ServerConfig& server);
  Result<config::ServerConfig> UpdateServer(const std::string& id,
                                            const config::ServerConfig& server);
  Status DeleteServer(const std::string& id);
  Result<config::Rule> AddRule(const config::Rule& rule);
  Result<config::Rule> UpdateRule(const std::string& id, const config::Rule& rule);
  Status DeleteRule(const std::string& id);
  // direction -1 moves the rule one place earlier, +1 one place later.
  Status MoveRule(const std::string& id, int direction);

  // Replaces the resolver settings (the automatic-DNS and start switches are kept). The live
  // components take them before the file is written and get the old ones back when that fails.
  // A network is only saved: it takes effect at the next start.
  Status UpdateSettings(const api::SettingsUpdate& update);
  // Points the system DNS at 127.0.0.1 (and registers the start with Windows so that the next
  // log-on does it again), or puts it back. Errors are also kept for the state snapshot.
  Status SetAutoDNS(bool on);
  Status RestoreDNS();
  Status SetStartWithWindows(bool on);

  // The snapshot of everything the control panel shows; never fails.
  ::movra::app::State State();

  // Opens the control panel in a browser's application window, or with the default opener.
  Status OpenUIWindow();
  // The per-user Start Menu shortcut, unless the installed one exists.
  Status EnsureStartMenuShortcut();
  // Copies the program into the install folder (elevated only) and points a start
  // registration at the installed copy.
  Status Install();
  // Removes the program from the machine (elevated only): puts the system DNS back, removes the
  // start registration, the shortcuts, the Apps & Features entry and the program folder, then
  // asks this process to quit. The data folder stays. A failed restore stops it before anything
  // is deleted; a start registration that could not be removed is reported after the removal.
  Status Uninstall();
  // Starts an elevated copy and, once it started, asks this process to quit.
  Status RequestElevation();
  // Puts the system DNS back at session end, within 4 seconds; problems are only logged.
  void EmergencyRestoreDNS();
  cache::Stats FlushCache();
  Status CheckAll(const Context& ctx);
  uint64_t ClearLogs();
  uint64_t LastLogSeq();
  std::vector<logstore::Entry> Logs(uint64_t after);

 private:
  friend class ServiceTestPeer;
  struct dataPlane;
  struct waitGroup;
  struct checkTask;

  Service();

  // A copy of the settings in force (DefaultSettings before any is stored).
  config::Settings currentSettings() const;
  std::shared_ptr<const config::Settings> settingsSnapshot() const;
  void storeSettings(const config::Settings& settings);
  // Wakes the health loop and starts one immediate check.
  void triggerHealthCheck();
  // Makes the health loop read its interval again; a signal already waiting absorbs this one.
  void signalHealthReset();
  // A one-off CheckAll of the pool on a thread of its own, unless ctx has ended.
  void startCheckTask(const Context& ctx);
  void healthLoop(const Context& ctx);
  void pruneLoop(const Context& ctx);

  // Pool timing, cache limits and the settings copy the query path reads.
  void applyRuntimeSettings(const config::Settings& settings);
  Status applyAutoDNSLocked(bool on);
  Status enableAutoDNSLocked(const Context& ctx);
  Status disableAutoDNSLocked(const Context& ctx);
  // Turns the automatic-DNS preference off (and saves that) when it is on.
  void clearAutoDesiredLocked();
  void ensureStartupForAutoDNSLocked();
  // Brings the start registration in line with the configuration (once, at start).
  void syncAutostartLocked();
  // The installed executable when installed, else the running one.
  std::string startupTargetLocked() const;

  int serverIndexByID(std::string_view id) const;
  int ruleIndexByID(std::string_view id) const;
  std::vector<std::string> rulesUsingServer(std::string_view server_id) const;
  std::string newServerIDLocked() const;
  std::string newRuleIDLocked() const;
  Status uniqueServerNameLocked(std::string_view name, std::string_view except_id) const;
  Result<config::Rule> validateRuleLocked(const std::vector<config::ServerConfig>& servers,
                                          const config::Rule& rule) const;
  // Pushes rules into the engine and flushes the cache, then saves next; on a failed save the
  // old rules are put back (and the cache flushed again). next becomes current on success.
  Status commitRulesLocked(config::Config next);
  // Every save of the configuration file goes through here (mu_ held).
  Status saveConfigLocked(const config::Config& next);

  template <typename... Args>
  void logf(std::string_view format, const Args&... args) const {
    logger_->Printf(format, args...);
  }

  // Declared first: the data plane outlives every component that has sockets on it.
  std::unique_ptr<dataPlane> plane_;

  std::mutex mu_;
  Options opts_;
  std::string data_dir_;
  std::string cfg_path_;
  // Not empty while the file on disk could be neither loaded nor set aside and memory holds the
  // defaults instead: the panel's text for it. No save happens until the user changes
  // something; the first successful save clears it.
  std::string config_kept_;
  config::Config cfg_;
  logging::LoggerPtr logger_;
  std::function<void()> close_log_;
  std::string exe_path_;
  std::shared_ptr<const privacy::Redactor> labels_;
  bool data_dir_fallback_ = false;
  bool data_dir_temporary_ = false;
  std::string data_dir_reason_;
  std::string data_dir_requested_;
  std::string data_dir_requested_label_;
  std::vector<datadir::Attempt> data_dir_attempts_;
  install::Paths install_paths_;
  std::mutex install_mu_;  // always taken before mu_
  std::function<void()> request_quit_;
  std::function<Status(std::string_view exe_path, std::string_view data_dir)> relaunch_;
  bool elevating_ = false;
  std::shared_ptr<logstore::Store> logs_;
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<router::Engine> router_;
  std::shared_ptr<upstream::Pool> pool_;
  std::unique_ptr<dnsserver::Server> dns_server_;
  // The manager refers to the runner and the adapter source, which it must not outlive.
  std::shared_ptr<winnet::Runner> runner_;
  std::shared_ptr<winnet::AdapterSource> adapters_;
  std::unique_ptr<winnet::Manager> win_net_;
  std::shared_ptr<startupController> startup_;
  // The settings in force, replaced whole. A lock of its own, held only to copy the reference:
  // the query path never waits for mu_ (and ThreadSanitizer cannot follow libstdc++ 12's
  // std::atomic<std::shared_ptr>).
  mutable std::mutex settings_mu_;
  std::shared_ptr<const config::Settings> settings_;
  std::atomic<uint64_t> settings_version_{0};  // see dnsserver::Options::settings_version
  config::Network effective_net_;
  config::Network network_at_startup_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  bool initialized_ = false;
  bool shutting_down_ = false;
  std::string ui_url_;
  int64_t api_port_ = 0;
  bool is_admin_ = false;
  std::string auto_err_;
  std::string start_err_;
  std::once_flag shutdown_once_;
  std::optional<Error> shutdown_err_;
  std::function<void(std::chrono::nanoseconds)> health_wait_;
  WindowSystem window_system_;
  Starter start_detached_;

  // The health-reset signal: one slot.
  std::mutex reset_mu_;
  std::condition_variable reset_cv_;
  bool reset_pending_ = false;

  // The health loop and the prune loop.
  std::unique_ptr<waitGroup> wg_;
  std::thread health_thread_;
  std::thread prune_thread_;

  // One-off health checks; joined when the service ends.
  std::mutex tasks_mu_;
  std::optional<Context> task_ctx_;
  bool tasks_closed_ = false;
  uint64_t checks_started_ = 0;
  std::vector<std::unique_ptr<checkTask>> checks_;

  // Asks the process to quit a little after an elevated copy was started; joined when the
  // service ends, which also ends its wait.
  std::mutex quit_mu_;
  std::condition_variable quit_cv_;
  bool quit_closed_ = false;
  std::thread quit_thread_;
};

}  // namespace movra::app
