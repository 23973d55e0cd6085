/*
 * Sends one DNS query over UDP and repeats it over TCP to the same target when the answer comes
 * back truncated. newUDPClient turns the configured address into numeric targets once, so an
 * exchange does no name lookup of its own. Exchange walks these targets in order, returns the
 * first answer that parses and validates, and otherwise reports the last target's error. Each
 * attempt opens its own socket and the client's fields are const, so exchanges share nothing but
 * the receive buffer of the thread they run on.
 */
#include "upstream/udp_client.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <tuple>

#include "base/format.h"
#include "base/net.h"
#include "platform/socket.h"
#include "upstream/io.h"
#include "upstream/plumbing.h"

namespace movra::upstream {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

constexpr auto kFallbackTimeout = std::chrono::seconds(5);
constexpr auto kKeepAlive = std::chrono::seconds(30);
// The UDP length field has 16 bits, so no datagram is larger than this and none is cut short.
constexpr size_t kReceiveBuffer = 65535;

// This thread's receive buffer. A datagram is read into it only once it has arrived and is
// parsed before the exchange waits again, so no 64 KB block waits with each exchange (a fresh,
// filled block per exchange cost more than the rest of it). A plain array: a thread_local with a
// destructor frees freed memory at thread exit under mingw.
[[gnu::noinline]] char* receiveBuffer() {
  thread_local std::array<char, kReceiveBuffer> buf;
  return buf.data();
}

// One numeric destination. The text is kept beside the parsed form because the error messages
// quote it.
struct Target {
  std::string text;  // "address:port"
  asio::ip::address address;
  uint16_t port = 0;
};

class udpClient final : public Client {
 public:
  udpClient(std::string host, std::string port, std::vector<Target> targets)
      : host_(std::move(host)), port_(std::move(port)), targets_(std::move(targets)) {}

  // The helpers take ctx, the target and the prepared question by reference; this coroutine's
  // frame and targets_ keep them alive across each co_await, so the client must outlive a running
  // exchange.
  asio::awaitable<Result<dns::Message>> Exchange(Context ctx, const dns::Message& query) override {
    Result<PreparedQuestion> q = prepareQuestion(&query);
    if (!q) {
      co_return Fail(q.error());
    }
    std::optional<Error> last;
    for (const Target& target : targets_) {
      // Checked before each target, so a context that ended during one attempt starts no further
      // one. Its error is returned as it is, without the UDP prefix or the previous target's
      // error.
      if (std::optional<Error> e = ctx.Err()) {
        co_return Fail(*e);
      }
      Result<dns::Message> answer = co_await exchangeUDP(ctx, target, *q);
      // The TCP result replaces the truncated answer even when it is an error, in which case the
      // loop goes on to the next target. The flag is not looked at again on the TCP answer.
      if (answer && answer->header.truncated) {
        answer = co_await exchangeTCP(ctx, target, *q);
      }
      if (answer) {
        co_return answer;
      }
      last = answer.error();
    }
    // Reaching this line means every target failed. Reading last relies on targets_ having at
    // least one entry, as only the loop sets it.
    co_return Fail(Errorf("UDP (%s): %w", host_, *last));
  }

 private:
  static asio::awaitable<Result<dns::Message>> exchangeUDP(const Context& ctx, const Target& target,
                                                           const PreparedQuestion& q) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    udp::socket sock(ex);
    const udp::endpoint peer(target.address, target.port);
    boost::system::error_code ec;
    // The three setup steps share ec: each runs only if the one before it succeeded, and a single
    // check below reports whichever failed.
    if (sock.open(peer.protocol(), ec); !ec) {
      // Before the first operation, which would otherwise switch the mode itself.
      sock.non_blocking(true, ec);
    }
    if (!ec) {
      // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel delivers only
      // datagrams from that address and port and can report an unreachable port as a socket error.
      sock.connect(peer, ec);
    }
    if (ec) {
      co_return Fail(Errorf("UDP bağlantısı (%s): %w", target.text, SocketError(ec)));
    }
    // One watch spans both the send and the receive, so time spent sending comes off the same
    // deadline.
    OpWatch watch(ctx, contextDeadline(ctx, kFallbackTimeout), ex);
    if (std::optional<Error> e = watch.Ended()) {
      co_return Fail(Errorf("UDP yazma (%s): %w", target.text, *e));
    }
    // A connected UDP socket nearly always takes the datagram at once: send it without a trip
    // through the reactor, which is only needed when the send would wait.
    boost::system::error_code wec;
    // In non-blocking mode a full send buffer comes back as would_block instead of stalling the
    // thread, and the asynchronous send then takes over.
    sock.send(asio::buffer(q.wire), 0, wec);
    if (wec == asio::error::would_block || wec == asio::error::try_again) {
      std::tie(wec, std::ignore) =
          co_await sock.async_send(asio::buffer(q.wire), watch.Bind(kAwaitTuple));
      watch.Settle();
    }
    if (wec) {
      co_return Fail(Errorf("UDP yazma (%s): %w", target.text, watch.Failure(wec)));
    }
    if (std::optional<Error> e = watch.Ended()) {
      co_return Fail(Errorf("UDP okuma (%s): %w", target.text, *e));
    }
    std::string_view datagram;
    // The test is on the pointer, not the length: a datagram of zero bytes still sets it, so it
    // ends the loop and goes to the parser.
    while (datagram.data() == nullptr) {
      auto [rec] = co_await sock.async_wait(udp::socket::wait_read, watch.Bind(kAwaitTuple));
      watch.Settle();
      // Fetched after the wait, since a coroutine on an io_context with several threads may resume
      // on another one; a pointer taken earlier would then belong to the wrong thread.
      char* const buf = receiveBuffer();
      size_t n = 0;
      if (!rec) {
        n = sock.receive(asio::buffer(buf, kReceiveBuffer), 0, rec);
        // A socket can be reported readable and still have nothing to read, for instance when the
        // kernel drops a datagram with a bad checksum. The loop then waits again under the same
        // watch.
        if (rec == asio::error::would_block || rec == asio::error::try_again) {
          continue;
        }
      }
      if (rec) {
        co_return Fail(Errorf("UDP okuma (%s): %w", target.text, watch.Failure(rec)));
      }
      datagram = std::string_view(buf, n);
    }
    Result<dns::Message> answer = dns::Message::Unpack(datagram);
    if (!answer) {
      co_return Fail(Errorf("UDP yanıtı ayrıştırılamadı: %w", answer.error()));
    }
    // The first datagram decides: if it fails to parse or validate, this attempt ends and Exchange
    // moves on. Truncated answers pass through this check too, before they can trigger the TCP
    // retry.
    if (Status st = validateResponse(q, &*answer); !st) {
      co_return Fail(Errorf("UDP: %w", st.error()));
    }
    co_return answer;
  }

