// Opening the control panel in a browser's application window (its own profile, no tabs or
// address bar), or, without such a browser, with the system's default handler for the URL.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace movra::app {

// The window's browser profile, inside the data directory.
inline constexpr std::string_view kUIProfileDirName = "ui-profile";

// "--app=URL", "--window-size=1440,920", "--user-data-dir=PROFILE", "--no-first-run",
// "--no-default-browser-check".
std::vector<std::string> appWindowArgs(std::string_view url, std::string_view profile_dir);

using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
// The full path of a program found on the search path.
using PathLookup = std::function<std::optional<std::string>(std::string_view name)>;
using Starter =
    std::function<Status(const std::string& program, const std::vector<std::string>& args)>;

// Windows: under the folders of "ProgramFiles(x86)", "ProgramFiles" and "LOCALAPPDATA" (in
// this order, unset or empty ones skipped), Microsoft\Edge\Application\msedge.exe, then
// Google\Chrome\Application\chrome.exe; the first that exists and is not a directory, or empty.
std::string findChromiumBrowser(const Getenv& getenv);
// Elsewhere: the first of chromium, chromium-browser, google-chrome and microsoft-edge on the
// search path, or empty.
std::string findChromiumOnPath(const PathLookup& look_path);

struct Command {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};

// How one system opens the window.
struct WindowSystem {
  std::function<std::string()> find_browser;                  // a path, or empty for none
  std::function<Command(std::string_view url)> default_open;  // hands the URL to the system
  // When set, tried first for every start: starts a program without this process's
  // elevation (through the desktop shell), so that the browser never runs as administrator.
  Starter start_unelevated{};
};
// Edge or Chrome from the program folders, else rundll32 url.dll,FileProtocolHandler URL.
WindowSystem windowsWindowSystem(Getenv getenv);
// A Chromium-based browser from the search path, else xdg-open URL.
WindowSystem linuxWindowSystem(PathLookup look_path);
// The one of the running system, on its real environment; on Windows, when this process is
// elevated, with start_unelevated through the desktop shell.
WindowSystem systemWindowSystem();

// Starts the program detached (a bare name is looked up on the search path) and returns its
// start error; a background thread reaps it when it ends.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

// With a browser: creates the profile directory (data_dir joined with "ui-profile", with
// parents, 0755; errors ignored) and starts the browser with appWindowArgs. Without one, or
// when it does not start: starts the default opener and returns its start error. Each start
// tries sys.start_unelevated first when set; when that fails, log gets "Kontrol paneli
// yükseltilmemiş başlatılamadı; doğrudan başlatılıyor: %v" and start is used.
using LineLog = std::function<void(std::string_view line)>;
Status openAppWindowWith(const WindowSystem& sys, const Starter& start, std::string_view url,
                         std::string_view data_dir, const LineLog& log);
Status openAppWindow(std::string_view url, std::string_view data_dir);

}  // namespace movra::app
