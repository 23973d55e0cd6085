/*
 * Provides two loopback TCP peers, each with its own io_context and a thread that runs it.
 * SilentServer accepts connections and drains them, adding connections and bytes to totals that
 * the test's thread reads under mu or waits on through cv. TcpRelay accepts a connection, opens a
 * second one to the target port and runs two Pump coroutines, one for each direction. Both listen
 * before their constructors return, and both destructors stop the loop and join the thread before
 * the state is freed.
 */
#include "testutil/tcp_peers.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace movra::testutil {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

tcp::endpoint Loopback(uint16_t port) {
  return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

}  // namespace

struct SilentServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, Loopback(0)};
  const uint16_t port = acceptor.local_endpoint().port();
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  size_t connections = 0;
  size_t bytes = 0;
  std::thread thread;

  // Adds to both totals under one lock, then wakes waiters after releasing it, so they don't wake
  // just to block on mu.
  void Count(size_t more_connections, size_t more_bytes) {
    {
      std::lock_guard lock(mu);
      connections += more_connections;
      bytes += more_bytes;
    }
    cv.notify_all();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
      Count(1, 0);
      asio::co_spawn(io, Drain(std::move(s)), asio::detached);
    }
  }

  // Owns the socket and keeps it open until the peer closes or an error comes; the end of the
  // stream also arrives as ec. Nothing is ever written back.
  asio::awaitable<void> Drain(tcp::socket s) {
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      const size_t n = co_await s.async_read_some(asio::buffer(buf),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
      Count(0, n);
    }
  }
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

SilentServer::~SilentServer() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t SilentServer::port() const { return impl_->port; }

size_t SilentServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

// The total covers all connections: 3 bytes on one and 5 on another satisfy n = 8.
bool SilentServer::WaitForBytes(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->bytes >= n; });
}

struct TcpRelay::Impl {
  explicit Impl(uint16_t to) : to_port(to) {}
  asio::io_context io;
  tcp::acceptor acceptor{io, Loopback(0)};
  const uint16_t port = acceptor.local_endpoint().port();
  uint16_t to_port;
  std::atomic<size_t> connections{0};
  std::thread thread;

  // Copies one direction until it ends or fails. The two pumps of a connection share both sockets,
  // so each socket stays open until the last pump lets go of it.
  static asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    for (;;) {
      boost::system::error_code ec;
      const size_t n = co_await from->async_read_some(asio::buffer(buf),
                                                      redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
      // A read may return fewer bytes than buf holds, so exactly n are passed on; async_write goes
      // on until all n are sent or an error occurs.
      co_await asio::async_write(*to, asio::buffer(buf, n),
                                 redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
    }
    boost::system::error_code ignored;
    // Closes just the sending side, which passes the end of the stream on while the other pump can
    // still carry data back. A client may thus finish its request and still read the whole answer.
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      auto in = std::make_shared<tcp::socket>(
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) {
        co_return;
      }
      // Counted before the target is dialled, so a connection counts even if the target refuses
      // it.
      ++connections;
      auto out = std::make_shared<tcp::socket>(io);
      // Awaited inside the accept loop, so the next client is accepted once this connect has
      // succeeded or failed.
      co_await out->async_connect(Loopback(to_port), redirect_error(asio::use_awaitable, ec));
      if (ec) {
        continue;  // in closes as it goes out of scope
      }
      asio::co_spawn(io, Pump(in, out), asio::detached);
      asio::co_spawn(io, Pump(out, in), asio::detached);
    }
  }
};

TcpRelay::TcpRelay(uint16_t to_port) : impl_(std::make_unique<Impl>(to_port)) {
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Connections still being relayed are cut off rather than drained.
TcpRelay::~TcpRelay() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t TcpRelay::port() const { return impl_->port; }
size_t TcpRelay::Connections() const { return impl_->connections.load(); }

}  // namespace movra::testutil
