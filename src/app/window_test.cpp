#include "app/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/path.h"
#include "testutil/temp_dir.h"

namespace movra::app {

void PrintTo(const Command& c, std::ostream* os) {
  *os << c.program;
  for (const std::string& a : c.args) {
    *os << " [" << a << "]";
  }
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

bool OnWindows() { return path::NativeStyle() == path::Style::kWindows; }

constexpr const char* kURL = "http://127.0.0.1:19850/";

// Every program the window code asked to start, answered in turn by the given results.
struct RecordingStarter {
  std::vector<Command> started;
  std::vector<Status> results;  // missing ones succeed

  // The returned function keeps a pointer to this recorder, which must therefore outlive it and
  // stay in place.
  Starter Fn() {
    return [this](const std::string& program, const std::vector<std::string>& args) -> Status {
      started.push_back({program, args});
      // The command is recorded first, so the size is the number of this call counted from 1. With
      // one entry in results, call 1 gets results[0], and call 2 finds 2 <= 1 false and succeeds.
      return started.size() <= results.size() ? results[started.size() - 1] : Ok();
    };
  }
};

// Builds file layouts and environments inside the test's own folder, so the outcome does not
// depend on browsers installed on the machine.
class WindowTest : public testutil::TempDirTest {
 protected:
  // Creates the file (and its folders) at the relative path inside the test's folder.
  std::string MakeFile(const std::string& rel) {
    std::string p = Path(rel);
    // An ofstream does not create missing folders, so they have to exist before the file is
    // opened.
    std::filesystem::create_directories(path::ToFs(path::Dir(p)));
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(path::ToFs(p)) << "x";
    return p;
  }
  std::string MakeDir(const std::string& rel) {
    std::string p = Path(rel);
    std::filesystem::create_directories(path::ToFs(p));
    return p;
  }
  // rel is written with "/"; the result uses the system's separator.
  std::string Path(const std::string& rel) const { return path::Clean(path::Join(dir_, rel)); }

  Getenv Env(std::map<std::string, std::string> vars) const {
    // The closure owns the map. A name that is missing gives nullopt, while one mapped to "" gives
    // an empty string, so tests can tell an unset variable from an empty one.
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) {
        return std::nullopt;
      }
      return it->second;
    };
  }
  // The three program folders of the search, inside the test's folder.
  Getenv ProgramFolders() const {
    // Only the names are set here; a folder exists once a test makes something in it.
    return Env({{"ProgramFiles(x86)", Path("x86")},
                {"ProgramFiles", Path("pf")},
                {"LOCALAPPDATA", Path("local")}});
  }
};

constexpr const char* kEdge = "Microsoft/Edge/Application/msedge.exe";
constexpr const char* kChrome = "Google/Chrome/Application/chrome.exe";

TEST_F(WindowTest, BrowserSearchTakesFoldersBeforeBrowsers) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string want;  // relative to the test's folder; empty: none found
  };
  const std::string edge = kEdge;
  const std::string chrome = kChrome;
  // Each row sets up one conflict. In the second, Edge is the preferred browser but sits in the
  // last folder, so Chrome in the first folder wins. In the fourth, a directory named msedge.exe
  // must be passed over for the Chrome file beside it. The last has Edge's folder without the
  // program in it.
  const std::vector<Case> cases = {
      {"Edge before Chrome in one folder", {"pf/" + chrome, "pf/" + edge}, {}, "pf/" + edge},
      {"x86 Chrome before local Edge", {"local/" + edge, "x86/" + chrome}, {}, "x86/" + chrome},
      {"x86 before ProgramFiles", {"pf/" + edge, "x86/" + edge}, {}, "x86/" + edge},
      {"a directory is no browser", {"pf/" + chrome}, {"pf/" + edge}, "pf/" + chrome},
      {"only the local folder", {"local/" + chrome}, {}, "local/" + chrome},
      {"none", {}, {"x86/Microsoft/Edge/Application"}, ""},
  };
  for (const Case& c : cases) {
    // The rows share one test folder, so files left by an earlier row could be found by a later
    // one. Removing a folder that does not exist is no error, which covers the first row.
    std::filesystem::remove_all(path::ToFs(Path("x86")));
    std::filesystem::remove_all(path::ToFs(Path("pf")));
    std::filesystem::remove_all(path::ToFs(Path("local")));
    for (const std::string& f : c.files) {
      MakeFile(f);
    }
    for (const std::string& d : c.dirs) {
      MakeDir(d);
    }
    // An empty want is compared as it is, since Path would join it to the test's folder.
    EXPECT_EQ(findChromiumBrowser(ProgramFolders()), c.want.empty() ? "" : Path(c.want)) << c.name;
  }
}

