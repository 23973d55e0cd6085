// An HTTPS server on 127.0.0.1 for tests that need an HTTP peer to misbehave in ways a real DNS
// over HTTPS server does not: error statuses, odd bodies, wrong ids. It speaks HTTP/1.1 only (no
// ALPN), keeps connections alive, and runs on its own thread; the test decides each reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace movra::testutil {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string accept;
  std::string user_agent;
  std::string accept_encoding;
  std::string content_length;
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/dns-message";
  std::chrono::milliseconds delay{0};  // before the reply is sent
};

class HttpsServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // cert_pem and key_pem: the server's certificate and key. Throws when it cannot listen.
  HttpsServer(const std::string& cert_pem, const std::string& key_pem, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const;
  std::vector<HttpRequest> Requests() const;
  // Blocks until n requests have arrived or the limit passes; true when they have.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit) const;
  // TCP connections accepted so far.
  size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movra::testutil
