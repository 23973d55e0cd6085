// A real unbound resolver on free loopback ports (UDP and TCP, 127.0.0.1 and ::1), answering
// only the test zones below and refusing everything else, so nothing ever leaves the machine.
//
// Zones: test. (static) with www.test A 192.0.2.1 and AAAA 2001:db8::1, v4only.test A only
// (AAAA is NODATA), names absent from it NXDOMAIN with the SOA, big.test eight TXT records of
// 250 bytes (about 2 KB: truncated over UDP, whole over TCP); chain.test. (authoritative) with
// a.chain.test CNAME b CNAME c, c.chain.test A 192.0.2.3. Everything else: REFUSED.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::testutil {

class Unbound {
 public:
  // Starts unbound with its files in dir (which must exist) and waits until it serves.
  // extra_server lines are added to the server: clause. Fails where unbound cannot run.
  // False where unbound cannot run (tests that need it skip there).
  static bool Available();
  static Result<std::unique_ptr<Unbound>> Start(const std::string& dir,
                                                std::string_view extra_server = {});
  // Stops it (SIGTERM) and waits for it.
  ~Unbound();  // NOLINT(performance-trivially-destructible): trivial only where unbound is absent
  Unbound(const Unbound&) = delete;
  Unbound& operator=(const Unbound&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:port".
  std::string Address() const;
  int pid() const { return pid_; }

 private:
  Unbound(int pid, uint16_t port) : pid_(pid), port_(port) {}
  int pid_;
  uint16_t port_;
};

}  // namespace movra::testutil
