/*
 * Supplies the real pkexec lookup, detached launcher and environment reader to relaunchWithPkexec,
 * which does the checking, argument building and error wrapping.
 */
#include <string>

#include "elevate/elevate.h"
#include "platform/platform.h"
#include "platform/shell.h"

namespace movra::elevate {

Status RelaunchArgs(std::string_view exe_path, std::string_view data_dir,
                    const std::vector<std::string>& extra) {
  return relaunchWithPkexec(platform::LookPath("pkexec"), platform::StartDetached, exe_path,
                            data_dir, extra, platform::Getenv);
}

}  // namespace movra::elevate
