// A real unbound resolver on free loopback ports (UDP and TCP, 127.0.0.1 and ::1), answering
// only the test zones below and refusing everything else, so nothing ever leaves the machine.
//
// Zones: test. (static) with www.test A 192.0.2.1 and AAAA 2001:db8::1, v4only.test A only
// (AAAA is NODATA), names absent from it NXDOMAIN with the SOA, big.test eight TXT records of
// 250 bytes (about 2 KB: truncated over UDP, whole over TCP); chain.test. (authoritative) with
// a.chain.test CNAME b CNAME c, c.chain.test A 192.0.2.3. Everything else: REFUSED.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::testutil {

struct UnboundOptions {
  // Lines added to the server: clause.
  std::string extra_server;
  // A certificate and its key (PEM files): DNS over TLS on tls_port() and DNS over HTTPS
  // (HTTP/2 only, path "/dns-query") on https_port(), both loopback addresses.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Extended statistics and unbound-control on a socket in dir, for Stats().
  bool control = false;
};

class Unbound {
 public:
  // Starts unbound with its files in dir (which must exist) and waits until it serves.
  // extra_server lines are added to the server: clause. Fails where unbound cannot run.
  // False where unbound cannot run (tests that need it skip there).
  static bool Available();
  static Result<std::unique_ptr<Unbound>> Start(const std::string& dir,
                                                std::string_view extra_server = {});
  static Result<std::unique_ptr<Unbound>> StartWith(const std::string& dir,
                                                    const UnboundOptions& options);
  // Stops it (SIGTERM) and waits for it.
  ~Unbound();  // NOLINT(performance-trivially-destructible): trivial only where unbound is absent
  Unbound(const Unbound&) = delete;
  Unbound& operator=(const Unbound&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:port".
  std::string Address() const;
  int pid() const { return pid_; }
  // 0 unless started with a certificate.
  uint16_t tls_port() const { return tls_port_; }
  uint16_t https_port() const { return https_port_; }

  // The counters of `unbound-control stats_noreset` ("num.query.tls", "num.query.https", ...);
  // needs options.control.
  Result<std::map<std::string, double>> Stats() const;

 private:
  Unbound(int pid, uint16_t port) : pid_(pid), port_(port) {}
  int pid_;
  uint16_t port_;
  uint16_t tls_port_ = 0;
  uint16_t https_port_ = 0;
  std::string conf_;
};

}  // namespace movra::testutil
