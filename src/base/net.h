// IP literals and host:port text with the standard syntax.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::net {

class IPAddress {
 public:
  static IPAddress V4(std::array<uint8_t, 4> b);
  static IPAddress V6(std::array<uint8_t, 16> b);

  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) counts as IPv4.
  bool Is4() const;
  bool Is6() const { return !Is4(); }
  bool IsLoopback() const;
  bool IsUnspecified() const;
  // 4 bytes for IPv4 (also when mapped), else 16.
  std::array<uint8_t, 4> Bytes4() const;
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }

  // Dotted quad for IPv4 (mapped ones too); RFC 5952 text for IPv6 (lower case, longest run of
  // two or more zero groups compressed).
  std::string ToString() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  std::array<uint8_t, 16> b_{};  // always the 16-byte form
  bool v4_ = false;
};

// Parses "1.2.3.4" or an IPv6 literal ("::1", "fe80::1", "::ffff:1.2.3.4"); no brackets, no
// zone, no leading zeros in IPv4 parts.
std::optional<IPAddress> ParseIP(std::string_view text);

struct HostPort {
  std::string host;
  std::string port;
};

// The missing-port failure is told apart so callers can add a default port.
const Error& ErrMissingPort();  // "missing port in address"

// Splits "host:port", "[v6]:port"; host may be empty (":53"). Errors mirror Go's
// net.SplitHostPort: "address %s: missing port in address" (wrapping ErrMissingPort()),
// "address %s: too many colons in address", "address %s: missing ']' in address", ...
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", with brackets when host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace movra::net
