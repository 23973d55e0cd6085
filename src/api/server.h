// The control panel's HTTP server on a loopback port: the page, its script, style sheet and
// images, and a small JSON API under "/api/" that reads and changes the system through a
// Backend. Every answer carries a fixed set of security headers; a request must name the bound
// loopback address in its Host header, and every API route but "/api/health" needs the per-run
// token in the X-Movra-Token header.
//
// Threading: one thread runs the network side (HTTP/1.1 with keep-alive); Backend calls run on a
// small pool of worker threads, so a slow call does not hold up other requests. Health checks
// run on a thread of their own: concurrent check requests share the one running and wait for it
// on the network thread, holding no worker. Start, Shutdown, URL, Port and Network may be called
// from any thread.
//
// Resources: at most Limits::max_connections connections are open; a new client makes the
// oldest idle one give way (then the oldest still sending its request). Header bytes held across
// all connections are bounded: each connection's first kConnectionHeaderBytes are its own, what
// lies beyond comes from one shared budget, and a request that finds it spent gets 431.
#pragma once

#include <atomic>
#include <cstddef>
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

// A connection's own share of header memory, outside the shared budget (a browser's headers are
// a few KiB).
inline constexpr size_t kConnectionHeaderBytes = size_t{16} << 10;

// Bounds of the network side; the defaults suit the page in a desktop browser.
struct Limits {
  size_t workers = 8;                      // threads for Backend calls
  size_t max_connections = 64;             // open connections at once
  size_t header_budget = size_t{8} << 20;  // shared header bytes beyond each connection's own
};

// What the network side holds now, for tests and diagnostics.
struct NetworkStats {
  size_t connections = 0;        // open
  uint64_t evicted = 0;          // closed to make room for a new client
  size_t header_bytes = 0;       // buffered for requests whose headers are being read or served
  size_t header_bytes_peak = 0;  // the most header_bytes ever was
  uint64_t header_refused = 0;   // requests refused with 431 because the shared budget was spent
  size_t check_waiters = 0;      // requests waiting for the running health check
};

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
                                             std::string_view token, logging::LoggerPtr logger,
                                             Limits limits = {});
  ~Server();  // closes at once what Shutdown left open, then waits for the running calls
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 at the port or one of the next 20, and serves in the background.
  Status Start();
  std::string URL() const;  // "http://127.0.0.1:PORT" once started
  int Port() const;         // the bound port once started, else 0
  const std::string& Token() const { return token_; }
  NetworkStats Network() const;  // all zero before Start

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
         std::string index_html, Limits limits);

  // The answer to a request that needs no Backend call (checks, page, health, errors), or
  // nothing when the request goes on to handleAPI.
  std::optional<Response> serveDirect(const Request& r) const;
  Response handleAPI(const Request& r);
  // A POST to the health-check route (served by the shared check, not by handleAPI).
  static bool isCheckRequest(const Request& r);
  // The answer to a check that ended with st under ctx; nothing when it was cancelled.
  static std::optional<Response> checkAnswer(const Status& st, const Context& ctx);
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
  const Limits limits_;
  mutable std::mutex mu_;  // the fields below
  std::unique_ptr<HttpServer> http_server_;
  std::atomic<int> actual_port_{0};  // also read by the handler, without mu_
  std::string url_;
  bool started_ = false;
};

}  // namespace movra::api
