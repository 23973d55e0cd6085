#include <winsock2.h>
// After winsock2.h.
#include <mstcpip.h>

#include "platform/socket.h"
#include "platform/windows/wide.h"

namespace movra::platform {

Status SetTcpKeepAlive(uintptr_t native_socket, std::chrono::seconds interval) {
  const auto ms = static_cast<ULONG>(interval.count() * 1000);
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = ms;
  settings.keepaliveinterval = ms;
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(native_socket), SIO_KEEPALIVE_VALS, &settings, sizeof settings,
               nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return Fail(win::ErrorText(static_cast<DWORD>(WSAGetLastError())));
  }
  return Ok();
}

Result<uintptr_t> DuplicateSocket(uintptr_t native_socket) {
  // The socket stays open until its last descriptor is closed, whatever completion port the
  // original was bound to.
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(static_cast<SOCKET>(native_socket), GetCurrentProcessId(), &info) != 0) {
    return Fail(win::ErrorText(static_cast<DWORD>(WSAGetLastError())));
  }
  const SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                              WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    return Fail(win::ErrorText(static_cast<DWORD>(WSAGetLastError())));
  }
  return static_cast<uintptr_t>(s);
}

void CloseSocket(uintptr_t native_socket) { closesocket(static_cast<SOCKET>(native_socket)); }

// SO_REUSEADDR here would let any program take the port over: one socket serves all readers.
Status AllowPortSharing(uintptr_t /*native_socket*/) { return Ok(); }

Result<uintptr_t> OpenPortSharer(uintptr_t /*native_socket*/) {
  return Fail("UDP portu burada paylaşılamaz");
}

bool HasDatagramBatches() { return false; }

size_t ReceiveDatagrams(uintptr_t /*native_socket*/, std::span<Datagram> /*batch*/,
                        std::error_code& ec) {
  ec = std::make_error_code(std::errc::operation_not_supported);
  return 0;
}

size_t SendDatagrams(uintptr_t /*native_socket*/, std::span<const Datagram> /*batch*/,
                     std::error_code& ec) {
  ec = std::make_error_code(std::errc::operation_not_supported);
  return 0;
}

}  // namespace movra::platform
