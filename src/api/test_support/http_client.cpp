/*
 * Turns Beast's asynchronous operations into blocking calls. A connection owns an io_context that
 * runs only inside the caller's thread: the constructor connects, and writes and reads then go
 * through Impl::Run, which starts one operation, runs the context until it ends and returns its
 * error code. Do sends a request and calls Read for the answer; Write and Read can also be paired
 * by hand. The buffer lives as long as the connection, so bytes read past one answer wait there
 * for the next Read.
 */
#include "api/test_support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "base/format.h"

namespace movra::api::httptest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// tcp_stream applies this expiry to asynchronous operations only; its blocking calls would ignore
// it.
constexpr auto kGuard = std::chrono::seconds(60);
}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) {
      return value;
    }
  }
  return "";
}

bool HttpResponse::Has(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) {
      return true;
    }
  }
  return false;
}

struct HttpConnection::Impl {
  explicit Impl(int p) : port(p), stream(io) {
    stream.expires_after(kGuard);
    stream.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(p)),
        [this](beast::error_code ec) { connect_ec = ec; });
    io.run();
  }

  // Runs the operation started by start to its end.
  template <typename Start>
  beast::error_code Run(Start start) {
    beast::error_code result;
    // The deadline is for the whole operation: an answer arriving in many pieces gets 60 seconds
    // in all, not 60 per piece.
    stream.expires_after(kGuard);
    start([&result](beast::error_code ec, size_t /*n*/) { result = ec; });
    // The previous run() ran out of work and left the context stopped; without restart() this
    // run() would return at once and the handler would not run.
    io.restart();
    io.run();
    return result;
  }

  int port;
  // Must stay declared before stream, which is built on it and has to be destroyed first.
  asio::io_context io;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  beast::error_code connect_ec;
};

HttpConnection::HttpConnection(int port) : impl_(std::make_unique<Impl>(port)) {}
HttpConnection::~HttpConnection() = default;

Result<HttpResponse> HttpConnection::Do(std::string_view method, std::string_view target,
                                        const Headers& headers,
                                        std::optional<std::string_view> body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    has_host = has_host || beast::iequals(name, "Host");
    req.insert(name, value);
  }
  if (!has_host) {
    req.set(http::field::host, Sprintf("127.0.0.1:%d", impl_->port));
  }
  if (body) {
    req.body() = std::string(*body);
    req.prepare_payload();
  }
  if (impl_->connect_ec) {
    return Fail("connect: " + impl_->connect_ec.message());
  }
  if (beast::error_code ec = impl_->Run(
          [&](auto handler) { http::async_write(impl_->stream, req, std::move(handler)); })) {
    return Fail("write: " + ec.message());
  }
  return Read(method == "HEAD");
}

Status HttpConnection::Write(std::string_view bytes) {
  if (impl_->connect_ec) {
    return Fail("connect: " + impl_->connect_ec.message());
  }
  if (beast::error_code ec = impl_->Run([&](auto handler) {
        asio::async_write(impl_->stream, asio::buffer(bytes.data(), bytes.size()),
                          std::move(handler));
      })) {
    return Fail("write: " + ec.message());
  }
  return Ok();
}

Result<HttpResponse> HttpConnection::Read(bool head) {
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // A HEAD answer may name a Content-Length yet carry no body; without skip the read would wait
    // for it.
    parser.skip(head);
    if (beast::error_code ec = impl_->Run([&](auto handler) {
          http::async_read(impl_->stream, impl_->buffer, parser, std::move(handler));
        })) {
      return Fail("read: " + ec.message());
    }
    http::response<http::string_body> res = parser.release();
    // 103 / 100 is 1, so the loop reads on; 200 / 100 is 2 and is returned. Each round needs a new
    // parser, as one parser takes one message.
    if (res.result_int() / 100 == 1) {
      continue;
    }
    HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = std::move(res.body());
    return out;
  }
}

bool HttpConnection::WaitClosed() {
  // Bytes left over from an earlier read are data that arrived, even if the server has closed
  // since.
  if (impl_->buffer.size() > 0) {
    return false;
  }
  char byte = 0;
  const beast::error_code ec = impl_->Run([&](auto handler) {
    impl_->stream.async_read_some(asio::buffer(&byte, 1), std::move(handler));
  });
  // A timeout also gives false, since its error is neither of these.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

void HttpConnection::Close() { impl_->stream.close(); }

Result<HttpResponse> Fetch(int port, std::string_view method, std::string_view target,
                           const Headers& headers, std::optional<std::string_view> body) {
  HttpConnection c(port);
  return c.Do(method, target, headers, body);
}

}  // namespace movra::api::httptest
