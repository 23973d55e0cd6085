// Plain TCP peers on 127.0.0.1 for transport tests: one that never speaks and a counting relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace movra::testutil {

// Accepts TCP connections on 127.0.0.1 and reads what they send, but never says a word: a TLS
// handshake with it cannot finish. Runs on its own thread.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  uint16_t port() const;
  size_t Connections() const;
  // Blocks until n bytes have arrived in all or the limit passes; true when they have.
  bool WaitForBytes(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Forwards TCP connections from 127.0.0.1:port() to 127.0.0.1:to_port, counting them, so a test
// can tell how many connections a client opened. Runs on its own thread.
class TcpRelay {
 public:
  explicit TcpRelay(uint16_t to_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  uint16_t port() const;
  size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movra::testutil
