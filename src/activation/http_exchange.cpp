/*
 * Carries out one HTTP/1.1 request to a literal loopback address and blocks until it is over.
 * Connecting, writing, reading the head and reading the body are asynchronous Beast operations run
 * one after another on a private context, since the stream's deadline does not apply to
 * synchronous calls. A failure up to the head is the returned error; a failure in the body is
 * stored beside the status, so the caller can still judge the answer. Exceptions end at the outer
 * function.
 */
#include "activation/http_exchange.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <span>

#include "activation/activation.h"
#include "base/format.h"

namespace movra::activation::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr std::string_view kUserAgent = "MovraDNS-activation/1.0.0";

// Runs one asynchronous operation to its end on ioc. The stream's expiry, set once for the
// whole exchange, bounds every operation together.
template <typename Start>
error_code RunOp(asio::io_context& ioc, Start&& start) {
  error_code result;
  bool done = false;
  // The handler accepts and drops further arguments, such as a byte count or an endpoint, so one
  // helper serves every operation here.
  std::forward<Start>(start)([&](error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // A context whose run() has returned stays stopped; without the restart the next run() would
  // return at once.
  ioc.restart();
  ioc.run();
  return done ? result : asio::error::operation_aborted;
}

Error NetError(std::string_view op, const Request& req, const error_code& ec) {
  return Errorf("%s %s:%d: %s", op, req.address, req.port, ec.message());
}

Result<Response> ExchangeOnce(const Request& req, std::chrono::milliseconds limit) {
  error_code ec;
  const asio::ip::address addr = asio::ip::make_address(req.address, ec);
  // Runs before a socket exists. A host name does not parse as an address, so it ends here and is
  // never resolved.
  if (ec || !addr.is_loopback()) {
    return Fail(Errorf("%s: not a loopback address", req.address));
  }
  asio::io_context ioc(1);
  beast::tcp_stream stream(ioc);
  stream.expires_after(limit);

  const asio::ip::tcp::endpoint endpoint(addr, req.port);
  if (ec = RunOp(ioc, [&](auto handler) { stream.async_connect(endpoint, std::move(handler)); });
      ec) {
    return Fail(NetError("dial", req, ec));
  }

  http::request<http::empty_body> request(http::string_to_verb(req.method), req.target, 11);
  request.set(http::field::host, req.authority);
  request.set(http::field::user_agent, kUserAgent);
  request.set(http::field::connection, "close");
  // Set after the defaults above, so a caller's header of the same name replaces the default.
  for (const auto& [name, value] : req.headers) {
    request.set(name, value);
  }
  // Adds "Content-Length: 0" to a POST, whose body is empty here.
  request.prepare_payload();
  if (ec =
          RunOp(ioc, [&](auto handler) { http::async_write(stream, request, std::move(handler)); });
      ec) {
    return Fail(NetError("write", req, ec));
  }

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  // Interim answers (1xx, other than a protocol switch) precede the real one.
  for (;;) {
    // A parser takes a single message, so each pass needs a new one. The buffer is kept, as it may
    // already hold the start of the next head.
    parser.emplace();
    // The body is counted and cut off here, not refused for its announced size.
    parser->body_limit(boost::none);
    if (ec = RunOp(ioc,
                   [&](auto handler) {
                     http::async_read_header(stream, buffer, *parser, std::move(handler));
                   });
        ec) {
      return Fail(NetError("read", req, ec));
    }
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) {
      break;
    }
  }

  Response out;
  out.status = static_cast<int>(parser->get().result_int());
  const Reader read_body = [&](std::span<char> into) -> Result<size_t> {
    if (parser->is_done()) {
      return size_t{0};
    }
    auto& body = parser->get().body();
    // The parser writes straight into the caller's span and lowers body.size to the space left
    // over.
    body.data = into.data();
    body.size = into.size();
    body.more = true;
    const error_code read_ec = RunOp(
        ioc, [&](auto handler) { http::async_read(stream, buffer, *parser, std::move(handler)); });
    // need_buffer says that the span is full, which is the normal end of a step.
    if (read_ec && read_ec != http::error::need_buffer) {
      return Fail(NetError("read", req, read_ec));
    }
    // A span of 4096 with 1000 left over means 3096 bytes arrived.
    const size_t n = into.size() - body.size;
    // A count of 0 means the end to readLimited, so a step without data before the real end has to
    // be an error.
    if (n == 0 && !parser->is_done()) {
      return Fail(Errorf("read %s:%d: no progress", req.address, req.port));
    }
    return n;
  };
  auto body = readLimited(read_body, req.body_limit);
  if (body) {
    out.body = std::move(*body);
  } else {
    out.body_error = body.error();
  }
  error_code ignored;
  // The answer is complete by now, and the peer may have closed first, so a failure here changes
  // nothing.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.close();
  return out;
}

}  // namespace

Result<Response> Exchange(const Request& req, std::chrono::milliseconds limit) {
  try {
    return ExchangeOnce(req, limit);
  } catch (const std::exception& e) {
    return Fail(Errorf("%s %s:%d: %s", req.method, req.address, req.port, e.what()));
  }
}

}  // namespace movra::activation::internal
