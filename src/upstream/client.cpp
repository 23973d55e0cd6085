/*
 * Turns a server's configured protocol into the matching transport client, and supplies the shared
 * error values and response-code helpers used to judge what an exchange returned.
 */
#include "upstream/client.h"

#include "base/format.h"
#include "dns/types.h"
#include "upstream/doh_client.h"
#include "upstream/dot_client.h"
#include "upstream/udp_client.h"

namespace movra::upstream {

Result<ClientPtr> NewClient(const config::ServerConfig& server) {
  return NewClientWithOptions(nullptr, server);
}

Result<ClientPtr> NewClientWithOptions(const std::shared_ptr<const TrustedRoots>& roots,
                                       const config::ServerConfig& server) {
  const std::string& protocol = server.protocol.str();
  // The match is exact and case-sensitive: "DoH" would fall through to the error below.
  if (protocol == "doh") {
    return newDoHClient(roots, server);
  }
  if (protocol == "dot") {
    return newDoTClient(roots, server);
  }
  if (protocol == "udp") {
    return newUDPClient(server);
  }
  return Fail(Errorf("desteklenmeyen protokol: %q", protocol));
}

const Error& ErrLocalResource() {
  // Built on the first call, then the same object is returned by reference.
  static const Error e("yerel kaynak yetersiz");
  return e;
}

const Error& ErrQuestionMismatch() {
  static const Error e("yanıt sorusu uyuşmuyor");
  return e;
}

Error MakeRcodeError(int rcode) {
  // The range check must precede the cast: 65536 would wrap to 0 and take that code's name, but
  // here becomes "RCODE65536".
  std::string name = rcode >= 0 && rcode <= 0xffff
                         ? dns::RcodeToString(static_cast<uint16_t>(rcode))
                         : Sprintf("RCODE%d", rcode);
  return Error::WithDetail(Sprintf("upstream %s döndürdü", name), RcodeError{rcode});
}

bool RetryableRcode(int rcode) {
  switch (rcode) {
    case dns::rcode::kFormErr:
    case dns::rcode::kServFail:
    case dns::rcode::kNotImp:
    case dns::rcode::kRefused:
      return true;
    // NXDOMAIN, for one, lands here and is not retried.
    default:
      return false;
  }
}

}  // namespace movra::upstream
