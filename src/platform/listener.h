// Options of listening sockets that differ between systems.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace movra::platform {

// Before bind: the listener may take a port whose old connections linger in TIME_WAIT (so a
// restart binds again at once), but never a port another listener holds. POSIX: SO_REUSEADDR;
// Windows: SO_EXCLUSIVEADDRUSE (its SO_REUSEADDR would let anyone take the port over).
Status PrepareTcpListener(uintptr_t native_socket);

// Before bind: the UDP socket takes its port only when no other socket holds it, even one that
// lets others share it, and no socket may take it over later. POSIX: nothing to set (without
// SO_REUSEADDR and SO_REUSEPORT a bind shares with no one); Windows: SO_EXCLUSIVEADDRUSE
// (without it a program asking for SO_REUSEADDR could bind the port beside it).
Status PrepareUdpListener(uintptr_t native_socket);

}  // namespace movra::platform
