#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>

#include "platform/socket.h"

namespace movra::platform {

Status SetTcpKeepAlive(uintptr_t native_socket, std::chrono::seconds interval) {
  const int fd = static_cast<int>(native_socket);
  const int on = 1;
  const int secs = static_cast<int>(interval.count());
  // The first probe goes out after the interval without traffic, and later ones follow at the same
  // distance. The chain stops at the first failure, which keeps errno that call's own; options set
  // before it stay set.
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Fail(std::strerror(errno));  // NOLINT(concurrency-mt-unsafe): glibc's is thread-safe
  }
  return Ok();
}

Result<uintptr_t> DuplicateSocket(uintptr_t native_socket) {
  // Close-on-exec is set in the same step as the copy, so a program started by another thread in
  // between can't inherit it. Both descriptors refer to one socket, and each needs its own close.
  const int fd = fcntl(static_cast<int>(native_socket), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return Fail(std::strerror(errno));  // NOLINT(concurrency-mt-unsafe): glibc's is thread-safe
  }
  return static_cast<uintptr_t>(fd);
}

void CloseSocket(uintptr_t native_socket) { ::close(static_cast<int>(native_socket)); }

namespace {

std::unexpected<Error> ErrnoFail() {
  return Fail(std::strerror(errno));  // NOLINT(concurrency-mt-unsafe): glibc's is thread-safe
}

}  // namespace

Status AllowPortSharing(uintptr_t native_socket) {
  // After the bind: the first socket bound alone, so it never joined a port another holds.
  // The system checks the option at each bind and forms the group of sharers when the first
  // one joins, so sockets bound later with it share the port with this one.
  const int on = 1;
  if (setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return ErrnoFail();
  }
  return Ok();
}

Result<uintptr_t> OpenPortSharer(uintptr_t native_socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(static_cast<int>(native_socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return ErrnoFail();
  }
  const int fd = socket(addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return ErrnoFail();
  }
  const int on = 1;
  // The system lets a socket join a port only when every socket on it allows sharing and
  // belongs to the same user: a port held without sharing is never joined.
  bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  // The IPv6-only setting is copied before the bind, because it decides whether the socket also
  // covers IPv4 on that port and can't be changed afterwards.
  if (ok && addr.ss_family == AF_INET6) {
    int v6only = 0;
    socklen_t size = sizeof v6only;
    ok = getsockopt(static_cast<int>(native_socket), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size) ==
             0 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0;
  }
  ok = ok && bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  if (!ok) {
    // The error is built before close, which may overwrite errno.
    std::unexpected<Error> err = ErrnoFail();
    ::close(fd);
    return err;
  }
  return static_cast<uintptr_t>(fd);
}

bool HasDatagramBatches() { return true; }

namespace {

// Per call; larger batches are cut to this.
constexpr size_t kMaxBatch = 64;

}  // namespace

size_t ReceiveDatagrams(uintptr_t native_socket, std::span<Datagram> batch, std::error_code& ec) {
  // Only the entries in use are filled: clearing whole arrays cost more than the call.
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iov;
  const size_t n = std::min(batch.size(), kMaxBatch);
  for (size_t i = 0; i < n; ++i) {
    // On entry size and addr_size are the capacities of the caller's buffers.
    iov[i] = iovec{batch[i].data, batch[i].size};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = batch[i].addr;
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(batch[i].addr_size);
  }
  int got = 0;
  do {
    // With nothing waiting the call fails at once, and the caller sees 0 and the would-block error
    // in ec.
    got = recvmmsg(static_cast<int>(native_socket), msgs.data(), static_cast<unsigned>(n),
                   MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ec = std::error_code(errno, std::system_category());
    return 0;
  }
  ec.clear();
  for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
    // The capacities are replaced by the received lengths, so they must be set again before an
    // entry is reused. Entries past the returned count keep theirs.
    batch[i].size = msgs[i].msg_len;
    batch[i].addr_size = msgs[i].msg_hdr.msg_namelen;
  }
  return static_cast<size_t>(got);
}

size_t SendDatagrams(uintptr_t native_socket, std::span<const Datagram> batch,
                     std::error_code& ec) {
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iov;
  size_t sent = 0;
  ec.clear();
  while (sent < batch.size()) {
    // A batch of 150 goes out as 64, 64 and 22.
    const size_t n = std::min(batch.size() - sent, kMaxBatch);
    for (size_t i = 0; i < n; ++i) {
      const Datagram& d = batch[sent + i];
      iov[i] = iovec{d.data, d.size};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = d.addr;
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.addr_size);
    }
    const int went = sendmmsg(static_cast<int>(native_socket), msgs.data(),
                              static_cast<unsigned>(n), MSG_DONTWAIT);
    if (went < 0) {
      if (errno == EINTR) {
        continue;
      }
      ec = std::error_code(errno, std::system_category());
      // The count covers what went out before the failure, so batch[sent] is the datagram that was
      // refused.
      return sent;
    }
    sent += static_cast<size_t>(went);
    if (static_cast<size_t>(went) < n) {
      // The next one failed; sending it alone gives its error.
      continue;
    }
  }
  return sent;
}

}  // namespace movra::platform
