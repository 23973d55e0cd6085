// The state snapshot of a live service, the control-panel window, the Start Menu shortcut,
// installation, elevated restarts, the emergency restore and the control panel's backend, on a
// real data directory. Browsers, the start registration, the elevated relaunch and the system
// DNS commands are fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "app/service_backend.h"
#include "app/service_test_fakes.h"
#include "app/service_test_fixture.h"
#include "app/state.h"
#include "app/window.h"
#include "base/format.h"
#include "platform/files.h"
#include "privacy/privacy.h"
#include "testutil/unbound.h"

namespace movra::app {

// Defined with the window's tests.
void PrintTo(const Command& c, std::ostream* os);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Answer;
using testing_support::Dig;
using testing_support::ReadAll;

// Drives a Service through its public calls and through ServiceBackend, then checks the returned
// Status texts, the log lines, the files on disk and the JSON of the snapshot. A test shapes
// Options and writes its config first, because Build takes both; it then uses the built service as
// it is, or Start or Init where listeners must run. The window, shortcut, install and emergency
// suites run one body over a table of cases. RecordingStarter and GatedRelaunch stand in for
// starting programs, so a test decides how each start ends and, for the relaunch, when.
bool OnWindows() { return path::NativeStyle() == path::Style::kWindows; }

// Applies the environment redactor, so an expected path is compared in the form the snapshot shows
// rather than as it is on disk.
std::string Masked(const std::string& text) {
  return privacy::NewEnvironmentRedactor().Apply(text);
}

// Every text in doc equal to from, replaced by to.
void ReplaceTexts(Json& doc, const std::string& from, const std::string& to) {
  // Replaces matches inside a longer string too: with the root as from, "<root>/data" becomes
  // "$ROOT/data".
  if (doc.is_string()) {
    std::string s = doc.get<std::string>();
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again. from must not be empty: an empty text is found at every position and the
    // loop would not end.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
      s.replace(p, from.size(), to);
    }
    doc = s;
    return;
  }
  // The loop visits the values of arrays and objects; object keys, numbers, booleans and null stay
  // as they are.
  if (doc.is_structured()) {
    for (Json& child : doc) {
      ReplaceTexts(child, from, to);
    }
  }
}

// Creates the parent directories first, since an ofstream does not. Binary mode keeps the bytes
// equal on Windows, where text mode would change line ends.
void WriteFile(const std::string& file, const std::string& content) {
  fs::create_directories(path::ToFs(path::Dir(file)));
  std::ofstream(path::ToFs(file), std::ios::binary) << content;
}

bool Exists(const std::string& file) { return fs::exists(path::ToFs(file)); }

// Adds to the service fixture a program file that really exists, a scripted start registration and
// a config with one known server.
class SystemTest : public testing_support::ServiceFixture {
 protected:
  // An executable that exists, as the running program.
  Options RealExeOptions() {
    Options o = BaseOptions();
    // Installation copies this file, and InstallTest looks for the same text in the installed
    // copy.
    WriteFile(RunningExe(), "movradns program");
    o.exe_path = RunningExe();
    // The fixture keeps its own reference, so a test can script a failure and read the calls after
    // Build has taken the options.
    o.hooks.startup = scripted_;
    return o;
  }
  // Call it before Build or Start, which load the file. change runs last, so it can adjust the
  // defaults or replace srv_a altogether.
  void WriteConfigWith(const std::function<void(config::Config&)>& change) {
    config::Config cfg = config::Defaults();
    cfg.servers = {{"srv_a", "a", "udp", "127.0.0.1:5301", {}, true}};
    change(cfg);
    WriteConfig(cfg);
  }

  std::string RunningExe() const { return In("bin/movradns"); }
  std::shared_ptr<testing_support::ScriptedStartup> scripted_ =
      std::make_shared<testing_support::ScriptedStartup>();
};

// ---- State snapshot.

