/*
 * Checks, table by table, how server addresses, bootstrap lists and host names are brought to
 * canonical form or refused. Each row pairs an input with one expected string. Show turns a result
 * of any of the tested kinds into such a string, with failures prefixed by "error: ", so successes
 * and exact error messages share a table. Many rows pair two faults or sit on a limit, and so pin
 * the order of the checks as well as their outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net.h"
#include "config/internal.h"
#include "config/validate.h"

namespace movra::config {
namespace {

// Must match the message in the address code word for word; a change there has to be repeated
// here.
constexpr std::string_view kNeedBootstrap =
    "alan adına bağlanmak için en az bir bootstrap IP gerekli (döngüsüz çözümleme)";

// A result's value, or its error text prefixed with "error: ", for compact tables.
template <typename T>
std::string Show(const Result<T>& r) {
  if (!r.has_value()) {
    return "error: " + r.error().Text();
  }
  // The branches must be constexpr, since each compiles for its own type only. A type other than
  // the two named has to be a range of strings.
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, net::HostPort>) {
    // The port is shown as text, so leading zeros such as "0053" remain visible to the comparison.
    return r->host + " | " + r->port;
  } else {
    std::string out;
    for (const std::string& s : *r) {
      // The separator is chosen while out is still empty for the first item, so no space leads. An
      // empty list shows as "".
      out.append(out.empty() ? "" : " ").append(s);
    }
    return out;
  }
}

struct Case {
  std::string in;
  std::string want;
};

TEST(NormalizeBootstrapTest, SplitsCanonicalisesAndDeduplicates) {
  // Nine distinct addresses, one more than the limit. Cutting at the last space leaves the first
  // eight.
  const std::string nine =
      "1.0.0.1 1.0.0.2 1.0.0.3 1.0.0.4 1.0.0.5 1.0.0.6 1.0.0.7 1.0.0.8 1.0.0.9";
  struct ListCase {
    std::vector<std::string> in;
    std::string want;
  };
  const std::vector<ListCase> cases = {
      {{"1.1.1.1,8.8.8.8;1.1.1.1"}, "1.1.1.1 8.8.8.8"},
      {{"1.1.1.1, 8.8.8.8; 1.1.1.1"}, "1.1.1.1 8.8.8.8"},
      {{"[2606:4700::1111]"}, "2606:4700::1111"},
      {{"2001:DB8:0:0:0:0:0:1", "2001:db8::1", "::FFFF:1.2.3.4", "1.2.3.4"}, "2001:db8::1 1.2.3.4"},
      {{"\t9.9.9.9\r\n,,;; ", "", " \u00a0149.112.112.112\u00a0"}, "9.9.9.9 149.112.112.112"},
      {{}, ""},
      {{" ,; "}, ""},
      {{nine.substr(0, nine.rfind(' ')), "1.0.0.1"}, nine.substr(0, nine.rfind(' '))},
      {{nine}, "error: en fazla 8 bootstrap IP girilebilir"},
      {{"1.1.1.1", "dns.google"}, R"(error: bootstrap IP geçersiz: "dns.google")"},
      {{"[fe80::1%eth0]"}, R"(error: bootstrap IP geçersiz: "[fe80::1%eth0]")"},
      {{"01.1.1.1"}, R"(error: bootstrap IP geçersiz: "01.1.1.1")"},
      // Every item is checked before the count.
      {{nine, "x"}, R"(error: bootstrap IP geçersiz: "x")"},
  };
  for (const ListCase& c : cases) {
    // The trace names the input list when a row fails, since the expected text alone may not
    // identify it.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Show(NormalizeBootstrap(c.in)), c.want);
  }
}

TEST(SanitizeEndpointTest, CanonicalHostPort) {
  // Only whether this list is empty matters to the result; its address does not appear in any
  // expected output.
  const std::vector<std::string> boot = {"9.9.9.9"};
  // DoT, default port 853, with one bootstrap address.
  const std::vector<Case> dot = {
      {"tls://DNS.Quad9.NET/", "dns.quad9.net:853"},
      {"  DoT://dns.example:8853// ", "dns.example:8853"},
      {"dns://dns.example", "dns.example:853"},
      {"UDP://[dns.example]:853", "dns.example:853"},
      {"[dns.example]", "dns.example:853"},
      {"dns.example.", "dns.example:853"},
      {"örnek.example", "xn--rnek-4qa.example:853"},
      {"dns.example:0853", "dns.example:853"},
      {"tls://", "error: sunucu adresi boş olamaz"},
      {"///", "error: sunucu adresi boş olamaz"},
      {"dns.example:", R"(error: port geçersiz: "")"},
      {"dns.example:65536", R"(error: port geçersiz: "65536")"},
      {"a:b:c",
       "error: adres host:port biçiminde olmalı: address a:b:c: too many colons in address"},
      {":853", "error: alan adı boş olamaz"},
      {"dns_x.example", R"(error: alan adı etiketi geçersiz karakter içeriyor: "dns_x")"},
      {"-dns.example:853", R"(error: alan adı etiketi tire ile başlayamaz/bitemez: "-dns")"},
      // Only one prefix is removed.
      {"tls://dot://1.1.1.1", R"(error: port geçersiz: "//1.1.1.1")"},
  };
  for (const Case& c : dot) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Show(sanitizeEndpoint(c.in, "853", boot)), c.want);
  }
  // UDP, default port 53, no bootstrap.
  const std::vector<Case> udp = {
      {"9.9.9.9", "9.9.9.9:53"},
      {"2620:fe::fe", "[2620:fe::fe]:53"},
      {"[2620:00fe:0::fe]", "[2620:fe::fe]:53"},
      {"[2620:fe::fe]:5353", "[2620:fe::fe]:5353"},
      {"::ffff:9.9.9.9", "9.9.9.9:53"},
      {"udp://9.9.9.9:053/", "9.9.9.9:53"},
      {"9.9.9.9:0", R"(error: port geçersiz: "0")"},
      {"9.9.9.9:x", R"(error: port geçersiz: "x")"},
      {"TLS://DNS.Example.COM/", std::string("error: ") + std::string(kNeedBootstrap)},
  };
  for (const Case& c : udp) {
    SCOPED_TRACE(c.in);
    // With no bootstrap, IP addresses must still pass. The last row is a valid name and fails for
    // want of a bootstrap address alone.
    EXPECT_EQ(Show(sanitizeEndpoint(c.in, "53", {})), c.want);
  }
}

TEST(SanitizeDoHAddressTest, CanonicalUrl) {
  const std::vector<std::string> boot = {"1.1.1.1"};
  // The scheme and host are lower-cased while path and query keep their case, and "%2F" in a path
  // stays encoded. "örnek" and "%C3%B6rnek" must give the same host. For "[v1.x]" the label check
  // splits at the dot, so the error names "[v1".
  const std::vector<Case> cases = {
      {"https://cloudflare-dns.com/dns-query", "https://cloudflare-dns.com/dns-query"},
      {"HTTPS://DNS.Example:8443/Dns-Query?Ct=1&x", "https://dns.example:8443/Dns-Query?Ct=1&x"},
      {"https://dns.example:0443/q?", "https://dns.example:0443/q?"},
      {"https://dns.example:/dns-query", "https://dns.example/dns-query"},
      {"https://dns.example./dns-query", "https://dns.example/dns-query"},
      {"https://örnek.example/dns-query", "https://xn--rnek-4qa.example/dns-query"},
      {"https://%C3%B6rnek.example/a%2Fb", "https://xn--rnek-4qa.example/a%2Fb"},
      {"https://1.1.1.1/dns-query", "https://1.1.1.1/dns-query"},
      {"https://[2606:4700:4700:0::1111]:443/dns-query",
       "https://[2606:4700:4700::1111]:443/dns-query"},
      {"https://[::ffff:1.1.1.1]/dns-query", "https://1.1.1.1/dns-query"},
      {"https://dns.example", "error: DoH adresinde yol eksik (örn. /dns-query)"},
      {"https://dns.example?x=1", "error: DoH adresinde yol eksik (örn. /dns-query)"},
      {"http://1.1.1.1/dns-query", "error: DoH adresi https:// ile başlamalıdır"},
      {"dns.example/dns-query", "error: DoH adresi https:// ile başlamalıdır"},
      {"//dns.example/dns-query", "error: DoH adresi https:// ile başlamalıdır"},
      {"https:///dns-query", "error: DoH adresinde alan adı eksik"},
      {"https://:443/dns-query", "error: DoH adresinde alan adı eksik"},
      {"https:dns-query", "error: DoH adresinde alan adı eksik"},
      {"https://user:pw@1.1.1.1/dns-query", "error: DoH adresinde kullanıcı bilgisi kullanılamaz"},
      {"https://@1.1.1.1/dns-query", "error: DoH adresinde kullanıcı bilgisi kullanılamaz"},
      {"https://1.1.1.1/dns-query#x", "error: DoH adresinde # bölümü kullanılamaz"},
      {"https://1.1.1.1/dns-query#", "error: DoH adresinde # bölümü kullanılamaz"},
      {"https://1.1.1.1:0/dns-query", R"(error: DoH portu geçersiz: "0")"},
      {"https://1.1.1.1:70000/dns-query", R"(error: DoH portu geçersiz: "70000")"},
      {"https://-dns.example/q",
       R"(error: DoH alan adı: alan adı etiketi tire ile başlayamaz/bitemez: "-dns")"},
      {"https://[v1.x]/q",
       R"(error: DoH alan adı: alan adı etiketi geçersiz karakter içeriyor: "[v1")"},
      {"https://dns.example:abc/q",
       R"(error: DoH adresi ayrıştırılamadı: parse "https://dns.example:abc/q": invalid port ":abc" after host)"},
      // Checks run in order: the scheme before the host, the host before the user.
      {"ftp://u@/x", "error: DoH adresi https:// ile başlamalıdır"},
      {"https://u@/x", "error: DoH adresinde alan adı eksik"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Show(sanitizeDoHAddress(c.in, boot)), c.want);
  }

  // The space is ASCII, so it is passed on unencoded and Boost.URL refuses the text.
  const Result<std::string> unparsable = sanitizeDoHAddress("https://dns example/q", boot);
  // A fatal assertion is needed because error() is read next.
  ASSERT_FALSE(unparsable.has_value());
  // Only the start is compared, because the rest carries Boost.URL's own wording.
  EXPECT_THAT(
      unparsable.error().Text(),
      testing::StartsWith(R"(DoH adresi ayrıştırılamadı: parse "https://dns example/q": )"));

  // A host name needs a bootstrap address; an IP does not.
  EXPECT_EQ(Show(sanitizeDoHAddress("https://dns.example/dns-query", {})),
            std::string("error: ") + std::string(kNeedBootstrap));
  EXPECT_EQ(Show(sanitizeDoHAddress("https://[2606:4700::1111]/dns-query", {})),
            "https://[2606:4700::1111]/dns-query");
}

TEST(NormalizeHostnameTest, LowerCaseAsciiOrTheFirstError) {
  // 63 characters is the longest label allowed; the row that adds one more "a" must fail.
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and 61 more characters make 189 + 3 + 61 = 253, the longest
  // name allowed. One more "b" makes the last label 62, still valid, so that row fails on the
  // total length alone.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // "straße" keeps its ß in encoded form instead of turning into "strasse", which pins the
  // nontransitional conversion. "ö_x" is quoted unconverted, because a label with disallowed ASCII
  // skips libidn2. Names already in "xn--" form are still verified, so bad punycode is refused.
  const std::vector<Case> cases = {
      {"Example.COM.", "example.com"},
      {"  dns.example  ", "dns.example"},
      {"örnek.com.tr", "xn--rnek-4qa.com.tr"},
      {"ÖRNEK.com", "xn--rnek-4qa.com"},
      {"straße.de", "xn--strae-oqa.de"},
      {"örnek\u3002com", "xn--rnek-4qa.com"},
      {"XN--RNEK-4QA.com", "xn--rnek-4qa.com"},
      {"a-b.example", "a-b.example"},
      {"123.example", "123.example"},
      {label63 + ".example", label63 + ".example"},
      {name253, name253},
      {"", "error: alan adı boş olamaz"},
      {"  ", "error: alan adı boş olamaz"},
      {".", "error: alan adı boş olamaz"},
      {"a..b", R"(error: geçersiz alan adı etiketi "")"},
      {".example", R"(error: geçersiz alan adı etiketi "")"},
      {"example..", R"(error: geçersiz alan adı etiketi "")"},
      {label63 + "a.example", "error: geçersiz alan adı etiketi \"" + label63 + "a\""},
      {name253 + "b", "error: alan adı çok uzun"},
      {"-dns.example", R"(error: alan adı etiketi tire ile başlayamaz/bitemez: "-dns")"},
      {"dns-.example", R"(error: alan adı etiketi tire ile başlayamaz/bitemez: "dns-")"},
      {"_dmarc.example", R"(error: alan adı etiketi geçersiz karakter içeriyor: "_dmarc")"},
      {"a b.example", R"(error: alan adı etiketi geçersiz karakter içeriyor: "a b")"},
      {"ö_x.example", R"(error: alan adı etiketi geçersiz karakter içeriyor: "ö_x")"},
      {"a*.example", R"(error: alan adı etiketi geçersiz karakter içeriyor: "a*")"},
      // Labels are checked from the left.
      {"a_b.-c.example", R"(error: alan adı etiketi geçersiz karakter içeriyor: "a_b")"},
      {"-c.a_b.example", R"(error: alan adı etiketi tire ile başlayamaz/bitemez: "-c")"},
      // Refused by the IDNA conversion itself.
      {"ab--cd.example",
       R"(error: geçersiz alan adı "ab--cd.example": string contains forbidden two hyphens pattern)"},
      {"xn--zz.example",
       R"(error: geçersiz alan adı "xn--zz.example": string contains invalid punycode data)"},
      {"a\u200db.example",
       R"(error: geçersiz alan adı "a\u200db.example": string contains a forbidden context-j )"
       "character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Error rows compare the full text, including libidn2's own messages, so a library that words
    // them differently would fail here.
    EXPECT_EQ(Show(normalizeHostname(c.in)), c.want);
  }
}

TEST(SplitHostPortDefaultTest, HostAndPortAsWritten) {
  const std::vector<Case> cases = {
      {"1.1.1.1", "1.1.1.1 | 853"},
      {" [::1] ", "::1 | 853"},
      {"::FFFF:1.2.3.4", "1.2.3.4 | 853"},
      {"dns.example", "dns.example | 853"},
      {"[dns.example]", "dns.example | 853"},
      {"dns.example:8853", "dns.example | 8853"},
      {"[2001:db8::1]:0053", "2001:db8::1 | 0053"},
      {"[2001:DB8::1]:53", "2001:DB8::1 | 53"},
      {"dns.example:", "dns.example | 853"},
      {"dns.example:99999", "dns.example | 99999"},
      {"", "error: boş adres"},
      {" \t", "error: boş adres"},
      {"dns.example:abc", R"(error: geçersiz port "abc")"},
      {"a:b:c", "error: address a:b:c: too many colons in address"},
      {"[::1", "::1 | 853"},
      {"x]:53", "error: address x]:53: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The default "853" appears in rows with no port or an empty one; a written port is kept even
    // when it is out of range.
    EXPECT_EQ(Show(SplitHostPortDefault(c.in, "853")), c.want);
  }
}

}  // namespace
}  // namespace movra::config
