/*
 * Ties the window opener to the platform's real search path lookup.
 */
#include "app/window.h"
#include "platform/shell.h"

namespace movra::app {

WindowSystem systemWindowSystem() { return linuxWindowSystem(platform::LookPath); }

}  // namespace movra::app
