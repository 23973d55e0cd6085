/*
 * Checks RFC 3339 formatting and parsing against fixed instants, then against each other. Many
 * rows are built from one base instant plus a small duration or a different spelling of it, so the
 * expected value can be read off the row. Both ends of the nanosecond range and the reserved zero
 * time are tried when formatting and when parsing. A last test sends a list of pseudo-random times
 * through both functions and expects each one back unchanged.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace movra {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// The date is turned into nanoseconds before the time of day is added, so midnight of that date
// must itself fit in WallTime.
WallTime At(std::chrono::year_month_day date, std::chrono::nanoseconds time_of_day) {
  return WallTime(sys_days(date)) + time_of_day;
}

constexpr auto kDate = std::chrono::year(2026) / 12 / 16;
const WallTime kBase = At(kDate, 13h + 5min + 12s);

// The rows before 1970 check that a negative count borrows correctly: one nanosecond before the
// epoch must print as the end of 1969-12-31 and not with a negative fraction. WallTime::min() is
// taken by the zero time, so the lowest ordinary time is one nanosecond above it.
TEST(FormatRFC3339Test, UtcWithFractionWithoutTrailingZeros) {
  const struct {
    WallTime t;
    const char* text;
  } cases[] = {
      {kBase, "2026-12-16T13:05:12Z"},
      {kBase + 500ms, "2026-12-16T13:05:12.5Z"},
      {kBase + 120ms, "2026-12-16T13:05:12.12Z"},
      {kBase + 1ns, "2026-12-16T13:05:12.000000001Z"},
      {kBase + 123456789ns, "2026-12-16T13:05:12.123456789Z"},
      {kBase + 10us, "2026-12-16T13:05:12.00001Z"},
      {WallTime(), "1970-01-01T00:00:00Z"},
      {WallTime() - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {At(std::chrono::year(2024) / 2 / 29, 23h + 59min + 59s), "2024-02-29T23:59:59Z"},
      {At(std::chrono::year(1900) / 3 / 1, 0ns), "1900-03-01T00:00:00Z"},
      {ZeroTime(), "0001-01-01T00:00:00Z"},
      {WallTime::max(), "2262-04-11T23:47:16.854775807Z"},
      {WallTime::min() + 1ns, "1677-09-21T00:12:43.145224193Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.text);
  }
}

TEST(ZeroTimeTest, IsTheUnsetTimeAndEarlierThanAnyOther) {
  EXPECT_TRUE(IsZero(ZeroTime()));
  // A default-constructed WallTime is the 1970 epoch, a real time, and must not pass for the unset
  // one.
  EXPECT_FALSE(IsZero(WallTime()));
  EXPECT_FALSE(IsZero(Now()));
  // 22 September is the first midnight that fits, because the range begins at 00:12:43 on 21
  // September 1677.
  EXPECT_LT(ZeroTime(), At(std::chrono::year(1677) / 9 / 22, 0ns));
  const Result<WallTime> parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(IsZero(*parsed));
  // The same instant written with an offset is the zero time too.
  const Result<WallTime> shifted = ParseRFC3339("0001-01-01T02:30:00+02:30");
  // 02:30:00 less an offset of 9000 seconds is midnight, so the match has to be made after the
  // offset is removed.
  ASSERT_TRUE(shifted.has_value());
  EXPECT_TRUE(IsZero(*shifted));
}

// Offsets are subtracted from the written time: 07:35:12-05:30 means 07:35:12 plus five and a half
// hours, which is 13:05:12 UTC. An offset of -00:00 is taken as UTC like +00:00.
TEST(ParseRFC3339Test, AcceptsOffsetsFractionsAndLowerCase) {
  const struct {
    const char* text;
    WallTime want;
  } cases[] = {
      {"2026-12-16T13:05:12Z", kBase},
      {"2026-12-16t13:05:12z", kBase},
      {"2026-12-16T13:05:12.5Z", kBase + 500ms},
      {"2026-12-16T13:05:12.000000001Z", kBase + 1ns},
      {"2026-12-16T13:05:12.500000000Z", kBase + 500ms},
      // Digits past nanoseconds are dropped, not rounded.
      {"2026-12-16T13:05:12.1234567899Z", kBase + 123456789ns},
      {"2026-12-16T15:05:12+02:00", kBase},
      {"2026-12-16T07:35:12-05:30", kBase},
      {"2026-12-16T13:05:12+00:00", kBase},
      {"2026-12-16T13:05:12-00:00", kBase},
      {"2026-12-16T14:05:12.25+01:00", kBase + 250ms},
      // Offsets move the date across day and year boundaries.
      {"2026-12-31T23:30:00-01:00", At(std::chrono::year(2027) / 1 / 1, 30min)},
      {"2027-01-01T00:30:00+01:00", At(std::chrono::year(2026) / 12 / 31, 23h + 30min)},
      {"2024-02-29T00:00:00Z", At(std::chrono::year(2024) / 2 / 29, 0ns)},
      {"1969-12-31T23:59:59.999999999Z", WallTime() - 1ns},
  };
  for (const auto& c : cases) {
    const Result<WallTime> got = ParseRFC3339(c.text);
    // The error is read only when this fails, that is, when the result really holds one. Stopping
    // here also protects the dereference below.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text << " gave " << FormatRFC3339(*got);
  }
}

// Shape errors name the layout, the text left at the point of failure and the element expected
// there: 2026/12/16 stops after the year, with "/12/16..." left where "-" was due. Range errors
// and extra text leave the layout out. Adjacent raw strings are joined by the compiler into one
// expected message.
TEST(ParseRFC3339Test, RejectsWithGoLikeErrors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"26-12-16T13:05:12Z",
       R"(parsing time "26-12-16T13:05:12Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("26-12-16T13:05:12Z" as "2006")"},
      {"2026/12/16T13:05:12Z",
       R"(parsing time "2026/12/16T13:05:12Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("/12/16T13:05:12Z" as "-")"},
      {"2026-1-16T13:05:12Z",
       R"(parsing time "2026-1-16T13:05:12Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("1-16T13:05:12Z" as "01")"},
      {"2026-12-16 13:05:12Z",
       R"(parsing time "2026-12-16 13:05:12Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"(" 13:05:12Z" as "T")"},
      {"2026-12-16T1:05:12Z",
       R"(parsing time "2026-12-16T1:05:12Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("1:05:12Z" as "15")"},
      {"2026-12-16T13:05",
       R"(parsing time "2026-12-16T13:05" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("" as ":")"},
      {"2026-12-16T13:05:12",
       R"(parsing time "2026-12-16T13:05:12" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("" as "Z07:00")"},
      {"2026-12-16T13:05:12.Z",
       R"(parsing time "2026-12-16T13:05:12.Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"(".Z" as "Z07:00")"},
      {"2026-12-16T13:05:12+0200",
       R"(parsing time "2026-12-16T13:05:12+0200" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("+0200" as "Z07:00")"},
      {"2026-12-16T13:05:12Zjunk",
       R"(parsing time "2026-12-16T13:05:12Zjunk": extra text: "junk")"},
      {"2026-13-16T13:05:12Z", R"(parsing time "2026-13-16T13:05:12Z": month out of range)"},
      {"2026-00-16T13:05:12Z", R"(parsing time "2026-00-16T13:05:12Z": month out of range)"},
      {"2026-02-30T13:05:12Z", R"(parsing time "2026-02-30T13:05:12Z": day out of range)"},
      {"2025-02-29T13:05:12Z", R"(parsing time "2025-02-29T13:05:12Z": day out of range)"},
      {"2026-12-00T13:05:12Z", R"(parsing time "2026-12-00T13:05:12Z": day out of range)"},
      {"2026-12-16T24:00:00Z", R"(parsing time "2026-12-16T24:00:00Z": hour out of range)"},
      {"2026-12-16T13:60:00Z", R"(parsing time "2026-12-16T13:60:00Z": minute out of range)"},
      {"2026-12-16T13:05:60Z", R"(parsing time "2026-12-16T13:05:60Z": second out of range)"},
      {"2026-12-16T13:05:12+24:00",
       R"(parsing time "2026-12-16T13:05:12+24:00": time zone offset hour out of range)"},
      {"2026-12-16T13:05:12+01:60",
       R"(parsing time "2026-12-16T13:05:12+01:60": time zone offset minute out of range)"},
      {"1000-01-01T00:00:00Z", R"(parsing time "1000-01-01T00:00:00Z": time out of range)"},
      // One nanosecond past either end of what WallTime holds (the lowest value is the zero time).
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": time out of range)"},
      {"1677-09-21T00:12:43.145224192Z",
       R"(parsing time "1677-09-21T00:12:43.145224192Z": time out of range)"},
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": time out of range)"},
  };
  for (const auto& c : cases) {
    const Result<WallTime> got = ParseRFC3339(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << FormatRFC3339(*got);
    // The whole text is compared, so a change of wording in the parser has to be made in this
    // table too.
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(RFC3339RoundTripTest, ParseOfFormatGivesSameTime) {
  // The seed is fixed, so the random part is the same on each run and a failure can be repeated.
  // Only the Now() entry differs between runs.
  std::mt19937_64 rng(42);
  std::vector<WallTime> times = {ZeroTime(), WallTime(), WallTime::max(), WallTime::min() + 1ns,
                                 Now()};
  for (int i = 0; i < 2000; ++i) {
    // Whole seconds half the time, so that short fractions and none are exercised too.
    int64_t n = static_cast<int64_t>(rng());
    if (i % 2 == 0) {
      // The remainder has the sign of n, so this moves n towards zero and cannot overflow:
      // -1500000000 becomes -1000000000.
      n -= n % 1'000'000'000;
    }
    // The lowest count is the zero time, which is in the list already.
    if (n != WallTime::min().time_since_epoch().count()) {
      times.push_back(WallTime(std::chrono::nanoseconds(n)));
    }
  }
  for (const WallTime t : times) {
    const std::string text = FormatRFC3339(t);
    const Result<WallTime> back = ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Text();
    // Equality is exact to the nanosecond, so formatting may drop trailing zeros but no digit that
    // counts.
    EXPECT_EQ(*back, t) << text;
  }
}

}  // namespace
}  // namespace movra
