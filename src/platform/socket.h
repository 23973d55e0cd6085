// Socket options that the portable socket library does not reach.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "base/error.h"

namespace movra::platform {

// Turns on keep-alive for a connected TCP socket (its native handle), probing every interval
// once the connection has been idle for that long.
Status SetTcpKeepAlive(uintptr_t native_socket, std::chrono::seconds interval);

// A descriptor of its own for a socket (its native handle) that stays open when the original is
// closed: how a connection opened by one library is handed to another. The caller owns it.
Result<uintptr_t> DuplicateSocket(uintptr_t native_socket);
// Closes a descriptor that no socket object owns.
void CloseSocket(uintptr_t native_socket);

// Lets further UDP sockets (OpenPortSharer) join the address that native_socket has bound, so
// that the system spreads the incoming datagrams among them; call after the bind, which
// PrepareUdpListener made exclusive. Bound first without sharing, the socket never joins a
// port that another socket holds, even one that allows sharing; from now on the system lets
// sockets of this user that ask for sharing join (POSIX SO_REUSEPORT, set after the bind),
// another program's included: that one is the user's own doing. Does nothing where sockets
// cannot share a port this way (Windows: one socket for all readers there).
Status AllowPortSharing(uintptr_t native_socket);
// A further non-blocking UDP socket bound to the address of native_socket (on which
// AllowPortSharing was called). The caller owns it. Fails where the port cannot be shared.
Result<uintptr_t> OpenPortSharer(uintptr_t native_socket);

// One datagram of a batch: its bytes and the peer's address in the system's socket-address form.
struct Datagram {
  char* data = nullptr;
  size_t size = 0;  // receiving: the buffer's capacity in, the datagram's length out
  void* addr = nullptr;
  size_t addr_size = 0;  // receiving: the capacity in, the address length out
};

// Whether ReceiveDatagrams and SendDatagrams move several datagrams per system call here.
// Where they do not, both fail with operation_not_supported.
bool HasDatagramBatches();

// Receives the datagrams already waiting on a UDP socket (its native handle), up to
// batch.size(), without waiting. Returns how many; 0 with ec set on a failure, would_block
// when none is waiting.
size_t ReceiveDatagrams(uintptr_t native_socket, std::span<Datagram> batch, std::error_code& ec);
// Sends batch in order without waiting. Returns how many went; when that is fewer, ec tells why
// the next one did not.
size_t SendDatagrams(uintptr_t native_socket, std::span<const Datagram> batch, std::error_code& ec);

}  // namespace movra::platform