TEST_F(SystemTest, SnapshotBeforeAndAfterTheStart) {
  WriteConfigWith([](config::Config&) {});
  Options o = BaseOptions();
  o.hooks.elevated = true;
  Build(std::move(o));
  ServiceBackend backend(*service_);

  // Taken between Build and Init: config and paths are known, while endpoints is null and the
  // effective address is empty because nothing listens yet.
  Json before = backend.State();
  // The root goes first, while both texts still have native separators; with the backslashes
  // turned first, the masked root would no longer match on Windows.
  ReplaceTexts(before, Masked(dir_), "$ROOT");
  ReplaceTexts(before, "\\", "/");  // Windows paths
  // Compared as a whole, so an added, missing or moved field fails the test; ordered_json objects
  // compare the order of their keys too. srv_a is healthy and best before any probe, and its
  // rtt_ms of 0 goes with has_rtt false, meaning not measured.
  const Json want = Json::parse(R"({
    "runtime": {
      "version": "1.0.0",
      "ui_url": "",
      "data_dir": "$ROOT/data",
      "data_dir_primary": "$ROOT/data",
      "data_dir_fallback": false,
      "data_dir_temporary": false,
      "config_path": "$ROOT/data/movradns.config.json",
      "log_path": "$ROOT/data/movradns.log",
      "state_path": "$ROOT/data/movradns.state.json",
      "endpoints": null,
      "effective_dns_addr": "",
      "effective_dns_port": 0,
      "fallback_used": false,
      "ipv6_bound": false,
      "api_port": 19850,
      "is_admin": true,
      "network_pending": false,
      "exe_path": "/opt/movra-test/movradns",
      "install_dir": "$ROOT/install",
      "installed_exe": "$ROOT/install/movradns",
      "install_shortcut": "$ROOT/install/movradns.desktop",
      "installed": false,
      "running_installed": false
    },
    "best": {"available": true, "server_id": "srv_a", "name": "a", "rtt_ms": 0,
             "has_rtt": false},
    "servers": [{
      "id": "srv_a", "name": "a", "protocol": "udp", "address": "127.0.0.1:5301",
      "enabled": true, "rtt_ms": 0, "has_rtt": false, "last_rtt_ms": 0, "health": "healthy",
      "role": "active", "success_rate": 0, "successes": 0, "failures": 0,
      "consecutive_failures": 0, "probe_count": 0
    }],
    "rules": [],
    "settings": {
      "auto_apply_dns": false, "filter_aaaa": false, "rtt_interval_sec": 15,
      "cache_size": 5000, "min_ttl_sec": 30, "max_ttl_sec": 3600, "serve_stale": true,
      "stale_ttl_sec": 43200, "hedge_ms": 300, "query_timeout_ms": 4000,
      "start_with_windows": false
    },
    "network": {
      "listen_addr": "127.0.0.1:53", "fallback_addr": "127.0.0.1:5353", "listen_ipv6": true,
      "api_port": 19850
    },
    "auto_dns": {
      "desired": false, "active": false, "compatible": false,
      "reason": "DNS dinleyicisi henüz hazır değil"
    },
    "startup": {
      "configured": false, "method": "none", "target": "/opt/movra-test/movradns",
      "can_manage": true
    },
    "cache": {
      "entries": 0, "max_entries": 5000, "hits": 0, "misses": 0, "stale_hits": 0, "sets": 0,
      "negative_sets": 0, "evictions": 0, "refreshes": 0, "pruned": 0
    },
    "metrics": {
      "queries": 0, "completed": 0, "errors": 0, "dropped": 0, "blocked": 0, "filtered": 0,
      "cache_hits": 0, "cache_misses": 0, "stale_hits": 0
    },
    "initialized": false
  })");
  EXPECT_EQ(before, want) << before.dump(2);

  ASSERT_TRUE(service_->Init(Context::Background()));
  // The port given here replaces the configured one in the snapshot: api_port goes from 19850 to
  // 19877.
  service_->SetUIURL("http://127.0.0.1:19877", 19877);
  const Json after = backend.State();
  const std::string addr = Sprintf("127.0.0.1:%d", primary_port_);
  // %q puts the address in quotes, which makes the formatted text valid JSON. UDP and TCP share
  // one port.
  EXPECT_EQ(after["runtime"]["endpoints"],
            Json::parse(Sprintf(R"([{"network": "udp", "address": %q},
                                    {"network": "tcp", "address": %q}])",
                                addr, addr)));
  EXPECT_EQ(after["runtime"]["effective_dns_addr"], addr);
  EXPECT_EQ(after["runtime"]["effective_dns_port"], primary_port_);
  EXPECT_EQ(after["runtime"]["ui_url"], "http://127.0.0.1:19877");
  EXPECT_EQ(after["runtime"]["api_port"], 19877);
  EXPECT_EQ(after["initialized"], true);
  // The test listens on primary_port_ instead of port 53, so the reason changes from "not ready"
  // to one that names the address in use.
  EXPECT_EQ(
      after["auto_dns"]["reason"],
      "Sistem DNS yönlendirmesi yalnızca 127.0.0.1:53 üzerinde kullanılabilir; etkin adres: " +
          addr);
}

