#include "platform/trust_store.h"

namespace movra::platform {

// OpenSSL reads the distribution's bundle (/etc/ssl/certs) and checks chains itself.
bool SystemVerifiesServerChains() { return false; }

ChainVerdict VerifyServerChain(std::span<const std::string> /*der_chain*/,
                               std::string_view /*host*/) {
  return ChainVerdict::kOther;
}

}  // namespace movra::platform
