// Where TLS clients get their verdict on a server's certificate chain.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace movra::platform {

// True where the system judges server certificates itself and TLS libraries should defer to it
// (Windows: its chain engine also fetches the roots it does not hold yet, as on first use);
// false where the libraries check against the distribution's bundle (/etc/ssl/certs).
bool SystemVerifiesServerChains();

// The system's verdict on a server's chain.
enum class ChainVerdict {
  kTrusted,
  kUnknownIssuer,   // no chain to a root could be built
  kUntrustedRoot,   // the chain ends at a root the system does not trust
  kSelfSignedLeaf,  // the server's certificate is its own, untrusted, root
  kExpired,         // a certificate of the chain is past its validity
  kNotYetValid,     // a certificate of the chain is not valid yet
  kBadSignature,    // a signature in the chain does not verify
  kWrongPurpose,    // not meant for TLS server authentication
  kRevoked,         // a certificate of the chain is revoked
  kNameMismatch,    // the certificate is not for host
  kOther,           // any other fault, or no system verification here
};

// Verifies a TLS server's chain: der_chain holds the server's certificate first, then the
// intermediates it sent (DER). host, when not empty, is the host name the certificate must be
// for; an empty host skips the name (IP literals are checked by the caller). kOther where
// SystemVerifiesServerChains is false.
ChainVerdict VerifyServerChain(std::span<const std::string> der_chain, std::string_view host);

}  // namespace movra::platform
