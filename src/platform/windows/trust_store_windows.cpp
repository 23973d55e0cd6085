// The extra CERT_CHAIN_PARA fields carry the time limit for fetching missing roots.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
// After windows.h.
#include <wincrypt.h>

#include "platform/trust_store.h"
#include "platform/windows/wide.h"

namespace movra::platform {

namespace {

// Per fetched object (a root from Windows Update, an intermediate named by the certificate):
// enough for a slow line, short enough that a dead network does not hold a handshake long.
constexpr DWORD kUrlRetrievalTimeoutMs = 5000;
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID (wininet.h): the name is checked by the caller.
constexpr DWORD kIgnoreName = 0x00001000;

// The chain faults no TLS server may have, whatever the policy says.
constexpr DWORD kFatalTrustErrors =
    CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_TIME_VALID |
    CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_REVOKED |
    CERT_TRUST_IS_CYCLIC | CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_BASIC_CONSTRAINTS |
    CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT |
    CERT_TRUST_IS_EXPLICIT_DISTRUST;

// What the chain itself says when the policy's code is too coarse.
ChainVerdict FromTrustStatus(PCCERT_CHAIN_CONTEXT chain) {
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  if ((status & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) {
    return ChainVerdict::kUnknownIssuer;
  }
  if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) {
    const bool leaf_is_root = chain->cChain > 0 && chain->rgpChain[0]->cElement == 1;
    return leaf_is_root ? ChainVerdict::kSelfSignedLeaf : ChainVerdict::kUntrustedRoot;
  }
  if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
    // Expired unless some certificate of the chain is not valid yet.
    if (chain->cChain > 0) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      for (DWORD i = 0; i < simple->cElement; ++i) {
        if (CertVerifyTimeValidity(nullptr, simple->rgpElement[i]->pCertContext->pCertInfo) < 0) {
          return ChainVerdict::kNotYetValid;
        }
      }
    }
    return ChainVerdict::kExpired;
  }
  if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) {
    return ChainVerdict::kBadSignature;
  }
  if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) {
    return ChainVerdict::kWrongPurpose;
  }
  if ((status & CERT_TRUST_IS_REVOKED) != 0) {
    return ChainVerdict::kRevoked;
  }
  return ChainVerdict::kOther;
}

ChainVerdict FromPolicyError(DWORD error, PCCERT_CHAIN_CONTEXT chain) {
  switch (error) {
    case 0:
      return ChainVerdict::kTrusted;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return ChainVerdict::kNameMismatch;
    case static_cast<DWORD>(CERT_E_CHAINING):
      return ChainVerdict::kUnknownIssuer;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return ChainVerdict::kWrongPurpose;
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return ChainVerdict::kBadSignature;
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return ChainVerdict::kRevoked;
    default:
      return FromTrustStatus(chain);  // untrusted root, expired: the chain tells which
  }
}

}  // namespace

bool SystemVerifiesServerChains() { return true; }

ChainVerdict VerifyServerChain(std::span<const std::string> der_chain, std::string_view host) {
  if (der_chain.empty()) {
    return ChainVerdict::kOther;
  }
  std::wstring server_name;
  if (!host.empty()) {
    std::optional<std::wstring> w = win::ToWide(host);
    if (!w) {
      return ChainVerdict::kNameMismatch;
    }
    server_name = std::move(*w);
  }
  // The intermediates the server sent, where the chain engine looks besides the system stores.
  HCERTSTORE sent =
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (sent == nullptr) {
    return ChainVerdict::kOther;
  }
  PCCERT_CONTEXT leaf = nullptr;
  for (size_t i = 0; i < der_chain.size(); ++i) {
    const std::string& der = der_chain[i];
    PCCERT_CONTEXT added = nullptr;
    if (CertAddEncodedCertificateToStore(
            sent, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING,
            i == 0 ? &added : nullptr) == FALSE) {
      if (i == 0) {
        CertCloseStore(sent, 0);
        return ChainVerdict::kOther;
      }
      continue;  // an unreadable extra certificate: the chain is built without it
    }
    if (i == 0) {
      leaf = added;
    }
  }
  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  para.dwUrlRetrievalTimeout = kUrlRetrievalTimeoutMs;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // No revocation check, as with the distribution's bundle elsewhere; roots and intermediates
  // missing locally are fetched (the engine's default).
  const BOOL built =
      CertGetCertificateChain(nullptr, leaf, nullptr, sent, &para, 0, nullptr, &chain);
  ChainVerdict verdict = ChainVerdict::kOther;
  if (built != FALSE && chain != nullptr) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
    ssl_para.cbSize = sizeof ssl_para;
    ssl_para.dwAuthType = AUTHTYPE_SERVER;
    ssl_para.fdwChecks = host.empty() ? kIgnoreName : 0;
    ssl_para.pwszServerName = host.empty() ? nullptr : server_name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl_para;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) != FALSE) {
      // The chain's own faults first: Wine's SSL policy passes a chain that ends nowhere.
      verdict = (chain->TrustStatus.dwErrorStatus & kFatalTrustErrors) != 0
                    ? FromTrustStatus(chain)
                    : FromPolicyError(status.dwError, chain);
    }
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(leaf);
  CertCloseStore(sent, 0);
  return verdict;
}

}  // namespace movra::platform
