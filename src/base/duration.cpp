/*
 * Converts between nanosecond counts and texts such as "1m30s". Formatting fills a small buffer
 * from its end towards its start, smallest part first, and so needs no reversing. Parsing eats the
 * text from the front, one number and unit at a time, and adds each part to an unsigned total that
 * may reach 2^63. The sign is kept apart in both directions, which lets the smallest int64 value
 * pass through without signed overflow.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

#include "base/format.h"

namespace movra {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// Writes v/10^prec's fraction (".12345") ending at buf[w], without trailing zeros and without
// the point when the fraction is zero. Returns v / 10^prec.
uint64_t FormatFraction(char* buf, int& w, uint64_t v, int prec) {
  // Stays false through the trailing zeros and turns true at the first nonzero digit, so later
  // zeros are kept. With v = 1500000 and prec = 6, five zeros are dropped, ".5" is written and 1
  // is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  return v;
}

void FormatInt(char* buf, int& w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" and "0.5s" need the digit.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying, so that x * 10 + 9 still fits in 64 unsigned bits. The second
    // check then catches a last digit that goes past the limit: 9223372036854775808 passes, ...809
    // fails.
    if (x > kMaxMagnitude / 10) {
      return false;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) {
      return false;
    }
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction; precision beyond 63 bits is dropped, not an error.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) {
      continue;
    }
    // Once a digit does not fit, the rest are consumed but change neither x nor scale, so their
    // ratio stays right. A 1 followed by twenty zeros stops at x = 10^18 and scale = 10^19, still
    // 0.1.
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  // No unit is worth zero, so zero can tell the caller that the unit is unknown.
  return 0;
}

std::unexpected<Error> Invalid(std::string_view orig) {
  return Fail("time: invalid duration " + Quote(orig));
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) {
    // Negating in unsigned arithmetic is defined for every value: the smallest int64 becomes 2^63,
    // which its signed type could not hold.
    u = 0 - u;
  }

  if (u < kSecond) {
    // Below a second the unit shrinks instead: "1.2ms", "15µs", "7ns".
    int prec = 0;
    buf[--w] = 's';
    // Without this case zero would fall into the nanosecond branch and read "0ns".
    if (u == 0) {
      return "0s";
    }
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the character goes in first.
      buf[--w] = '\xb5';  // U+00B5, the micro sign, in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90 s the fraction is empty and u becomes 90: "30s" is written, then u = 1 gives "1m" in
    // front of it.
    u = FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone may go without a unit. "00" does not match and fails below for lack of one.
  if (s == "0") {
    return Duration::zero();
  }
  if (s.empty()) {
    return Invalid(orig);
  }
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) {
      return Invalid(orig);
    }
    uint64_t v = 0;
    const size_t before_int = s.size();
    if (!LeadingInt(s, v)) {
      return Invalid(orig);
    }
    const bool pre = before_int != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) {
      return Invalid(orig);  // no digits, as in ".s"
    }

    size_t i = 0;
    // The unit runs up to the next digit or point, so "1h-5m" yields the unknown unit "h-" and a
    // trailing space becomes part of the unit.
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) {
      ++i;
    }
    if (i == 0) {
      return Fail("time: missing unit in duration " + Quote(orig));
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }
    // Dividing the limit avoids an overflow in the product: for hours the largest whole number is
    // 2562047.
    if (v > kMaxMagnitude / unit) {
      return Invalid(orig);
    }
    v *= unit;
    // For "1.5h", v is already 3.6e12, f is 5 and scale is 10, so 1.8e12 is added, giving 90
    // minutes.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond (at most 3.6e12 ns).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) {
        return Invalid(orig);
      }
    }
    // Written as a subtraction because d + v could wrap: two parts of 2^63 would sum to zero. d
    // never exceeds the limit, so the difference cannot go below zero.
    if (v > kMaxMagnitude - d) {
      return Invalid(orig);
    }
    d += v;
  }
  if (neg) {
    return Duration(static_cast<int64_t>(0 - d));
  }
  // A magnitude of exactly 2^63 fits only with a minus sign, so it is refused here, after the
  // negative case has returned.
  if (d > kMaxMagnitude - 1) {
    return Invalid(orig);
  }
  return Duration(static_cast<int64_t>(d));
}

}  // namespace movra
