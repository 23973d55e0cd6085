/*
 * Checks the pattern language from raw text to matching names, with no state shared between the
 * tests. One table feeds text to NormalizePattern and compares the normal form or the exact error
 * text, so a changed wording or order of checks fails here. A second table compiles patterns and
 * tries names against the resulting expression. The last test ties both steps together by reading
 * the expression's own text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "router/router.h"

namespace movra::router {
namespace {

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Where several checks would fail, the expected text shows which comes first: empty, over 320
// bytes, each label from left to right, and the 253-character total only after every label has
// passed.
TEST(NormalizePatternTest, NormalFormOrFirstFailingCheck) {
  struct Case {
    std::string text;
    std::string want;  // the pattern, or the error text
    bool ok;
  };
  const std::string label63 = Repeat('a', 63);
  // Four labels of 63, 63, 63 and 61 bytes: 253 characters.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + Repeat('d', 61);
  // The case with the ideographic full stop shows why characters are checked after the conversion:
  // labels are split at ASCII dots only, so "ö", that stop and "x" are converted as one label,
  // come back as "xn--nda.x", and the inner "." is refused. With 56 times "a" and one "ö" the
  // ASCII form would take 4 + 56 + 1 + 3 = 64 bytes, one more than a label may have.
  const std::vector<Case> cases = {
      {"Example.COM.", "example.com", true},
      {" \t*.Example.com. \n", "*.example.com", true},
      {"  . ", "desen boş olamaz", false},
      {"", "desen boş olamaz", false},
      {"a..b", "desende boş etiket var", false},
      {".example.com", "desende boş etiket var", false},
      {"example.com..", "desende boş etiket var", false},
      // Disallowed ASCII is refused, never deleted (libidn2 would delete it).
      {"_dmarc.Example.com", "_dmarc.example.com", true},
      {"a b.com", "desen geçersiz karakter içeriyor: \"a b\"", false},
      {"a/b.com", "desen geçersiz karakter içeriyor: \"a/b\"", false},
      {"a=b.*", "desen geçersiz karakter içeriyor: \"a=b\"", false},
      {"*ads*.Tracker-1.net", "*ads*.tracker-1.net", true},
      // IDN labels become their ASCII form; the others are left alone.
      {"ÖRNEK.com.TR", "xn--rnek-4qa.com.tr", true},
      {"*.bücher.de", "*.xn--bcher-kva.de", true},
      {"straße.de", "xn--strae-oqa.de", true},
      {"xn--nda.com", "xn--nda.com", true},
      {"İstanbul.com", "istanbul.com", true},
      {"ö_x.com", "IDN etiketi geçersiz \"ö_x\": string contains a disallowed character", false},
      {"ö\xef\xbc\xbfx.com",  // a full-width low line, mapped to "_"
       "IDN etiketi geçersiz \"ö＿x\": string contains a disallowed character", false},
      {"-ö.com", "IDN etiketi geçersiz \"-ö\": string start/ends with forbidden hyphen", false},
      {"a\xff.com", "IDN etiketi geçersiz \"a\\xff\": string encoding error", false},
      {"*ö.com", "joker karakter içeren etiketler ASCII olmalıdır: \"*ö\"", false},
      {"ö\xe3\x80\x82x.com", "desen geçersiz karakter içeriyor: \"xn--nda.x\"", false},
      // Label lengths, counted after the conversion.
      {label63 + ".com", label63 + ".com", true},
      {label63 + "a.com", "etiket uzunluğu geçersiz: \"" + label63 + "a\"", false},
      {Repeat('a', 56) + "ö.com", "etiket uzunluğu geçersiz: \"" + Repeat('a', 56) + "ö\"", false},
      // Pattern lengths.
      {name253, name253, true},
      {name253 + ".", name253, true},
      {name253 + "d", "desen 253 karakterden uzun olamaz", false},
      {label63 + "." + label63 + "." + label63 + "." + label63 + "." + Repeat('e', 60),
       "desen 253 karakterden uzun olamaz", false},  // 316 bytes
      // Up to 320 bytes reach the label checks.
      {Repeat('a', 320), "etiket uzunluğu geçersiz: \"" + Repeat('a', 320) + "\"", false},
      {Repeat('a', 320) + ".", "etiket uzunluğu geçersiz: \"" + Repeat('a', 320) + "\"", false},
      {Repeat('a', 321), "desen çok uzun", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::string> got = NormalizePattern(c.text);
    // The ASSERT leaves the whole test on a wrong outcome, so neither the value nor the error is
    // read from a result that lacks it; a mere text mismatch lets the later cases run.
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// Names reach the expression as written, without trimming or lower-casing, which is why
// "EXAMPLE.com" does not match "example.com".
TEST(CompilePatternTest, MatchesWholeNames) {
  struct Case {
    std::string pattern;
    std::vector<std::string> match;
    std::vector<std::string> no_match;
  };
  // A leading "*." becomes an optional prefix that needs at least one byte before its dot:
  // "a..example.com" matches with "a." in front of that dot, while ".example.com" has nothing to
  // put there. "*example.com" has no such prefix, so "badexample.com" matches it.
  const std::vector<Case> cases = {
      {"*.example.com",
       {"example.com", "a.example.com", "a.b.example.com", "a..example.com"},
       {"badexample.com", ".example.com", "example.com.evil", "example.co"}},
      {"*example.com", {"badexample.com", "a.example.com", "example.com"}, {"example.org"}},
      {"example.com", {"example.com"}, {"examplexcom", "a.example.com", "EXAMPLE.com"}},
      {"*", {"a", "a.b.c", "\xff\xfe", "xn--nda.com", "ö.com"}, {"a\nb"}},
      {"*.*", {"a", "a.b"}, {"a\nb"}},
      {"ads.*", {"ads.x", "ads.x.y", "ads."}, {"ads", "xads.y"}},
      {"a*b.com", {"ab.com", "a.x.b.com"}, {"a.com", "ab.comx"}},
      {"*.a*b.com", {"ab.com", "x.a.b.com", "x.axxb.com"}, {"xab.com.x"}},
      {"*.ads-*", {"ads-1", "x.ads-tracker.net"}, {"xads-1", "x\n.ads-1"}},
      // A pattern written with "ö" matches the ASCII form of the name only.
      {"ö.com", {"xn--nda.com"}, {"ö.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Result<CompiledPattern> compiled = CompilePattern(c.pattern);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
    // FullMatch demands the whole name whatever anchors the expression has; the anchors themselves
    // are checked through its text in NormalisesFirst.
    for (const std::string& name : c.match) {
      EXPECT_TRUE(RE2::FullMatch(name, *compiled->regex)) << name;
    }
    for (const std::string& name : c.no_match) {
      EXPECT_FALSE(RE2::FullMatch(name, *compiled->regex)) << name;
    }
  }
}

TEST(CompilePatternTest, NormalisesFirst) {
  const Result<CompiledPattern> compiled = CompilePattern(" *.Bücher.DE. ");
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->pattern, "*.xn--bcher-kva.de");
  // QuoteMeta escapes "-" as well as ".", so the expected text has a backslash before both.
  EXPECT_EQ(compiled->regex->pattern(), R"(^(?:.+\.)?xn\-\-bcher\-kva\.de$)");

  // An error of NormalizePattern comes back unchanged, before any expression is built.
  const Result<CompiledPattern> bad = CompilePattern("a..b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "desende boş etiket var");
}

}  // namespace
}  // namespace movra::router
