// Starting programs through the shell: the elevation prompt ("runas") on Windows, a detached
// start elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace movra::platform {

// One argument in the Windows command-line quoting (Go's syscall.EscapeArg): unchanged
// without space, tab, double quote or backslash; "" for an empty text; otherwise backslashes
// before a double quote are doubled, each double quote gets a backslash, and the whole is
// enclosed in double quotes when it holds a space or tab. Pure text, on every system.
std::string QuoteWindowsArg(std::string_view s);

struct ShellExecuteResult {
  intptr_t code = 0;        // greater than 32 means the shell accepted the request
  uint32_t last_error = 0;  // the thread's last Windows error after the call
  std::string error_text;   // the system's text for last_error, when not 0
};

// ShellExecuteExW (shell32.dll loaded from the system directory on first use), owned by the
// tray's window when there is one, which is brought to the foreground first so that a consent
// prompt shows in front; the started process may then take the foreground itself. Text that is not
// valid UTF-8 gives code 0 and error 1113. Systems without it: code 0 and error 50 (not supported).
ShellExecuteResult ShellExecuteVerb(std::string_view verb, std::string_view file,
                                    std::string_view params, std::string_view dir, int show);

// Starts program with args (a full path; the arguments quoted as by QuoteWindowsArg) through
// the desktop shell's own process, so that it runs with the shell's rights: unelevated when
// this process is elevated. Windows: IShellDispatch2::ShellExecute of the desktop window's
// shell view; "start PROGRAM through the desktop shell: STEP: REASON" when a step fails (no
// Explorer, a shell without these interfaces). Elsewhere always that error ("not supported").
Status StartThroughShell(const std::string& program, const std::vector<std::string>& args);

// The full path of an executable program found on the search path, if any.
std::optional<std::string> LookPath(std::string_view name);

// Starts program with args (program name not included) and does not wait: in a session of its
// own, standard streams on the null device, never waited for (meant for a process about to
// end). Fails only when the program
// could not be started.
Status StartDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace movra::platform
