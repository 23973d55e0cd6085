// Socket options that the portable socket library does not reach.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace movra::platform {

// Turns on keep-alive for a connected TCP socket (its native handle), probing every interval
// once the connection has been idle for that long.
Status SetTcpKeepAlive(uintptr_t native_socket, std::chrono::seconds interval);

// A descriptor of its own for a socket (its native handle) that stays open when the original is
// closed: how a connection opened by one library is handed to another. The caller owns it.
Result<uintptr_t> DuplicateSocket(uintptr_t native_socket);

}  // namespace movra::platform
