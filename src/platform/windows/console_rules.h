// Whether a program started from a console window writes there. Internal to the Windows
// platform code; kept apart from the calls so that tests check it for every input.
#pragma once

namespace movra::platform::win {

// A GUI program gets no console: started from cmd or PowerShell, its output would vanish. It
// attaches to the parent's console for the output streams that have no handle of their own; a
// stream already redirected (to a pipe or file by a script, a test or a parent) keeps it.
struct ConsolePlan {
  bool attach = false;
  bool reopen_stdout = false;
  bool reopen_stderr = false;
};

ConsolePlan PlanParentConsole(bool stdout_has_handle, bool stderr_has_handle);

}  // namespace movra::platform::win
