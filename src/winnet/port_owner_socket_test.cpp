// LookupPortOwner against sockets this test holds itself.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/process.h"
#include "winnet/port_owner.h"

namespace movra::winnet {
namespace {

namespace ip = boost::asio::ip;

// What LookupPortOwner should say about this process.
std::string Me() {
  const int pid = platform::CurrentProcessId();
  // This is the name the lookup reads through /proc/PID/comm. The file ends in a line feed, hence
  // the trimming.
  auto comm = files::ReadFile("/proc/self/comm");
  if (!comm) {
    return Sprintf("PID %d", pid);
  }
  return Sprintf("PID %d (%s)", pid, unicode::TrimSpace(*comm));
}

class PortOwnerTest : public ::testing::Test {
 protected:
  // Windows leaves the answer to netstat -ano, which under Wine prints no process identifiers.
  bool OwnersVisible() {
    if (path::NativeStyle() != path::Style::kWindows) {
      return true;
    }
    // Port 0 lets the system choose a free port. The probe has to stay open during the lookup, or
    // there would be no owner to find.
    ip::udp::socket probe(io_, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    return !LookupPortOwner(probe.local_endpoint().port(), "udp").empty();
  }
  boost::asio::io_context io_;
};

TEST_F(PortOwnerTest, NamesThisProcessForItsOwnSockets) {
  if (!OwnersVisible()) {
    GTEST_SKIP() << "netstat names no owners here";
  }
  ip::udp::socket udp4(io_, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  // Given an endpoint, the acceptor opens, binds and also listens, which puts it in the state the
  // TCP search asks for.
  ip::tcp::acceptor tcp4(io_, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const int udp_port = udp4.local_endpoint().port();
  const int tcp_port = tcp4.local_endpoint().port();
  const std::string me = Me();
  EXPECT_EQ(LookupPortOwner(udp_port, "udp"), me);
  // Case and the fourth character are dropped, so this is the same question as "udp".
  EXPECT_EQ(LookupPortOwner(udp_port, "UDP4"), me);
  EXPECT_EQ(LookupPortOwner(udp_port, ""), me);
  EXPECT_EQ(LookupPortOwner(tcp_port, "tcp"), me);
  EXPECT_EQ(LookupPortOwner(tcp_port, "any"), me);
  // The suffix does not narrow the search to IPv6: "tcp6" is cut to "tcp" and still finds this
  // IPv4 socket.
  EXPECT_EQ(LookupPortOwner(tcp_port, "tcp6"), me);
}

TEST_F(PortOwnerTest, FindsIpv6Sockets) {
  if (!OwnersVisible()) {
    GTEST_SKIP() << "netstat names no owners here";
  }
  // Opening and binding report through ec and do not throw, so a machine without IPv6 skips the
  // test.
  boost::system::error_code ec;
  ip::udp::socket udp6(io_);
  udp6.open(ip::udp::v6(), ec);
  // Binding only after a successful open keeps the first error in ec for the skip message.
  if (!ec) {
    udp6.bind(ip::udp::endpoint(ip::address_v6::loopback(), 0), ec);
  }
  if (ec) {
    GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  }
  // The throwing form will do here, since the IPv6 loopback has just been bound.
  ip::tcp::acceptor tcp6(io_, ip::tcp::endpoint(ip::address_v6::loopback(), 0));
  EXPECT_EQ(LookupPortOwner(udp6.local_endpoint().port(), "udp"), Me());
  EXPECT_EQ(LookupPortOwner(tcp6.local_endpoint().port(), "tcp"), Me());
}

TEST_F(PortOwnerTest, NoAnswer) {
  // A TCP socket bound but not listening holds no server port; a UDP port is no TCP port.
  ip::tcp::socket bound(io_, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  EXPECT_EQ(LookupPortOwner(bound.local_endpoint().port(), "tcp"), "");
  ip::udp::socket udp(io_, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  // The port does have an owner, but "xyz" equals no protocol, so it matches nothing and does not
  // fall back to every network.
  EXPECT_EQ(LookupPortOwner(udp.local_endpoint().port(), "xyz"), "");
  // A port just given up.
  int freed = 0;
  {
    // The inner scope closes the socket before the lookup, while the port number outlives it.
    ip::udp::socket gone(io_, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    freed = gone.local_endpoint().port();
  }
  EXPECT_EQ(LookupPortOwner(freed, "udp"), "");
  // 0 and 65536 lie directly outside the valid range. 65536 and 1 << 20 would both become 0 if cut
  // to sixteen bits, so they also show that the full number is checked.
  for (const int port : {0, -1, 65536, 1 << 20}) {
    EXPECT_EQ(LookupPortOwner(port, ""), "") << port;
  }
}

}  // namespace
}  // namespace movra::winnet
