/*
 * Checks Sprintf, Errorf and Quote against literal expected text. The table tests build Case rows
 * through C, which formats at once and keeps owned strings, and pass them to ExpectAll, which
 * compares got with want. The Errorf tests also follow the links between errors with Is, Cause and
 * Causes, since equal text does not prove that an error was wrapped. Quote is called directly on a
 * table of views. The tests share no state, so their order does not matter.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace movra {
namespace {

// One formatted result next to Go's output for the same call.
struct Case {
  // Kept for the failure message; the comparison uses only got and want.
  std::string format;
  std::string got;
  std::string want;
};

// Sprintf runs here, while the arguments are alive. A FormatArg holds a view of a string and a
// pointer to an Error, so storing arguments for later formatting could leave them dangling,
// whereas the three strings in Case are copies.
template <typename... Args>
Case C(std::string_view want, std::string_view format, const Args&... args) {
  return {std::string(format), Sprintf(format, args...), std::string(want)};
}

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports each bad row. All rows fail
// at this same source line, and the streamed format tells them apart.
void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << "format: " << c.format;
  }
}

// Precision cuts first and width pads the result: "%20.5s" keeps the 5 runes of "qwert" and adds
// 15 spaces. For %x the precision counts input bytes, so "%.5x" gives 10 digits. Zero padding goes
// before the 0x prefix of a string: "0xab" is 4 wide, and "%#08x" puts four zeros in front of it.
// A "-" flag cancels "0" in either order.
TEST(SprintfTest, Strings) {
  ExpectAll({
      C("hello", "%s", "hello"),
      C("hello world", "%s %v", "hello", std::string("world")),
      C("  abc", "%5s", "abc"),
      C("abc  |", "%-5s|", "abc"),
      C("00abc", "%05s", "abc"),
      C("abc  ", "%0-5s", "abc"),
      C("abcdefgh", "%5s", "abcdefgh"),
      C("abcde", "%.5s", "abcdefghij"),
      C("日本語日本", "%.5s", "日本語日本語"),
      C("               qwert", "%20.5s", "qwertyuiop"),
      // Width counts runes, not bytes.
      C("  öğü|", "%5s|", "öğü"),
      C("日本   |", "%-5s|", "日本"),
      C(" ☺", "%2s", "\u263a"),
      C("616263", "%x", "abc"),
      C("FFF00FFF", "%X", "\xff\xf0\x0f\xff"),
      C("78 79 7a", "% x", "xyz"),
      C("0x78797a", "%#x", "xyz"),
      C("0X78 0X79 0X7A", "%# X", "xyz"),
      C("6162636465", "%.5x", "abcdefghijklmnopqrstuvwxyz"),
      C("00000xab", "%#08x", "\xab"),
      C("  ", "%2x", ""),
      C("", "%s", ""),
  });
}

TEST(SprintfTest, QuotedStrings) {
  // The literal contains a NUL byte, so the first row passes a view with an explicit length; as a
  // const char* the text would end at that byte. sizeof also counts the terminator, hence the
  // minus one.
  constexpr char kMixed[] = "a\"b\\c\n\tö\0\xff\u00a0";
  // "+" escapes all non-ASCII runes. "#" asks for backquotes, but text with a newline, a backquote
  // or an invalid byte falls back to double quotes. Precision cuts before quoting, and width
  // counts the quotes: "%10q" of one rune is 3 wide and gets 7 spaces.
  ExpectAll({
      C(R"("a\"b\\c\n\tö\x00\xff\u00a0")", "%q", std::string_view(kMixed, sizeof(kMixed) - 1)),
      C(R"("")", "%q", ""),
      C(R"("\a\b\f\n\r\t\v\"\\")", "%q", "\a\b\f\n\r\t\v\"\\"),
      C(R"("日本語")", "%q", "日本語"),
      C(R"("\u65e5\u672c\u8a9e")", "%+q", "日本語"),
      C("`日本語`", "%#q", "日本語"),
      C(R"("\n")", "%#q", "\n"),
      C("\"`\"", "%#q", "`"),
      C(R"("abc\xffdef")", "%#q",
        "abc\xff"
        "def"),
      C(R"(       "⌘")", "%10q", "⌘"),
      C(R"(  "\u2318")", "%+10q", "⌘"),
      C(R"(0000000"⌘")", "%010q", "⌘"),
      C(R"("日")", "%.1q", "日本語"),
      C(R"("\U0010ffff")", "%q", "\U0010ffff"),
  });
}

TEST(SprintfTest, Integers) {
  // Precision sets the least number of digits and turns zero padding off, so "%010.3d" of 1 is
  // "001" behind 7 spaces. With zero padding the sign counts towards the width, but a 0x prefix
  // does not: "%#08x" of 255 has 8 digits and is 10 characters long. Zero with precision 0 prints
  // no digits. Negative numbers in other bases print as a sign and magnitude, so -6 in binary is
  // -110.
  ExpectAll({
      C("12345", "%d", 12345),
      C("-12345", "%v", -12345),
      C("     12345", "%10d", 12345),
      C("    +12345", "%+10d", 12345),
      C("-000012345", "%010d", -12345),
      C("12345     |", "%-10d|", 12345),
      C("12345     ", "%-010d", 12345),
      C("       001", "%010.3d", 1),
      C("-00001234           ", "%-20.8d", -1234),
      C("+0", "%+d", 0),
      C(" 12345", "% d", 12345),
      C("", "%.0d", 0),
      C("      ", "%6.0d", 0),
      C("18446744073709551615", "%d", std::numeric_limits<uint64_t>::max()),
      C("-9223372036854775808", "%d", std::numeric_limits<int64_t>::min()),
      C("255 65535", "%d %d", uint8_t{255}, uint16_t{65535}),
      C("-128", "%d", int8_t{-128}),
      C("ff", "%x", 255),
      C("-ff", "%x", -255),
      C("FF", "%X", 255),
      C("0xff", "%#x", 255),
      C("0X0", "%#X", 0),
      C("0x000000ff", "%#08x", 255),
      C("0x01234abc          ", "%-#20.8x", 0x1234abc),
      C("111 -110 0b111", "%b %b %#b", 7, -6, 7),
      C("1234 01234 0o1234", "%o %#o %O", 01234, 01234, 01234),
      C("00000000000000000111", "%.20b", 7),
      C(std::string(67, '0') + "1", "%068d", 1),
      // Plus has no effect with %v, as in Go.
      C("5", "%+v", 5),
      C("0xffffffffffffffff", "%#v", std::numeric_limits<uint64_t>::max()),
  });
}

TEST(SprintfTest, Characters) {
  // Values that are no valid rune (negative, a surrogate, above 0x10FFFF) print as U+FFFD. The
  // int64_t row needs its range check on the full 64 bits, before any narrowing. %U instead shows
  // the raw value, so -1 gives sixteen F digits. In "%#14.6U" the precision pads the hex digits to
  // 6 and the width covers the quoted rune as well: 12 characters plus 2 spaces.
  ExpectAll({
      C("x", "%c", 'x'),
      C("ä 本", "%c %c", 0xe4, 0x672c),
      C("  ⌘", "%3c", 0x2318),
      C("\uFFFD \uFFFD \uFFFD", "%c %c %c", -1, 0xDC80, 0x110000),
      C("'x'", "%q", 'x'),
      C(R"('\x00')", "%q", 0u),
      C(R"('\'' '"')", "%q %q", '\'', '"'),
      C("'ÿ'", "%q", 0xff),
      C(R"('\u00ff')", "%+q", 0xff),
      C(R"('\n')", "%q", '\n'),
      C(R"('\u0e00')", "%q", 0x0e00),
      C(R"('\U0010ffff')", "%q", 0x10ffff),
      C("'\uFFFD'", "%q", int64_t{0xFFFFFFFFF}),
      C(R"(  '…')", "%5q", 0x2026),
      C("U+0078 U+0078 'x'", "%U %#U", 'x', 'x'),
      C("U+1D6C2 '𝛂'", "%#U", 0x1D6C2),
      C("  U+002318 '⌘'", "%#14.6U", 0x2318),
      C("U+FFFFFFFFFFFFFFFF", "%U", -1),
  });
}

TEST(SprintfTest, Bools) {
  ExpectAll({
      C("true false", "%t %v", true, false),
      C("  true|", "%6t|", true),
      C("false |", "%-6v|", false),
  });
}

// Without a precision, floats use the fewest digits that read back to the same value. Rows sit on
// both sides of the switch to exponent form: 100000 and 0.0001 stay plain, 1e6 and 0.00001 do not.
// The 0.1f row depends on IsFloat32, because FormatArg widens the value to a double, whose own
// shortest text would be 0.10000000149011612.
TEST(SprintfTest, FloatsDefaultFormat) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  ExpectAll({
      C("1e+21", "%v", 1e21),
      C("1.23456789e+08", "%v", 123456789.0),
      C("1.2e-05", "%v", 0.000012),
      C("100000", "%v", 100000.0),
      C("1e+06", "%v", 1e6),
      C("1.5", "%v", 1.5),
      C("0.0001", "%v", 0.0001),
      C("1e-05", "%v", 0.00001),
      C("3", "%v", 3.0),
      C("0 -0", "%v %v", 0.0, -0.0),
      C("0.1", "%v", 0.1),
      C("0.30000000000000004", "%v", 0.1 + 0.2),
      C("0.3333333333333333", "%v", 1.0 / 3),
      C("1.2345678", "%v", 1.2345678),
      C("1.2345678", "%v", 1.2345678f),  // float keeps float digits
      C("0.1", "%v", 0.1f),
      C("1.7976931348623157e+308", "%v", std::numeric_limits<double>::max()),
      C("5e-324", "%v", std::numeric_limits<double>::denorm_min()),
      C("NaN +Inf -Inf", "%v %v %v", nan, inf, -inf),
      C("1.5", "%+v", 1.5),
      C("1e+06", "%#v", 1e6),
      C("1.2345678e+06 1.2345678E+06", "%g %G", 1234.5678e3, 1234.5678e3),
      C("-1e-09", "%g", -1e-9),
      C("1.23456789e+20", "%g", 1.23456789e20),
      C("0.00123456789", "%g", 1.23456789e-3),
  });
}

// 1.005 has no exact binary form and is stored slightly below that value, so two decimals give
// 1.00, while 0.125 is exact and a true tie. Zero padding goes between sign and digits, as in
// "+001.00", and is replaced by spaces for Inf and NaN. When "+" and " " are both given, "+" wins.
TEST(SprintfTest, FloatsWithPrecision) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  ExpectAll({
      C("  3.1", "%5.1f", 3.14159),
      C("1.000000", "%f", 1.0),
      C("1234567.800000", "%f", 1234.5678e3),
      C("-0.000000", "%f", -1e-9),
      // Rounding is exact on the binary value, ties to even.
      C("0 2 2 4", "%.0f %.0f %.0f %.0f", 0.5, 1.5, 2.5, 3.5),
      C("1.00", "%.2f", 1.005),
      C("0.12 0.38", "%.2f %.2f", 0.125, 0.375),
      C("1.234568e+03", "%e", 1234.5678),
      C("1.234568E-05", "%E", 1234.5678e-8),
      C("+0.000e+00", "%+.3e", 0.0),
      C("1.23e+03", "%.3g", 1234.0),
      C("+1 -1  1", "%+.3g %+.3g % .3g", 1.0, -1.0, 1.0),
      C("+001.00 -001.00  001.00", "%+07.2f %+07.2f % 07.2f", 1.0, -1.0, 1.0),
      C("1.00   |-1.00  |", "%-07.2f|%-07.2f|", 1.0, -1.0),
      C("     +1.00", "%+10.2f", 1.0),
      C("        1.234500e+03", "%20e", 1.2345e3),
      C("  12345678901.234568", "%20f", 12345678901.23456789),
      C("1." + std::string(68, '0'), "%.68f", 1.0),
      C("+Inf -Inf  NaN", "%f %.1f % f", inf, -inf, nan),
      C("                +Inf", "%+020e", inf),
      C("NaN                 ", "%-020E", nan),
      C("                +NaN", "% +20E", nan),
      // '#' keeps the point and the zeros %g would drop.
      C("1.00000 123456. 1.234567e+06", "%#g %#g %#g", 1.0, 123456.0, 1234567.0),
      C("1.00000e-323", "%#g", 1e-323),
      C("1. 1.e+00 1.", "%#.0f %#.0e %#.0g", 1.0, 1.0, 1.0),
      C("0.01200 1.230e+05", "%#.4g %#.4g", 0.012, 123000.0),
      C("    1.000", "%#9.4g", 1.0),
  });
}

// FormatArg turns each chrono unit into nanoseconds, so the text depends on the amount and not on
// the type passed: minutes(61) prints as "1h1m0s". Once a larger unit appears, the smaller ones
// follow even when zero, and amounts under a second switch to ms or µs.
TEST(SprintfTest, DurationsPrintLikeGo) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  ExpectAll({
      C("1m30s", "%v", seconds(90)),
      C("1.5s", "%s", milliseconds(1500)),
      C("300ms", "%v", milliseconds(300)),
      C("0s", "%v", nanoseconds(0)),
      C("1h0m0s", "%v", hours(1)),
      C("2µs", "%v", microseconds(2)),
      C("-1.5s", "%v", milliseconds(-1500)),
      C("1h1m0s", "%v", minutes(61)),
      C(R"("10s")", "%q", seconds(10)),
      C("   10s|", "%6v|", seconds(10)),
      // The integer verbs see the nanoseconds, as for Go's time.Duration.
      C("1000000000", "%d", seconds(1)),
      C("%!t(time.Duration=1000000000)", "%t", seconds(1)),
      C("%!(EXTRA time.Duration=2s)", "", seconds(2)),
  });
}

// The string verbs act on the text of the error, so %x prints the bytes of "boom" in hex. In
// Sprintf %w prints the same text as %v, since a plain string has no causes to attach.
TEST(SprintfTest, ErrorsPrintTheirText) {
  const Error err("boom");
  ExpectAll({
      C("failed: boom", "failed: %v", err),
      C("boom", "%s", err),
      C(R"("boom")", "%q", err),
      C("626f6f6d", "%x", err),
      C("boom  |", "%-6v|", err),
      C("x: boom", "x: %w", err),
      C("%!d(error=boom)", "%d", err),
  });
}

TEST(SprintfTest, Pointers) {
  // The static type const void* selects the pointer constructor of FormatArg; a const char* would
  // be formatted as text.
  const void* null = nullptr;
  ExpectAll({
      C("<nil>", "%v", null),
      C("   <nil>", "%8v", null),
      C("0x0", "%p", null),
  });
  // The address differs between runs, so the test checks the prefix and compares with the hex form
  // of the same address.
  int x = 0;
  const std::string text = Sprintf("%v", static_cast<const void*>(&x));
  EXPECT_EQ(text.substr(0, 2), "0x");
  EXPECT_EQ(text, Sprintf("%#x", reinterpret_cast<uintptr_t>(&x)));
}

// A verb that does not fit still uses up its argument, so no EXTRA marker follows it. NOVERB uses
// none, which is why "%010.2" also reports the argument as EXTRA. In "%.-3d" the "-" comes after
// the precision, is read as the verb, and "3d" stays as literal text. "%5%" ignores its width and
// takes no argument.
TEST(SprintfTest, MisuseLeavesGoMarkers) {
  ExpectAll({
      C("%!s(int=5)", "%s", 5),
      C("%!d(string=hello)", "%d", "hello"),
      C("%!d(bool=true)", "%d", true),
      C("%!t(int=5)", "%t", 5),
      C("%!t(float64=1.5)", "%t", 1.5),
      C("%!t(float32=1.5)", "%t", 1.5f),
      C("%!t(uint=7)", "%t", 7u),
      C("%!z(int=5)", "%z", 5),
      C("%!☠(string=hello)", "%☠", "hello"),
      // The value inside the marker keeps the width.
      C("%!t(int=    5)", "%5t", 5),
      C("%!w(int=5)", "%w", 5),
      C("%!d(MISSING)", "%d"),
      C("a %!s(MISSING) %!d(MISSING)", "a %s %d"),
      C("x%!(EXTRA int=1, string=x)", "x", 1, "x"),
      C("1%!(EXTRA bool=true)", "%d", 1, true),
      C("hello %!(NOVERB)", "%s %", "hello"),
      C("hello %!(NOVERB)", "%s %.2", "hello"),
      C("%!(NOVERB)%!(EXTRA string=12345)", "%010.2", "12345"),
      C("%!(NOVERB)%!(EXTRA int=42)", "%2147483648d", 42),
      C("%!.(int=3)", "%.", 3),
      C("%!-(int=42)3d", "%.-3d", 42),
      C("100%", "100%%"),
      C("%", "%5%"),
      C("50% done", "%d%% done", 50),
  });
}

// Builds the chain top, mid, base. Is must search through more than one level, and only from the
// wrapping error towards its causes.
TEST(ErrorfTest, WrappedErrorStaysReachable) {
  const Error base("connection refused");
  const Error mid = Errorf("UDP (%s): %w", "1.1.1.1:53", base);
  const Error top = Errorf("query failed: %w", mid);
  EXPECT_EQ(mid.Text(), "UDP (1.1.1.1:53): connection refused");
  EXPECT_EQ(top.Text(), "query failed: UDP (1.1.1.1:53): connection refused");
  EXPECT_TRUE(top.Is(mid));
  EXPECT_TRUE(top.Is(base));
  EXPECT_FALSE(base.Is(top));
  // ASSERT ends the test here on null, before the next line dereferences the pointer.
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(*top.Cause(), mid);
}

// Both %w arguments become causes of one error, and Is has to search each of them rather than just
// the first.
TEST(ErrorfTest, TwoWrappedErrorsAreBothReachable) {
  const Error first("first");
  const Error second("second");
  const Error other("other");
  const Error err = Errorf("%w; then %w", first, second);
  EXPECT_EQ(err.Text(), "first; then second");
  EXPECT_TRUE(err.Is(first));
  EXPECT_TRUE(err.Is(second));
  EXPECT_FALSE(err.Is(other));
  EXPECT_EQ(err.Causes().size(), 2u);
}

// %v copies the text and leaves no link to base, even though the message reads the same as with
// %w. A %w whose argument is not an Error prints a marker and adds no cause.
TEST(ErrorfTest, OnlyWVerbsWrap) {
  const Error base("boom");
  const Error printed = Errorf("saw %v", base);
  EXPECT_EQ(printed.Text(), "saw boom");
  EXPECT_FALSE(printed.Is(base));
  EXPECT_TRUE(printed.Causes().empty());

  const Error not_error = Errorf("bad %w", 5);
  EXPECT_EQ(not_error.Text(), "bad %!w(int=5)");
  EXPECT_TRUE(not_error.Causes().empty());

  // Each Errorf result is a new identity.
  const Error a = Errorf("same");
  const Error b = Errorf("same");
  EXPECT_FALSE(a.Is(b));
}

TEST(QuoteTest, MatchesStrconvQuote) {
  // The views are built from literals, so they stay valid for the whole test, but each ends at the
  // first NUL; a row with an embedded NUL would need an explicit length. Invalid UTF-8 is escaped
  // byte by byte, while a properly encoded U+FFFD must not be mistaken for a decoding failure.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"ö ı ş — … €", R"("ö ı ş — … €")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xef\xbf\xbd", "\"\uFFFD\""},         // a real U+FFFD is printable
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"tab\there", R"("tab\there")"},
      {"'", R"("'")"},
  };
  for (const auto& [in, want] : cases) {
    // The input is shown as hex because some rows are invisible or not valid UTF-8.
    EXPECT_EQ(Quote(in), want) << "input bytes: " << Sprintf("% x", in);
  }
}

}  // namespace
}  // namespace movra