TEST_F(SystemTest, UnreadableStateFileIsReportedUnlessAnEarlierErrorIs) {
  Start();
  // Broken after the start, so Init has not met it; the snapshot reads the status anew on each
  // call and does.
  std::ofstream(path::ToFs(StatePath())) << "{not json";
  const Json auto_dns = Json(service_->State())["auto_dns"];
  // Only the beginning is compared, because the detail after the parenthesis comes from reading
  // the file.
  EXPECT_THAT(auto_dns.value("error", ""),
              StartsWith("Ağ durum dosyası okunamadı: durum dosyası bozuk ("));
  EXPECT_EQ(auto_dns["active"], false);

  // The last automatic-DNS problem comes first.
  ASSERT_FALSE(service_->SetAutoDNS(true).has_value());
  // The file is still broken, but its error gives way to the refusal that SetAutoDNS left behind.
  // That call fails because the fixture's service is not elevated by default.
  EXPECT_EQ(Json(service_->State())["auto_dns"]["error"],
            "Sistem DNS'ini değiştirmek için MovraDNS'i yönetici olarak çalıştırın");
}

// ---- The window.

// Programs started, answered in turn by the given results (missing ones succeed).
struct RecordingStarter {
  // Guards started while a start is recorded. results is filled before the service can use the
  // starter.
  std::mutex mu;
  std::vector<Command> started;
  std::vector<Status> results;

  // The returned function keeps a pointer to this recorder, which must therefore outlive the last
  // start.
  Starter Fn() {
    return [this](const std::string& program, const std::vector<std::string>& args) -> Status {
      std::lock_guard lock(mu);
      // Taken before the push, so the first start gets results[0]. With one failing result, Edge
      // (i = 0) fails and rundll32 (i = 1) is past the end and succeeds.
      const size_t i = started.size();
      started.push_back({program, args});
      return i < results.size() ? results[i] : Ok();
    };
  }
};

// One machine and what opening the window must do on it: which programs are tried, in order, and
// how the call ends.
struct WindowCase {
  std::string name;
  bool url_known;
  bool browser;                 // Edge is installed
  std::vector<Status> results;  // of the programs started, in turn
  // Short names, "edge" or "rundll32"; the test expands each into the full command line.
  std::vector<std::string> programs;
  std::string err;
};

class WindowTest : public SystemTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowTest, OpensTheControlPanel) {
  const WindowCase& c = GetParam();
  const std::string program_files = In("Program Files");
  const std::string edge = path::Join(program_files, "Microsoft/Edge/Application/msedge.exe");
  if (c.browser) {
    WriteFile(edge, "browser");
  }
  RecordingStarter starter;
  starter.results = c.results;
  Options o = BaseOptions();
  // Uses the Windows lookup on whatever platform runs the test. Every variable but ProgramFiles
  // reads as unset, so a browser of the test machine is not picked up through the environment.
  o.hooks.window_system =
      windowsWindowSystem([&](std::string_view name) -> std::optional<std::string> {
        return name == "ProgramFiles" ? std::optional<std::string>(program_files) : std::nullopt;
      });
  o.hooks.start_detached = starter.Fn();
  Build(std::move(o));
  const std::string url = "http://127.0.0.1:19851";
  if (c.url_known) {
    service_->SetUIURL(url, 19851);
  }

  Status st = service_->OpenUIWindow();
  const std::string profile = path::Join(data_dir_, "ui-profile");
  std::vector<Command> want;
  for (const std::string& p : c.programs) {
    // Edge opens an app window with its own profile under the data directory, while rundll32 just
    // hands the address to the default opener.
    want.push_back(p == "edge" ? Command{edge, appWindowArgs(url, profile)}
                               : Command{"rundll32", {"url.dll,FileProtocolHandler", url}});
  }
  // Exact in order and number: a failed Edge must be followed by rundll32, and a successful one by
  // nothing.
  EXPECT_THAT(starter.started, ElementsAreArray(want));
  // The profile directory is made once a browser is found and before it starts, so
  // BrowserDoesNotStart leaves it behind although the fallback opened the panel.
  EXPECT_EQ(fs::is_directory(path::ToFs(profile)), c.browser && c.url_known);
  if (c.err.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.err);
  }
  const std::vector<std::string> lines = Lines();
  // Logged before any program is tried, so it is there even if nothing starts, but not when the
  // address is missing.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Kontrol paneli penceresi açılıyor: " + url),
            c.url_known ? 1 : 0);
  // An Edge failure that rundll32 makes good is no failure of the call, so BrowserDoesNotStart
  // must not log this line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Kontrol paneli açılamadı: " + c.err),
            c.url_known && !c.err.empty() ? 1 : 0);
}