TEST_F(WindowTest, BrowserSearchSkipsUnsetAndEmptyFolders) {
  MakeFile(std::string("local/") + kEdge);
  // The first variable is empty and the second is unset, so the search has to pass both to reach
  // the local folder.
  EXPECT_EQ(findChromiumBrowser(Env({{"ProgramFiles(x86)", ""}, {"LOCALAPPDATA", Path("local")}})),
            Path(std::string("local/") + kEdge));
  EXPECT_EQ(findChromiumBrowser(Env({})), "");
}

TEST(WindowSearchPathTest, FirstKnownBrowserOnThePath) {
  struct Case {
    std::set<std::string> on_path;
    std::string want;
  };
  // The first four rows take away the winner of the row before, which shows the order of
  // preference one step at a time. Firefox is on the path in the last two and must not be picked,
  // even when it is alone.
  const std::vector<Case> cases = {
      {{"microsoft-edge", "google-chrome", "chromium-browser", "chromium"}, "/bin/chromium"},
      {{"microsoft-edge", "google-chrome", "chromium-browser"}, "/bin/chromium-browser"},
      {{"microsoft-edge", "google-chrome"}, "/bin/google-chrome"},
      {{"microsoft-edge", "firefox"}, "/bin/microsoft-edge"},
      {{"firefox"}, ""},
  };
  for (const Case& c : cases) {
    const PathLookup lookup = [&c](std::string_view name) -> std::optional<std::string> {
      if (c.on_path.contains(std::string(name))) {
        return "/bin/" + std::string(name);
      }
      return std::nullopt;
    };
    EXPECT_EQ(findChromiumOnPath(lookup), c.want) << c.want;
  }
}

TEST_F(WindowTest, BrowserOpensAnAppWindowWithItsOwnProfile) {
  const std::string browser = MakeFile(std::string("pf/") + kEdge);
  const std::string data_dir = Path("data/nested");  // missing, parents too
  RecordingStarter starter;
  ASSERT_TRUE(
      openAppWindowWith(windowsWindowSystem(ProgramFolders()), starter.Fn(), kURL, data_dir, {}));

  const std::string profile = path::Join(data_dir, "ui-profile");
  ASSERT_EQ(starter.started.size(), 1U);
  EXPECT_EQ(starter.started[0].program, browser);
  EXPECT_THAT(
      starter.started[0].args,
      ElementsAre("--app=http://127.0.0.1:19850/", "--window-size=1440,920",
                  "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check"));
  EXPECT_TRUE(std::filesystem::is_directory(path::ToFs(profile)));
}

TEST_F(WindowTest, ProfileThatCannotBeCreatedDoesNotStopTheBrowser) {
  MakeFile(std::string("pf/") + kEdge);
  const std::string data_dir = MakeFile("data");  // a file: no folder can go inside
  RecordingStarter starter;
  ASSERT_TRUE(
      openAppWindowWith(windowsWindowSystem(ProgramFolders()), starter.Fn(), kURL, data_dir, {}));
  ASSERT_EQ(starter.started.size(), 1U);
  EXPECT_EQ(starter.started[0].program, Path(std::string("pf/") + kEdge));
}

