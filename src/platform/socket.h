// Socket options that the portable socket library does not reach.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace movra::platform {

// Turns on keep-alive for a connected TCP socket (its native handle), probing every interval
// once the connection has been idle for that long.
Status SetTcpKeepAlive(uintptr_t native_socket, std::chrono::seconds interval);

}  // namespace movra::platform
