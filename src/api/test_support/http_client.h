// A blocking HTTP/1.1 client for the tests: one connection to a loopback port, requests written
// as given, answers read whole. Every operation gives up after a minute, so that a server that
// never answers fails a test instead of hanging it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace movra::api::httptest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  Headers headers;  // as received, in order
  std::string body;
  // The first header of that name (in any case); empty when there is none.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port; a failure shows in the first operation.
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // One HTTP/1.1 request and its answer. Host is "127.0.0.1:port" unless headers hold a Host;
  // a body goes with its Content-Length.
  Result<HttpResponse> Do(std::string_view method, std::string_view target,
                          const Headers& headers = {},
                          std::optional<std::string_view> body = std::nullopt);
  // Bytes as they are, for requests no client library would send.
  Status Write(std::string_view bytes);
  // The next answer (interim 1xx answers skipped); head: the answer to a HEAD request.
  Result<HttpResponse> Read(bool head = false);
  // Blocks until the server closes the connection; false when data arrived instead.
  bool WaitClosed();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
Result<HttpResponse> Fetch(int port, std::string_view method, std::string_view target,
                           const Headers& headers = {},
                           std::optional<std::string_view> body = std::nullopt);

}  // namespace movra::api::httptest
