/*
 * Checks duration formatting and parsing against tables of fixed texts, then against each other.
 * The tables pin exact output and exact error messages, with many rows placed right at the limits
 * of int64 or at a change of unit. The round-trip tests cover both directions: text to duration to
 * canonical text, and duration to text and back, the latter with thousands of generated values.
 * Counts are compared in nanoseconds, so a rounding slip of a single one fails.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace movra {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr Duration kMax = Duration(std::numeric_limits<int64_t>::max());
// Its magnitude is one larger than that of `kMax`, so it cannot be negated in int64. The rows that
// use it check that both directions cope with that.
constexpr Duration kMin = Duration(std::numeric_limits<int64_t>::min());

struct FormatCase {
  Duration d;
  const char* text;
};

TEST(FormatDurationTest, MatchesGoText) {
  // Rows below one second check the choice of a smaller unit, the later ones that zero minutes and
  // seconds are still written once a larger unit is present, as in "1h0m0s".
  const FormatCase cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(1500), "1.5ms"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(999), "999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(10), "10s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(1), "1h0m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {hours(2) + minutes(45) + milliseconds(500), "2h45m0.5s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {-milliseconds(1500), "-1.5s"},
      {-microseconds(2), "-2\u00b5s"},
      {-nanoseconds(1), "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const FormatCase& c : cases) {
    // The raw count is printed on failure, since the text alone may not reveal which value went
    // wrong.
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
  }
}

struct ParseCase {
  const char* text;
  Duration want;
};

TEST(ParseDurationTest, AcceptsGoSyntax) {
  // Units may come in any order: "10.5s4m" is 10.5 s + 240 s = 250.5 s. Zeros inside a fraction
  // count towards its scale: in "1.0040s" the digits give 40 over 10^4, which is 4 ms. The last
  // rows reach the two int64 limits by one number, by a fraction and by a sum of parts.
  const ParseCase cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"0s", Duration::zero()},
      {"5s", seconds(5)},
      {"1478s", seconds(1478)},
      {"-5s", -seconds(5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // Greek mu
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1.5h", minutes(90)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"52763797000ns", nanoseconds(52763797000)},
      // More digits than a double or int64 holds: precision is dropped, not an error.
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const ParseCase& c : cases) {
    const Result<Duration> got = ParseDuration(c.text);
    // Stops the test before the result is dereferenced, as a failed parse holds no duration.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

struct ErrorCase {
  const char* text;
  const char* error;
};

TEST(ParseDurationTest, RejectsWithGoErrorText) {
  // The expected texts are raw strings, so in the "\x85\x85" row the backslashes are literal
  // characters: invalid bytes must appear escaped in the message. The overflow rows hit different
  // checks: "3000000h" fails when multiplied by its unit, "9223372036854775.808us" comes to
  // exactly 2^63 once its fraction is added, and "99999999999999999999s" fails while its digits
  // are read.
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {"x", R"(time: invalid duration "x")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      // Overflow.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Each part fits, the sum wraps an unsigned 64-bit value.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  for (const ErrorCase& c : cases) {
    const Result<Duration> got = ParseDuration(c.text);
    // The count in the message is read only when the assertion fails, which is when a value
    // exists.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
    // Compares the whole text, because the wording and the quoted input are part of what callers
    // see.
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

TEST(DurationRoundTripTest, FormatOfParseGivesCanonicalText) {
  // Different spellings must end in one form: "61m" carries into "1h1m0s", "-0.5s" shrinks to
  // "-500ms", and the Greek mu comes back as the micro sign. The rows "2h45m0.5s" and "1h0m0s" are
  // already canonical and must stay as they are.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0", "0s"},
      {"90s", "1m30s"},
      {"1.5h", "1h30m0s"},
      {"1000ms", "1s"},
      {"1500us", "1.5ms"},
      {"0.000001s", "1\u00b5s"},
      {"12\u03bcs", "12\u00b5s"},
      {"-0.5s", "-500ms"},
      {"61m", "1h1m0s"},
      {"2h45m0.5s", "2h45m0.5s"},
      {"+10s", "10s"},
      {"1h0m0s", "1h0m0s"},
  };
  for (const auto& c : cases) {
    const Result<Duration> d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(FormatDuration(*d), c.out) << c.in;
  }
}

TEST(DurationRoundTripTest, ParseOfFormatGivesSameDuration) {
  // The fixed values sit on both sides of each change of unit, such as 59999999999 and 60000000000
  // for "59.999999999s" and "1m0s", and at the ends of the int64 range.
  std::vector<int64_t> values = {0,
                                 1,
                                 -1,
                                 999,
                                 1000,
                                 999999,
                                 1000000,
                                 999999999,
                                 1000000000,
                                 59999999999,
                                 60000000000,
                                 3599999999999,
                                 3600000000000,
                                 std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::min() + 1};
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 5000; ++i) {
    const int64_t v = static_cast<int64_t>(rng());
    // Spread over every magnitude so that each unit and fraction length is exercised.
    const int shift = static_cast<int>(rng() % 64);
    // A signed right shift keeps the sign, so negative values are spread as well. A shift of 0
    // leaves the full range, one of 63 leaves just 0 or -1.
    values.push_back(v >> shift);
  }
  for (const int64_t v : values) {
    const std::string text = FormatDuration(Duration(v));
    const Result<Duration> back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Equality must be exact even for long fractions: the text carries up to nine decimals of a
    // second, and the parser's floating-point step must not lose the last nanosecond.
    EXPECT_EQ(back->count(), v) << text;
  }
}

}  // namespace
}  // namespace movra
