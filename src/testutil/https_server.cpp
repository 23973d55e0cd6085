/*
 * Serves HTTPS on a background thread and answers with what the test's handler returns. Accept
 * spawns a Serve coroutine for each connection, which does the TLS handshake and then loops: read
 * a request, call the handler, store the request, wait out the delay, write the response. The
 * stored requests are shared with the test's thread under mu, and cv wakes WaitForRequests. The
 * handler runs on the server's thread, so blocking in it stalls every connection, while a reply's
 * delay holds up just its own.
 */
#include "testutil/https_server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace movra::testutil {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

struct HttpsServer::Impl {
  Impl(const std::string& cert_pem, const std::string& key_pem, Handler h) : handler(std::move(h)) {
    tls.use_certificate_chain(asio::buffer(cert_pem));
    tls.use_private_key(asio::buffer(key_pem), ssl::context::pem);
  }

  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  // Port 0 lets the system choose. This constructor also binds and listens, so the next field can
  // read the real port; the two must stay in this order.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  const uint16_t port = acceptor.local_endpoint().port();
  Handler handler;
  std::atomic<size_t> connections{0};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<HttpRequest> requests;
  std::thread thread;

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
      // Counted before the handshake, so a client that rejects the certificate still adds one. The
      // counter is atomic because the test reads it without mu.
      ++connections;
      asio::co_spawn(io, Serve(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket s) {
    ssl::stream<tcp::socket> conn(std::move(s), tls);
    boost::system::error_code ec;
    co_await conn.async_handshake(ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
    // Lives as long as the connection, since a read may take in bytes of the next request that the
    // following pass needs.
    boost::beast::flat_buffer buf;
    // A failed handshake leaves ec set, so the loop is skipped and the connection closes.
    while (!ec) {
      http::request<http::string_body> req;
      co_await http::async_read(conn, buf, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
      // A header the client didn't send comes out as an empty string.
      auto field = [&req](http::field f) { return std::string(req[f]); };
      // The values are matched to HttpRequest's fields by position, so both orders must change
      // together.
      HttpRequest got{std::string(req.method_string()),   std::string(req.target()),
                      field(http::field::content_type),   field(http::field::accept),
                      field(http::field::user_agent),     field(http::field::accept_encoding),
                      field(http::field::content_length), req.body()};
      // Called without mu held, so the handler may use Requests(). It must come before got is
      // moved into the list.
      HttpReply reply = handler(got);
      {
        std::lock_guard lock(mu);
        requests.push_back(std::move(got));
      }
      cv.notify_all();
      if (reply.delay.count() > 0) {
        asio::steady_timer t(io, reply.delay);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, reply.content_type);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body's assignment: a 12-byte
      // body gives 12.
      res.prepare_payload();
      co_await http::async_write(conn, res, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

HttpsServer::HttpsServer(const std::string& cert_pem, const std::string& key_pem, Handler handler)
    : impl_(std::make_unique<Impl>(cert_pem, key_pem, std::move(handler))) {
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  // Clients may connect as soon as the constructor returns: the acceptor is already listening, and
  // early connections queue until the thread takes them.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The thread must end before Impl is freed, as its coroutines use Impl's fields. Replies still
// waiting out a delay are dropped.
HttpsServer::~HttpsServer() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t HttpsServer::port() const { return impl_->port; }

std::vector<HttpRequest> HttpsServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Returns at once if n requests are already stored. They are stored before their replies are
// written, so true doesn't mean that the client has been answered.
bool HttpsServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

size_t HttpsServer::Connections() const { return impl_->connections.load(); }

}  // namespace movra::testutil
