/*
 * Applies the Windows path rules to the process's environment and config directory.
 */
#include "install/install.h"
#include "platform/platform.h"

namespace movra::install {

Paths DefaultPaths() { return windowsPaths(platform::Getenv, platform::UserConfigDir()); }

}  // namespace movra::install
