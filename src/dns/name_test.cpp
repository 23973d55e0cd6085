/*
 * Tests the name parser and NameView together: text goes through ParseName, and the resulting
 * bytes are wrapped in a NameView to be printed, compared or counted. CheckWireName is not
 * exercised here.
 */
#include "dns/name.h"

#include <gtest/gtest.h>

#include <string>

namespace movra::dns {
namespace {

TEST(NameTest, PresentationRoundTrips) {
  struct Case {
    std::string in, wire, out;
  };
  // Wire strings carry an explicit size because they contain zero bytes. Their length bytes are
  // octal escapes, since a hex escape would also swallow a following letter such as the "e" of
  // "example"; "\12" is 10, the length of back\slash.
  const Case cases[] = {
      {".", std::string("\0", 1), "."},
      {"example.com", std::string("\7example\3com\0", 13), "example.com."},
      {"Example.COM.", std::string("\7Example\3COM\0", 13), "Example.COM."},
      {"a\\.b.example.", std::string("\3a.b\7example\0", 13), "a\\.b.example."},
      {"\\000.x", std::string("\1\0\1x\0", 5), "\\000.x."},
      {"sp\\032ace.", std::string("\6sp ace\0", 8), "sp\\032ace."},
      {"back\\\\slash.", std::string("\12back\\slash\0", 12), "back\\\\slash."},
  };
  for (const auto& c : cases) {
    auto wire = ParseName(c.in);
    ASSERT_TRUE(wire.has_value()) << c.in;
    EXPECT_EQ(*wire, c.wire) << c.in;
    EXPECT_EQ(NameView::FromWireUnchecked(*wire).ToString(), c.out) << c.in;
  }
}

TEST(NameTest, RefusesMalformedNames) {
  const std::string label63(63, 'a');
  // Three labels of 1 + 63 bytes, one of 1 + 61 and the root byte make 192 + 62 + 1 = 255, exactly
  // the limit.
  const std::string max_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_TRUE(ParseName(max_name).has_value());
  EXPECT_EQ(ParseName(max_name)->size(), 255u);
  struct Case {
    std::string in;
    const Error* err;
  };
  // In the last case the final label grows to 62 bytes, still a legal label, so only the total of
  // 256 can fail.
  const Case cases[] = {
      {"", &ErrBadName()},
      {"a..b", &ErrBadName()},
      {".a", &ErrBadName()},
      {"a\\", &ErrBadName()},
      {"a\\25", &ErrBadName()},
      {"a\\256", &ErrBadName()},
      {std::string(64, 'a'), &ErrLabelTooLong()},
      {max_name + "b", &ErrNameTooLong()},
  };
  for (const auto& c : cases) {
    auto r = ParseName(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_TRUE(r.error().Is(*c.err)) << c.in << ": " << r.error().Text();
  }
}

TEST(NameTest, ComparesIgnoringAsciiCase) {
  const std::string a = *ParseName("WWW.Example.com"), b = *ParseName("www.example.COM");
  const std::string other = *ParseName("www.example.org");
  const std::string zone = *ParseName("EXAMPLE.com"), ample = *ParseName("ample.com");
  // The view borrows the string's bytes, so pass it the named strings above, not a temporary that
  // a later use would outlive.
  const auto v = [](const std::string& s) { return NameView::FromWireUnchecked(s); };
  EXPECT_EQ(v(a), v(b));
  EXPECT_NE(v(a), v(other));
  EXPECT_TRUE(v(a).IsSubdomainOf(v(zone)));
  EXPECT_TRUE(v(zone).IsSubdomainOf(v(zone)));
  EXPECT_TRUE(v(a).IsSubdomainOf(NameView()));
  EXPECT_FALSE(v(a).IsSubdomainOf(v(ample)));
  EXPECT_FALSE(v(zone).IsSubdomainOf(v(a)));
  EXPECT_EQ(v(a).CanonicalWire(), v(b).CanonicalWire());
  EXPECT_EQ(v(a).LabelCount(), 3u);
  EXPECT_EQ(NameView().LabelCount(), 0u);
  // Bytes beyond ASCII are compared exactly.
  const std::string upper = *ParseName("\\196.x"), lower = *ParseName("\\228.x");
  // 196 and 228 differ by 32, the distance between ASCII letter cases, so folding beyond A-Z would
  // make these two equal.
  EXPECT_NE(v(upper), v(lower));
}

}  // namespace
}  // namespace movra::dns
