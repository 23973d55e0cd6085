#include "platform/socket.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/listener.h"

namespace movra::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Plain socket calls on a handed-over descriptor.
#ifdef _WIN32
using Native = SOCKET;
using IoSize = int;
#else
using Native = int;
using IoSize = size_t;
#endif

Native AsNative(uintptr_t s) { return static_cast<Native>(s); }

void CloseNative(uintptr_t s) {
#ifdef _WIN32
  closesocket(AsNative(s));
#else
  close(AsNative(s));
#endif
}

bool SetNonBlocking(uintptr_t s) {
#ifdef _WIN32
  u_long on = 1;
  return ioctlsocket(AsNative(s), FIONBIO, &on) == 0;
#else
  // The current flags are read first and kept, because F_SETFL replaces the whole set.
  const int flags = fcntl(AsNative(s), F_GETFL);
  return flags >= 0 && fcntl(AsNative(s), F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

// Whether s becomes readable (or writable) within timeout.
bool WaitReady(uintptr_t s, bool for_write, std::chrono::milliseconds timeout) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(AsNative(s), &set);
  // Splits the timeout into whole seconds and leftover microseconds: 1500 ms becomes 1 s and
  // 500000 us.
  timeval tv{static_cast<decltype(tv.tv_sec)>(timeout.count() / 1000),
             static_cast<decltype(tv.tv_usec)>((timeout.count() % 1000) * 1000)};
  // Outside Windows the first argument must be one above the highest descriptor in the set;
  // Windows ignores it. The result is 1 when s is ready, 0 on a timeout and negative on an error,
  // so both of the latter count as not ready.
  const int n = select(static_cast<int>(AsNative(s)) + 1, for_write ? nullptr : &set,
                       for_write ? &set : nullptr, nullptr, &tv);
  return n == 1;
}

bool SendAll(uintptr_t s, std::string_view data) {
  while (!data.empty()) {
    if (!WaitReady(s, true, 10s)) {
      return false;
    }
    // A send may take only part of the data, so the loop drops what went and waits again. Waiting
    // first also lets this work on a non-blocking socket.
    const auto n = send(AsNative(s), data.data(), static_cast<IoSize>(data.size()), 0);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until want bytes arrived or the peer closed; nullopt on an error or after 10 s idle.
std::optional<std::string> Receive(uintptr_t s, size_t want) {
  std::string out;
  char buf[256];
  while (out.size() < want) {
    if (!WaitReady(s, false, 10s)) {
      return std::nullopt;
    }
    const auto n = recv(AsNative(s), buf, static_cast<IoSize>(sizeof buf), 0);
    if (n < 0) {
      return std::nullopt;
    }
    // The peer has closed in an orderly way. What arrived so far is returned, so a result shorter
    // than want, even an empty one, signals the end of the stream rather than an error.
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int IntOption(uintptr_t s, int level, int name) {
  int value = -1;
#ifdef _WIN32
  int len = sizeof value;
  const int rc = getsockopt(AsNative(s), level, name, reinterpret_cast<char*>(&value), &len);
#else
  socklen_t len = sizeof value;
  const int rc = getsockopt(AsNative(s), level, name, &value, &len);
#endif
  return rc == 0 ? value : -1;
}

std::optional<tcp::endpoint> PeerOf(uintptr_t s) {
  tcp::endpoint ep;
#ifdef _WIN32
  int len = static_cast<int>(ep.capacity());
#else
  auto len = static_cast<socklen_t>(ep.capacity());
#endif
  if (getpeername(AsNative(s), ep.data(), &len) != 0) {
    return std::nullopt;
  }
  // The length goes in as the endpoint's capacity and comes back as the real address size, which
  // differs between IPv4 and IPv6; the endpoint must be cut to it.
  ep.resize(static_cast<size_t>(len));
  return ep;
}

// Closes the descriptor unless it was closed already.
class Owned {
 public:
  explicit Owned(uintptr_t s) : s_(s) {}
  ~Owned() { Close(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  uintptr_t get() const { return s_; }
  void Close() {
    // Closing twice could hit an unrelated socket, since the system may reuse the number. The flag
    // makes the destructor harmless after an explicit Close.
    if (open_) {
      CloseNative(s_);
      open_ = false;
    }
  }

 private:
  const uintptr_t s_;
  bool open_ = true;
};

class DuplicateSocketTest : public ::testing::TestWithParam<std::string> {};

// A connection dialled through Asio and handed over as a duplicate: the dialling socket and its
// I/O context are gone before the duplicate is used with plain socket calls.
TEST_P(DuplicateSocketTest, DuplicateCarriesTheConnectionAfterTheOriginalCloses) {
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port; the real one is read back with local_endpoint once
  // the acceptor is bound.
  const tcp::endpoint listen(asio::ip::make_address(GetParam()), 0);
  acceptor.open(listen.protocol(), ec);
  if (!ec) {
    acceptor.bind(listen, ec);
  }
  if (ec) {
    GTEST_SKIP() << GetParam() << " is not available here: " << ec.message();
  }
  // From here the system completes incoming connections by itself and queues them, so the client
  // below can connect on this same thread before accept is called.
  acceptor.listen();
  const tcp::endpoint server = acceptor.local_endpoint();

  std::optional<uintptr_t> handed;
  {
    asio::io_context io(1);
    tcp::socket sock(io);
    // Stays empty unless the handler runs, which tells a connect that never finished from one that
    // finished with an error.
    std::optional<boost::system::error_code> connected;
    sock.async_connect(server, [&connected](const boost::system::error_code& e) { connected = e; });
    // Returns once the connect handler has run, as no other work is pending.
    io.run();
    ASSERT_TRUE(connected.has_value());
    ASSERT_FALSE(*connected) << connected->message();
    ASSERT_TRUE(SetTcpKeepAlive(sock.native_handle(), 30s));
    Result<uintptr_t> dup = DuplicateSocket(sock.native_handle());
    ASSERT_TRUE(dup.has_value()) << dup.error().Text();
    handed = *dup;
  }  // the original socket and its I/O context close here
  Owned dup(*handed);
  tcp::socket peer = acceptor.accept();
  const auto peer_handle = static_cast<uintptr_t>(peer.native_handle());

  EXPECT_EQ(PeerOf(dup.get()), server);
  EXPECT_EQ(IntOption(dup.get(), SOL_SOCKET, SO_ERROR), 0);
  EXPECT_NE(IntOption(dup.get(), SOL_SOCKET, SO_KEEPALIVE), 0);  // set on the original
  ASSERT_TRUE(SetNonBlocking(dup.get()));
  EXPECT_TRUE(WaitReady(dup.get(), true, 10s));

  const std::string hello = "hello through the duplicate";
  ASSERT_TRUE(SendAll(dup.get(), hello));
  EXPECT_EQ(Receive(peer_handle, hello.size()), hello);
  const std::string reply = "and back";
  ASSERT_TRUE(SendAll(peer_handle, reply));
  EXPECT_EQ(Receive(dup.get(), reply.size()), reply);

  // The duplicate was the last descriptor: closing it ends the connection.
  dup.Close();
  // An empty string, not nullopt, is expected: the peer sees an orderly end of the stream, which
  // it would not if another descriptor still held the connection open.
  EXPECT_EQ(Receive(peer_handle, 1), "");
}

INSTANTIATE_TEST_SUITE_P(Loopback, DuplicateSocketTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           // Test names may hold only letters, digits and underscores, so the
                           // addresses themselves cannot serve as names.
                           return p.param == "::1" ? std::string("IPv6") : std::string("IPv4");
                         });

TEST(DuplicateSocketErrorTest, InvalidHandleIsAnError) {
  // All bits set: INVALID_SOCKET on Windows, -1 elsewhere.
  Result<uintptr_t> dup = DuplicateSocket(~uintptr_t{0});
  ASSERT_FALSE(dup.has_value());
  EXPECT_FALSE(dup.error().Text().empty());
}

// Readers' sockets join only a port opened to sharing after its bind; a port held without it
// stays taken for a socket that asks for sharing, and one held with it stays taken for a socket
// bound alone.
TEST(PortSharingTest, OnlyAPortOpenedToSharingIsJoined) {
  if (!HasDatagramBatches()) {
    GTEST_SKIP() << "one socket serves all readers here";
  }
  asio::io_context io;
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const udp::endpoint any_port(asio::ip::make_address(host), 0);
    boost::system::error_code ec;
    udp::socket shared(io);
    shared.open(any_port.protocol(), ec);
    if (ec) {
      GTEST_SKIP() << host << " is not available here: " << ec.message();
    }
    shared.bind(any_port, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(AllowPortSharing(shared.native_handle()));
    Result<uintptr_t> sharer = OpenPortSharer(shared.native_handle());
    ASSERT_TRUE(sharer.has_value()) << sharer.error().Text();
    const Owned own(*sharer);
    udp::socket joined(io, any_port.protocol(), static_cast<int>(own.get()));
    EXPECT_EQ(joined.local_endpoint(), shared.local_endpoint());
    (void)joined.release();

    udp::socket plain(io, any_port);
    EXPECT_FALSE(OpenPortSharer(plain.native_handle()).has_value());
    udp::socket late(io);
    late.open(any_port.protocol());
    ASSERT_TRUE(AllowPortSharing(late.native_handle()));
    late.bind(plain.local_endpoint(), ec);
    EXPECT_EQ(ec, asio::error::address_in_use);

    udp::socket alone(io);
    alone.open(any_port.protocol());
    ASSERT_TRUE(PrepareUdpListener(alone.native_handle()));
    alone.bind(shared.local_endpoint(), ec);
    EXPECT_EQ(ec, asio::error::address_in_use);
  }
}

// Another program asking for address reuse (SO_REUSEADDR, which on Windows lets a socket take
// over a port already bound) never binds beside a prepared listener, UDP or TCP. POSIX refuses
// it as in use; Windows refuses it with access denied only for a port held exclusively (and
// would let it take over any other).
bool Refused(const boost::system::error_code& ec) {
#ifdef _WIN32
  return ec == asio::error::access_denied;
#else
  return ec == asio::error::address_in_use;
#endif
}

TEST(ListenerTest, PreparedListenersRefuseASecondBindAskingForReuse) {
  asio::io_context io;
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const asio::ip::address addr = asio::ip::make_address(host);
    boost::system::error_code ec;
    udp::socket dns_udp(io);
    dns_udp.open(udp::endpoint(addr, 0).protocol(), ec);
    if (ec) {
      GTEST_SKIP() << host << " is not available here: " << ec.message();
    }
    ASSERT_TRUE(PrepareUdpListener(dns_udp.native_handle()));
    dns_udp.bind(udp::endpoint(addr, 0), ec);
    ASSERT_FALSE(ec) << ec.message();
    udp::socket intruder_udp(io);
    intruder_udp.open(dns_udp.local_endpoint().protocol());
    intruder_udp.set_option(asio::socket_base::reuse_address(true));
    intruder_udp.bind(dns_udp.local_endpoint(), ec);
    EXPECT_TRUE(Refused(ec)) << "UDP: " << ec.message();

    tcp::acceptor listener(io);
    listener.open(tcp::endpoint(addr, 0).protocol());
    ASSERT_TRUE(PrepareTcpListener(listener.native_handle()));
    listener.bind(tcp::endpoint(addr, 0));
    listener.listen();
    tcp::acceptor intruder_tcp(io);
    intruder_tcp.open(listener.local_endpoint().protocol());
    intruder_tcp.set_option(asio::socket_base::reuse_address(true));
    intruder_tcp.bind(listener.local_endpoint(), ec);
    EXPECT_TRUE(Refused(ec)) << "TCP: " << ec.message();
  }
}

}  // namespace
}  // namespace movra::platform
