// What the transports share: connection targets, query preparation, answer validation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dns/message.h"

namespace movra::upstream {

// "address:port" texts (IPv6 in brackets) a client connects to: the host itself when it is an
// IP literal, otherwise each bootstrap address in order.
Result<std::vector<std::string>> endpointTargets(std::string_view host, std::string_view port,
                                                 const std::vector<std::string>& bootstrap);

struct Endpoint {
  std::string host;  // without brackets
  std::string port;
};
Result<Endpoint> splitEndpoint(std::string_view address, std::string_view default_port);

// The context's deadline, or now + fallback when it has none.
Clock::time_point contextDeadline(const Context& ctx, Clock::duration fallback);

struct PreparedQuestion {
  uint16_t id = 0;   // the ID it goes out with
  std::string wire;  // the query as sent: the caller's message is never changed
  // The caller's message, whose question the answer must repeat. It outlives the exchange
  // (Client::Exchange keeps it alive until it completes).
  const dns::Message* query = nullptr;
};
// query may be null ("boş DNS isteği").
Result<PreparedQuestion> prepareQuestion(const dns::Message* query);

// The one check every transport's answer passes: QR set, the query's ID, and the query's
// question section (names compared without regard to ASCII case, type and class exactly; an
// answer for another question would otherwise be used, and cached, for this one). An answer
// without a question is accepted only as a bare refusal: FORMERR, SERVFAIL, NOTIMP or REFUSED
// with no records but an OPT, which the pool refuses by its code anyway. A wrong question
// wraps ErrQuestionMismatch().
// query may be null (nothing to compare with); answer may be null ("boş DNS yanıtı").
Status validateResponse(const dns::Message* query, const dns::Message* answer);
// The same for a query as prepareQuestion sent it.
Status validateResponse(const PreparedQuestion& sent, const dns::Message* answer);

// The time-out of a socket operation whose deadline passed.
const Error& ErrTimeout();  // "i/o timeout"

}  // namespace movra::upstream