// URLNotYetKnown has a browser installed, so the missing address alone keeps it from starting.
INSTANTIATE_TEST_SUITE_P(
    Windows, WindowTest,
    ::testing::Values(
        WindowCase{
            "URLNotYetKnown", false, true, {}, {}, "kontrol paneli adresi henüz hazır değil"},
        WindowCase{"Browser", true, true, {}, {"edge"}, ""},
        WindowCase{"NoBrowserFallsBackToTheDefaultOpener", true, false, {}, {"rundll32"}, ""},
        WindowCase{
            "BrowserDoesNotStart", true, true, {Fail("başlatılamadı")}, {"edge", "rundll32"}, ""},
        WindowCase{"NothingStarts",
                   true,
                   false,
                   {Fail("rundll32 başlatılamadı")},
                   {"rundll32"},
                   "rundll32 başlatılamadı"}),
    [](const auto& p) { return p.param.name; });

// ---- Start Menu shortcut and installation.

struct ShortcutCase {
  // The first three flags describe the machine before the call; the rest is the expected outcome.
  std::string name;
  bool installed_exe;
  bool installed_shortcut;
  bool user_path;
  bool created;     // the per-user shortcut
  bool to_install;  // it points at the installed copy
  std::string err;
};

class ShortcutTest : public SystemTest, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(ShortcutTest, EnsuresOneShortcut) {
  const ShortcutCase& c = GetParam();
  Options o = RealExeOptions();
  // Refers into o, so the edits below reach the service when o is handed to Build.
  install::Paths& paths = *o.hooks.install_paths;
  const std::string extension = OnWindows() ? ".lnk" : ".desktop";
  paths.shortcut_path = In("start-menu/all/MovraDNS" + extension);
  // Otherwise the path stays as BaseOptions leaves it, which NoUserFolder expects to count as
  // blank.
  if (c.user_path) {
    paths.user_shortcut_path = In("start-menu/user/MovraDNS" + extension);
  }
  if (c.installed_exe) {
    WriteFile(paths.exe_path, "installed program");
  }
  if (c.installed_shortcut) {
    WriteFile(paths.shortcut_path, "installed shortcut");
  }
  // Copied now, because paths refers into o and o is moved away two lines below.
  const install::Paths p = paths;
  // Made in every case, so that List has a directory to read even when no shortcut is created.
  fs::create_directories(path::ToFs(In("start-menu")));
  Build(std::move(o));

  Status st = service_->EnsureStartMenuShortcut();
  if (c.err.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.err);
  }
  if (c.user_path) {
    EXPECT_EQ(Exists(p.user_shortcut_path), c.created);
  }
  // Lists the whole start-menu directory, which also catches a second shortcut: with the one for
  // all users present, no "user" entry may appear.
  EXPECT_THAT(List(In("start-menu")),
              ElementsAreArray(c.created              ? std::vector<std::string>{"user"}
                               : c.installed_shortcut ? std::vector<std::string>{"all"}
                                                      : std::vector<std::string>{}));
  // A .desktop entry is plain text and can be searched for its target; a .lnk file is binary, so
  // on Windows its existence has to do.
  if (c.created && !OnWindows()) {
    const std::string entry = ReadAll(p.user_shortcut_path);
    // InstalledCopy must name the installed program and not bin/movradns, although the service
    // runs from there; RunningCopy is the reverse.
    EXPECT_THAT(entry, HasSubstr(c.to_install ? p.exe_path : RunningExe()));
    EXPECT_THAT(entry, c.to_install ? Not(HasSubstr(RunningExe())) : Not(HasSubstr(p.exe_path)));
  }
}

// InstalledShortcutServes has a user path as well, which shows that the existing shortcut wins
// over creating one.
INSTANTIATE_TEST_SUITE_P(
    Shortcuts, ShortcutTest,
    ::testing::Values(ShortcutCase{"InstalledShortcutServes", true, true, true, false, false, ""},
                      ShortcutCase{"RunningCopy", false, false, true, true, false, ""},
                      ShortcutCase{"InstalledCopy", true, false, true, true, true, ""},
                      ShortcutCase{"NoUserFolder", false, false, false, false, false,
                                   "kullanıcı Başlat Menüsü kısayol yolu belirlenemedi"}),
    [](const auto& p) { return p.param.name; });

// One installation attempt. err is what Install returns, while start_error is a registration
// problem that does not make it fail.
struct InstallCase {
  std::string name;
  bool elevated;
  bool start_on;
  std::optional<std::string> enable_err;
  std::string err;
  // Counts the attempt, not its success: it is true for StartRegistrationRefused as well.
  bool registered;          // the start registration was pointed at the installed copy
  std::string start_error;  // shown in the snapshot afterwards
};

