// Removing a program's folder, including the folder the running executable lives in.
#pragma once

#include <string>

#include "base/error.h"

namespace movra::platform {

// Removes path and everything below it; a missing path is success.
Status RemoveAll(const std::string& path);

// Removes folder once this process has exited. Windows cannot delete a running executable, so
// there a hidden command interpreter, started now outside the folder, tries the removal about
// once a second for a minute. Systems that can unlink a running executable remove the folder at
// once.
Status RemoveFolderAfterExit(const std::string& folder);

// The command line that interpreter runs (pure text, on every system).
std::string folderRemovalCommand(const std::string& folder);

}  // namespace movra::platform
