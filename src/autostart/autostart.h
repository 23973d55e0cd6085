// Starting the program when the user logs on: a scheduled task with the highest privileges on
// Windows (created and deleted with schtasks.exe), an XDG autostart entry elsewhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "winnet/runner.h"

namespace movra::autostart {

// "otomatik başlatma için yönetici izni gerekir".
const Error& ErrNeedsElevation();

// The executable path in Windows quoting followed by the arguments, unquoted.
std::string Command(std::string_view exe_path, const std::vector<std::string>& args);
Status validateExePath(std::string_view exe_path);

Status Enable(std::string_view exe_path, const std::vector<std::string>& args);
Status Disable();

// The scheduled-task decisions, run against any runner and elevation.
Status enableWith(const Context& ctx, winnet::Runner& run, bool elevated, std::string_view exe_path,
                  const std::vector<std::string>& args);
Status disableWith(const Context& ctx, winnet::Runner& run, bool elevated);
// Removes the per-user "Run" value older versions wrote (Windows only; success elsewhere).
Status disableLegacyRegistry();

// The XDG autostart entry: $XDG_CONFIG_HOME/autostart/movradns.desktop (config_dir is that
// folder's parent) running the same command line.
std::string xdgEntryPath(std::string_view config_dir);
Status enableXdg(std::string_view config_dir, std::string_view exe_path,
                 const std::vector<std::string>& args);
Status disableXdg(std::string_view config_dir);

}  // namespace movra::autostart
