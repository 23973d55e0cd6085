/*
 * Supplies the Windows window system, handing it platform::Getenv for environment lookups.
 */
#include "app/window.h"
#include "platform/platform.h"

namespace movra::app {

WindowSystem systemWindowSystem() { return windowsWindowSystem(platform::Getenv); }

}  // namespace movra::app
