#include <windows.h>
// After windows.h.
#include <wincrypt.h>

#include "platform/trust_store.h"
#include "platform/windows/wide.h"

namespace movra::platform {

bool RootsInSystemStore() { return true; }

Result<std::vector<std::string>> SystemRootCertificates() {
  // The "ROOT" system store: the machine's and the user's trusted roots as Windows shows them.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    return Fail("ROOT sertifika deposu açılamadı: " + win::ErrorText(GetLastError()));
  }
  std::vector<std::string> certs;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType & X509_ASN_ENCODING) {
      certs.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
  }
  CertCloseStore(store, 0);
  return certs;
}

}  // namespace movra::platform
