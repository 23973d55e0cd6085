/*
 * Table-driven tests for reading and printing IP addresses and for taking host:port text apart and
 * putting it together. Address rows go through ParseIP and ToString and back through ParseIP, so
 * both the canonical text and its stability are pinned. An IPv4 address and its IPv4-mapped IPv6
 * form must behave as one value throughout. The host and port rows fix the exact results and error
 * texts, and the join rows also check that splitting undoes joining.
 */
#include "base/net.h"

#include <gtest/gtest.h>

#include <string>

namespace movra::net {
namespace {

TEST(ParseIPTest, FormatsCanonically) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"127.0.1.2", "127.0.1.2"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:127.1.2.3", "127.1.2.3"},
      {"::ffff:7f01:0203", "127.1.2.3"},
      {"0:0:0:0:0000:ffff:127.1.2.3", "127.1.2.3"},
      {"0:0:0:0::ffff:127.1.2.3", "127.1.2.3"},
      {"::FFFF:1.2.3.4", "1.2.3.4"},
      {"2001:4860:0:2001::68", "2001:4860:0:2001::68"},
      {"2001:4860:0000:2001:0000:0000:0000:0068", "2001:4860:0:2001::68"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8::123:12:1", "2001:db8::123:12:1"},
      // A single zero group stays; the longest run wins; the first of equal runs wins.
      {"2001:db8:0:1:0:1:0:1", "2001:db8:0:1:0:1:0:1"},
      {"2001:db8:1:0:1:0:1:0", "2001:db8:1:0:1:0:1:0"},
      {"2001:0:0:0:0:1:0:1", "2001::1:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"2001:db8::a:b:c:d", "2001:db8::a:b:c:d"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80::1", "fe80::1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      // IPv4-compatible (not mapped) addresses are IPv6.
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) {
    const std::optional<IPAddress> ip = ParseIP(c.in);
    // This must be an ASSERT, because the next checks dereference the optional and an empty one
    // has no address to print.
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->ToString(), c.out) << c.in;
    // The output parses back to the same address.
    EXPECT_EQ(ParseIP(ip->ToString()), ip) << c.in;
  }
}

TEST(ParseIPTest, RejectsMalformed) {
  const char* const cases[] = {
      "",
      "abc",
      "-0.0.0.0",
      "0.-1.0.0",
      "+1.2.3.4",
      "127.0.0.256",
      "1.2.3",
      "1.2.3.4.5",
      "1.2..4",
      "1.2.3.",
      ".1.2.3",
      "1.2.3.4 ",
      " 1.2.3.4",
      "127.001.002.003",
      "01.2.3.4",
      "123.000.000.000",
      "0123.0.0.1",
      "1.2.3.4:53",
      "0x1.2.3.4",
      "123:",
      ":",
      ":::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "2001:db8:0:0:0:0:123:12:1",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1::2::3",
      "1:::2",
      ":1::",
      "1::2:",
      "12345::",
      "0:0:0:0:000000:ffff:127.1.2.3",
      "g::1",
      "a1:a2:a3:a4::b1:b2:b3:b4",
      "::ffff:127.001.002.003",
      "::ffff:1.2.3",
      "::1.2.3.4:5",
      "1:2:3:4:5:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:6:7::1.2.3.4",
      "[::1]",
      "fe80::1%lo0",
      "fe80::1%911",
      "%eth0",
  };
  for (const char* c : cases) {
    // The streamed message is evaluated only when the expectation fails, so the dereference runs
    // only when there is an address to print.
    EXPECT_FALSE(ParseIP(c).has_value()) << c << " gave " << ParseIP(c)->ToString();
  }
}

TEST(IPAddressTest, MappedAddressIsIPv4) {
  const IPAddress v4 = IPAddress::V4({1, 2, 3, 4});
  // The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 bytes.
  const IPAddress mapped = IPAddress::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4});
  EXPECT_TRUE(v4.Is4());
  EXPECT_TRUE(mapped.Is4());
  EXPECT_EQ(v4, mapped);
  // An optional is compared with a plain address here. An empty optional equals no address, so a
  // failed parse shows up as a mismatch and needs no check of its own.
  EXPECT_EQ(ParseIP("1.2.3.4"), v4);
  EXPECT_EQ(ParseIP("::ffff:1.2.3.4"), v4);
  EXPECT_EQ(v4.Bytes4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  // Both ways of building the address must give the same sixteen bytes, so code that works on
  // Bytes16 cannot tell them apart.
  EXPECT_EQ(v4.Bytes16(), mapped.Bytes16());

  const IPAddress v6 = *ParseIP("2001:db8::1");
  EXPECT_TRUE(v6.Is6());
  EXPECT_NE(v6, v4);
  // The IPv4-compatible form is a different address from the mapped one.
  EXPECT_NE(ParseIP("::1.2.3.4"), ParseIP("::ffff:1.2.3.4"));
  EXPECT_TRUE(ParseIP("::1.2.3.4")->Is6());
}

TEST(IPAddressTest, LoopbackAndUnspecified) {
  const struct {
    const char* ip;
    bool is4;
    bool loopback;
    bool unspecified;
  } cases[] = {
      {"127.0.0.1", true, true, false},
      {"127.255.1.2", true, true, false},
      {"::ffff:127.0.0.1", true, true, false},
      {"::1", false, true, false},
      {"0.0.0.0", true, false, true},
      {"::ffff:0.0.0.0", true, false, true},
      {"::", false, false, true},
      {"1.2.3.4", true, false, false},
      {"128.0.0.1", true, false, false},
      {"::2", false, false, false},
      {"::127.0.0.1", false, false, false},
      {"1::", false, false, false},
      {"fe80::1", false, false, false},
  };
  for (const auto& c : cases) {
    const std::optional<IPAddress> ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(ip->Is4(), c.is4) << c.ip;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.ip;
  }
}