class InstallTest : public SystemTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallTest, CopiesAndMovesTheStartRegistration) {
  const InstallCase& c = GetParam();
  WriteConfigWith([&](config::Config& cfg) { cfg.settings.start_with_windows = c.start_on; });
  Options o = RealExeOptions();
  o.hooks.elevated = c.elevated;
  // A copy for the checks, since o is moved into Build.
  const install::Paths paths = *o.hooks.install_paths;
  Build(std::move(o));
  if (c.enable_err) {
    scripted_->FailEnable(*c.enable_err);
  }

  Status st = service_->Install();
  // Read after failures too, to show that a refused installation changes nothing in the snapshot.
  const Json runtime = Json(service_->State())["runtime"];
  if (!c.err.empty()) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.err);
    // The elevation check comes before any copying, so not even the directory exists.
    EXPECT_FALSE(Exists(paths.install_dir));
    EXPECT_EQ(runtime["installed"], false);
  } else {
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(ReadAll(paths.exe_path), "movradns program");
    EXPECT_THAT(Lines(), Contains("MovraDNS Program Files dizinine kuruldu"));
    EXPECT_EQ(runtime["installed"], true);
    // The process still runs from bin/movradns; only a start of the installed copy would turn this
    // true.
    EXPECT_EQ(runtime["running_installed"], false);
  }
  // The exact list of registration calls: none if the setting is off or installation was refused,
  // otherwise one enable with the installed path.
  EXPECT_THAT(scripted_->Calls(),
              ElementsAreArray(c.registered ? std::vector<std::string>{"enable " + paths.exe_path +
                                                                       " --minimized"}
                                            : std::vector<std::string>{}));
  const Json startup = Json(service_->State())["startup"];
  // Install succeeded even where Enable failed; the problem is told here and in the log instead of
  // in its result.
  EXPECT_EQ(startup.value("error", ""), c.start_error);
  if (!c.start_error.empty()) {
    EXPECT_THAT(Lines(), Contains(c.start_error));
  }
  // The target follows the installed copy even when its registration was refused, because it
  // depends on what is installed and not on Enable.
  if (c.start_on && c.err.empty()) {
    EXPECT_EQ(startup["target"], Masked(paths.exe_path));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Installs, InstallTest,
    ::testing::Values(
        InstallCase{"NotElevated", false, true, std::nullopt,
                    "Program Files'a kurulum için MovraDNS'i yönetici olarak çalıştırın", false,
                    ""},
        InstallCase{"NoStartRegistration", true, false, std::nullopt, "", false, ""},
        InstallCase{"StartRegistrationFollows", true, true, std::nullopt, "", true, ""},
        InstallCase{"StartRegistrationRefused", true, true, "görev oluşturulamadı", "", true,
                    "Kurulum sonrası otomatik başlatma güncellenemedi: görev oluşturulamadı"}),
    [](const auto& p) { return p.param.name; });

struct UninstallCase {
  std::string name;
  bool elevated;
  std::optional<std::string> disable_err;
  std::string err;
  bool removed;  // the program folder and shortcut are gone
};

class UninstallTest : public SystemTest, public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(UninstallTest, RemovesTheProgramAndKeepsTheData) {
  const UninstallCase& c = GetParam();
  WriteConfigWith([](config::Config& cfg) { cfg.settings.start_with_windows = true; });
  Options o = RealExeOptions();
  o.hooks.elevated = c.elevated;
  install::Paths& paths = *o.hooks.install_paths;
  paths.install_dir = In("programs/MovraDNS");
  paths.exe_path = In("programs/MovraDNS/movradns");
  paths.shortcut_path = In("menu/movradns.desktop");
  WriteFile(paths.exe_path, "installed program");
  WriteFile(paths.shortcut_path, "shortcut");
  const install::Paths p = paths;
  Build(std::move(o));
  if (c.disable_err) {
    scripted_->FailDisable(*c.disable_err);
  }
  scripted_->Forget();
  auto quit = std::make_shared<std::promise<void>>();
  std::future<void> quit_called = quit->get_future();
  service_->SetQuitRequester([quit] { quit->set_value(); });

