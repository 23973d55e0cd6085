// Installing the running executable into the system's program folder with a start-menu
// shortcut for all users and an Apps & Features entry, removing it again, and the per-user
// shortcut of an uninstalled copy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/registry.h"

namespace movra::install {

struct Paths {
  std::string install_dir;
  std::string exe_path;            // the installed executable
  std::string shortcut_path;       // all users' start-menu shortcut
  std::string user_shortcut_path;  // the current user's; empty when the folder is unknown
  // The Apps & Features entry below HKEY_LOCAL_MACHINE; empty where the system has none.
  std::string uninstall_key;
};

inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MovraDNS";
inline constexpr std::string_view kDisplayVersion = "1.0.0";
inline constexpr std::string_view kPublisher = "Ternwick";

// Windows: %ProgramFiles%\MovraDNS\MovraDNS.exe, %ProgramData%\...\Programs\MovraDNS.lnk and
// %APPDATA%\...\Programs\MovraDNS.lnk, with kUninstallKey. Elsewhere: /opt/MovraDNS/movradns,
// /usr/share/applications/movradns.desktop and $XDG_DATA_HOME/applications/movradns.desktop.
Paths DefaultPaths();

// The rules of DefaultPaths for each system, from the given environment.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;
Paths windowsPaths(const Getenv& getenv, const std::optional<std::string>& user_config_dir);
Paths linuxPaths(const Getenv& getenv, const std::optional<std::string>& home);

// Both absolute and equal ignoring letter case.
bool SamePath(std::string_view a, std::string_view b);
// ExePath names an existing entry that is not a directory.
bool IsInstalled(const Paths& paths);
// Copies source to ExePath (unless it runs from there), (re)creates the all-users shortcut,
// removes the per-user one and writes the Apps & Features entry.
Status Install(std::string_view source, const Paths& paths);

// Removes the Apps & Features entry, both shortcuts and the program folder (once this process
// has exited when running_exe lies inside it). Goes on past a failed step and returns every
// failure. The user's data folder is not touched.
Status Uninstall(const Paths& paths, std::string_view running_exe);
// Whether exe lies inside dir (compared as SamePath does).
bool isInside(std::string_view exe, std::string_view dir);

// The values of the Apps & Features entry of an executable of size_bytes installed per paths.
std::vector<platform::RegistryValue> uninstallEntry(const Paths& paths, uint64_t size_bytes);
Status EnsureShortcut(std::string_view shortcut_path, std::string_view target);

// Copies into a temporary file beside target and renames it over target; never leaves the
// temporary file behind.
Status copyAtomic(const std::string& source, const std::string& target);
Status createShortcut(std::string_view shortcut_path, std::string_view target,
                      std::string_view working_dir);

}  // namespace movra::install
