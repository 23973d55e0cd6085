// One HTTP/1.1 exchange with a literal loopback address, within a time limit. Internal to the
// activation component; kept apart so that only one file compiles Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace movra::activation::internal {

struct Request {
  std::string address;  // a literal IP address, never a name to resolve
  uint16_t port = 0;
  std::string authority;  // the Host header
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t body_limit = 0;  // bytes of the answer's body read at most; the rest is left unread
};

struct Response {
  int status = 0;
  std::string body;                 // up to the limit
  std::optional<Error> body_error;  // the body could not be read completely
};

// Connects, sends the request (with an empty body) and reads the answer; redirects are answers
// like any other. The whole exchange, body included, ends by limit. An error means no answer
// arrived (connection, sending or the answer's head failed or ran out of time).
Result<Response> Exchange(const Request& req, std::chrono::milliseconds limit);

}  // namespace movra::activation::internal
