// LookupPortOwner against sockets this test holds itself.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <utility>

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
  // A socket of each family on one port number, so that no other process's socket shares the
  // number (the lookup asks by port, and other tests' sockets come and go on either family).
  // Empty optionals when no such port turned up, or no IPv6 loopback.
  template <typename Socket, typename Make>
  std::optional<std::pair<Socket, Socket>> PairOnOnePort(Make make) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      boost::system::error_code ec;
      Socket v6 = make(ip::address_v6::loopback(), 0, ec);
      if (ec) {
        return std::nullopt;
      }
      Socket v4 = make(ip::address_v4::loopback(), v6.local_endpoint().port(), ec);
      if (!ec) {
        return std::make_pair(std::move(v4), std::move(v6));
      }
    }
    return std::nullopt;
  }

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
  auto udp = PairOnOnePort<ip::udp::socket>(
      [this](const ip::address& a, uint16_t port, boost::system::error_code& ec) {
        ip::udp::socket s(io_);
        s.open(a.is_v6() ? ip::udp::v6() : ip::udp::v4(), ec);
        if (!ec) {
          s.bind(ip::udp::endpoint(a, port), ec);
        }
        return s;
      });
  auto tcp = PairOnOnePort<ip::tcp::acceptor>(
      [this](const ip::address& a, uint16_t port, boost::system::error_code& ec) {
        ip::tcp::acceptor s(io_);
        s.open(a.is_v6() ? ip::tcp::v6() : ip::tcp::v4(), ec);
        if (!ec) {
          s.bind(ip::tcp::endpoint(a, port), ec);
        }
        if (!ec) {
          s.listen(ip::tcp::socket::max_listen_connections, ec);
        }
        return s;
      });
  if (!udp || !tcp) {
    GTEST_SKIP() << "no IPv6 loopback, or no port free on both families";
  }
  // Both families' sockets on each port are this process's.
  const uint16_t udp_port = udp->second.local_endpoint().port();
  const uint16_t tcp_port = tcp->second.local_endpoint().port();
  EXPECT_EQ(LookupPortOwner(udp_port, "udp"), Me());
  EXPECT_EQ(LookupPortOwner(tcp_port, "tcp"), Me());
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
