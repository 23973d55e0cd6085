/*
 * Converts IP literals and host:port text to values and back. ParseIP chooses ParseV4 or ParseV6
 * by the first '.' or ':' and builds the result through IPAddress::V4 or V6, which store 16 bytes
 * plus a flag for the IPv4 form that the queries and ToString branch on. SplitHostPort handles
 * text only: it does not check that the host is an address or the port a number. It explains
 * failures with an Error, while the IP parsers just return nullopt.
 */
#include "base/net.h"

#include <string>

namespace movra::net {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasV4Prefix(const std::array<uint8_t, 16>& b) {
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i) {
    if (b[i] != kV4InV6Prefix[i]) {
      return false;
    }
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-digit, since 0 is a valid value; callers test for >= 0 before using the
// result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal parts 0-255, no leading zeros, nothing else.
std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') {
        return std::nullopt;
      }
      ++pos;
    }
    const size_t start = pos;
    int value = 0;
    // A lone "0" passes because the zero check needs a second digit; "01" fails on its '1'.
    while (pos < s.size() && IsDigit(s[pos])) {
      // Leading zeros are refused: some readers take them as octal.
      if (pos > start && s[start] == '0') {
        return std::nullopt;
      }
      // The range check after each digit keeps value at 2559 or less (255 * 10 + 9), so a long run
      // of digits cannot overflow.
      value = value * 10 + (s[pos] - '0');
      if (value > 255) {
        return std::nullopt;
      }
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
    out[static_cast<size_t>(part)] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) {
    return std::nullopt;
  }
  return out;
}

// Groups are written from the left and the position of "::" is remembered; the gap is opened at
// the end. For "fe80::1" four bytes are filled with ellipsis at 2, then the last two move to bytes
// 14 and 15.
std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;       // bytes filled

  // A leading "::" is taken here because the loop expects a hex digit first. A single leading ':'
  // therefore fails there.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      return out;
    }
  }
  // On entry i is even and at most 14, so writing out[i + 1] stays in bounds.
  while (i < 16) {
    // A group: 1 to 4 hex digits.
    size_t n = 0;
    unsigned group = 0;
    while (n < s.size() && HexValue(s[n]) >= 0) {
      if (n == 4) {
        return std::nullopt;
      }
      group = group * 16 + static_cast<unsigned>(HexValue(s[n]));
      ++n;
    }
    if (n == 0) {
      return std::nullopt;
    }
    // The digits just read as hex are dropped; s has not advanced yet, so ParseV4 reads them again
    // as decimal.
    if (n < s.size() && s[n] == '.') {
      // An IPv4 tail fills the last four bytes.
      if (ellipsis < 0 && i != 12) {
        return std::nullopt;
      }
      if (i + 4 > 16) {
        return std::nullopt;
      }
      const auto v4 = ParseV4(s);
      if (!v4) {
        return std::nullopt;
      }
      for (size_t k = 0; k < 4; ++k) {
        out[i + k] = (*v4)[k];
      }
      i += 4;
      s = {};
      break;
    }
    out[i] = static_cast<uint8_t>(group >> 8);
    out[i + 1] = static_cast<uint8_t>(group & 0xff);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) {
      break;
    }
    // The size test refuses a trailing single ':' and also guarantees that s[0] exists after the
    // colon is removed.
    if (s[0] != ':' || s.size() == 1) {
      return std::nullopt;
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) {
        return std::nullopt;  // a second "::"
      }
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) {
        break;
      }
    }
  }
  // Text is left over when there are more than eight groups.
  if (!s.empty()) {
    return std::nullopt;
  }
  if (i < 16) {
    if (ellipsis < 0) {
      return std::nullopt;
    }
    // Move the groups after "::" to the end and zero the gap.
    const size_t e = static_cast<size_t>(ellipsis);
    // The copy runs from the last byte backwards because source and target can overlap.
    const size_t tail = i - e;
    for (size_t k = 0; k < tail; ++k) {
      out[16 - 1 - k] = out[e + tail - 1 - k];
    }
    for (size_t k = e; k < 16 - tail; ++k) {
      out[k] = 0;
    }
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

// Expects a 16-bit value. Leading zeros are skipped, but the last digit is always written: 0x0db8
// gives "db8" and 0 gives "0".
void AppendHex(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

Error AddrError(std::string_view addr, std::string_view why) {
  std::string text;
  if (!addr.empty()) {
    text.append("address ").append(addr).append(": ");
  }
  text.append(why);
  return Error(std::move(text));
}

// Both branches build on the ErrMissingPort() object and not just its text, which lets callers
// recognise this failure.
std::unexpected<Error> MissingPort(std::string_view addr) {
  if (addr.empty()) {
    return Fail(ErrMissingPort());
  }
  return Fail(ErrMissingPort().Wrap("address " + std::string(addr)));
}

}  // namespace

IPAddress IPAddress::V4(std::array<uint8_t, 4> b) {
  IPAddress ip;
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i) {
    ip.b_[i] = kV4InV6Prefix[i];
  }
  for (size_t i = 0; i < 4; ++i) {
    ip.b_[12 + i] = b[i];
  }
  // Bytes and flag now match what V6 sets for the mapped form, so the defaulted operator== finds
  // the two equal.
  ip.v4_ = true;
  return ip;
}

