// A lock that one process at a time can hold for a given name, and that the system releases
// when its holder ends, even after a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::platform {

// The folder for the current user's runtime files (instance locks, hand-over hints): on
// Windows the temporary folder; elsewhere $XDG_RUNTIME_DIR when it names an absolute path, since
// a shared /tmp would let another user hold a lock or plant a file first; else TempDir().
std::string RuntimeDir();

// Carried (Error::As) by the error of a name the system cannot take.
struct InvalidMutexName {};

struct NamedMutexHandle {
  intptr_t handle = 0;  // never 0 when this process made it
  bool already_exists = false;
};

// Creates the mutex of that name, or opens it when another process made it first: then
// already_exists is true and the handle, when not 0, must still be closed. A mutex that exists
// but may not be opened by this process counts as made first by another (handle 0).
//
// Windows: CreateMutexExW, not initially owned, asking only for wait, release and read-security
// access; a "Local\" or "Global\" prefix picks the namespace. Its descriptor grants that access
// to the current user alone and carries a medium integrity label, so an unelevated process of
// the user opens the mutex of an elevated one (refused with the default descriptor); a refusal
// (ERROR_ACCESS_DENIED, e.g. from an older copy's mutex) also means another process made it.
// Elsewhere: the name without such a prefix names the lock file "<name>.lock" in RuntimeDir()
// (created 0600, never followed through a link, not inherited by child processes), held with flock;
// already_exists means another process holds it. The file stays behind on release: removing it
// would let two processes lock different files.
Result<NamedMutexHandle> CreateNamedMutex(std::string_view name);

// Closes a handle from CreateNamedMutex; 0 is ignored.
void CloseNamedMutex(intptr_t handle);

}  // namespace movra::platform
