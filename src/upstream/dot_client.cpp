/*
 * Resolves one DNS query over TLS, with a new connection for each attempt. The factory at the end
 * turns the configured address into a list of targets and builds one TLS context; the client keeps
 * both unchanged, so concurrent exchanges can share them. An exchange prepares the query once and
 * tries the targets in order until one gives a valid answer. Each attempt runs connect, TLS setup,
 * handshake, framed write, framed read, unpacking and validation under a single OpWatch, and stops
 * at the first step that fails.
 */
#include "upstream/dot_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "base/format.h"
#include "base/net.h"
#include "platform/socket.h"
#include "upstream/io.h"
#include "upstream/plumbing.h"
#include "upstream/target.h"
#include "upstream/tls.h"

namespace movra::upstream {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// Used only when the context has no deadline, and then counted afresh for each target: two silent
// targets can take about 12 seconds. A context deadline is instead shared by all targets.
constexpr auto kFallbackTimeout = std::chrono::seconds(6);
constexpr auto kKeepAlive = std::chrono::seconds(30);

// The handshake's error: the certificate check's own reason when that is what failed.
Error HandshakeError(const boost::system::error_code& ec, SSL* ssl, const OpWatch& watch) {
  // OpenSSL keeps the verification result on the SSL object, apart from the error code. Both tests
  // are needed: a handshake can fail in the SSL category with the result still X509_V_OK, and a
  // time-out lies outside that category and must go through the watch to get its own text.
  const long verify = SSL_get_verify_result(ssl);
  if (ec.category() == asio::error::get_ssl_category() && verify != X509_V_OK) {
    return Error(Sprintf("certificate verify failed: %s", X509_verify_cert_error_string(verify)));
  }
  return watch.Failure(ec);
}

class dotClient final : public Client {
 public:
  dotClient(std::string host, std::string port, std::vector<Target> targets,
            std::shared_ptr<ssl::context> tls)
      : host_(std::move(host)),
        port_(std::move(port)),
        targets_(std::move(targets)),
        tls_(std::move(tls)),
        host_is_ip_(net::ParseIP(host_).has_value()) {}

  asio::awaitable<Result<dns::Message>> Exchange(Context ctx, const dns::Message& query) override {
    // Done once, so each target is sent the same bytes with the same ID.
    Result<PreparedQuestion> q = prepareQuestion(&query);
    if (!q) {
      co_return Fail(q.error());
    }
    std::optional<Error> last;
    for (const Target& target : targets_) {
      // An ended context returns its own error here, in place of the previous target's, and no
      // further connection is opened.
      if (std::optional<Error> e = ctx.Err()) {
        co_return Fail(*e);
      }
      Result<dns::Message> answer = co_await exchangeOne(ctx, target, *q);
      if (answer) {
        co_return answer;
      }
      // Any failure moves on to the next target, a rejected answer included; only the last error
      // reaches the caller.
      last = answer.error();
    }
    co_return Fail(Errorf("DoT (%s): %w", host_, *last));
  }

 private:
  // The certificate must name the configured host: a DNS name, or the IP address itself. SNI
  // carries host names only (RFC 6066).
  Status configure(SSL* ssl) const { return SetTLSPeer(ssl, host_, host_is_ip_); }

  // The reference parameters survive the suspensions because Exchange awaits this call directly
  // while its own frame holds ctx and q.
  asio::awaitable<Result<dns::Message>> exchangeOne(const Context& ctx, const Target& target,
                                                    const PreparedQuestion& q) const {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    ssl::stream<tcp::socket> conn(ex, *tls_);
    // Declared after conn so that it is destroyed first, while the socket its cancellation handler
    // refers to still exists. Its deadline spans the whole attempt and is not restarted between
    // steps.
    OpWatch watch(ctx, contextDeadline(ctx, kFallbackTimeout), ex);

    // A cancellation emitted while no operation is bound is lost, so a watch that has already
    // ended must be noticed before connecting.
    std::optional<Error> failed = watch.Ended();
    if (!failed) {
      auto [ec] = co_await conn.next_layer().async_connect(
          tcp::endpoint(target.address, target.port), watch.Bind(kAwaitTuple));
      watch.Settle();
      if (ec) {
        failed = watch.Failure(ec);
      } else {
        // Small TLS records go out at once (the handshake's last flight and the query are two
        // writes). Best effort, like keep-alive: a system without the options still gets its
        // answer.
        boost::system::error_code ignored;
        conn.next_layer().set_option(tcp::no_delay(true), ignored);
        (void)platform::SetTcpKeepAlive(conn.next_layer().native_handle(), kKeepAlive);
      }
    }
    if (failed) {
      co_return Fail(Errorf("TCP bağlantısı (%s): %w", target.text, *failed));
    }

    // Must come before the handshake, which sends the SNI and checks the certificate.
    if (Status st = configure(conn.native_handle()); !st) {
      co_return Fail(Errorf("TLS el sıkışması (%s): %w", target.text, st.error()));
    }
    failed = watch.Ended();
    if (!failed) {
      auto [ec] = co_await conn.async_handshake(ssl::stream_base::client, watch.Bind(kAwaitTuple));
      watch.Settle();
      if (ec) {
        failed = HandshakeError(ec, conn.native_handle(), watch);
      }
    }
    if (failed) {
      co_return Fail(Errorf("TLS el sıkışması (%s): %w", target.text, *failed));
    }

    if (Status st = co_await writeDNSFrame(conn, q.wire, watch); !st) {
      co_return Fail(Errorf("DoT yazma: %w", st.error()));
    }
    Result<std::string> wire = co_await readDNSFrame(conn, watch);
    if (!wire) {
      co_return Fail(Errorf("DoT okuma: %w", wire.error()));
    }
    Result<dns::Message> answer = dns::Message::Unpack(*wire);
    if (!answer) {
      co_return Fail(Errorf("DoT yanıtı ayrıştırılamadı: %w", answer.error()));
    }
    // Compared with the prepared ID, not the caller's: a caller's ID of 0 may have gone out as
    // another number, which the answer repeats.
    if (Status st = validateResponse(q, &*answer); !st) {
      co_return Fail(Errorf("DoT: %w", st.error()));
    }
    co_return answer;
  }

  const std::string host_;
  const std::string port_;
  const std::vector<Target> targets_;
  const std::shared_ptr<ssl::context> tls_;  // shared by concurrent connections: only read
  // Computed from host_, so it must stay declared after it: members are initialised in declaration
  // order.
  const bool host_is_ip_;
};

}  // namespace

Result<ClientPtr> newDoTClient(const std::shared_ptr<const TrustedRoots>& roots,
                               const config::ServerConfig& server) {
  Result<Endpoint> ep = splitEndpoint(server.address, "853");
  if (!ep) {
    return Fail(ep.error());
  }
  // A host name without bootstrap addresses fails here, when the client is created, not at its
  // first query.
  Result<std::vector<std::string>> texts = endpointTargets(ep->host, ep->port, server.bootstrap);
  if (!texts) {
    return Fail(Errorf("DoT %q: %w", server.name, texts.error()));
  }
  Result<std::vector<Target>> targets = parseTargets(std::move(*texts));
  if (!targets) {
    return Fail(Errorf("DoT %q: %w", server.name, targets.error()));
  }
  Result<std::shared_ptr<ssl::context>> tls = NewTLSContext(roots);
  if (!tls) {
    return Fail(Errorf("DoT %q: %w", server.name, tls.error()));
  }
  return std::make_shared<dotClient>(std::move(ep->host), std::move(ep->port), std::move(*targets),
                                     std::move(*tls));
}

}  // namespace movra::upstream