IPAddress IPAddress::V6(std::array<uint8_t, 16> b) {
  IPAddress ip;
  ip.b_ = b;
  // Mapped addresses equal their IPv4 form.
  ip.v4_ = HasV4Prefix(b);
  return ip;
}

bool IPAddress::Is4() const { return v4_; }

// For IPv4 the whole 127.x.x.x range counts, for IPv6 only ::1.
bool IPAddress::IsLoopback() const {
  if (v4_) {
    return b_[12] == 127;
  }
  for (size_t i = 0; i < 15; ++i) {
    if (b_[i] != 0) {
      return false;
    }
  }
  return b_[15] == 1;
}

bool IPAddress::IsUnspecified() const {
  for (size_t i = v4_ ? 12 : 0; i < 16; ++i) {
    if (b_[i] != 0) {
      return false;
    }
  }
  return true;
}

std::array<uint8_t, 4> IPAddress::Bytes4() const {
  if (!v4_) {
    return {};
  }
  return {b_[12], b_[13], b_[14], b_[15]};
}

std::string IPAddress::ToString() const {
  std::string out;
  if (v4_) {
    for (size_t i = 12; i < 16; ++i) {
      if (i > 12) {
        out.push_back('.');
      }
      out.append(std::to_string(b_[i]));
    }
    return out;
  }
  // The first longest run of two or more zero groups becomes "::".
  int best_start = -1;
  int best_len = 0;
  for (int g = 0; g < 8;) {
    int len = 0;
    while (g + len < 8 && b_[2 * static_cast<size_t>(g + len)] == 0 &&
           b_[2 * static_cast<size_t>(g + len) + 1] == 0) {
      ++len;
    }
    // The strict comparison keeps the first of equally long runs: 1:0:0:2:0:0:3:4 prints as
    // "1::2:0:0:3:4".
    if (len > best_len) {
      best_start = g;
      best_len = len;
    }
    g += len > 0 ? len : 1;
  }
  if (best_len < 2) {
    best_start = -1;
    best_len = 0;
  }
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out.append("::");
      // The loop's own ++g skips the last group of the run.
      g += best_len - 1;
      continue;
    }
    // No colon follows "::", which already ends in one. For fe80::1 the run starts at 1 with
    // length 6, so group 7 is appended directly.
    if (g > 0 && g != best_start + best_len) {
      out.push_back(':');
    }
    const size_t k = 2 * static_cast<size_t>(g);
    AppendHex(out, (static_cast<unsigned>(b_[k]) << 8) | b_[k + 1]);
  }
  return out;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  for (const char c : text) {
    if (c == '.') {
      const auto v4 = ParseV4(text);
      return v4 ? std::optional(IPAddress::V4(*v4)) : std::nullopt;
    }
    if (c == ':') {
      break;
    }
  }
  if (const auto v6 = ParseV6(text)) {
    return IPAddress::V6(*v6);
  }
  return std::nullopt;
}

const Error& ErrMissingPort() {
  // One object for the whole program, never deleted, so the reference stays valid even during
  // static destruction.
  static const Error* const kErr = new Error("missing port in address");
  return *kErr;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    return MissingPort(hostport);
  }
  size_t j = 0;
  size_t k = 0;
  std::string_view host;
  if (hostport[0] == '[') {
    // The first ']' must stand just before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return Fail(AddrError(hostport, "missing ']' in address"));
    }
    // "[::1]" gets here: its last colon is inside the brackets, so there is no port.
    if (end + 1 == hostport.size()) {
      return MissingPort(hostport);
    }
    // "[::1]:80:90" has too many colons, while "[::1]x:80" counts as a missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') {
        return Fail(AddrError(hostport, kTooManyColons));
      }
      return MissingPort(hostport);
    }
    host = hostport.substr(1, end - 1);
    // j and k make the searches below skip the brackets already matched; any other bracket, even
    // in the port, is an error.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return Fail(AddrError(hostport, kTooManyColons));
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  // The port may be empty, as in "host:".
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The 3 covers two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  // A host with a colon is taken to be an IPv6 literal.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]:");
  } else {
    out.append(host).append(":");
  }
  out.append(port);
  return out;
}

}  // namespace movra::net
