// Options of listening TCP sockets that differ between systems.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace movra::platform {

// Before bind: the listener may take a port whose old connections linger in TIME_WAIT (so a
// restart binds again at once), but never a port another listener holds. POSIX: SO_REUSEADDR;
// Windows: SO_EXCLUSIVEADDRUSE (its SO_REUSEADDR would let anyone take the port over).
Status PrepareTcpListener(uintptr_t native_socket);

}  // namespace movra::platform