// Splitting only separates text and does not judge it: an empty host, an empty port and a port
// like https%foo all pass. Brackets are removed even around a host without colons, and a zone
// stays part of the host.
TEST(SplitHostPortTest, SplitsLikeGo) {
  const struct {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {
      {"[::1]:53", "::1", "53"},
      {"127.0.0.1:53", "127.0.0.1", "53"},
      {"www.example.com:443", "www.example.com", "443"},
      {":53", "", "53"},
      {":0", "", "0"},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53"},
      {"localhost%lo0:80", "localhost%lo0", "80"},
      {"[]:53", "", "53"},
      {"[host]:53", "host", "53"},
      {"example.com:https%foo", "example.com", "https%foo"},
      {"127.0.0.1:", "127.0.0.1", ""},
      {"example.com:", "example.com", ""},
      {":", "", ""},
  };
  for (const auto& c : cases) {
    const Result<HostPort> got = SplitHostPort(c.in);
    // A failed split has no host or port to read, so the loop must stop here before the members
    // are compared.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

// The text is "address ", the input and the reason, except that empty input gives the bare reason.
// With brackets, what follows the first ']' matters: in [::1]]:53 it is another ']' instead of a
// colon, so the port counts as missing. When several faults are present the order of checks shows:
// [foo]:[bar]:baz reports its colons and not its second '['.
TEST(SplitHostPortTest, ErrorsLikeGo) {
  const struct {
    const char* in;
    const char* error;
    bool missing_port;
  } cases[] = {
      {"", "missing port in address", true},
      {"host", "address host: missing port in address", true},
      {"www.example.com", "address www.example.com: missing port in address", true},
      {"127.0.0.1", "address 127.0.0.1: missing port in address", true},
      {"[::1]", "address [::1]: missing port in address", true},
      {"[fe80::1%lo0]", "address [fe80::1%lo0]: missing port in address", true},
      {"[localhost%lo0]", "address [localhost%lo0]: missing port in address", true},
      {"localhost%lo0", "address localhost%lo0: missing port in address", true},
      {"[foo:bar]", "address [foo:bar]: missing port in address", true},
      {"[foo:bar]baz", "address [foo:bar]baz: missing port in address", true},
      {"[foo]bar:baz", "address [foo]bar:baz: missing port in address", true},
      {"::1", "address ::1: too many colons in address", false},
      {"fe80::1%lo0", "address fe80::1%lo0: too many colons in address", false},
      {"fe80::1%lo0:80", "address fe80::1%lo0:80: too many colons in address", false},
      {"1.2.3.4:5:6", "address 1.2.3.4:5:6: too many colons in address", false},
      {"[foo]:[bar]:baz", "address [foo]:[bar]:baz: too many colons in address", false},
      {"[::1", "address [::1: missing ']' in address", false},
      {"[::1:53", "address [::1:53: missing ']' in address", false},
      {"[foo]:[bar]baz", "address [foo]:[bar]baz: unexpected '[' in address", false},
      {"foo[bar]:baz", "address foo[bar]:baz: unexpected '[' in address", false},
      {"[[::1]]:53", "address [[::1]]:53: missing port in address", true},
      {"foo]bar:baz", "address foo]bar:baz: unexpected ']' in address", false},
      {"]:53", "address ]:53: unexpected ']' in address", false},
      {"[::1]:53]", "address [::1]:53]: unexpected ']' in address", false},
      {"[::1]]:53", "address [::1]]:53: missing port in address", true},
  };
  for (const auto& c : cases) {
    const Result<HostPort> got = SplitHostPort(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->host << " " << got->port;
    EXPECT_EQ(got.error().Text(), c.error) << c.in;
    // The flag is checked both ways, so the other errors must not match ErrMissingPort either. A
    // caller can then tell a missing port from a malformed address without comparing text.
    EXPECT_EQ(got.error().Is(ErrMissingPort()), c.missing_port) << c.in;
  }
}

// Only a colon in the host calls for brackets, so fe80::1%lo0 gets them and localhost%lo0 does
// not. An empty port still leaves the trailing colon, without which the split back would report a
// missing port.
TEST(JoinHostPortTest, BracketsHostsWithColonsAndSplitsBack) {
  const struct {
    const char* host;
    const char* port;
    const char* joined;
  } cases[] = {
      {"www.example.com", "80", "www.example.com:80"},
      {"127.0.0.1", "1234", "127.0.0.1:1234"},
      {"::1", "80", "[::1]:80"},
      {"fe80::1%lo0", "80", "[fe80::1%lo0]:80"},
      {"localhost%lo0", "80", "localhost%lo0:80"},
      {"", "0", ":0"},
      {"example.com", "https%foo", "example.com:https%foo"},
      {"127.0.0.1", "", "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined);
    // The split starts from the expected text and not from the output of JoinHostPort, so a fault
    // in joining does not also appear as a fault in splitting.
    const Result<HostPort> back = SplitHostPort(c.joined);
    ASSERT_TRUE(back.has_value()) << c.joined;
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->port, c.port);
  }
}

}  // namespace
}  // namespace movra::net