TEST_F(WindowTest, DefaultOpenerWithoutAWorkingBrowser) {
  const Command rundll32{"rundll32", {"url.dll,FileProtocolHandler", kURL}};
  const Command xdg_open{"xdg-open", {kURL}};
  const Status refused = Fail("exec: \"x\": refused");
  const PathLookup nothing = [](std::string_view) { return std::nullopt; };
  const PathLookup chromium = [](std::string_view name) -> std::optional<std::string> {
    return name == "chromium" ? std::optional<std::string>("/usr/bin/chromium") : std::nullopt;
  };
  struct Case {
    const char* name;
    WindowSystem sys;
    std::vector<Status> results;
    std::vector<Command> want_started;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"Windows without a browser", windowsWindowSystem(Env({})), {}, {rundll32}, true},
      {"Linux without a browser", linuxWindowSystem(nothing), {}, {xdg_open}, true},
      {"browser fails to start",
       linuxWindowSystem(chromium),
       {refused},
       {{"/usr/bin/chromium", appWindowArgs(kURL, path::Join(dir_, "ui-profile"))}, xdg_open},
       true},
      {"the opener's start error is the result",
       windowsWindowSystem(Env({})),
       {refused},
       {rundll32},
       false},
  };
  for (const Case& c : cases) {
    RecordingStarter starter;
    starter.results = c.results;
    const Status st = openAppWindowWith(c.sys, starter.Fn(), kURL, dir_, {});
    EXPECT_EQ(starter.started, c.want_started) << c.name;
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().Text(), refused.error().Text()) << c.name;
    }
  }
}

// An elevated program starts its window through the desktop shell, so that the browser does
// not run as administrator; when the shell cannot, the direct start keeps the window working
// and the log says why.
TEST_F(WindowTest, ElevatedStartsGoThroughTheShellFirst) {
  const std::string browser = MakeFile(std::string("pf/") + kEdge);
  const Command app{browser, appWindowArgs(kURL, path::Join(dir_, "ui-profile"))};
  const Command rundll32{"rundll32", {"url.dll,FileProtocolHandler", kURL}};
  const Status refused = Fail("shell says no");
  struct Case {
    const char* name;
    bool with_browser;
    std::vector<Status> shell_results;
    std::vector<Command> want_shell;
    std::vector<Command> want_direct;
    int want_log_lines;
  };
  const std::vector<Case> cases = {
      {"the shell starts the browser", true, {}, {app}, {}, 0},
      {"the shell fails: the browser starts directly", true, {refused}, {app}, {app}, 1},
      {"no browser: the shell opens the URL", false, {}, {rundll32}, {}, 0},
      {"no browser, shell fails: direct opener", false, {refused}, {rundll32}, {rundll32}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowSystem sys = windowsWindowSystem(c.with_browser ? ProgramFolders() : Env({}));
    RecordingStarter shell;
    shell.results = c.shell_results;
    sys.start_unelevated = shell.Fn();
    RecordingStarter direct;
    std::vector<std::string> lines;
    const Status st = openAppWindowWith(sys, direct.Fn(), kURL, dir_,
                                        [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_TRUE(st);
    EXPECT_EQ(shell.started, c.want_shell);
    EXPECT_EQ(direct.started, c.want_direct);
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.want_log_lines));
    if (!lines.empty()) {
      EXPECT_EQ(
          lines[0],
          "Kontrol paneli yükseltilmemiş başlatılamadı; doğrudan başlatılıyor: shell says no");
    }
  }
}

TEST(StartDetachedTest, StartsARealProgramOrReportsWhyNot) {
  // Both commands exit at once with success, so the test leaves nothing running.
  const Status ok =
      OnWindows() ? startDetached("cmd", {"/c", "exit 0"}) : startDetached("true", {});
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(ok) << ok.error().Text();

  // The name has no folder part, so it is looked up on the search path, and the failure must come
  // back from the call itself, naming the program.
  const Status missing = startDetached("movra-no-such-browser", {"--app=x"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(),
              HasSubstr("\"movra-no-such-browser\": executable file not found in"));
}

}  // namespace
}  // namespace movra::app
