/*
 * Sets SO_EXCLUSIVEADDRUSE on a TCP socket, which has to happen before bind, so that no other
 * socket can share its address and port.
 */
#include <winsock2.h>

#include "platform/listener.h"
#include "platform/windows/wide.h"

namespace movra::platform {

Status PrepareTcpListener(uintptr_t native_socket) {
  const BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Fail(win::ErrorText(static_cast<DWORD>(WSAGetLastError())));
  }
  return Ok();
}

}  // namespace movra::platform
