/*
 * Checks the UTF-8 and Unicode helpers mostly through tables, in which each row pairs an input
 * with its exact expected result. The decoding and encoding tests come first, because the
 * string-level tests for counting, case mapping, trimming and folding rest on the same rules for
 * invalid bytes. Rows cluster at the edges where a range, an encoded length or a table entry
 * begins or ends. The tests share no state, so they can run in any order.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace movra::unicode {
namespace {

// Encodes one rune into a fresh string, so that a test can compare the whole encoding with a
// literal.
std::string Utf8(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

TEST(DecodeRuneTest, FollowsGoUtf8Rules) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  };
  // The valid rows sit on both sides of each change in length (0x7F and 0x80, 0x7FF and 0x800,
  // 0xFFFF and 0x10000) and of the surrogate gap (0xD7FF and 0xE000). The NUL row gives its
  // length, since a view built from a plain literal would stop at the NUL and be empty, which
  // DecodeRune does not accept.
  const std::vector<Case> cases = {
      {"a", 'a', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"ö", 0xF6, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Invalid: each yields U+FFFD and consumes one byte.
      {"\x80", kReplacement, 1},              // lone continuation
      {"\xc0\xaf", kReplacement, 1},          // overlong '/'
      {"\xc1\xbf", kReplacement, 1},          // overlong
      {"\xe0\x80\xaf", kReplacement, 1},      // overlong
      {"\xf0\x80\x80\xaf", kReplacement, 1},  // overlong
      {"\xed\xa0\x80", kReplacement, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", kReplacement, 1},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", kReplacement, 1},  // U+110000
      {"\xf5\x80\x80\x80", kReplacement, 1},
      {"\xff", kReplacement, 1},
      {"\xe2\x82", kReplacement, 1},      // truncated
      {"\xe2\x28\xa1", kReplacement, 1},  // bad second byte
      {"\xe2\x82\x28", kReplacement, 1},  // bad third byte
      {"\xf0\x9f\x98", kReplacement, 1},  // truncated 4-byte
      {"\xf0\x9f\x98\x28", kReplacement, 1},
  };
  for (const Case& c : cases) {
    // No row expects 99, so a decoder that leaves size unset fails.
    size_t size = 99;
    EXPECT_EQ(DecodeRune(c.in, 0, &size), c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(size, c.size) << testing::PrintToString(std::string(c.in));
  }
  size_t size = 0;
  // The size is counted from pos: "ö" fills bytes 1 and 2, so it is 2 and not the end offset 3.
  EXPECT_EQ(DecodeRune("xö", 1, &size), 0xF6u);
  EXPECT_EQ(size, 2u);
}

TEST(AppendRuneTest, RoundTripsEveryScalarValue) {
  std::string buf;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    // Surrogates cannot round-trip, because AppendRune writes U+FFFD for them; the next test
    // covers that.
    if (r >= 0xD800 && r <= 0xDFFF) {
      continue;
    }
    // AppendRune adds to what is there, so without this the decode at 0 would read the first rune
    // again.
    buf.clear();
    AppendRune(buf, r);
    size_t size = 0;
    // ASSERT stops at the first mismatch, where EXPECT could report over a million.
    ASSERT_EQ(DecodeRune(buf, 0, &size), r);
    // Equal sizes show that the encoding holds this one rune and no bytes after it.
    ASSERT_EQ(size, buf.size());
  }
}

TEST(AppendRuneTest, InvalidRunesBecomeReplacement) {
  EXPECT_EQ(Utf8(0xD800), "\uFFFD");
  EXPECT_EQ(Utf8(0xDFFF), "\uFFFD");
  EXPECT_EQ(Utf8(0x110000), "\uFFFD");
  EXPECT_EQ(Utf8(0xFFFFFFFF), "\uFFFD");
}

TEST(Utf8Test, ValidityAndCounting) {
  struct Case {
    std::string_view in;
    bool valid;
    size_t runes;
  };
  // Validity and count are separate columns because counting also has to work on invalid input:
  // "ö\xc3" is one rune plus one stray byte, so 2.
  const std::vector<Case> cases = {
      {"", true, 0},
      {"abc", true, 3},
      {"öğü", true, 3},
      {"日本語", true, 3},
      {"\U0001F600", true, 1},
      {"\xff\xfe", false, 2},
      {"a\xe2\x82", false, 3},  // each byte of a truncated rune counts
      {"\xed\xa0\x80", false, 3},
      {"ö\xc3", false, 2},
      {"\xc0\xaf", false, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.valid) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(RuneCount(c.in), c.runes) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Utf8Test, FirstRunes) {
  EXPECT_EQ(FirstRunes("öğü", 2), "öğ");
  EXPECT_EQ(FirstRunes("öğü", 0), "");
  EXPECT_EQ(FirstRunes("ab", 5), "ab");
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
  EXPECT_EQ(FirstRunes("a\xff"
                       "b",
                       2),
            "a\xff");
  // The first code point is a whole three-byte rune and the second a single byte of a truncated
  // one, so the cut falls after four bytes.
  EXPECT_EQ(FirstRunes("\xe2\x82\xac\xe2\x82", 2), "\xe2\x82\xac\xe2");
}

TEST(CaseTest, RuneMappingsMatchGo) {
  struct Case {
    char32_t r;
    char32_t lower;
    char32_t upper;
  };
  // Both directions are listed because they need not be inverses: U+0130 lowers to 'i', but 'i'
  // uppers to 'I'. A titlecase rune such as U+01C5 changes in both directions, and a value past
  // U+10FFFF comes back as it is.
  const std::vector<Case> cases = {
      {'A', 'a', 'A'},
      {'z', 'z', 'Z'},
      {'5', '5', '5'},
      {'I', 'i', 'I'},
      {0x130, 'i', 0x130},    // İ lowers to plain i (simple mapping)
      {0x131, 0x131, 'I'},    // ı
      {0x15E, 0x15F, 0x15E},  // Ş
      {0x15F, 0x15F, 0x15E},  // ş
      {0x11E, 0x11F, 0x11E},  // Ğ
      {0xD6, 0xF6, 0xD6},     // Ö
      {0x100, 0x101, 0x100},  // Ā: alternating pairs
      {0x101, 0x101, 0x100},
      {0x178, 0xFF, 0x178},  // Ÿ
      {0xFF, 0xFF, 0x178},
      {0xDF, 0xDF, 0xDF},        // ß has no simple uppercase
      {0x1E9E, 0xDF, 0x1E9E},    // ẞ
      {0x1C5, 0x1C6, 0x1C4},     // ǅ titlecase
      {0x3A3, 0x3C3, 0x3A3},     // Σ
      {0x3C2, 0x3C2, 0x3A3},     // ς
      {0x212A, 'k', 0x212A},     // Kelvin sign
      {0x17F, 0x17F, 'S'},       // long s
      {0xB5, 0xB5, 0x39C},       // micro sign
      {0x1FB3, 0x1FB3, 0x1FBC},  // ᾳ: simple mapping to the titlecase form
      {0x1F88, 0x1F80, 0x1F88},
      {0x13A0, 0xAB70, 0x13A0},  // Cherokee
      {0xAB70, 0xAB70, 0x13A0},
      {0x10400, 0x10428, 0x10400},  // Deseret
      {0x1E921, 0x1E943, 0x1E921},  // Adlam
      {0x4E16, 0x4E16, 0x4E16},
      {0x10FFFF, 0x10FFFF, 0x10FFFF},
      {0x110000, 0x110000, 0x110000},
  };
  for (const Case& c : cases) {
    // The cast makes the rune print as a hex number; C++20 deletes the operator that would write a
    // char32_t to a narrow stream.
    EXPECT_EQ(ToLower(c.r), c.lower) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(ToUpper(c.r), c.upper) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(CaseTest, StringMappings) {
  EXPECT_EQ(ToLower("HELLO, World 42"), "hello, world 42");
  EXPECT_EQ(ToUpper("hello, World 42"), "HELLO, WORLD 42");
  EXPECT_EQ(ToLower("ÖĞÜŞÇİI"), "öğüşçii");
  EXPECT_EQ(ToUpper("öğüşçıi"), "ÖĞÜŞÇII");
  // One rune maps to one rune, so ß cannot grow into "SS" and stays.
  EXPECT_EQ(ToUpper("straße"), "STRAßE");
  // The last Σ becomes σ and not the word-final ς, since each rune is mapped without regard to its
  // neighbours.
  EXPECT_EQ(ToLower("ΣΊΣΥΦΟΣ"), "σίσυφοσ");
  EXPECT_EQ(ToLower(""), "");
  // Invalid bytes pass through unchanged.
  EXPECT_EQ(ToLower("A\xff"
                    "B\xe2\x82"),
            "a\xff"
            "b\xe2\x82");
  EXPECT_EQ(ToUpper("\xc0\xaf"
                    "é"),
            "\xc0\xaf"
            "É");
}

TEST(ClassTest, IsPrint) {
  for (char32_t r : {U' ', U'a', U'~', U'ö', U'ı', U'ş', U'—', U'…', U'€', U'\u0300', U'\uFFFD',
                     U'\U0001F600', U'日'}) {
    EXPECT_TRUE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // U+00A0 and U+3000 fail because U+0020 is the one space that counts as printable. U+0378 is
  // unassigned and U+E000 is private use.
  for (char32_t r : {U'\0', U'\t', U'\n', char32_t{0x7F}, char32_t{0x85}, U'\u00A0', U'\u00AD',
                     U'\u200B', U'\u2028', U'\u3000', U'\uFEFF', U'\uE000', char32_t{0x378},
                     char32_t{0xD800}, U'\U000E0001', U'\U0010FFFF', char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(ClassTest, IsSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // These look like separators or blanks, yet none has the Unicode White_Space property.
  for (char32_t r : {U'a', U'\0', char32_t{0x1C}, U'\u200B', U'\u180E', U'\uFEFF', U'\u00AD'}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(ClassTest, TrimSpace) {
  // Trimming works from both ends and stops at the first rune that is not white space, so the
  // blank inside "a b" stays and an invalid byte ends the trim.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t a b \r\n", "a b"},
      {"\u00a0\u3000x\u2003", "x"},
      {"a\u2028", "a"},
      {"\u0085x\u0085", "x"},
      {"x\xa0", "x\xa0"},         // a stray byte is not U+00A0
      {" \xe2\x80", "\xe2\x80"},  // nor is a truncated U+2000
      {"\xff \u3000", "\xff"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << testing::PrintToString(std::string(in));
  }
}

TEST(EqualFoldTest, SimpleFoldingLikeGo) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // '@' and '`' differ by 0x20, just as 'A' and 'a' do, so a fold that merely flips that bit fails
  // here. Some groups have more than two members, such as K, k and the Kelvin sign, and any pair
  // from one must match.
  const std::vector<Case> cases = {
      {"", "", true},
      {"Go", "GO", true},
      {"abc", "abd", false},
      {"ab", "a", false},
      {"a", "ab", false},
      {"@", "`", false},  // ASCII neighbours of the letters
      {"[", "{", false},
      {"ÖĞÜŞÇ", "öğüşç", true},
      {"Straße", "STRASSE", false},
      {"ß", "ẞ", true},
      {"K", "\u212A", true},  // Kelvin sign
      {"k", "\u212A", true},
      {"\u212B", "å", true},  // Angstrom sign
      {"ſ", "s", true},
      {"ſ", "S", true},
      {"µ", "μ", true},
      {"µ", "Μ", true},
      {"Σ", "ς", true},
      {"σ", "ς", true},
      {"ϑ", "Θ", true},
      {"ϴ", "θ", true},
      {"ǅ", "Ǆ", true},
      {"ǆ", "ǅ", true},
      {"ᾳ", "ᾼ", true},
      {"Ꭰ", "ꭰ", true},
      {"i", "I", true},
      {"ı", "I", false},
      {"ı", "i", false},
      {"İ", "i", false},
      {"İ", "I", false},
      {"ö", "o", false},
      {"日本", "日本", true},
      // Invalid bytes match only themselves.
      {"a\xff", "A\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\uFFFD", false},
      {"\xe2\x82", "\xe2\x82", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << testing::PrintToString(std::string(c.a)) << " vs "
                                            << testing::PrintToString(std::string(c.b));
    // Equality has to hold both ways; a fold that steps through a group in one direction could
    // pass one order and fail the other.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << "reversed";
  }
}

}  // namespace
}  // namespace movra::unicode