  static asio::awaitable<Result<dns::Message>> exchangeTCP(const Context& ctx, const Target& target,
                                                           const PreparedQuestion& q) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    // The retry builds a new watch instead of taking over the UDP one; it covers connecting,
    // writing and reading together.
    OpWatch watch(ctx, contextDeadline(ctx, kFallbackTimeout), ex);
    // Collects an end that came before the connect and a failed connect alike, so both leave
    // through the one error return below.
    std::optional<Error> failed = watch.Ended();
    if (!failed) {
      auto [ec] = co_await sock.async_connect(tcp::endpoint(target.address, target.port),
                                              watch.Bind(kAwaitTuple));
      watch.Settle();
      if (ec) {
        failed = watch.Failure(ec);
      } else {
        // Best effort: a system without the option still gets its answer.
        (void)platform::SetTcpKeepAlive(sock.native_handle(), kKeepAlive);
      }
    }
    if (failed) {
      co_return Fail(Errorf("TCP yedeği bağlantısı (%s): %w", target.text, *failed));
    }
    if (Status st = co_await writeDNSFrame(sock, q.wire, watch); !st) {
      co_return Fail(Errorf("TCP yedeği yazma: %w", st.error()));
    }
    Result<std::string> wire = co_await readDNSFrame(sock, watch);
    if (!wire) {
      co_return Fail(Errorf("TCP yedeği okuma: %w", wire.error()));
    }
    Result<dns::Message> answer = dns::Message::Unpack(*wire);
    if (!answer) {
      co_return Fail(Errorf("TCP yedeği ayrıştırılamadı: %w", answer.error()));
    }
    // The same prepared question serves both transports, so the TCP answer is held to the same
    // check as the UDP one.
    if (Status st = validateResponse(q, &*answer); !st) {
      co_return Fail(Errorf("UDP/TCP: %w", st.error()));
    }
    co_return answer;
  }

  const std::string host_;
  const std::string port_;
  const std::vector<Target> targets_;
};

}  // namespace

Result<ClientPtr> newUDPClient(const config::ServerConfig& server) {
  Result<Endpoint> ep = splitEndpoint(server.address, "53");
  if (!ep) {
    return Fail(ep.error());
  }
  Result<std::vector<std::string>> texts = endpointTargets(ep->host, ep->port, server.bootstrap);
  if (!texts) {
    return Fail(Errorf("UDP %q: %w", server.name, texts.error()));
  }
  std::vector<Target> targets;
  targets.reserve(texts->size());
  for (std::string& text : *texts) {
    Result<net::HostPort> hp = net::SplitHostPort(text);
    boost::system::error_code ec;
    // make_address accepts numeric addresses only, so a host name among the texts sets ec and is
    // refused below.
    const asio::ip::address addr = hp ? asio::ip::make_address(hp->host, ec) : asio::ip::address();
    char* end = nullptr;
    const unsigned long port = hp ? std::strtoul(hp->port.c_str(), &end, 10) : 0;
    // Requiring end to stand at the terminator rejects trailing characters: "53x" stops at the x.
    // The range check must come before the cast to 16 bits, which would turn 65589 into 53.
    if (!hp || ec || end == nullptr || *end != '\0' || port > 65535) {
      return Fail(Errorf("UDP %q: geçersiz hedef: %q", server.name, text));
    }
    // The text is moved only now, because the error above still quotes it.
    targets.push_back(Target{std::move(text), addr, static_cast<uint16_t>(port)});
  }
  return std::make_shared<udpClient>(std::move(ep->host), std::move(ep->port), std::move(targets));
}

}  // namespace movra::upstream
