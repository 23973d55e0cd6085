#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/listener.h"

namespace movra::platform {

Status PrepareTcpListener(uintptr_t native_socket) {
  const int on = 1;
  if (setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Fail(std::strerror(errno));  // NOLINT(concurrency-mt-unsafe): glibc's is thread-safe
  }
  return Ok();
}

Status PrepareUdpListener(uintptr_t /*native_socket*/) { return Ok(); }

}  // namespace movra::platform
