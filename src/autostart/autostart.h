// Starting the program when the user logs on: a scheduled task with the highest privileges on
// Windows (defined in Task Scheduler's XML and registered with schtasks.exe), an XDG autostart
// entry elsewhere.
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
// The task runs with administrator rights, so it may only run the installed copy, which only
// administrators can replace (asks the user to install first).
const Error& ErrNotInstalled();

// The executable path in Windows quoting followed by the arguments, unquoted.
std::string Command(std::string_view exe_path, const std::vector<std::string>& args);
Status validateExePath(std::string_view exe_path);

Status Enable(std::string_view exe_path, const std::vector<std::string>& args);
Status Disable();

// Text for an XML element or attribute value: & < > " and ' as entities.
std::string XmlEscape(std::string_view s);
// UTF-8 as UTF-16LE with a byte-order mark, the form schtasks /XML reads; invalid bytes become
// U+FFFD.
std::string Utf16LeWithBom(std::string_view utf8);

// The log-on task's definition (Task Scheduler schema 1.2): started at user_id's log-on with
// the highest privileges, also on battery, never stopped for running long or for unplugging.
std::string TaskXml(std::string_view user_id, std::string_view exe_path,
                    const std::vector<std::string>& args);

// What the scheduled-task decisions need from the machine.
struct TaskEnv {
  bool elevated = false;
  std::string user_id;        // DOMAIN\user whose log-on starts the task and who runs it
  std::string installed_exe;  // the installed executable: the only one the task may run
};

// The scheduled-task decisions, run against any runner. The definition is written next to the
// installed executable (a folder only administrators can change) and removed after.
Status enableWith(const Context& ctx, winnet::Runner& run, const TaskEnv& env,
                  std::string_view exe_path, const std::vector<std::string>& args);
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
