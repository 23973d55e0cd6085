#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace movra::platform {

Status SetTcpKeepAlive(uintptr_t native_socket, std::chrono::seconds interval) {
  const int fd = static_cast<int>(native_socket);
  const int on = 1;
  const int secs = static_cast<int>(interval.count());
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Fail(std::strerror(errno));  // NOLINT(concurrency-mt-unsafe): glibc's is thread-safe
  }
  return Ok();
}

Result<uintptr_t> DuplicateSocket(uintptr_t native_socket) {
  const int fd = fcntl(static_cast<int>(native_socket), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return Fail(std::strerror(errno));  // NOLINT(concurrency-mt-unsafe): glibc's is thread-safe
  }
  return static_cast<uintptr_t>(fd);
}

}  // namespace movra::platform
