// Upstream transports: one client per configured server sends a query and returns the answer.
// The pool knows the transports only through Client and builds them with a ClientFactory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "dns/message.h"

namespace movra::upstream {

// Threading: Exchange must be awaited on a serialising executor (a strand, or an io_context run
// by one thread), because the end of ctx is delivered to that executor. Any number of exchanges
// may run on one client at once. query must stay alive until the awaitable completes; it is
// never changed.
class Client {
 public:
  virtual ~Client() = default;
  virtual boost::asio::awaitable<Result<dns::Message>> Exchange(Context ctx,
                                                                const dns::Message& query) = 0;
};

// Offered by clients that keep idle connections between exchanges.
class IdleConnectionCloser {
 public:
  virtual ~IdleConnectionCloser() = default;
  virtual void CloseIdleConnections() = 0;
};

using ClientPtr = std::shared_ptr<Client>;
using ClientFactory = std::function<Result<ClientPtr>(const config::ServerConfig&)>;

// Root certificates (PEM) that replace the system's for the encrypted transports.
struct TrustedRoots {
  std::string pem;
};

Result<ClientPtr> NewClient(const config::ServerConfig& server);
// roots may be null: the system's trusted roots. Certificate verification is always on.
Result<ClientPtr> NewClientWithOptions(const std::shared_ptr<const TrustedRoots>& roots,
                                       const config::ServerConfig& server);

// This side ran out of a resource an exchange needs (descriptors, socket buffers, memory): the
// exchange failed, but not through the upstream's fault, so it never counts against the
// upstream's health. The transports wrap it under the system's own text ("Too many open
// files"); test with err.Is(ErrLocalResource()).
const Error& ErrLocalResource();  // "yerel kaynak yetersiz"

// An answer for a question other than the one asked (another name, type or class, another
// number of questions, or none where one was asked): a bad answer of that upstream, never used.
// The transports wrap it under a text naming both questions; test with
// err.Is(ErrQuestionMismatch()).
const Error& ErrQuestionMismatch();  // "yanıt sorusu uyuşmuyor"

// The detail of an error for an answer whose response code the pool refuses; read it with
// err.As<RcodeError>().
struct RcodeError {
  int rcode = 0;
};
// "upstream SERVFAIL döndürdü".
Error MakeRcodeError(int rcode);

// FORMERR, SERVFAIL, NOTIMP and REFUSED: worth asking another server.
bool RetryableRcode(int rcode);

}  // namespace movra::upstream
