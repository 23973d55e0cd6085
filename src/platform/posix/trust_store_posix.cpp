#include "platform/trust_store.h"

namespace movra::platform {

// OpenSSL reads the distribution's bundle (/etc/ssl/certs) itself.
bool RootsInSystemStore() { return false; }

Result<std::vector<std::string>> SystemRootCertificates() { return std::vector<std::string>{}; }

}  // namespace movra::platform