  const Status st = ServiceBackend(*service_).Uninstall();
  if (c.err.empty()) {
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_THAT(Lines(), Contains("MovraDNS kaldırıldı"));
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.err);
  }
  // A removed program quits.
  EXPECT_EQ(quit_called.wait_for(c.removed ? 10s : 1s),
            c.removed ? std::future_status::ready : std::future_status::timeout);
  EXPECT_EQ(Exists(p.install_dir), !c.removed);
  EXPECT_EQ(Exists(p.shortcut_path), !c.removed);
  EXPECT_THAT(scripted_->Calls(), ElementsAreArray(c.elevated ? std::vector<std::string>{"disable"}
                                                              : std::vector<std::string>{}));
  // The data folder and its configuration stay.
  EXPECT_TRUE(Exists(path::Join(data_dir_, "movradns.config.json")));
  EXPECT_EQ(Json(service_->State())["runtime"]["installed"], !c.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Uninstalls, UninstallTest,
    ::testing::Values(
        UninstallCase{"NotElevated", false, std::nullopt,
                      "MovraDNS'i kaldırmak için yönetici olarak çalıştırın", false},
        UninstallCase{"Removes", true, std::nullopt, "", true},
        UninstallCase{"StartRemovalRefused", true, "görev silinemedi",
                      "MovraDNS kaldırıldı, ancak başlangıç kaydı kaldırılamadı: görev silinemedi",
                      true}),
    [](const auto& p) { return p.param.name; });

// ---- Elevated restart.

// A relaunch that records its calls and, when held, waits for the test to answer.
class GatedRelaunch {
 public:
  // Records and announces the call before it may block, so a test can tell that the request has
  // got as far as the prompt. Without an answer and without a hold it succeeds at once.
  Status Call(std::string_view exe, std::string_view dir) {
    std::unique_lock lock(mu_);
    calls_.push_back(std::string(exe) + " | " + std::string(dir));
    cv_.notify_all();
    // The wait gives up mu_, which lets Answer and Calls in meanwhile. An answer stored earlier
    // passes straight through.
    cv_.wait(lock, [this] { return !held_ || answer_.has_value(); });
    Status out = answer_.value_or(Ok());
    // An answer serves one call. After a declined prompt the next request finds none and gets Ok.
    answer_.reset();
    return out;
  }
  // Must come before the request it should stop; a call that is already past its wait is not held.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Answers the call waiting (the next one when none does yet) and stops holding.
  void Answer(Status st) {
    {
      std::lock_guard lock(mu_);
      answer_ = std::move(st);
      held_ = false;
    }
    cv_.notify_all();
  }
  // False after 60 seconds, so a request that does not arrive fails the test instead of hanging
  // it.
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Guards all the fields below, which the test thread and the requesting thread share.
  std::mutex mu_;
  // Serves both waits, for a new call and for an answer, hence notify_all: waking a single thread
  // could pick the wrong one.
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool held_ = false;
  // Empty until the test answers, and again once a call has taken the answer.
  std::optional<Status> answer_;
};

TEST_F(SystemTest, RefusedElevationsDoNotTryTheRelaunch) {
  struct Case {
    std::string name;
    bool elevated;
    bool quit_set;
    std::string err;
  };
  // Each case lacks just one condition: the first has a quit action but is already elevated, the
  // second is not elevated but has no quit action.
  const std::vector<Case> cases = {
      {"already elevated", true, true, "MovraDNS zaten yönetici olarak çalışıyor"},
      {"before the quit action is set", false, false, "yeniden başlatma kancası hazır değil"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A directory of its own for each round, so one service does not open what the previous one
    // left.
    data_dir_ = In(Sprintf("case-%d", i));
    GatedRelaunch relaunch;
    Options o = BaseOptions();
    o.hooks.elevated = c.elevated;
    o.hooks.relaunch = [&](std::string_view exe, std::string_view dir) {
      return relaunch.Call(exe, dir);
    };
    Build(std::move(o));
    if (c.quit_set) {
      service_->SetQuitRequester([] {});
    }
    Status st = service_->RequestElevation();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.err);
    // Both refusals come before the relaunch, so no consent prompt would appear.
    EXPECT_THAT(relaunch.Calls(), IsEmpty());
    // The hook refers to relaunch, which lives for this round only, so the service has to be gone
    // before the round ends.
    ASSERT_TRUE(service_->Shutdown(Context::Background()));
    service_.reset();
  }
}

