/*
 * Claims a TCP or UDP socket's address for that socket alone, through one shared helper.
 */
#include <winsock2.h>

#include "platform/listener.h"
#include "platform/windows/wide.h"

namespace movra::platform {

namespace {

// The option has to be set before bind; once the socket is bound, no other can take the same
// address and port, even with SO_REUSEADDR.
Status Exclusive(uintptr_t native_socket) {
  const BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Fail(win::ErrorText(static_cast<DWORD>(WSAGetLastError())));
  }
  return Ok();
}

}  // namespace

Status PrepareTcpListener(uintptr_t native_socket) { return Exclusive(native_socket); }

Status PrepareUdpListener(uintptr_t native_socket) { return Exclusive(native_socket); }

}  // namespace movra::platform
