#include "platform/trust_store.h"

namespace movra::platform {

// OpenSSL and libcurl read the distribution's bundle (/etc/ssl/certs) themselves.
bool RootsInSystemStore() { return false; }

Result<std::vector<std::string>> SystemRootCertificates() { return std::vector<std::string>{}; }

}  // namespace movra::platform