TEST_F(SystemTest, OneElevationAtATime) {
  GatedRelaunch relaunch;
  Options o = BaseOptions();
  o.hooks.relaunch = [&](std::string_view exe, std::string_view dir) {
    return relaunch.Call(exe, dir);
  };
  Build(std::move(o));
  // Shared, because std::function needs a copyable callable and a promise can only be moved. A
  // second set_value would throw, so a repeated quit does not pass unnoticed.
  auto quit = std::make_shared<std::promise<void>>();
  std::future<void> quit_called = quit->get_future();
  service_->SetQuitRequester([quit] { quit->set_value(); });

  // The first request waits for the user at the consent prompt.
  relaunch.Hold();
  // Written by the pending thread; read it only after the join.
  std::optional<Status> first;
  std::jthread pending([&] { first = service_->RequestElevation(); });
  // Lets the pending request end on every way out.
  struct Answered {
    // Declared after pending and therefore destroyed before it: the answer releases the held call,
    // and only then does the jthread join. In the other order a failed assertion would hang the
    // test.
    GatedRelaunch& r;
    ~Answered() { r.Answer(Fail("test ended")); }
  } answered{relaunch};
  // Makes sure the first request holds the elevation. Without this wait the request below could
  // come first and block at the prompt itself.
  ASSERT_TRUE(relaunch.WaitCalls(1));
  // Returns while the first still waits, since the service does not hold its lock during the
  // prompt.
  Status second = service_->RequestElevation();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "yönetici olarak yeniden başlatma zaten başlatıldı");

  // The user declines: the error comes back as it is, and nothing quits.
  relaunch.Answer(Fail("kullanıcı onay vermedi"));
  pending.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().Text(), "kullanıcı onay vermedi");
  EXPECT_THAT(Lines(), Not(Contains("Yönetici olarak yeniden başlatma başlatıldı")));

  // Asked again, the elevated copy starts, and this process is asked to quit.
  ASSERT_TRUE(service_->RequestElevation());
  // The declined attempt cleared the mark of a running elevation; otherwise this second try would
  // have been refused.
  EXPECT_THAT(Lines(), Contains("Yönetici olarak yeniden başlatma başlatıldı"));
  // Quitting happens on a thread of its own after a short delay, so the test waits for it instead
  // of checking at once.
  EXPECT_EQ(quit_called.wait_for(60s), std::future_status::ready);
  // After a successful relaunch the mark stays set, so further requests are refused even once
  // quitting was asked for.
  Status later = service_->RequestElevation();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Text(), "yönetici olarak yeniden başlatma zaten başlatıldı");
  // The elevated copy opens the directory the user asked for.
  const std::string call = "/opt/movra-test/movradns | " + data_dir_;
  // Two calls for four requests: the declined one and the successful one. The two refused ones did
  // not reach the relaunch.
  EXPECT_THAT(relaunch.Calls(), ElementsAre(call, call));
}

// ---- Emergency restore at session end.

struct EmergencyCase {
  // The first fields set the scene: whether the service was initialized, what the state file holds
  // and whether adapters can be listed.
  std::string name;
  bool start;
  std::string state;  // "active", "garbage" or "" (no file)
  bool adapters_fail;
  std::string line;  // a line logged (a prefix); empty: nothing at all
  // Checked for the "active" cases alone; the others have no readable state to compare.
  bool active_after;
};

class EmergencyTest : public SystemTest, public ::testing::WithParamInterface<EmergencyCase> {};

TEST_P(EmergencyTest, PutsTheSystemDNSBack) {
  const EmergencyCase& c = GetParam();
  if (c.start) {
    Start();
  } else {
    Build();
  }
  // Written after the start, so that Init does not act on it first.
  if (c.state == "active") {
    WriteActiveState();
  } else if (c.state == "garbage") {
    std::ofstream(path::ToFs(StatePath())) << "{not json";
  }
  adapters_->SetFailing(c.adapters_fail);
  const std::string config_before = ReadAll(ConfigPath());
  const std::string state_before = ReadAll(StatePath());
  // The start has its own commands, adapter calls and log lines; these counts leave them out of
  // the comparison.
  const size_t commands = runner_->Calls().size();
  const int adapter_calls = adapters_->Calls();
  const size_t lines = Lines().size();

  service_->EmergencyRestoreDNS();
  const std::vector<std::string> all = Lines();
  const std::vector<std::string> added(all.begin() + static_cast<ptrdiff_t>(lines), all.end());
  if (c.line.empty()) {
    // BeforeInit returns at the initialized check, and NothingRedirected has nothing to put back;
    // both stay silent.
    EXPECT_THAT(added, IsEmpty());
  } else {
    EXPECT_THAT(added, Contains(StartsWith(c.line)));
  }
  // The file says a redirection is active, yet before initialization the call must neither run
  // commands, list adapters nor touch that file.
  if (!c.start) {
    EXPECT_EQ(runner_->Calls().size(), commands);
    EXPECT_EQ(adapters_->Calls(), adapter_calls);
    EXPECT_EQ(ReadAll(StatePath()), state_before);
  }
  // Matched as text, spacing included. After a failed restore the mark must stay, so the
  // redirection is not forgotten while adapters may still point here.
  if (c.state == "active") {
    EXPECT_EQ(ReadAll(StatePath()).find("\"active\": true") != std::string::npos, c.active_after);
  }
  // The preference is left for the next start.
  EXPECT_EQ(ReadAll(ConfigPath()), config_before);
  // Lets the adapters answer again before the fixture is torn down.
  adapters_->SetFailing(false);
}

