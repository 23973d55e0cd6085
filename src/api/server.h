// The control panel's HTTP server on a loopback port: the page, its script, style sheet and
// images, and a small JSON API under "/api/" that reads and changes the system through a
// Backend. Every answer carries a fixed set of security headers; a request must name the bound
// loopback address in its Host header, and every API route but "/api/health" needs the per-run
// token in the X-Movra-Token header.
//
// Threading: one thread runs the network side (HTTP/1.1 with keep-alive); Backend calls run on a
// small pool of worker threads, so a slow call does not hold up other requests. Start, Shutdown,
// URL and Port may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/backend.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"

namespace movra::api {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr int kDefaultPort = 19850;
// Request bodies are read up to this many bytes; what follows is never looked at.
inline constexpr size_t kMaxBodyBytes = 1048577;

// One request as the handler sees it.
struct Request {
  std::string method;     // as sent ("GET"; methods are case-sensitive)
  std::string path;       // percent-decoded
  std::string raw_query;  // after "?", still encoded
  std::string host;       // the Host header, or the host of an absolute request target
  std::string token;      // the first X-Movra-Token header; empty when there is none
  // The first kMaxBodyBytes bytes of the body. Requests from the network always have one,
  // possibly empty.
  std::optional<std::string> body;
  Context ctx = Context::Background();  // ends when the client goes away or the server closes
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they were set
  std::string body;
};

class Server {
 public:
  // Port 0 means kDefaultPort; other ports must be 1024 to 65535. A blank token means a fresh
  // one of 64 hex digits from the secure random source. No logger: lines are discarded.
  static Result<std::unique_ptr<Server>> New(std::shared_ptr<Backend> backend, int64_t port,
                                             std::string_view token, logging::LoggerPtr logger);
  ~Server();  // closes at once what Shutdown left open, then waits for the running calls
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 at the port or one of the next 20, and serves in the background.
  Status Start();
  std::string URL() const;  // "http://127.0.0.1:PORT" once started
  int Port() const;         // the bound port once started, else 0
  const std::string& Token() const { return token_; }

  // Stops accepting, closes idle connections and waits for the requests in progress; when ctx
  // ends first, closes everything at once and returns ctx's error. Without a context: 5 s.
  Status Shutdown(const Context& ctx);
  Status Shutdown();

  // Answers one request (the handler of the HTTP server; safe from any thread). Calls the
  // Backend for API routes.
  Response ServeHTTP(const Request& r);

 private:
  class HttpServer;
  friend class HttpServer;

  Server(std::shared_ptr<Backend> backend, logging::LoggerPtr logger, std::string token, int port,
         std::string index_html);

  // The answer to a request that needs no Backend call (checks, page, health, errors), or
  // nothing when the request goes on to handleAPI.
  std::optional<Response> serveDirect(const Request& r) const;
  Response handleAPI(const Request& r);
  std::optional<Response> handleSystem(const Request& r, std::string_view route);
  bool allowedHost(std::string_view host) const;
  bool authorized(const Request& r) const;
  bool existingServer(const std::string& id);
  bool existingRule(const std::string& id);
  template <typename... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (logger_) {
      logger_->Printf(format, args...);
    }
  }

  const std::shared_ptr<Backend> backend_;
  const logging::LoggerPtr logger_;
  const std::string token_;
  const int port_;
  const std::string index_html_;
  mutable std::mutex mu_;  // the fields below
  std::unique_ptr<HttpServer> http_server_;
  std::atomic<int> actual_port_{0};  // also read by the handler, without mu_
  std::string url_;
  bool started_ = false;
};

}  // namespace movra::api
