/*
 * Converts between RFC 3339 text and 64-bit nanosecond counts from 1970. Formatting breaks the
 * count into days, seconds of the day and nanoseconds and writes them in UTC. Parsing consumes the
 * text from the left through one shrinking view, stops at the first error, and then builds the
 * count in steps that cannot overflow. The lowest count is reserved for the zero time in both
 * directions, so a text whose own instant would land on it is refused.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/format.h"

namespace movra {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";
// Seconds from 1970-01-01 to 0001-01-01, both UTC.
constexpr int64_t kZeroUnixSeconds =
    (sys_days(std::chrono::year(1) / 1 / 1) - sys_days(std::chrono::year(1970) / 1 / 1)).count() *
    kSecondsPerDay;

// Floor division, so that times before 1970 split into a day and a non-negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) {
  // Division rounds towards zero, so -1 / 86400 gives 0 with remainder -1, and the quotient is
  // lowered to -1. Testing the sign of the remainder is enough only while b is positive.
  int64_t q = a / b;
  if (a % b < 0) {
    --q;
  }
  return q;
}

// Writes v with at least width digits, collecting them from the lowest up and then emitting them
// in reverse: 5 with width 2 gives "05". v must not be negative. The buffer holds the 19 digits of
// the largest int64_t, and width must not exceed its size.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[20];
  int n = 0;
  while (n < width || v > 0) {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (n > 0) {
    out.push_back(buf[--n]);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Two digits at the front of s, consumed; -1 when they are not there.
int TakeTwoDigits(std::string_view& s) {
  // On failure s stays as it was, and -1 cannot be confused with a result, which lies between 0
  // and 99.
  if (s.size() < 2 || !IsDigit(s[0]) || !IsDigit(s[1])) {
    return -1;
  }
  const int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// Builds the errors of one parse, each quoting the whole input. It keeps only a view, so the input
// text has to outlive it.
class ParseErrors {
 public:
  explicit ParseErrors(std::string_view value) : value_(value) {}

  // The input did not have the layout element's shape.
  std::unexpected<Error> CannotParse(std::string_view rest, std::string_view element) const {
    return Fail("parsing time " + Quote(value_) + " as " + Quote(kLayout) + ": cannot parse " +
                Quote(rest) + " as " + Quote(element));
  }
  std::unexpected<Error> Message(std::string_view message) const {
    // The message follows the quoted input directly, so callers pass it with its own leading ": ".
    return Fail("parsing time " + Quote(value_) + std::string(message));
  }

 private:
  std::string_view value_;
};

}  // namespace

WallTime ZeroTime() { return WallTime::min(); }

bool IsZero(WallTime t) { return t == WallTime::min(); }

WallTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(WallClock::now()); }

std::string FormatRFC3339(WallTime t) {
  // This has to come before any arithmetic, or the reserved count would print as an ordinary date
  // in 1677.
  if (IsZero(t)) {
    return std::string(kZeroText);
  }
  // Raw counts: converting whole days back to nanoseconds could overflow near the range's ends.
  const int64_t n = t.time_since_epoch().count();
  int64_t secs = n / kNanosPerSecond;
  int64_t nsec = n % kNanosPerSecond;
  // The remainder takes the sign of n. For n = -1 the division gives 0 seconds and -1 ns, which
  // becomes second -1 and 999999999 ns, the last nanosecond of 1969.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --secs;
  }
  // Second -1 falls on day -1 with 86399 seconds of the day, which prints as 23:59:59.
  const int64_t day = FloorDiv(secs, kSecondsPerDay);
  const int64_t sec_of_day = secs - day * kSecondsPerDay;
  const year_month_day ymd{sys_days(days(day))};

  std::string out;
  // The longest text for a four-digit year, with nine fraction digits and the "Z", is exactly 30
  // characters.
  out.reserve(30);
  AppendDigits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  AppendDigits(out, sec_of_day / 3600, 2);
  out.push_back(':');
  AppendDigits(out, sec_of_day / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, sec_of_day % 60, 2);
  if (nsec != 0) {
    out.push_back('.');
    AppendDigits(out, nsec, 9);
    // nsec is not zero, so one of the nine digits stops this loop before it reaches the dot.
    while (out.back() == '0') {
      out.pop_back();
    }
  }
  out.push_back('Z');
  return out;
}

Result<WallTime> ParseRFC3339(std::string_view text) {
  const ParseErrors errors(text);
  std::string_view s = text;

  if (s.size() < 4 || !IsDigit(s[0]) || !IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[3])) {
    return errors.CannotParse(s, "2006");
  }
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);

  if (s.empty() || s[0] != '-') {
    return errors.CannotParse(s, "-");
  }
  s.remove_prefix(1);
  const std::string_view month_text = s;
  const int month = TakeTwoDigits(s);
  if (month < 0) {
    return errors.CannotParse(month_text, "01");
  }
  if (month < 1 || month > 12) {
    return errors.Message(": month out of range");
  }

  if (s.empty() || s[0] != '-') {
    return errors.CannotParse(s, "-");
  }
  s.remove_prefix(1);
  const std::string_view day_text = s;
  // Only the shape is checked here. The range depends on month and year and is tested once the
  // whole text has been read, so a later shape error is reported before a bad day.
  const int day = TakeTwoDigits(s);
  if (day < 0) {
    return errors.CannotParse(day_text, "02");
  }

  if (s.empty() || (s[0] != 'T' && s[0] != 't')) {
    return errors.CannotParse(s, "T");
  }
  s.remove_prefix(1);
  const std::string_view hour_text = s;
  const int hour = TakeTwoDigits(s);
  if (hour < 0) {
    return errors.CannotParse(hour_text, "15");
  }
  if (hour > 23) {
    return errors.Message(": hour out of range");
  }

  if (s.empty() || s[0] != ':') {
    return errors.CannotParse(s, ":");
  }
  s.remove_prefix(1);
  const std::string_view minute_text = s;
  const int minute = TakeTwoDigits(s);
  if (minute < 0) {
    return errors.CannotParse(minute_text, "04");
  }
  if (minute > 59) {
    return errors.Message(": minute out of range");
  }

  if (s.empty() || s[0] != ':') {
    return errors.CannotParse(s, ":");
  }
  s.remove_prefix(1);
  const std::string_view second_text = s;
  const int second = TakeTwoDigits(s);
  if (second < 0) {
    return errors.CannotParse(second_text, "05");
  }
  // A leap second written as 60 is refused too.
  if (second > 59) {
    return errors.Message(": second out of range");
  }

  // Any number of fraction digits; digits past the ninth are dropped.
  int64_t nsec = 0;
  // A dot without a digit after it is left in place and then fails as a malformed zone.
  if (s.size() >= 2 && s[0] == '.' && IsDigit(s[1])) {
    size_t i = 1;
    int64_t scale = kNanosPerSecond;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // The first digit is worth 10^8 ns and the ninth 1 ns, so ".25" adds 200000000 and 50000000.
      // Once scale is 1, more digits are consumed without effect.
      if (scale > 1) {
        scale /= 10;
        nsec += (s[i] - '0') * scale;
      }
    }
    s.remove_prefix(i);
  }

  int64_t offset_seconds = 0;
  if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
    s.remove_prefix(1);
  } else {
    // The length test comes first, so that indexes up to 5 exist when the characters are read.
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !IsDigit(s[1]) ||
        !IsDigit(s[2]) || !IsDigit(s[4]) || !IsDigit(s[5])) {
      return errors.CannotParse(s, "Z07:00");
    }
    const bool west = s[0] == '-';
    const int zone_hour = (s[1] - '0') * 10 + (s[2] - '0');
    const int zone_minute = (s[4] - '0') * 10 + (s[5] - '0');
    s.remove_prefix(6);
    if (zone_hour > 23) {
      return errors.Message(": time zone offset hour out of range");
    }
    if (zone_minute > 59) {
      return errors.Message(": time zone offset minute out of range");
    }
    // The offset is how far local time runs ahead of UTC and is subtracted later: +02:00 gives
    // 7200 seconds, which takes 15:05:12 back to 13:05:12.
    offset_seconds = (int64_t{zone_hour} * 60 + zone_minute) * 60;
    if (west) {
      offset_seconds = -offset_seconds;
    }
  }
  if (!s.empty()) {
    return errors.Message(": extra text: " + Quote(s));
  }

  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // This catches day 0, 30 February and 29 February outside leap years, and must precede the
  // conversion to a day count.
  if (!ymd.ok()) {
    return errors.Message(": day out of range");
  }
  const int64_t secs =
      static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * kSecondsPerDay +
      int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset_seconds;
  // Year 1 lies far outside the nanosecond range, so this test has to come before the range
  // checks. It compares instants, so a text with an offset can match as well.
  if (secs == kZeroUnixSeconds && nsec == 0) {
    return ZeroTime();
  }
  // 64-bit nanoseconds reach from 1677 to 2262; the lowest value stands for the zero time.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMaxSeconds = kMax / kNanosPerSecond;
  constexpr int64_t kMinSeconds = kMin / kNanosPerSecond;  // rounded towards zero
  int64_t n = 0;
  // One second below kMinSeconds is still let through, because a large enough fraction can lift it
  // back into range.
  if (secs > kMaxSeconds || secs < kMinSeconds - 1) {
    return errors.Message(": time out of range");
  }
  if (secs == kMaxSeconds) {
    // At the last whole second, 9223372036, only 854775807 ns are left.
    if (nsec > kMax - kMaxSeconds * kNanosPerSecond) {
      return errors.Message(": time out of range");
    }
    n = secs * kNanosPerSecond + nsec;
  } else if (secs == kMinSeconds - 1) {
    // secs * 10^9 alone would overflow; borrow the second from nsec.
    const int64_t below = nsec - kNanosPerSecond;
    // The bound is -854775808. A fraction of 145224193 gives -854775807 and is the lowest
    // accepted; 145224192 hits the bound, whose count is reserved for the zero time.
    if (below <= kMin - kMinSeconds * kNanosPerSecond) {
      return errors.Message(": time out of range");
    }
    n = kMinSeconds * kNanosPerSecond + below;
  } else {
    n = secs * kNanosPerSecond + nsec;
  }
  return WallTime(std::chrono::nanoseconds(n));
}

}  // namespace movra
