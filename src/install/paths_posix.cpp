/*
 * Applies the Linux path rules to the process's environment and home directory.
 */
#include "install/install.h"
#include "platform/platform.h"

namespace movra::install {

Paths DefaultPaths() { return linuxPaths(platform::Getenv, platform::HomeDir()); }

}  // namespace movra::install
