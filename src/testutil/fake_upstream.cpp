#include "testutil/fake_upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>
#include <thread>

#include "base/asio_context.h"
#include "base/net.h"
#include "dns/message.h"

namespace movra::testutil {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

struct FakeUpstream::Impl {
  asio::io_context io;
  udp::socket usock{io};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;  // set: the TCP side speaks TLS
  Responder respond;
  std::string host;
  uint16_t port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<FakeRequest> requests;
  std::thread thread;

  // Calls the responder before taking mu, so a responder may itself call Requests(). The request
  // is stored once the responder has returned but before the reply goes out: a test woken by
  // WaitForRequests can't assume that the client has its answer.
  FakeReply Record(FakeRequest req) {
    FakeReply reply = respond(req);
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(req));
    }
    cv.notify_all();
    return reply;
  }

  asio::awaitable<void> ServeUdp() {
    // Large enough for the biggest UDP payload, so no datagram is cut short. The buffer is reused,
    // which is why each request gets its own copy of the first n bytes.
    std::string buf(65535, '\0');
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const size_t n = co_await usock.async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      // An aborted receive or a closed socket ends the loop; after other errors it goes on to
      // serve the next datagram.
      if (ec) {
        if (ec == asio::error::operation_aborted || !usock.is_open()) {
          co_return;
        }
        continue;
      }
      FakeReply reply = Record(FakeRequest{buf.substr(0, n), false});
      if (reply.wire) {
        // Spawned rather than awaited, so a delayed or held reply doesn't keep the next datagram
        // waiting. Replies can therefore leave in a different order than their requests came.
        asio::co_spawn(io, SendLater(from, std::move(reply)), asio::detached);
      }
    }
  }

  // Waits for the reply's delay, then for its hold to end.
  asio::awaitable<void> Pause(const FakeReply& reply) {
    if (reply.delay.count() > 0) {
      asio::steady_timer t(io, reply.delay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (reply.hold) {
      // Ending the hold context cancels the timer, which otherwise runs for a day. as_tuple
      // returns the cancellation as a value instead of throwing it, so the caller carries on and
      // sends the reply.
      AsioCancellation until_released(*reply.hold, io.get_executor());
      asio::steady_timer t(io, std::chrono::hours(24));
      co_await t.async_wait(until_released.Bind(asio::as_tuple(asio::use_awaitable)));
    }
  }

  // Takes the reply by value: the coroutine outlives the loop pass that spawned it, and Pause
  // holds a reference into this copy. The caller has checked that wire is set. A send error is
  // dropped, so the client just sees silence.
  asio::awaitable<void> SendLater(udp::endpoint to, FakeReply reply) {
    co_await Pause(reply);
    boost::system::error_code ec;
    usock.send_to(asio::buffer(*reply.wire), to, 0, ec);
  }

  asio::awaitable<void> ServeTcp() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
      asio::co_spawn(io, ServeConn(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> ServeConn(tcp::socket s) {
    if (!tls) {
      co_await ServeFrames(s);
      co_return;
    }
    asio::ssl::stream<tcp::socket> conn(std::move(s), *tls);
    boost::system::error_code ec;
    co_await conn.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_await ServeFrames(conn);
    }
  }

  template <typename Stream>
  asio::awaitable<void> ServeFrames(Stream& s) {
    for (;;) {
      boost::system::error_code ec;
      uint8_t len[2];
      co_await asio::async_read(s, asio::buffer(len),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
      std::string msg((size_t{len[0]} << 8) | len[1], '\0');
      co_await asio::async_read(s, asio::buffer(msg),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
      FakeReply reply = Record(FakeRequest{std::move(msg), true});
      if (!reply.wire) {
        co_return;  // close without answering
      }
      co_await Pause(reply);
      std::string frame;
      frame.push_back(static_cast<char>(reply.wire->size() >> 8));
      frame.push_back(static_cast<char>(reply.wire->size() & 0xff));
      frame += *reply.wire;
      co_await asio::async_write(s, asio::buffer(frame),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
    }
  }
};

FakeUpstream::FakeUpstream(std::string host, uint16_t port, bool tcp_too, Responder respond)
    : impl_(std::make_unique<Impl>()) {
  Start(std::move(host), port, tcp_too, std::move(respond));
}

void FakeUpstream::Start(std::string host, uint16_t port, bool tcp_too, Responder respond) {
  impl_->respond = std::move(respond);
  impl_->host = std::move(host);
  const asio::ip::address addr = asio::ip::make_address(impl_->host);
  // A UDP port the system picked may be taken for TCP: then pick again.
  for (int attempt = 0;; ++attempt) {
    impl_->usock = udp::socket(impl_->io, udp::endpoint(addr, port));
    impl_->port = impl_->usock.local_endpoint().port();
    if (!tcp_too) {
      break;
    }
    boost::system::error_code ec;
    impl_->acceptor.emplace(impl_->io);
    impl_->acceptor->open(addr.is_v4() ? tcp::v4() : tcp::v6());
    impl_->acceptor->bind(tcp::endpoint(addr, impl_->port), ec);
    if (!ec) {
      impl_->acceptor->listen();
      break;
    }
    if (port != 0 || attempt == 50) {
      throw boost::system::system_error(ec, "bind");
    }
  }
  if (tcp_too) {
    asio::co_spawn(impl_->io, impl_->ServeTcp(), asio::detached);
  }
  asio::co_spawn(impl_->io, impl_->ServeUdp(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeUpstream::FakeUpstream(std::string host, uint16_t port, FakeTls tls, Responder respond)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.emplace(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(tls.cert_pem));
  impl_->tls->use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem);
  Start(std::move(host), port, true, std::move(respond));
}

// Stops the loop without waiting for pending replies, then joins, so the thread is done with Impl
// before it is freed.
FakeUpstream::~FakeUpstream() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeUpstream::port() const { return impl_->port; }

std::string FakeUpstream::Address() const {
  return net::JoinHostPort(impl_->host, std::to_string(impl_->port));
}

std::vector<FakeRequest> FakeUpstream::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool FakeUpstream::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

std::string FakeUpstream::Answer(std::string_view request, int rcode, bool truncated) {
  Result<dns::Message> q = dns::Message::Unpack(request);
  if (!q) {
    throw std::runtime_error("fake upstream: bad request: " + q.error().Text());
  }
  // Starting from a copy of the request keeps its id and question.
  dns::Message a = *q;
  a.header.response = true;
  a.header.recursion_available = true;
  a.header.rcode = static_cast<uint16_t>(rcode);
  a.header.truncated = truncated;
  // The A record is added whatever type the question asks for. An rcode of 3, say, gives a reply
  // with no added answer.
  if (!truncated && rcode == 0 && !a.Questions().empty()) {
    const dns::Record qr = a.Questions()[0];
    const std::string name(a.Owner(qr).ToString());
    (void)a.AddRecord(dns::Section::kAnswer, name, dns::type::kA, dns::cls::kIN, 60,
                      dns::ARdata({192, 0, 2, 1}));
  }
  Result<std::string> wire = a.Pack();
  if (!wire) {
    throw std::runtime_error("fake upstream: cannot pack: " + wire.error().Text());
  }
  return *wire;
}

}  // namespace movra::testutil