// RestoreFails expects the message of the restore and not that of the status, so the state must be
// readable without listing adapters.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmergencyTest,
    ::testing::Values(EmergencyCase{"BeforeInit", false, "active", false, "", true},
                      EmergencyCase{"NothingRedirected", true, "", false, "", false},
                      EmergencyCase{"Restores", true, "active", false,
                                    "Acil DNS geri yükleme tamamlandı: 1 bağdaştırıcı", false},
                      EmergencyCase{"StateUnreadable", true, "garbage", false,
                                    "Acil DNS geri yükleme durumu okunamadı: ", false},
                      EmergencyCase{
                          "RestoreFails", true, "active", true,
                          "Acil DNS geri yükleme tamamlanamadı: bağdaştırıcılar listelenemedi: "
                          "bağdaştırıcı listesi okunamadı",
                          true}),
    [](const auto& p) { return p.param.name; });

// ---- The control panel's backend on a live service.

TEST_F(SystemTest, BackendReachesTheLiveComponents) {
  // The test needs a real resolver to answer its query, so it is skipped where unbound cannot run.
  if (!testutil::Unbound::Available()) {
    GTEST_SKIP() << "unbound cannot run here";
  }
  ASSERT_TRUE(fs::create_directory(path::ToFs(In("unbound"))));
  Result<std::unique_ptr<testutil::Unbound>> unbound = testutil::Unbound::Start(In("unbound"));
  ASSERT_TRUE(unbound.has_value()) << unbound.error().Text();
  WriteConfigWith([&](config::Config& c) {
    // unbound is started before the config is written because its address goes into it. The
    // disabled server shows that it is listed but not used.
    c.servers = {{"srv_u", "unbound", "udp", (*unbound)->Address(), {}, true},
                 {"srv_off", "kapalı", "udp", "127.0.0.1:5301", {}, false}};
  });
  Start();
  ServiceBackend backend(*service_);

  // Probes now instead of waiting for the interval, which gives the health and best server checked
  // below.
  ASSERT_TRUE(backend.CheckAll(Context::Background()));
  Json doc = backend.State();
  EXPECT_EQ(doc["best"]["server_id"], "srv_u");
  ASSERT_EQ(doc["servers"].size(), 2U);
  EXPECT_EQ(doc["servers"][0]["health"], "healthy");
  EXPECT_EQ(doc["servers"][0]["role"], "active");
  // Disabled servers keep their place from the config and are marked by role.
  EXPECT_EQ(doc["servers"][1]["role"], "disabled");

  // The starting point for the counts below, whatever was logged before.
  const uint64_t seq = backend.LastLogSeq();
  EXPECT_EQ(Answer(Dig(DnsPort(), "www.test.")), "NOERROR 192.0.2.1");
  ASSERT_EQ(backend.LastLogSeq(), seq + 1);
  const std::vector<logstore::Entry> logs = backend.Logs(seq);
  ASSERT_EQ(logs.size(), 1U);
  // The query name ends in a dot, the logged domain does not.
  EXPECT_EQ(logs[0].domain, "www.test");
  // The given number is excluded: Logs(seq) returns entry seq + 1, and Logs(seq + 1) returns
  // nothing newer.
  EXPECT_THAT(backend.Logs(seq + 1), IsEmpty());

  EXPECT_EQ(Json(service_->State())["cache"]["entries"], 1);
  const cache::Stats flushed = backend.FlushCache();
  // FlushCache returns a snapshot taken after the flush, so the entry of the query above is
  // already gone.
  EXPECT_EQ(flushed.entries, 0);
  EXPECT_EQ(flushed.sets, 1U);  // totals survive the flush
  EXPECT_THAT(Lines(), Contains("DNS önbelleği temizlendi"));

  // Clearing removes the entries but does not restart the numbering, so a reader that asks for
  // entries after its last number does not see old numbers again.
  EXPECT_EQ(backend.ClearLogs(), seq + 1);
  EXPECT_THAT(backend.Logs(0), IsEmpty());
  EXPECT_EQ(backend.LastLogSeq(), seq + 1);
}

}  // namespace
}  // namespace movra::app
