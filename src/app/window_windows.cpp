#include "app/window.h"
#include "platform/platform.h"
#include "platform/shell.h"

namespace movra::app {

WindowSystem systemWindowSystem() {
  WindowSystem sys = windowsWindowSystem(platform::Getenv);
  if (platform::IsElevated()) {
    // A browser started directly would inherit the administrator token.
    sys.start_unelevated = [](const std::string& program, const std::vector<std::string>& args) {
      // rundll32 and other bare names: the shell wants a path or a registered name.
      const std::string full = platform::LookPath(program).value_or(program);
      return platform::StartThroughShell(full, args);
    };
  }
  return sys;
}

}  // namespace movra::app
